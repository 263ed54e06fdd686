// Long unbroken text, as long as the fields take it, on the pages of a person's way through the site: a display
// name, a repository's name and description, a team's name, a branch name, a thread's and a pull's title, and a
// link pasted into a body. At phone width and at desktop width no page is wider than the window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, createTeam } from "./browser.mjs";

let server;
let browser;
let work;
let owner;
let git;
let tree;
const password = "long text password";
const world = {};

const unbroken = (stem, length) => (stem + "x".repeat(length)).slice(0, length);
const longUrl = `https://example.com/${"a".repeat(250)}?q=${"b".repeat(20)}`;

before(async () => {
  server = await startServer("long-text");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-long-"));
  git = gitClient({ home: work, name: unbroken("Author", 120), email: "author@example.com", committer: { name: "Committer", email: "c@example.com" } });
  tree = join(work, "w");
  owner = uniqueName("lon");
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signup?next=%2F");
    await page.getByLabel("Username").fill(owner);
    await page.getByLabel("Name", { exact: true }).fill(unbroken("Person", 200));
    await page.getByLabel("Email").fill(`${owner}@example.com`);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.waitForURL(server.base + "/");

    const repo = await server.createUserRepo(owner, password, {
      name: unbroken("Repository", 200), slug: "long", description: unbroken("About", 1000),
    });
    world.repoUuid = repo.uuid;
    world.repo = `/${owner}/long`;

    // main with a file and a commit of a long subject; a branch of a long name with a change.
    git(work, "init", "-q", "-b", "main", tree);
    writeFileSync(join(tree, `${unbroken("file", 120)}.txt`), `${longUrl}\n`);
    git(tree, "add", "-A");
    git(tree, "commit", "-qm", unbroken("Subject", 300));
    world.branch = unbroken("branch", 200);
    git(tree, "checkout", "-q", "-b", world.branch);
    writeFileSync(join(tree, `${unbroken("file", 120)}.txt`), `${longUrl}\n${unbroken("line", 400)}\n`);
    git(tree, "commit", "-qam", "Change the long file");
    world.head = git(tree, "rev-parse", "HEAD");
    git(tree, "push", "-q", server.gitUrl(`${world.repo}.git`, owner, password), "main", world.branch);

    // A thread and a pull of the longest titles, each with a long link in its text.
    await page.goto(`${world.repo}/threads/new`);
    await page.getByLabel("Title").fill(unbroken("Thread", 300));
    await page.getByLabel("Body (Markdown)").fill(`See ${longUrl}`);
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/\d+$/);
    world.thread = new URL(page.url()).pathname;
    await page.getByLabel("Your reply").fill(`And ${longUrl} too`);
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    await page.locator("#reply-1").waitFor();

    await page.goto(`${world.repo}/pulls/create`);
    await page.getByLabel("Source branch", { exact: true }).fill(world.branch);
    await page.getByLabel("Target branch", { exact: true }).fill("main");
    await page.getByLabel("Title").fill(unbroken("Pull", 300));
    await page.getByRole("button", { name: "Create pull" }).click();
    await page.waitForURL(/\/pulls\/\d+$/);
    world.pull = new URL(page.url()).pathname;

    world.team = await createTeam(page, unbroken("Team", 200), uniqueName("longteam"));
  } finally {
    await context.close();
  }
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

function pages() {
  const r = world.repo;
  return [
    "/", `/${owner}`, `/${owner}/history`, r, `${r}/threads`, world.thread, `${r}/pulls`, world.pull, `${world.pull}?tab=reviews`,
    `${r}/files`, `${r}/commits`, `${r}/branches`, `${r}/compare?source=${encodeURIComponent(world.branch)}&target=main`,
    `${r}/commit/${world.head}`, `${r}/commit/${world.head}/tree`,
    "/profile/repos", `/profile/repos/${world.repoUuid}`, "/profile/teams", world.team,
  ];
}

// The elements that stick out of the window, for the failure's message.
async function overflow(page) {
  return page.evaluate(() => {
    if (document.documentElement.scrollWidth <= window.innerWidth + 1) return null;
    const wide = [...document.querySelectorAll("body *")]
      .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 && !e.closest(".table-responsive, pre"))
      .slice(0, 6)
      .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join(".")} ${Math.round(e.getBoundingClientRect().right)}`);
    return `${document.documentElement.scrollWidth} px wide: ${wide.join(" | ")}`;
  });
}

test("a right-to-left owner's name and repository name keep their order in the repository's heading", async () => {
  const name = uniqueName("rtl");
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signup?next=%2F");
    await page.getByLabel("Username").fill(name);
    await page.getByLabel("Name", { exact: true }).fill("دانا دو 🌙");
    await page.getByLabel("Email").fill(`${name}@example.com`);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.waitForURL(server.base + "/");
    await server.createUserRepo(name, password, { name: "مستودع 🚀 Rocket", slug: "rtl" });
    await page.goto(`/${name}/rtl`);
    const heading = page.getByRole("heading", { level: 1 });
    const owner = await heading.getByRole("link", { name: "دانا دو 🌙" }).boundingBox();
    const repo = await heading.getByRole("link", { name: "مستودع 🚀 Rocket" }).boundingBox();
    // The page is left to right: the owner comes first, then the repository, each whole.
    assert.ok(owner.x + owner.width <= repo.x, `owner ${JSON.stringify(owner)} before repository ${JSON.stringify(repo)}`);
  } finally {
    await context.close();
  }
});

for (const width of [390, 1280]) {
  test(`no page is wider than a ${width} px window with the longest names, titles and links`, async () => {
    const { context, page } = await newPage(browser, server.base, { viewport: { width, height: 900 } });
    try {
      await page.goto("/signin");
      await page.getByLabel("Email or username").fill(owner);
      await page.getByLabel("Password").fill(password);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
      const wide = [];
      for (const path of pages()) {
        const answer = await page.goto(path);
        assert.equal(answer.status(), 200, path);
        const found = await overflow(page);
        if (found) wide.push(`${path}: ${found}`);
      }
      assert.deepEqual(wide, []);
    } finally {
      await context.close();
    }
  });
}
