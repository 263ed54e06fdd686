// Opening and editing a pull from the browser, as a person does it: push two branches, open the create form
// from the compare page, name a branch that does not exist and see the form again with what was typed, then
// choose the pushed branch and create the pull; on its page follow "Edit pull", change its title, text and
// target branch, and see the pull page show them. axe finds no serious violation on either form.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { newPage, uniqueName, signIn, seriousViolations, createTeam } from "./browser.mjs";
import { ownerWithRepository } from "./history.mjs";

let world;
let server;
let browser;
let owner;
let git;
let tree;
const password = "gus password";

before(async () => {
  world = await ownerWithRepository("pull-edit", { user: "gus", password, author: "Gus Grafter", repo: { name: "Grove", slug: "grove" } });
  ({ server, browser, owner, git, tree } = world);
  // main, a branch "stock" to merge into later, and the branch "graft" the pull proposes.
  world.commit({ "trees.txt": "apple\npear\n" }, "Plant the grove");
  git(tree, "branch", "stock");
  git(tree, "checkout", "-q", "-b", "graft");
  world.commit({ "trees.txt": "apple\npear\nquince\n" }, "Graft a quince");
  world.push("main", "stock", "graft");
});

after(async () => {
  await world?.close();
});

test("create a pull from a pushed branch on the create form, then edit its title, text and target branch", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));

    // The compare page of the two branches leads to the create form with them filled in.
    await page.goto(`/${owner}/grove/compare?source=main&target=graft`);
    await page.locator("[data-create-pull]").click();
    await page.waitForURL(/\/pulls\/create\?/);
    await page.getByRole("heading", { name: "New pull" }).waitFor();
    assert.equal(await page.getByLabel("Source repository").inputValue(), `${owner}/grove`);
    assert.equal(await page.getByLabel("Source branch").inputValue(), "graft");
    assert.equal(await page.getByLabel("Target branch").inputValue(), "main");
    assert.deepEqual(await seriousViolations(page), []);

    // A branch that is not there: the form comes back with the message and what was typed.
    await page.getByLabel("Source branch").fill("grfat");
    await page.getByLabel("Title", { exact: true }).fill("Graft a quince onto the grove");
    await page.getByLabel("Description (Markdown)").fill("The quince takes on **pear** stock.");
    await page.getByRole("button", { name: "Create pull" }).click();
    await page.getByRole("alert").filter({ hasText: "Source branch 'grfat' does not exist in source repo." }).waitFor();
    assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Graft a quince onto the grove");
    assert.equal(await page.getByLabel("Description (Markdown)").inputValue(), "The quince takes on **pear** stock.");
    assert.deepEqual(await seriousViolations(page), []);

    // The right branch: the pull is made and its page shown.
    await page.getByLabel("Source branch").fill("graft");
    await page.getByRole("button", { name: "Create pull" }).click();
    await page.waitForURL(new RegExp(`/${owner}/grove/pulls/1$`));
    await page.getByRole("heading", { name: "#1 Graft a quince onto the grove" }).waitFor();
    assert.equal(await page.locator("[data-source-ref]").innerText(), "graft");
    assert.equal(await page.locator("[data-target-ref]").innerText(), "main");
    assert.equal(await page.locator(".pull-body strong").innerText(), "pear");

    // Edited from its page: a new title, text and target branch.
    await page.getByRole("link", { name: "Edit pull" }).click();
    await page.waitForURL(/\/pulls\/1\/edit$/);
    await page.getByRole("heading", { name: "Edit pull #1" }).waitFor();
    assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Graft a quince onto the grove");
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByLabel("Title", { exact: true }).fill("Graft a quince onto the old stock");
    await page.getByLabel("Description (Markdown)").fill("The quince goes onto the **stock** branch.");
    await page.getByLabel("Target branch").fill("stock");
    await page.getByLabel("Status").selectOption("draft");
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForURL(new RegExp(`/${owner}/grove/pulls/1$`));
    await page.getByRole("heading", { name: "#1 Graft a quince onto the old stock" }).waitFor();
    assert.equal(await page.locator("[data-target-ref]").innerText(), "stock");
    assert.equal(await page.locator("[data-pull-status]").innerText(), "draft");
    assert.equal(await page.locator(".pull-body strong").innerText(), "stock");

    // A target branch that is not there is refused on the form; the pull keeps its branch.
    await page.getByRole("link", { name: "Edit pull" }).click();
    await page.getByLabel("Target branch").fill("stcok");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("alert").filter({ hasText: "Target branch 'stcok' does not exist in target repo." }).waitFor();
    assert.equal(await page.getByLabel("Target branch").inputValue(), "stcok");
    assert.equal(await page.locator("[data-stored-target-ref]").innerText(), "stock");
    assert.deepEqual(await seriousViolations(page), []);
  } finally {
    await context.close();
  }
});

test("a team repository's compare page opens a pull of that repository", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    const team = uniqueName("crew");
    await createTeam(page, "Orchard Crew", team);
    const call = server.client(await server.tokenFor(owner, password, "browser team"));
    await call("POST", `/teams/${team}/repos`, { name: "Orchard", slug: "orchard", visibility: "public", default_branch: "main" }, 201);
    git(tree, "push", "-q", server.gitUrl(`/teams/${team}/orchard.git`, owner, password), "main", "graft");

    await page.goto(`/teams/${team}/orchard/compare?source=main&target=graft`);
    await page.locator("[data-create-pull]").click();
    await page.waitForURL(/\/pulls\/create\?/);
    assert.equal(await page.getByLabel("Source repository").inputValue(), `teams/${team}/orchard`);
    await page.getByLabel("Title", { exact: true }).fill("Graft the team's quince");
    await page.getByRole("button", { name: "Create pull" }).click();
    await page.waitForURL(new RegExp(`/teams/${team}/orchard/pulls/1$`));
    await page.getByRole("heading", { name: "#1 Graft the team's quince" }).waitFor();
    assert.equal(await page.locator("[data-source-ref]").innerText(), "graft");
  } finally {
    await context.close();
  }
});
