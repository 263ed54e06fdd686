// The thread pages in a real browser, as a person uses them: open a thread with a file attached, reply, reply
// to the reply, edit the thread, filter and sort the list, delete the thread; axe finds no serious violation
// on the list, the new-thread, thread and edit pages.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, seriousViolations } from "./browser.mjs";

let server;
let browser;
let owner;

before(async () => {
  server = await startServer("threads");
  browser = await launch();
  owner = uniqueName("tara");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, "tara password");
  await page.waitForURL((url) => !url.pathname.startsWith("/signup"));
  await context.close();
  await server.createUserRepo(owner, "tara password", { name: "Plans", slug: "plans" });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("open a thread with a file, reply twice, edit it, filter the list, delete it", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await page.getByLabel("Email or username").fill(owner);
    await page.getByLabel("Password").fill("tara password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));

    // The list starts empty; a new thread with a file attached.
    await page.goto(`/${owner}/plans/threads`);
    await page.locator("[data-empty]").waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByRole("link", { name: "New thread" }).click();
    await page.waitForURL(/\/threads\/new$/);
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByLabel("Title").fill("Ship the first release");
    await page.getByLabel("Body (Markdown)").fill("We ship **soon**.");
    await page.getByLabel("Kind").selectOption("task");
    const chosen = mkdtempSync(join(tmpdir(), "voskarn-threads-"));
    const file = join(chosen, "notes.txt");
    writeFileSync(file, "release notes\n");
    await page.getByLabel(/New file/).setInputFiles(file);
    await page.getByLabel("Description of the new file").fill("the notes");
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/1$/);
    // The browser reads the chosen file when the form is sent, not before.
    rmSync(chosen, { recursive: true, force: true });
    await page.getByRole("heading", { name: "#1 Ship the first release" }).waitFor();
    assert.equal(await page.locator(".thread-body strong").innerText(), "soon");
    const attached = page.getByRole("link", { name: "notes.txt" });
    await attached.waitFor();
    assert.match(await attached.getAttribute("href"), /\/uploads\/[0-9a-f-]{36}\/content\/notes\.txt$/);
    assert.deepEqual(await seriousViolations(page), []);

    // A reply, then a reply to that reply.
    await page.getByLabel("Your reply").fill("First step: write the notes.");
    await page.getByRole("button", { name: "Reply", exact: true }).last().click();
    await page.waitForURL(/\/threads\/1\?page=1&per_page=20$/);
    await page.locator("#reply-1").waitFor();
    await page.locator("#reply-1 > .reply-main > details.reply-answer > summary").click();
    await page.getByLabel("Reply to r1").fill("Done, see the file.");
    await page.locator("#reply-1 > .reply-main > details.reply-answer").getByRole("button", { name: "Reply" }).click();
    await page.locator("#reply-1 #reply-2").waitFor();
    assert.match(await page.locator("[data-summary]").innerText(), /^2 replies · task · small · now$/);
    assert.deepEqual(await seriousViolations(page), []);

    // Edit the thread: a new title and status.
    await page.getByRole("link", { name: "Edit", exact: true }).click();
    await page.waitForURL(/\/threads\/1\/edit$/);
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByLabel("Title").fill("Ship the first release now");
    await page.getByLabel("Status").selectOption("done");
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForURL(/\/threads\/1$/);
    await page.getByRole("heading", { name: "#1 Ship the first release now" }).waitFor();

    // A second thread, then the list filtered by status and sorted by creation.
    await page.goto(`/${owner}/plans/threads/new`);
    await page.getByLabel("Title").fill("Plan the next one");
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/2$/);
    await page.goto(`/${owner}/plans/threads`);
    assert.deepEqual(await page.locator(".thread-list a.fw-semibold").allInnerTexts(), ["#2 Plan the next one"]);
    await page.getByLabel("done").check();
    await page.getByLabel("open").check();
    await page.getByLabel("Sort").selectOption("created");
    await page.getByRole("button", { name: "Apply" }).click();
    await page.waitForURL(/sort=created/);
    assert.deepEqual(await page.locator(".thread-list a.fw-semibold").allInnerTexts(),
                     ["#1 Ship the first release now", "#2 Plan the next one"]);

    // Delete the first thread, confirming in its form.
    await page.goto(`/${owner}/plans/threads/1`);
    await page.locator("details.thread-delete > summary").click();
    await page.getByRole("button", { name: "Delete thread" }).click();
    await page.waitForURL(new RegExp(`/${owner}/plans/threads$`));
    await page.goto(`/${owner}/plans/threads?status=`);
    assert.deepEqual(await page.locator(".thread-list a.fw-semibold").allInnerTexts(), ["#2 Plan the next one"]);
    const gone = await page.goto(`/${owner}/plans/threads/1`);
    assert.equal(gone.status(), 404);
  } finally {
    await context.close();
  }
});
