// The upload pages in a real browser, as a person uses them: upload three files as a group, attach one of
// them to a thread, download it and get the same bytes, edit its description, delete it; axe finds no
// serious violation on the list, the new-upload, thread and edit pages.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, seriousViolations } from "./browser.mjs";

let server;
let browser;
let owner;

before(async () => {
  server = await startServer("uploads");
  browser = await launch();
  owner = uniqueName("ulla");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, "ulla password");
  await page.waitForURL((url) => !url.pathname.startsWith("/signup"));
  await context.close();
  await server.createUserRepo(owner, "ulla password", { name: "Depot", slug: "depot" });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("upload a group, attach one file to a thread, download it, describe it, delete it", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await page.getByLabel("Email or username").fill(owner);
    await page.getByLabel("Password").fill("ulla password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));

    // The list starts empty; three files go up as one group.
    await page.goto(`/${owner}/depot/uploads`);
    await page.locator("[data-empty]").waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByRole("link", { name: "Upload files" }).click();
    await page.waitForURL(/\/uploads\/new$/);
    assert.deepEqual(await seriousViolations(page), []);
    const dir = mkdtempSync(join(tmpdir(), "voskarn-uploads-"));
    const blob = randomBytes(70000);
    const names = ["plan.txt", "blob.bin", "notes.md"];
    writeFileSync(join(dir, names[0]), "the plan\n");
    writeFileSync(join(dir, names[1]), blob);
    writeFileSync(join(dir, names[2]), "# notes\n");
    await page.getByLabel("Files").setInputFiles(names.map((n) => join(dir, n)));
    await page.getByLabel("Group name").fill("Release set");
    await page.getByRole("button", { name: "Upload", exact: true }).click();
    await page.waitForURL(/\/uploads$/);
    // The browser reads the chosen files when the form is sent, not before.
    rmSync(dir, { recursive: true, force: true });
    const group = page.locator("tbody.upload-group");
    await group.getByText("Release set").waitFor();
    assert.match(await group.locator(".upload-group-head").innerText(), /3 files/);
    assert.deepEqual(await seriousViolations(page), []);

    // A thread, then one file of the group attached to it.
    await page.goto(`/${owner}/depot/threads/new`);
    await page.getByLabel("Title").fill("Where is the blob");
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/1$/);
    await page.getByText("Attach files").first().click();
    await page.getByLabel(/^blob\.bin/).check();
    await page.getByRole("button", { name: "Attach selected" }).click();
    await page.waitForURL(/\/threads\/1$/);
    await page.getByText("Attached 1 file.").waitFor();
    assert.deepEqual(await seriousViolations(page), []);

    // The attached file downloads byte for byte.
    const link = page.locator(".attachment-section").getByRole("link", { name: "blob.bin" });
    const href = await link.getAttribute("href");
    assert.match(href, /\/uploads\/[0-9a-f-]{36}\/content\/blob\.bin$/);
    const download = await context.request.get(href);
    assert.equal(download.status(), 200);
    assert.match(download.headers()["content-disposition"], /^attachment; filename="blob\.bin"$/);
    assert.equal(download.headers()["x-content-type-options"], "nosniff");
    assert.ok(Buffer.from(await download.body()).equals(blob), "the download is the uploaded file");

    // A new description from the edit page.
    await page.goto(`/${owner}/depot/uploads`);
    await page.getByRole("link", { name: "Edit blob.bin" }).first().click();
    await page.waitForURL(/\/uploads\/[0-9a-f-]{36}\/edit$/);
    assert.deepEqual(await seriousViolations(page), []);
    await page.getByLabel("Description").fill("random bytes");
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForURL(/\/uploads$/);
    await page.getByText("random bytes").waitFor();

    // Deleted: it leaves the list and the group counts two files.
    await page.locator("summary", { hasText: "Delete blob.bin" }).click();
    await page.getByRole("button", { name: "Delete blob.bin" }).click();
    await page.waitForURL(/\/uploads$/);
    assert.match(await page.locator("tbody.upload-group .upload-group-head").innerText(), /2 files/);
    assert.equal(await page.locator("tr[data-upload]", { hasText: "blob.bin" }).count(), 0);
    assert.equal((await context.request.get(href)).status(), 404);
  } finally {
    await context.close();
  }
});
