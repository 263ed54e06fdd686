// Attachments on a pull page in a real browser, as a person uses them: upload a file, open the pull, attach
// the upload from the pull's section, see it listed and download it, detach it again; upload and attach a
// new file in one step. axe finds no serious violation on the pull page with its attach forms.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signIn, seriousViolations } from "./browser.mjs";

let server;
let browser;
let work;
let owner;
const password = "pia password";

function git(...args) {
  return execFileSync("git", args, {
    cwd: join(work, "w"),
    encoding: "utf8",
    env: { PATH: process.env.PATH, HOME: work, GIT_CONFIG_NOSYSTEM: "1", GIT_AUTHOR_NAME: "Pia Pinner",
           GIT_AUTHOR_EMAIL: "pia@example.com", GIT_COMMITTER_NAME: "Pia Pinner", GIT_COMMITTER_EMAIL: "pia@example.com" },
  }).trim();
}

before(async () => {
  server = await startServer("pull-attachments");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-pull-attachments-"));
  owner = uniqueName("pia");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  const token = await server.tokenFor(owner, password, "browser");
  const api = (path, body) => fetch(`${server.base}/api/v1/users/${owner}/${path}`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const made = await api("repos", { name: "Board", slug: "board", visibility: "public", default_branch: "main" });
  assert.equal(made.status, 201, await made.text());

  execFileSync("git", ["init", "-q", "-b", "main", join(work, "w")]);
  writeFileSync(join(work, "w", "notes.txt"), "one\n");
  git("add", "-A");
  git("commit", "-qm", "Start the board");
  git("checkout", "-q", "-b", "pin");
  writeFileSync(join(work, "w", "notes.txt"), "one\ntwo\n");
  git("commit", "-qam", "Pin a second note");
  const remote = new URL(`/${owner}/board.git`, server.base);
  remote.username = owner;
  remote.password = encodeURIComponent(password);
  git("push", "-q", remote.toString(), "main", "pin");
  const pull = await api("repos/board/pulls", { source_repo: `${owner}/board`, source_ref: "pin", target_ref: "main", title: "Pin the plan" });
  assert.equal(pull.status, 201, await pull.text());
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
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
