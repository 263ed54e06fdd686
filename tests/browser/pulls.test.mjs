// The pull pages and the reply actions in a real browser, as a person uses them: push a branch, find its pull
// on the list, open it and read its commits and a file's diff, then on a thread edit a reply in place (htmx),
// change its status and delete it, without the page reloading; axe finds no serious violation on the pull
// list, the pull page's tabs and the reply edit page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { newPage, signIn, seriousViolations } from "./browser.mjs";
import { ownerWithRepository } from "./history.mjs";

let world;
let server;
let browser;
let owner;
const password = "pia password";

before(async () => {
  world = await ownerWithRepository("pulls", { user: "pia", password, author: "Pia Puller", repo: { name: "Orchard", slug: "orchard" } });
  ({ server, browser, owner } = world);
  const { call, scope } = world;
  // main with one file; the branch pushed for the pull changes it and adds another in two commits.
  world.commit({ "trees.txt": "apple\npear\nplum\n" }, "Plant the orchard");
  world.git(world.tree, "checkout", "-q", "-b", "prune");
  world.commit({ "trees.txt": "apple\npear\ncherry\n" }, "Swap the plum for a cherry");
  world.commit({ "tools.txt": "shears\nladder\n" }, "Bring the shears");
  world.push("main", "prune");

  await call("POST", `${scope}/pulls`, { source_repo: `${owner}/orchard`, source_ref: "prune", target_ref: "main", title: "Prune the orchard" }, 201);
  await call("POST", `${scope}/threads`, { title: "Pruning plan", body: "When do we prune?" }, 201);
  await call("POST", `${scope}/threads/1/replies`, { kind: "proposal", body: "In late winter." }, 201);
});

after(async () => {
  await world?.close();
});

test("find the pushed branch's pull, read its commits and a diff, then edit, accept and delete a reply in place", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));

    // The list shows the pull with its protection state.
    await page.goto(`/${owner}/orchard/pulls`);
    const entry = page.getByRole("link", { name: "#1 Prune the orchard" });
    await entry.waitFor();
    assert.equal(await page.locator("[data-pull='1'] [data-protection]").getAttribute("data-protection"), "ok");
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByRole("link", { name: "Merged" }).click();
    await page.locator("[data-empty]").waitFor();
    await page.getByRole("link", { name: "All" }).click();

    // The pull page: both commits, newest first, and the changed files, the first with its rows and the
    // other's rows loaded in place.
    await page.getByRole("link", { name: "#1 Prune the orchard" }).click();
    await page.waitForURL(/\/pulls\/1$/);
    await page.getByRole("heading", { name: "#1 Prune the orchard" }).waitFor();
    assert.deepEqual(await page.locator("[data-commits] [data-message]").allInnerTexts(),
                     ["Bring the shears", "Swap the plum for a cherry"]);
    assert.equal(await page.locator("[data-changed-files]").getAttribute("data-files-changed"), "2");
    const trees = page.locator("article.diff-file[data-diff-path='trees.txt']");
    assert.equal(await trees.getAttribute("data-diff"), "2", "after tools.txt");
    await trees.getByRole("link", { name: "Show the changes of trees.txt" }).click();
    assert.match(await trees.locator("[data-kind='add']").innerText(), /cherry/);
    assert.match(await trees.locator("[data-kind='del']").innerText(), /plum/);
    assert.match(await page.locator("[data-merge-mode]").innerText(), /fast-forwards main/);
    assert.deepEqual(await seriousViolations(page), []);
    for (const tab of ["Reviews (0)", "Protection"]) {
      await page.getByRole("link", { name: tab }).click();
      await page.waitForURL(/tab=/);
      assert.deepEqual(await seriousViolations(page), [], tab);
    }

    // A reply edited in place: the form takes the reply's place, the saved reply comes back in it.
    await page.goto(`/${owner}/orchard/threads/1`);
    await page.evaluate(() => { window.voskarnStayed = true; });
    await page.getByRole("link", { name: "Edit r1" }).click();
    const text = page.getByLabel("Text of r1");
    await text.waitFor();
    assert.equal(await text.inputValue(), "In late winter.");
    await text.fill("In late winter, before the buds open.");
    await page.getByLabel("Kind").selectOption("decision");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#reply-1 .reply-body", { hasText: "before the buds open" }).waitFor();
    assert.equal(await page.locator("#reply-1 .badge").first().innerText(), "decision");

    // Its status changed from the same place.
    await page.getByLabel("Status of r1").selectOption("accepted");
    await page.getByRole("button", { name: "Set status" }).click();
    await page.locator("#reply-1 .badge.text-bg-secondary", { hasText: "accepted" }).waitFor();

    // Deleted after confirming: a reply without answers leaves the page.
    await page.locator("#reply-1 details.reply-delete > summary").click();
    await page.getByRole("button", { name: "Delete reply" }).click();
    await page.locator("#reply-1").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.voskarnStayed), true, "the page never reloaded");

    // The edit page on its own, for a browser without htmx.
    await page.goto(`/${owner}/orchard/threads/1`);
    await page.getByLabel("Your reply").fill("Another word.");
    await page.getByRole("button", { name: "Reply", exact: true }).last().click();
    await page.locator("#reply-2").waitFor();
    await page.goto(`/${owner}/orchard/threads/1/replies/2/edit`);
    await page.getByLabel("Text of r2").waitFor();
    assert.deepEqual(await seriousViolations(page), []);
  } finally {
    await context.close();
  }
});
