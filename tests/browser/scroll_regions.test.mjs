// What scrolls sideways at phone width stays inside its own box, which the keyboard reaches: a README's code
// blocks and wide table on Files, the same in a thread's body, and the built-in workflow skill's page, for a
// visitor and a signed-in person, in the default theme and a dark one. No page is wider than the window and
// axe finds no serious violation (among them `scrollable-region-focusable`).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, fitsNarrowAndDark } from "./browser.mjs";

let server;
let browser;
let work;
let owner;
const password = "scroll regions password";
const world = {};

// Markdown whose blocks are wider than a phone: a fenced and an indented code block of long lines, and a
// table of many columns.
const wide = [
  "# Wide things",
  "",
  "```sh",
  `curl --request POST --header "content-type: application/json" --data '{"name":"${"n".repeat(60)}"}' https://example.com/api/v1/things`,
  "```",
  "",
  `    ${"indented_code_line_".repeat(12)}`,
  "",
  `| ${Array.from({ length: 8 }, (_, i) => `Column heading ${i}`).join(" | ")} |`,
  `|${" --- |".repeat(8)}`,
  `| ${Array.from({ length: 8 }, (_, i) => `value_without_breaks_${i}`).join(" | ")} |`,
  "",
].join("\n");

before(async () => {
  server = await startServer("scroll-regions");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-scroll-"));
  owner = uniqueName("scr");
  const { context, page } = await newPage(browser, server.base);
  try {
    await signUp(page, owner, password, "/");
    await server.createUserRepo(owner, password, { name: "Wide", slug: "wide" });
    world.repo = `/${owner}/wide`;
    const git = gitClient({ home: work, name: "Author", email: "author@example.com" });
    const tree = join(work, "w");
    git(work, "init", "-q", "-b", "main", tree);
    writeFileSync(join(tree, "README.md"), wide);
    git(tree, "add", "-A");
    git(tree, "commit", "-qm", "A wide README");
    git(tree, "push", "-q", server.gitUrl(`${world.repo}.git`, owner, password), "main");

    await page.goto(`${world.repo}/threads/new`);
    await page.getByLabel("Title").fill("Wide body");
    await page.getByLabel("Body (Markdown)").fill(wide);
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/\d+$/);
    world.thread = new URL(page.url()).pathname;
  } finally {
    await context.close();
  }
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const skill = "/docs/skills/voskarn-workflow-skill.md";

for (const signedIn of [false, true]) {
  test(`code blocks and tables scroll inside reachable boxes at 390 px ${signedIn ? "signed in" : "signed out"}`, async () => {
    const { context, page } = await newPage(browser, server.base);
    try {
      if (signedIn) {
        await page.goto("/signin");
        await page.getByLabel("Email or username").fill(owner);
        await page.getByLabel("Password").fill(password);
        await page.getByRole("button", { name: "Sign in" }).click();
        await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
      }
      await fitsNarrowAndDark(page, [`${skill}?theme=darkly`, `${world.repo}/files`, world.thread, `${skill}?theme=voskarn`]);
      // Each wide block of the README is a stop of its own: the keyboard reaches it and scrolls it.
      await page.goto(`${world.repo}/files`);
      const blocks = page.locator(".markdown-body [role=region]");
      assert.equal(await blocks.count(), 3);
      for (let i = 0; i < 3; ++i) {
        const block = blocks.nth(i);
        assert.ok(await block.evaluate((e) => e.scrollWidth > e.clientWidth), `block ${i} scrolls`);
        await block.focus();
        assert.equal(await block.evaluate((e) => e === document.activeElement && e.tabIndex === 0), true);
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction((e) => e.scrollLeft > 0, await block.elementHandle());
      }
    } finally {
      await context.close();
    }
  });
}
