// The history and diff pages in a real browser: a commit with its first file's rows and every other file's
// rows loaded in place by htmx, the commit list, and a comparison of two branches with its offer to open a pull.
// The repository is made over the REST API and filled with the git client pushing over HTTP.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { newPage, uniqueName, signUp, seriousViolations } from "./browser.mjs";
import { ownerWithRepository } from "./history.mjs";

let world;
let server;
let browser;
let owner;
let topicHead;
// How long the large file's rows may take to appear once asked for.
const largeRows = 180000;

before(async () => {
  // An owner signed up through the page, a token for the API, and a public repository.
  world = await ownerWithRepository("diff", { user: "gil", password: "gil password", author: "Gil Gardener", repo: { name: "Garden", slug: "garden" } });
  ({ server, browser, owner } = world);
  // main with two files; topic changes one of them and adds a third.
  world.commit({ "beds.txt": "carrots\nbeans\npeas\nleeks\nonions\n", "tools.txt": "spade\nrake\n" }, "Plant the beds");
  world.git(world.tree, "checkout", "-q", "-b", "topic");
  topicHead = world.commit({
    "beds.txt": "carrots\nbroad beans\npeas\nleeks\nonions\n",
    "water.txt": "morning\nevening\n",
    // Six thousand rows, loaded in place like every file's but the first.
    "seeds.txt": Array.from({ length: 6000 }, (_, i) => `seed ${i + 1}\n`).join(""),
  }, "Water the beds");
  world.push("main", "topic");
});

after(async () => {
  await world?.close();
});

async function scenario(fn) {
  const { context, page } = await newPage(browser, server.base);
  try {
    await fn(page, context);
  } finally {
    await context.close();
  }
}

test("a commit shows its first file's rows and loads every other file's rows in place", async () => {
  await scenario(async (page) => {
    const url = `/${owner}/garden/commit/${topicHead}`;
    await page.goto(url);
    await assert.doesNotReject(page.getByRole("heading", { name: "Water the beds" }).waitFor());
    const first = page.locator("#file-1");
    assert.equal(await first.getByRole("heading").innerText(), "beds.txt");
    await assert.doesNotReject(first.locator("tr.diff-add", { hasText: "broad beans" }).waitFor());
    await assert.doesNotReject(first.locator("tr.diff-del", { hasText: "beans" }).waitFor());
    // A small file after the first waits behind its link too, and comes in place.
    const third = page.locator("#file-3");
    assert.equal(await third.getByRole("heading").innerText(), "water.txt");
    assert.equal(await third.locator("tr.diff-add").count(), 0);
    await third.getByRole("link", { name: "Show the changes of water.txt" }).click();
    await assert.doesNotReject(third.locator("tr.diff-add", { hasText: "evening" }).waitFor());
    // A line number opens the file view at that line of the commit.
    assert.equal(await third.getByRole("link", { name: "2", exact: true }).getAttribute("href"),
                 `/${owner}/garden/commit/${topicHead}/tree/blob/water.txt#L2`);

    // Judged before the large file's rows come: axe over thousands of rows takes minutes and tells nothing more.
    assert.deepEqual(await seriousViolations(page), [], "commit page");

    const second = page.locator("#file-2");
    assert.equal(await second.locator("tr.diff-add").count(), 0);
    const loaded = page.waitForResponse((r) => r.url().endsWith(`${url}/diff/2`) && r.request().headers()["hx-request"] === "true");
    await second.getByRole("link", { name: "Show the changes of seeds.txt" }).click();
    assert.equal((await loaded).status(), 200);
    // Six thousand rows take the browser seconds to lay out, and many times that on a loaded machine.
    await assert.doesNotReject(second.locator("tr.diff-add", { hasText: "seed 6000" }).waitFor({ timeout: largeRows }));
    assert.equal(await second.locator("tr.diff-add").count(), 6000);
    assert.equal(page.url(), server.base + url, "the rows came in place, without leaving the page");
    await page.goto(`${url}?theme=darkly`);
    assert.deepEqual(await seriousViolations(page), [], "commit page in a dark theme");
  });
});

test("the history lists the branch's commits and opens one", async () => {
  await scenario(async (page) => {
    await page.goto(`/${owner}/garden/commits/topic`);
    const items = page.locator("[data-commits] li");
    assert.equal(await items.count(), 2);
    assert.deepEqual(await seriousViolations(page), [], "commit list");
    await items.first().getByRole("link").click();
    await page.waitForURL(`**/${owner}/garden/commit/${topicHead}`);
    await assert.doesNotReject(page.getByRole("heading", { name: "Water the beds" }).waitFor());
  });
});

test("comparing two branches offers to open a pull from them", async () => {
  await scenario(async (page) => {
    const reader = uniqueName("cmp");
    await signUp(page, reader, "cmp password", "/");
    await page.waitForURL(server.base + "/");
    await page.goto(`/${owner}/garden/compare`);
    assert.deepEqual(await seriousViolations(page), [], "compare form");
    await page.getByLabel("Base", { exact: true }).fill("main");
    await page.getByLabel("Compare", { exact: true }).fill("topic");
    await page.getByRole("button", { name: "Compare" }).click();
    await page.waitForURL(`**/${owner}/garden/compare?source=main&target=topic`);
    await assert.doesNotReject(page.getByRole("heading", { name: "Comparing main with topic" }).waitFor());
    assert.equal(await page.locator("[data-commits] li").count(), 1);
    await assert.doesNotReject(page.locator("#file-1").locator("tr.diff-add", { hasText: "broad beans" }).waitFor());
    assert.deepEqual(await seriousViolations(page), [], "comparison");
    // The other files' rows come in place behind their links.
    await page.locator("#file-3").getByRole("link", { name: "Show the changes of water.txt" }).click();
    await assert.doesNotReject(page.locator("#file-3").locator("tr.diff-add", { hasText: "morning" }).waitFor());
    await page.locator("#file-2").getByRole("link", { name: "Show the changes of seeds.txt" }).click();
    await assert.doesNotReject(page.locator("#file-2").locator("tr.diff-add", { hasText: "seed 1" }).first().waitFor({ timeout: largeRows }));

    const offer = page.getByRole("link", { name: "Open a pull from topic into main" });
    const target = `/${owner}/garden/pulls/create?source_repo=${owner}%2Fgarden&source_ref=topic&target_ref=main`;
    assert.equal(await offer.getAttribute("href"), target);
    // The pull-creation form is not served yet; following the offer asks the server for it.
    const followed = page.waitForRequest((r) => r.url() === server.base + target && r.isNavigationRequest());
    await offer.click();
    await assert.doesNotReject(followed);
  });
});
