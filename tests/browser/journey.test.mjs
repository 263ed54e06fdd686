// The whole way a new person goes, by clicking only from the home page (the one address typed): sign up, make a
// repository, push to it with the git client, browse it, open a thread that a second person answers; the second
// person forks the repository, pushes a branch and opens a pull into the upstream with its repositories and
// branches chosen from the form's lists, and every commit link of that pull opens; the clone URL copied from
// the Files page clones with git, the Commits tab lists the history, the footer leads to the documentation and
// its API and MCP pages. A reply typed before the session ended in another tab comes back after signing in
// again, and one typed before the server restarted comes back after the restart; each goes once accepted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer, freePort, gitClient } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signIn, seriousViolations } from "./browser.mjs";

let server;
let browser;
let work;
let git;

before(async () => {
  const port = await freePort();
  const address = `http://127.0.0.1:${port}/`;
  server = await startServer("journey", { args: ["--git-base-url", address], port, baseUrl: address });
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-journey-"));
  git = gitClient({ home: work, name: "Journey", email: "journey@example.com" });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Signs up from the home page's own link; the page the form leads to.
async function signUpByClicking(page, username, password) {
  await page.getByRole("link", { name: "Sign up" }).click();
  await page.waitForURL((url) => url.pathname === "/signup");
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Name", { exact: true }).fill(`${username} person`);
  await page.getByLabel("Email").fill(`${username}@example.com`);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Create account" }).click();
  await page.waitForURL((url) => !url.pathname.startsWith("/signup"));
}

function repoNav(page) {
  return page.getByRole("navigation", { name: "Repository" });
}

async function tab(page, name) {
  await repoNav(page).getByRole("link", { name, exact: true }).click();
  await page.waitForLoadState("load");
  assert.equal(await repoNav(page).locator('[aria-current="page"]').innerText().then((t) => t.trim()), name, `${name} is the current tab`);
}

test("a new person's way through the site by clicking, and drafts that outlive the session and the server", async () => {
  const ann = uniqueName("ann");
  const bob = uniqueName("bob");
  const annPassword = "ann journey password";
  const bobPassword = "bob journey password";
  const a = await newPage(browser, server.base);
  const b = await newPage(browser, server.base);
  await a.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
  const page = a.page;
  try {
    // The second person has an account first, so the first can name them in the thread.
    await b.page.goto("/");
    await signUpByClicking(b.page, bob, bobPassword);

    // Sign up, then a repository from the profile's Repositories section.
    await page.goto("/");
    await signUpByClicking(page, ann, annPassword);
    await page.getByRole("navigation", { name: "Profile" }).getByRole("link", { name: "Repositories" }).click();
    await page.waitForURL((url) => url.pathname === "/profile/repos");
    await page.getByRole("link", { name: "Create repository" }).click();
    await page.waitForURL((url) => url.pathname === "/profile/repos/new");
    await page.getByLabel("Name", { exact: true }).fill("Garden");
    await page.getByLabel("Slug").fill("garden");
    await page.getByLabel("Visibility").selectOption("public");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL((url) => url.pathname === "/profile/repos");
    await page.getByRole("link", { name: "Garden" }).click();
    await page.getByRole("link", { name: `/${ann}/garden` }).click();
    await page.waitForURL((url) => url.pathname === `/${ann}/garden`);

    // The empty repository's Files page names its clone URL; the git client pushes there.
    await tab(page, "Files");
    const emptyClone = await page.getByLabel("Clone over HTTP").inputValue();
    assert.match(emptyClone, new RegExp(`/${ann}/garden\\.git$`));
    const local = join(work, "garden");
    mkdirSync(join(local, "beds"), { recursive: true });
    git(work, "init", "-q", "-b", "main", local);
    writeFileSync(join(local, "README.md"), "# Garden\n\nWhat grows where.\n");
    writeFileSync(join(local, "beds", "roses.txt"), "red\nwhite\n");
    git(local, "add", "-A");
    git(local, "commit", "-qm", "Lay out the garden");
    writeFileSync(join(local, "beds", "tulips.txt"), "yellow\n");
    git(local, "add", "-A");
    git(local, "commit", "-qm", "Plant tulips");
    git(local, "push", "-q", server.gitUrl(emptyClone, ann, annPassword), "main");

    // Browse: the pushed tree, a folder, its history, a file.
    await page.reload();
    await page.getByRole("link", { name: "beds/", exact: true }).click();
    await page.waitForURL((url) => url.searchParams.get("path") === "beds");
    await page.locator("[data-history]").click();
    await page.getByText("Plant tulips").first().waitFor();
    await page.goBack();
    await page.getByRole("link", { name: "roses.txt", exact: true }).click();
    await page.getByText("white").first().waitFor();

    // A team with the second person in it, so that naming them in a thread tells them.
    await page.getByRole("link", { name: ann, exact: true }).first().click();
    await page.waitForURL((url) => url.pathname === "/profile");
    await page.getByRole("navigation", { name: "Profile" }).getByRole("link", { name: "Teams" }).click();
    await page.getByRole("link", { name: "Create team" }).click();
    await page.getByLabel("Name").fill("Gardeners");
    await page.getByLabel("Slug").fill(uniqueName("gardeners"));
    await page.getByRole("button", { name: "Create team" }).click();
    await page.getByText("Team created.").waitFor();
    await page.getByRole("link", { name: "Members", exact: true }).click();
    await page.getByRole("link", { name: "Add member" }).click();
    await page.getByLabel("User").fill(bob);
    await page.getByRole("button", { name: "Add member" }).click();
    await page.getByRole("cell", { name: bob }).first().waitFor();

    // Back to the repository by the profile's list, then a thread naming the second person, who finds it on
    // their home page and answers.
    await page.getByRole("navigation", { name: "Profile" }).getByRole("link", { name: "Repositories" }).click();
    await page.getByRole("link", { name: "Garden" }).click();
    await page.getByRole("link", { name: `/${ann}/garden` }).click();
    await page.waitForURL((url) => url.pathname === `/${ann}/garden`);
    await tab(page, "Threads");
    await page.getByRole("link", { name: "New thread" }).click();
    await page.getByLabel("Title").fill("Where do the tulips go?");
    await page.getByLabel("Body (Markdown)").fill(`@${bob} could you plant a row by the gate?`);
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/\d+$/);
    const threadPath = new URL(page.url()).pathname;

    const p2 = b.page;
    await p2.getByRole("link", { name: "Voskarn", exact: true }).click();
    await p2.waitForURL((url) => url.pathname === "/");
    await p2.locator(`[data-feed] a[href="${server.base}${threadPath}"]`).first().click();
    await p2.waitForURL((url) => url.pathname === threadPath);
    await p2.getByLabel("Your reply").fill("Yes, I will fork it and send a pull.");
    await p2.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
    await p2.locator("#reply-1").waitFor();

    // The fork: its form, the progress page until the fork is ready.
    await tab(p2, "Threads");
    await repoNav(p2).getByRole("link", { name: "Fork", exact: true }).click();
    await p2.waitForURL((url) => url.pathname === `/${ann}/garden/fork`);
    const forkSlug = await p2.getByLabel("Slug").inputValue();
    await p2.getByRole("button", { name: "Fork repository" }).click();
    for (let i = 0; i < 120 && new URL(p2.url()).pathname !== `/${bob}/${forkSlug}`; i += 1) {
      const again = p2.getByRole("link", { name: "Check again" });
      if (await again.count()) await again.click();
      else await p2.waitForTimeout(250);
    }
    assert.equal(new URL(p2.url()).pathname, `/${bob}/${forkSlug}`);

    // A branch pushed to the fork at the clone URL its Files page shows.
    await tab(p2, "Files");
    const forkClone = await p2.getByLabel("Clone over HTTP").inputValue();
    git(local, "checkout", "-q", "-b", "gate-row");
    writeFileSync(join(local, "beds", "tulips.txt"), "yellow\nred by the gate\n");
    git(local, "commit", "-qam", "Plant a row of tulips by the gate");
    writeFileSync(join(local, "beds", "gate.txt"), "tulips\n");
    git(local, "add", "-A");
    git(local, "commit", "-qm", "Mark the gate bed");
    const heads = git(local, "rev-list", "main..gate-row").split("\n");
    git(local, "push", "-q", server.gitUrl(forkClone, bob, bobPassword), "gate-row");

    // The fork's compare page with both branches named, then the offer of a pull into the upstream.
    await p2.reload();
    await p2.getByRole("link", { name: "Compare", exact: true }).first().click();
    await p2.getByLabel("Base", { exact: true }).fill("main");
    await p2.getByLabel("Compare", { exact: true }).fill("gate-row");
    await p2.getByRole("button", { name: "Compare" }).click();
    await p2.waitForURL((url) => url.pathname === `/${bob}/${forkSlug}/compare`);
    await p2.getByRole("link", { name: `Open a pull from gate-row into ${ann}/garden main` }).click();
    await p2.waitForURL((url) => url.pathname === `/${ann}/garden/pulls/create`);

    // The upstream's form, filled from the offer: the fork as the source, both branches named.
    assert.equal(await p2.getByLabel("Source repository", { exact: true }).inputValue(), `${bob}/${forkSlug}`);
    assert.equal(await p2.getByLabel("Source branch", { exact: true }).inputValue(), "gate-row");
    assert.equal(await p2.getByLabel("Target branch", { exact: true }).inputValue(), "main");
    await p2.getByLabel("Title").fill("A row of tulips by the gate");
    assert.deepEqual(await seriousViolations(p2), [], "pull form");
    await p2.getByRole("button", { name: "Create pull" }).click();
    await p2.waitForURL(new RegExp(`/${ann}/garden/pulls/\\d+$`));
    const pullPath = new URL(p2.url()).pathname;

    // Every commit link of the pull opens on the upstream, fork commits as they are.
    const commitLinks = await p2.locator("[data-commits] a[href*='/commit/']").evaluateAll((as) => [...new Set(as.map((x) => x.getAttribute("href")))]);
    for (const head of heads) assert.ok(commitLinks.includes(`/${ann}/garden/commit/${head}`), `the pull links ${head}: ${commitLinks}`);
    for (const href of commitLinks) {
      const link = p2.locator(`[data-commits] a[href="${href}"]`).first();
      const [answer] = await Promise.all([p2.waitForNavigation(), link.click()]);
      assert.equal(answer.status(), 200, href);
      await p2.goBack();
      await p2.waitForURL((url) => url.pathname === pullPath);
    }
    const lineLinks = await p2.locator("a[href*='/tree/blob/']").evaluateAll((as) => [...new Set(as.map((x) => x.getAttribute("href")))]);
    assert.ok(lineLinks.length > 0, "the pull's diff links its lines");
    const [lineAnswer] = await Promise.all([p2.waitForNavigation(), p2.locator(`a[href="${lineLinks[0]}"]`).first().click()]);
    assert.equal(lineAnswer.status(), 200, lineLinks[0]);

    // The upstream's Files page: the clone URL copied with the button clones with git.
    await page.reload();
    await tab(page, "Files");
    const field = page.getByLabel("Clone over HTTP");
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await field.inputValue());
    git(work, "clone", "-q", copied, join(work, "cloned"));
    assert.equal(readFileSync(join(work, "cloned", "beds", "tulips.txt"), "utf8"), "yellow\n");

    // The Commits tab: the default branch's history.
    await tab(page, "Commits");
    await page.getByText("Plant tulips").first().waitFor();
    await page.getByText("Lay out the garden").first().waitFor();

    // The footer: the documentation, and its API and MCP pages.
    await page.locator("footer").getByRole("link", { name: "Documentation" }).click();
    await page.waitForURL((url) => url.pathname === "/docs");
    await page.locator("footer").getByRole("link", { name: "API" }).click();
    await page.waitForURL((url) => url.pathname === "/docs/api");
    await page.getByRole("heading", { level: 1 }).waitFor();
    await page.locator("footer").getByRole("link", { name: "MCP" }).click();
    await page.waitForURL((url) => url.pathname === "/docs/mcp");
    await page.getByRole("heading", { level: 1 }).waitFor();

    // Back to the thread from the home page's activity: a reply typed there, the session ended in another tab.
    await page.getByRole("link", { name: "Voskarn", exact: true }).click();
    await page.locator(`[data-feed] a[href="${server.base}${threadPath}"]`).first().click();
    await page.waitForURL((url) => url.pathname === threadPath);
    const first = "The gate row is fine; mind the roses.";
    await page.getByLabel("Your reply").fill(first);
    const elsewhere = await a.context.newPage();
    await elsewhere.goto("/");
    await elsewhere.getByRole("button", { name: "Sign out" }).click();
    await elsewhere.waitForURL((url) => url.pathname === "/signin");
    await elsewhere.close();
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
    await page.waitForURL((url) => url.pathname === "/signin");
    await signIn(page, ann, annPassword);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    await page.getByRole("link", { name: "Voskarn", exact: true }).click();
    await page.locator(`[data-feed] a[href="${server.base}${threadPath}"]`).first().click();
    await page.waitForURL((url) => url.pathname === threadPath);
    assert.equal(await page.getByLabel("Your reply").inputValue(), first, "the draft is back after signing in again");
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
    await page.locator("#reply-2").waitFor();
    assert.equal(await page.getByLabel("Your reply").inputValue(), "", "the accepted draft is gone");

    // A reply typed, the server restarted: the same form shows it again, and it goes once accepted.
    const second = "After the restart: the tulips are in.";
    await page.getByLabel("Your reply").fill(second);
    await server.restart();
    await page.reload();
    assert.equal(await page.getByLabel("Your reply").inputValue(), second, "the draft is back after the restart");
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
    await page.locator("#reply-3").waitFor();
    await page.getByText(second).first().waitFor();
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
    await page.reload();
    assert.equal(await page.getByLabel("Your reply").inputValue(), "", "the accepted draft stays gone");
  } finally {
    await a.context.close();
    await b.context.close();
  }
});
