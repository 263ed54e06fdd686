// Repositories in a person's own area in a real browser, end to end: create a personal and a team
// repository, push to each with the git client, move the default branch (HEAD follows), protect a branch of
// the team repository with an approver, archive, unarchive and delete. axe checks every page of the area on
// the way, under the pages' content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, seriousViolations, noSeriousViolations, createTeam, addMember } from "./browser.mjs";

let server;
let browser;
let work;
let git;

before(async () => {
  server = await startServer("repos");
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-repos-"));
  git = gitClient({ home: work, name: "Rae Roe", email: "rae@example.com" });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A working tree with main and develop, pushed to `url`.
function pushTwoBranches(name, url) {
  const dir = join(work, name);
  git(work, "init", "-q", "-b", "main", dir);
  writeFileSync(join(dir, "README.md"), `# ${name}\n`);
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "Start");
  git(dir, "checkout", "-q", "-b", "develop");
  writeFileSync(join(dir, "NOTES.md"), "notes\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "Notes");
  git(dir, "push", "-q", url, "main", "develop");
  return dir;
}

async function fillRepoForm(page, { name, slug, visibility }) {
  await page.getByLabel("Name", { exact: true }).fill(name);
  await page.getByLabel("Slug").fill(slug);
  await page.getByLabel("Visibility").selectOption(visibility);
}

test("a person creates, pushes to, protects, archives and deletes repositories", async () => {
  const me = uniqueName("rae");
  const friend = uniqueName("ned");
  const team = uniqueName("yard");
  const password = "rae password";
  const mine = await watchedPage(browser, server.base);
  const theirs = await watchedPage(browser, server.base);
  try {
    const page = mine.page;
    await signUp(theirs.page, friend, "ned password");
    await theirs.page.waitForURL("**/profile");
    await signUp(page, me, password);
    await page.waitForURL("**/profile");

    // A personal repository: the list, the form (a refused slug keeps what was typed), the list again.
    await page.getByRole("link", { name: "Repositories" }).click();
    await page.waitForURL("**/profile/repos");
    await page.getByText("You have no personal repository yet.").waitFor();
    await noSeriousViolations(page, "personal repository list, empty");
    await page.getByRole("link", { name: "Create repository" }).click();
    await noSeriousViolations(page, "new personal repository");
    await fillRepoForm(page, { name: "Shed", slug: "shed/1", visibility: "public" });
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.getByRole("alert").getByText("Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'.").waitFor();
    // The message stands beside the slug field too, which is marked.
    assert.equal(await page.locator("#repo-field-error").textContent(), "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'.");
    assert.equal(await page.getByLabel("Slug").getAttribute("aria-invalid"), "true");
    assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Shed");
    await page.getByLabel("Slug").fill("shed");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL("**/profile/repos");
    await page.getByRole("link", { name: "Shed" }).waitFor();
    await noSeriousViolations(page, "personal repository list");

    // A team, the friend in it, and a team repository made from the team's pages.
    const teamPath = await createTeam(page, "Yard", team);
    await addMember(page, teamPath, friend);
    await page.goto(teamPath);
    await page.getByRole("link", { name: "Repositories" }).last().click();
    await page.waitForURL(`**${teamPath}/repos`);
    await noSeriousViolations(page, "team repository list");
    await page.getByRole("link", { name: "Create repository" }).click();
    await noSeriousViolations(page, "new team repository");
    await fillRepoForm(page, { name: "Tools", slug: "tools", visibility: "private" });
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.getByText("Repo created.").waitFor();
    const teamRepoPath = new URL(page.url()).pathname;
    await noSeriousViolations(page, "team repository settings");

    // Pushes over HTTP with the password.
    const shedUrl = server.gitUrl(`/${me}/shed.git`, me, password);
    const toolsUrl = server.gitUrl(`/teams/${team}/tools.git`, me, password);
    pushTwoBranches("shed", shedUrl);
    pushTwoBranches("tools", toolsUrl);
    assert.match(git(work, "ls-remote", "--symref", shedUrl, "HEAD"), /^ref: refs\/heads\/main\tHEAD/);

    // The default branch moves, and HEAD with it.
    await page.goto("/profile/repos");
    await page.getByRole("link", { name: "Shed" }).click();
    const shedPath = new URL(page.url()).pathname;
    await noSeriousViolations(page, "personal repository settings");
    await page.getByLabel("Default branch").fill("develop");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Repo updated.").waitFor();
    assert.equal(await page.getByLabel("Default branch").inputValue(), "develop");
    assert.match(git(work, "ls-remote", "--symref", shedUrl, "HEAD"), /^ref: refs\/heads\/develop\tHEAD/);

    // A protection of main on the team repository, with the friend as approver.
    await page.goto(teamRepoPath);
    await page.getByRole("link", { name: "Branch protections" }).click();
    await page.getByText("No branch is protected yet.").waitFor();
    await noSeriousViolations(page, "branch protection list, empty");
    await page.getByRole("link", { name: "Add protection" }).first().click();
    await noSeriousViolations(page, "new branch protection");
    await page.getByLabel("Branch pattern").fill("main");
    await page.getByLabel("Changes arrive through pulls only").check();
    await page.getByLabel("Required approvals").fill("1");
    await page.getByRole("button", { name: "Add protection" }).click();
    await page.getByText("Branch protection created.").waitFor();
    await page.getByLabel("User UUID, username or e-mail address").fill(friend.toUpperCase());
    // From the keyboard: the field may have its list of suggested members open, which takes a click at the
    // button for itself and sends nothing.
    await page.getByRole("button", { name: "Add approver" }).press("Enter");
    await page.getByText("Approver added.").waitFor();
    await page.locator(`[data-approver="${friend}"]`).waitFor();
    await noSeriousViolations(page, "branch protection with an approver");
    await page.getByRole("link", { name: "All branch protections" }).click();
    await page.locator('[data-protection="main"]').waitFor();
    await noSeriousViolations(page, "branch protection list");
    // The rule holds: main takes no direct push now.
    writeFileSync(join(work, "tools", "README.md"), "changed\n");
    git(join(work, "tools"), "checkout", "-q", "main");
    git(join(work, "tools"), "commit", "-qam", "Direct");
    assert.throws(() => git(join(work, "tools"), "push", "-q", toolsUrl, "main"));

    // Archive, unarchive, delete.
    await page.goto(shedPath);
    await page.getByRole("button", { name: "Archive repository" }).click();
    await page.getByText("Repository archived.").waitFor();
    assert.equal(await page.getByLabel("Name", { exact: true }).isDisabled(), true);
    assert.equal(await page.getByRole("link", { name: "Branch protections" }).count(), 0);
    await noSeriousViolations(page, "archived repository settings");
    await page.getByRole("button", { name: "Unarchive repository" }).click();
    await page.getByText("Repository unarchived.").waitFor();
    await page.getByLabel("I understand the repository disappears from every page.").check();
    await page.getByRole("button", { name: "Delete repository" }).click();
    await page.waitForURL("**/profile/repos");
    await page.getByText("Repository deleted.").waitFor();
    assert.equal(await page.getByRole("link", { name: "Shed" }).count(), 0);
    const gone = await page.goto(shedPath);
    assert.equal(gone.status(), 404);

    assert.deepEqual(mine.problems, []);
  } finally {
    await mine.context.close();
    await theirs.context.close();
  }
});

test("the repository pages look right narrow and in a dark theme", async () => {
  const me = uniqueName("dee");
  const { context, page, problems } = await watchedPage(browser, server.base);
  try {
    await signUp(page, me, "dee password");
    await page.waitForURL("**/profile");
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto("/profile/repos/new?theme=darkly");
    await fillRepoForm(page, { name: "Narrow", slug: "narrow", visibility: "private" });
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL("**/profile/repos");
    await page.getByRole("link", { name: "Narrow" }).click();
    const settings = new URL(page.url()).pathname;
    await page.goto(`${settings}/protections/new`);
    await page.getByLabel("Branch pattern").fill("release/*");
    await page.getByRole("button", { name: "Add protection" }).click();
    await page.getByText("Branch protection created.").waitFor();
    for (const path of ["/profile/repos", "/profile/repos/new", settings, `${settings}/protections`, new URL(page.url()).pathname]) {
      await page.goto(`${path}?theme=darkly`);
      assert.deepEqual(await seriousViolations(page, "main"), [], `${path} in a dark theme`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
      assert.equal(overflow, false, `${path} is wider than the screen`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
