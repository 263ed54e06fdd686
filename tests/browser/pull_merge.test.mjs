// Forking, reviewing and merging in a real browser, as people do it: one person forks another's repository
// from its page and follows the fork until it is ready, pushes a branch to the fork with the git client and
// opens a pull from it on the upstream's create form, reached from the upstream's pulls through its compare
// page, naming the fork as the source repository, its pushed branch and the upstream's branch as target; the
// owner pings the author from the protection tab's ready-made form while the approval is missing, and
// reviews it in the reviews tab (htmx form) with an approval, which the branch protection asks for, then
// merges it from two sessions at once: one merges, the other finds the pull merged (a merge sent after the
// session ended first asks for a sign-in and comes back to the pull). A `git fetch` sees the
// merge. axe finds no serious violation on the fork form, the progress page (pending and failed), the fork
// list, the create form, the protection tab with its ping form, the review form and the merged pull.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signIn, seriousViolations } from "./browser.mjs";

let server;
let browser;
let work;
let owner;
let forker;
let git;
const password = "meadow password";

const remote = (user, repoPath) => server.gitUrl(`${repoPath}.git`, user, password);

async function signedIn(user) {
  const { context, page } = await newPage(browser, server.base);
  await page.goto("/signin");
  await signIn(page, user, password);
  await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
  return { context, page };
}

before(async () => {
  server = await startServer("merge");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-merge-"));
  git = gitClient({ home: work, name: "Fay Forker", email: "fay@example.com" });
  owner = uniqueName("mo");
  forker = uniqueName("fay");
  for (const user of [owner, forker]) {
    const { context, page } = await newPage(browser, server.base);
    await signUp(page, user, password, "/");
    await page.waitForURL(server.base + "/");
    await context.close();
  }
  const call = server.client(await server.tokenFor(owner, password, "browser"));
  await call("POST", `/users/${owner}/repos`, { name: "Meadow", slug: "meadow", visibility: "public", default_branch: "main" }, 201);
  const seed = join(work, "seed");
  git(work, "init", "-q", "-b", "main", seed);
  writeFileSync(join(seed, "flowers.txt"), "daisy\nclover\n");
  git(seed, "add", "-A");
  git(seed, "commit", "-qm", "Sow the meadow");
  git(seed, "push", "-q", remote(owner, `/${owner}/meadow`), "main");
  // main needs one approval before anything is merged into it.
  await call("POST", `/users/${owner}/repos/meadow/protections`, { branch_pattern: "main", require_pull: true, require_pull_single_commit: false,
    require_fastforward: true, require_owner_merge: false, allow_owner_bypass: false, require_num_approvals: 1 }, 201);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("fork a repository, push to the fork, have the pull approved and merged, and fetch the merge", async () => {
  // The forker forks from the repository's page and follows the fork until it is ready.
  const fay = await signedIn(forker);
  const { page } = fay;
  await page.goto(`/${owner}/meadow`);
  await page.getByRole("link", { name: "Fork", exact: true }).click();
  await page.waitForURL(/\/fork$/);
  assert.equal(await page.getByLabel(`Your account (${forker})`).isChecked(), true);
  assert.equal(await page.getByLabel("Slug").inputValue(), "meadow");
  assert.deepEqual(await seriousViolations(page), [], "fork form");
  await page.getByRole("button", { name: "Fork repository" }).click();
  await page.waitForURL((url) => url.pathname.startsWith("/forks/") || url.pathname === `/${forker}/meadow`);
  if (new URL(page.url()).pathname.startsWith("/forks/")) {
    await page.getByRole("heading", { name: "Forking repository" }).waitFor().catch(() => {});
    if (new URL(page.url()).pathname.startsWith("/forks/")) assert.deepEqual(await seriousViolations(page), [], "progress page");
    await page.waitForURL(`${server.base}/${forker}/meadow`, { timeout: 30000 });
  }
  await page.getByText("Forked from").waitFor();

  // The fork is listed on the upstream's forks page.
  await page.goto(`/${owner}/meadow/forks`);
  await page.locator(`[data-fork='/${forker}/meadow'] [data-fork-status='completed']`).waitFor();
  assert.deepEqual(await seriousViolations(page), [], "fork list");

  // A branch pushed to the fork with the git client, and a pull from it into the upstream, opened on the
  // upstream's create form with the fork named as its source.
  const clone = join(work, "clone");
  git(work, "clone", "-q", remote(forker, `/${forker}/meadow`), clone);
  git(clone, "checkout", "-q", "-b", "bloom");
  writeFileSync(join(clone, "flowers.txt"), "daisy\nclover\npoppy\n");
  git(clone, "commit", "-qam", "Let a poppy bloom");
  git(clone, "push", "-q", "origin", "bloom");
  const merged = git(clone, "rev-parse", "HEAD");
  // The fork's comparison of its branch offers the pull into the upstream, and the upstream's form names the
  // fork as its source.
  await page.goto(`/${forker}/meadow/compare?source=main&target=bloom`);
  await page.locator("[data-create-upstream-pull]").click();
  await page.waitForURL(new RegExp(`/${owner}/meadow/pulls/create\\?`));
  await page.getByRole("heading", { name: "New pull" }).waitFor();
  assert.equal(await page.getByLabel("Source repository").inputValue(), `${forker}/meadow`);
  assert.deepEqual(await seriousViolations(page), [], "create form");
  await page.getByLabel("Source branch").fill("bloom");
  await page.getByLabel("Target branch").fill("main");
  await page.getByLabel("Title", { exact: true }).fill("A poppy");
  await page.getByRole("button", { name: "Create pull" }).click();
  await page.waitForURL((url) => !url.pathname.endsWith("/pulls/create"));
  assert.equal(new URL(page.url()).pathname, `/${owner}/meadow/pulls/1`);
  await page.getByRole("heading", { name: "#1 A poppy" }).waitFor();
  assert.equal(await page.locator("[data-source-ref]").innerText(), "bloom");
  assert.equal(await page.locator("[data-target-ref]").innerText(), "main");
  assert.equal(await page.locator("[data-source-ref]").locator("xpath=preceding-sibling::a[1]").getAttribute("href"), `/${forker}/meadow`);
  // The forker takes pings from anyone, not only from teammates.
  await page.goto("/profile");
  await page.getByLabel("Only people in my teams may ping me").uncheck();
  await page.getByRole("button", { name: "Save profile" }).click();
  await page.getByText("Profile updated.").waitFor();
  await fay.context.close();

  // The owner sees the merge blocked and, on the protection tab beside the failing check, the ready-made ping
  // of the pull's author, and sends it.
  const mo = await signedIn(owner);
  const pullPath = `/${owner}/meadow/pulls/1`;
  await mo.page.goto(pullPath);
  await mo.page.locator("[data-merge-blocked]").waitFor();
  await mo.page.getByRole("link", { name: "Protection", exact: true }).click();
  await mo.page.waitForURL(`${server.base}${pullPath}?tab=protection`);
  const pingForm = mo.page.locator("[data-protection-status] [data-pull-ping-form]");
  const message = pingForm.getByLabel(`Protections are failing: ping @${forker}`);
  assert.equal(await message.inputValue(), `Pull protections are failing on ${owner}/meadow pull 1.`);
  assert.equal(await message.getAttribute("maxlength"), "240");
  assert.deepEqual(await seriousViolations(mo.page), [], "protection tab with the ping form");
  await pingForm.getByRole("button", { name: `Ping @${forker}` }).click();
  await mo.page.waitForURL(`${server.base}${pullPath}?tab=protection`);
  await mo.page.getByText(`Pinged @${forker}.`).waitFor();
  assert.equal(server.sql(`select summary->>'body' from event where kind = 'user-mention' and summary->>'mentioned_username' = '${forker}'`),
    `Pull protections are failing on ${owner}/meadow pull 1.`);

  // The owner reviews with an approval from the reviews tab's form.
  await mo.page.getByRole("link", { name: "Reviews (0)" }).click();
  await mo.page.evaluate(() => { window.voskarnStayed = true; });
  await mo.page.getByRole("link", { name: "Write a review" }).click();
  await mo.page.getByLabel("Approve").waitFor();
  assert.equal(await mo.page.evaluate(() => window.voskarnStayed), true, "the form came in place");
  assert.deepEqual(await seriousViolations(mo.page), [], "review form");
  await mo.page.getByLabel("Approve").check();
  await mo.page.getByLabel("Review (Markdown)").fill("Lovely colour.");
  await mo.page.getByRole("button", { name: "Submit review" }).click();
  await mo.page.getByText("Review submitted.").waitFor();
  await mo.page.locator("[data-review-status='approved']").first().waitFor();

  // A merge sent after the session ended asks for a sign-in and then comes back to the pull, still unmerged.
  await mo.page.goto(pullPath);
  await mo.context.clearCookies();
  await mo.page.getByRole("button", { name: "Merge pull" }).click();
  await mo.page.waitForURL(/\/signin\?next=/);
  await signIn(mo.page, owner, password);
  await mo.page.waitForURL(`${server.base}${pullPath}`);
  await mo.page.getByRole("button", { name: "Merge pull" }).waitFor();

  // Merged from two sessions at once: one merges, the other comes back to the merged pull, told of nothing.
  const second = await signedIn(owner);
  await mo.page.goto(pullPath);
  await second.page.goto(pullPath);
  assert.equal(await mo.page.locator("[data-merge-blocked]").count(), 0);
  assert.equal(await mo.page.locator("[data-pull-ping-form]").count(), 0, "nothing fails, nobody to ping");
  await Promise.all([
    mo.page.getByRole("button", { name: "Merge pull" }).click(),
    second.page.getByRole("button", { name: "Merge pull" }).click(),
  ]);
  for (const p of [mo.page, second.page]) {
    await p.waitForURL(`${server.base}${pullPath}`);
    await p.locator("[data-pull-status]", { hasText: "merged" }).waitFor();
    assert.equal(await p.locator("[data-merge-error]").count(), 0);
  }
  assert.deepEqual(await seriousViolations(mo.page), [], "merged pull");
  assert.equal(server.sql(`select count(*) from event where kind = 'pull-merged'`), "1");
  await second.context.close();
  await mo.context.close();

  // The merge is there for the git client.
  git(clone, "remote", "add", "upstream", remote(owner, `/${owner}/meadow`));
  git(clone, "fetch", "-q", "upstream");
  assert.equal(git(clone, "rev-parse", "upstream/main"), merged, "main fast-forwarded to the pull's commit");

  // The progress page while a clone runs, and had it failed: it says so and stops looking.
  const forkUuid = server.sql(`select f.uuid from repo_fork f join repo r on r.id = f.repo_id join user_ u on u.id = r.created_by_id where u.username = '${forker}'`);
  server.setForkStatus(forkUuid, "pending");
  const again = await signedIn(forker);
  try {
    await again.page.goto(`/forks/${forkUuid}`);
    await again.page.getByRole("heading", { name: "Forking repository" }).waitFor();
    assert.deepEqual(await seriousViolations(again.page), [], "pending fork page");
    server.setForkStatus(forkUuid, "failed");
    await again.page.getByRole("heading", { name: "Fork failed" }).waitFor({ timeout: 10000 });
    await again.page.getByRole("heading", { name: "Fork failed" }).waitFor();
    assert.equal(await again.page.locator("[hx-trigger]").count(), 0);
    assert.deepEqual(await seriousViolations(again.page), [], "failed fork page");
  } finally {
    await again.context.close();
  }
});
