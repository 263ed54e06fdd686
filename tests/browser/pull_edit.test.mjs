// Opening and editing a pull from the browser, as a person does it: push two branches, open the create form
// from the compare page, name a branch that does not exist and see the form again with what was typed, then
// choose the pushed branch and create the pull; on its page follow "Edit pull", change its title, text and
// target branch, and see the pull page show them. axe finds no serious violation on either form.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signIn, seriousViolations, createTeam } from "./browser.mjs";

let server;
let browser;
let work;
let owner;
const password = "gus password";

function git(...args) {
  return execFileSync("git", args, {
    cwd: join(work, "w"),
    encoding: "utf8",
    env: { PATH: process.env.PATH, HOME: work, GIT_CONFIG_NOSYSTEM: "1", GIT_AUTHOR_NAME: "Gus Grafter",
           GIT_AUTHOR_EMAIL: "gus@example.com", GIT_COMMITTER_NAME: "Gus Grafter", GIT_COMMITTER_EMAIL: "gus@example.com" },
  }).trim();
}

before(async () => {
  server = await startServer("pull-edit");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-pull-edit-"));
  owner = uniqueName("gus");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  const token = await server.tokenFor(owner, password, "browser");
  const made = await fetch(`${server.base}/api/v1/users/${owner}/repos`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: JSON.stringify({ name: "Grove", slug: "grove", visibility: "public", default_branch: "main" }),
  });
  assert.equal(made.status, 201, await made.text());

  // main, a branch "stock" to merge into later, and the branch "graft" the pull proposes.
  execFileSync("git", ["init", "-q", "-b", "main", join(work, "w")]);
  writeFileSync(join(work, "w", "trees.txt"), "apple\npear\n");
  git("add", "-A");
  git("commit", "-qm", "Plant the grove");
  git("branch", "stock");
  git("checkout", "-q", "-b", "graft");
  writeFileSync(join(work, "w", "trees.txt"), "apple\npear\nquince\n");
  git("commit", "-qam", "Graft a quince");
  const remote = new URL(`/${owner}/grove.git`, server.base);
  remote.username = owner;
  remote.password = encodeURIComponent(password);
  git("push", "-q", remote.toString(), "main", "stock", "graft");
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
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
    const token = await server.tokenFor(owner, password, "browser team");
    const made = await fetch(`${server.base}/api/v1/teams/${team}/repos`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify({ name: "Orchard", slug: "orchard", visibility: "public", default_branch: "main" }),
    });
    assert.equal(made.status, 201, await made.text());
    const remote = new URL(`/teams/${team}/orchard.git`, server.base);
    remote.username = owner;
    remote.password = encodeURIComponent(password);
    git("push", "-q", remote.toString(), "main", "graft");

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
