// Attachments on a pull page in a real browser, as a person uses them: upload a file, open the pull, attach
// the upload from the pull's section, see it listed and download it, detach it again; upload and attach a
// new file in one step. axe finds no serious violation on the pull page with its attach forms.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import { newPage, signIn, seriousViolations } from "./browser.mjs";
import { ownerWithRepository } from "./history.mjs";

let world;
let server;
let browser;
let work;
let owner;
const password = "pia password";

before(async () => {
  world = await ownerWithRepository("pull-attachments", { user: "pia", password, author: "Pia Pinner", repo: { name: "Board", slug: "board" } });
  ({ server, browser, work, owner } = world);
  world.commit({ "notes.txt": "one\n" }, "Start the board");
  world.git(world.tree, "checkout", "-q", "-b", "pin");
  world.commit({ "notes.txt": "one\ntwo\n" }, "Pin a second note");
  world.push("main", "pin");
  await world.call("POST", `${world.scope}/pulls`, { source_repo: `${owner}/board`, source_ref: "pin", target_ref: "main", title: "Pin the plan" }, 201);
});

after(async () => {
  await world?.close();
});

test("attach an upload to a pull, see and download it on the pull page, detach it, upload and attach another", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));

    // One upload in the repository.
    await page.goto(`/${owner}/board/uploads/new`);
    writeFileSync(join(work, "plan.txt"), "the plan\n");
    await page.getByLabel("Files").setInputFiles(join(work, "plan.txt"));
    await page.getByRole("button", { name: "Upload", exact: true }).click();
    await page.waitForURL(/\/uploads$/);

    // Attached from the pull's own section: back on the pull page, listed with its link.
    const pullPath = `/${owner}/board/pulls/1`;
    await page.goto(pullPath);
    const section = page.getByRole("region", { name: "Pull #1 attachments" });
    await section.getByText("Attach files").click();
    assert.deepEqual(await seriousViolations(page), []);
    await section.getByLabel(/^plan\.txt/).check();
    await section.getByRole("button", { name: "Attach selected" }).click();
    await page.waitForURL((url) => url.pathname === pullPath);
    await page.getByText("Attached 1 file.").waitFor();
    const link = section.getByRole("link", { name: "plan.txt" });
    const href = await link.getAttribute("href");
    assert.match(href, /\/uploads\/[0-9a-f-]{36}\/content\/plan\.txt$/);
    const download = await context.request.get(href);
    assert.equal(download.status(), 200);
    assert.equal(await download.text(), "the plan\n");
    assert.deepEqual(await seriousViolations(page), []);

    // Detached from the same section.
    await section.getByRole("button", { name: "Detach plan.txt" }).click();
    await page.waitForURL((url) => url.pathname === pullPath);
    await page.getByText("Attachment removed.").waitFor();
    assert.equal(await section.getByRole("link", { name: "plan.txt" }).count(), 0);

    // A new file uploaded and attached in one step.
    writeFileSync(join(work, "sketch.txt"), "a sketch\n");
    await section.getByText("Attach files").click();
    await section.getByLabel("New file").setInputFiles(join(work, "sketch.txt"));
    await section.getByLabel("Description").fill("first sketch");
    await section.getByRole("button", { name: "Upload and attach" }).click();
    await page.waitForURL((url) => url.pathname === pullPath);
    await page.getByText("Uploaded and attached file.").waitFor();
    await section.getByRole("link", { name: "sketch.txt" }).waitFor();
    assert.deepEqual(await seriousViolations(page), []);
  } finally {
    await context.close();
  }
});
