// The small things a person notices on the pages, in a real browser: a new account is led to its first
// repository, whose slug follows the name as it is typed and whose refusal marks the field; sign-in has its
// first field focused; the uploads and team-members tables fit a phone with their buttons; the merge button of
// a pull with a long diff is a few Tab presses away.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, signIn, createTeam, addMember, noSeriousViolations } from "./browser.mjs";

let server;
let browser;
let work;
let git;
const password = "detail password";

before(async () => {
  server = await startServer("details");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-details-"));
  git = gitClient({ home: work, name: "Tab Tester", email: "tab@example.com" });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function focusedId(page) {
  return page.evaluate(() => (document.activeElement ? document.activeElement.id : ""));
}

test("a new account makes its first repository, whose slug follows its name", async () => {
  const me = await watchedPage(browser, server.base);
  const page = me.page;
  try {
    const user = uniqueName("nia");
    await signUp(page, user, password);
    await page.waitForURL("**/profile");
    await noSeriousViolations(page, "account page of the new account");
    await page.goto("/profile/repos");
    await page.getByRole("link", { name: "Create repository" }).click();
    await page.waitForURL("**/profile/repos/new");
    await noSeriousViolations(page, "new repository");

    const name = page.getByLabel("Name", { exact: true });
    const slug = page.getByLabel("Slug");
    await name.pressSequentially("Café Tools 2");
    assert.equal(await slug.inputValue(), "cafe-tools-2");
    await name.fill("Garden & Shed");
    await name.dispatchEvent("input");
    assert.equal(await slug.inputValue(), "garden-shed");
    // A slug typed by hand stays, whatever the name becomes.
    await slug.fill("x");
    await name.fill("Garden & Shed plans");
    await name.dispatchEvent("input");
    assert.equal(await slug.inputValue(), "x");

    await page.getByRole("button", { name: "Create repository" }).click();
    await page.locator("#repo-field-error").waitFor();
    assert.equal(await slug.getAttribute("aria-invalid"), "true");
    assert.match(await slug.getAttribute("aria-describedby"), /repo-field-error/);
    assert.equal(await name.getAttribute("aria-invalid"), null);
    assert.equal(await name.inputValue(), "Garden & Shed plans", "what was typed stays");
    await noSeriousViolations(page, "refused new repository");
    await slug.fill("garden");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL("**/profile/repos");
    await page.getByText("garden", { exact: true }).first().waitFor();
    assert.deepEqual(me.problems, []);
  } finally {
    await me.context.close();
  }
});

test("sign-in has its first field focused, also after a refusal", async () => {
  const me = await watchedPage(browser, server.base);
  const page = me.page;
  try {
    // Focused as soon as the page is taken in hand, not only once the browser gets round to painting it.
    for (let i = 0; i < 5; i += 1) {
      await page.goto("/signin", { waitUntil: "domcontentloaded" });
      assert.equal(await focusedId(page), "identifier", `load ${i + 1}`);
    }
    await page.goto("/");
    await page.getByRole("link", { name: "Sign in" }).first().click();
    await page.waitForURL("**/signin");
    assert.equal(await focusedId(page), "identifier");
    await signIn(page, "nobody-here", "wrong");
    await page.waitForLoadState();
    assert.equal(await focusedId(page), "identifier");
    assert.deepEqual(me.problems, []);
  } finally {
    await me.context.close();
  }
});

// Every table of the page fits the screen: nothing to scroll sideways, every control inside the viewport.
async function tablesFit(page, what) {
  const problems = await page.evaluate(() => {
    const out = [];
    for (const box of document.querySelectorAll(".table-responsive")) {
      if (box.scrollWidth > box.clientWidth + 1) out.push(`table scrolls: ${box.scrollWidth} > ${box.clientWidth}`);
      for (const c of box.querySelectorAll("a, button, summary")) {
        const r = c.getBoundingClientRect();
        if (r.width > 0 && (r.right > window.innerWidth + 1 || r.left < -1)) out.push(`${c.tagName} "${c.textContent.trim()}" at ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    return out;
  });
  assert.deepEqual(problems, [], `${what} at 390 px`);
}

test("the uploads and team-members tables fit a phone with their buttons", async () => {
  const mate = uniqueName("mo");
  const owner = uniqueName("olu");
  const other = await watchedPage(browser, server.base);
  await signUp(other.page, mate, password);
  await other.page.waitForURL("**/profile");
  await other.context.close();

  const me = await watchedPage(browser, server.base, { viewport: { width: 390, height: 844 } });
  const page = me.page;
  try {
    await signUp(page, owner, password);
    await page.waitForURL("**/profile");
    const teamPath = await createTeam(page, `Crew of ${owner} with a long name`, uniqueName("crew"));
    await addMember(page, teamPath, mate);
    await tablesFit(page, "team members");
    await page.locator(`[data-member="${mate}"] summary`).click();
    await tablesFit(page, "team members with a removal asked");
    await noSeriousViolations(page, "team members, narrow");

    await server.createUserRepo(owner, password, { name: "Depot", slug: "depot" });
    await page.goto(`/${owner}/depot/uploads/new`);
    const file = join(work, "a-rather-long-file-name-for-the-quarterly-report-final-version.txt");
    writeFileSync(file, "numbers\n");
    await page.getByLabel("Files").setInputFiles([file]);
    await page.getByLabel("Description of every file").fill("The report as it was sent out to everyone on the list");
    await page.getByRole("button", { name: "Upload", exact: true }).click();
    await page.waitForURL(/\/uploads$/);
    await tablesFit(page, "uploads");
    await page.locator("details.upload-delete summary").first().click();
    await tablesFit(page, "uploads with a delete asked");
    await noSeriousViolations(page, "uploads, narrow");
    assert.deepEqual(me.problems, []);
  } finally {
    await me.context.close();
  }
});

test("the merge button of a pull with a long diff is a few Tab presses away", async () => {
  const owner = uniqueName("tab");
  const me = await watchedPage(browser, server.base);
  const page = me.page;
  try {
    await signUp(page, owner, password);
    await page.waitForURL("**/profile");
    const call = server.client(await server.tokenFor(owner, password, "browser"));
    await call("POST", `/users/${owner}/repos`, { name: "Ledger", slug: "ledger", visibility: "public", default_branch: "main" }, 201);
    const url = server.gitUrl(`/${owner}/ledger.git`, owner, password);
    const seed = join(work, `seed-${owner}`);
    git(work, "init", "-q", "-b", "main", seed);
    const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} ${i + 1}`).join("\n") + "\n";
    writeFileSync(join(seed, "ledger.txt"), lines(60, "entry"));
    git(seed, "add", "-A");
    git(seed, "commit", "-qm", "Open the ledger");
    git(seed, "push", "-q", url, "main");
    git(seed, "checkout", "-q", "-b", "rewrite");
    writeFileSync(join(seed, "ledger.txt"), lines(60, "line"));
    writeFileSync(join(seed, "notes.txt"), lines(40, "note"));
    git(seed, "add", "-A");
    git(seed, "commit", "-qm", "Rewrite the ledger");
    git(seed, "push", "-q", url, "rewrite");
    await call("POST", `/users/${owner}/repos/ledger/pulls`, { source_repo: `${owner}/ledger`, source_ref: "rewrite", target_ref: "main", title: "Rewrite the ledger" }, 201);

    await page.goto(`/${owner}/ledger/pulls/1`);
    await page.locator("[data-diff-rows]").first().waitFor();
    const merge = page.getByRole("button", { name: "Merge pull" });
    await merge.waitFor();
    let presses = 0;
    while (presses < 200) {
      await page.keyboard.press("Tab");
      presses += 1;
      if (await merge.evaluate((b) => b === document.activeElement)) break;
      // The skip link to the merge panel is taken as a person would take it.
      const text = await page.evaluate(() => (document.activeElement ? document.activeElement.textContent.trim() : ""));
      if (text === "Skip to the merge panel") {
        await page.keyboard.press("Enter");
        presses += 1;
      }
    }
    assert.ok(presses <= 5, `Merge pull reached after ${presses} key presses`);
    await noSeriousViolations(page, "pull with a long diff");
    assert.deepEqual(me.problems, []);
  } finally {
    await me.context.close();
  }
});
