// A pull from a fork into its upstream in a real browser, by clicking: a second user forks a repository,
// pushes a branch to the fork with the git client, chooses the upstream as the target on the fork's compare
// page, opens the pull from the form that offers both sides' branches, and follows the pull's commit link and
// a diff line link into the upstream's pages, whose History leads back to the pull's commits.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import { newPage, uniqueName, signUp, seriousViolations } from "./browser.mjs";
import { ownerWithRepository } from "./history.mjs";

let world;
let server;
let browser;
let owner;
let git;
let tree;

before(async () => {
  // The upstream's owner and a public repository with one commit on main; the work tree is the forker's
  // later.
  world = await ownerWithRepository("forkpull", {
    user: "uma", password: "uma password", author: "Flo Forker", email: "flo@example.com", repo: { name: "Orchard", slug: "orchard" },
  });
  ({ server, browser, owner, git, tree } = world);
  world.commit({ "trees.txt": "apple\npear\nplum\n" }, "Plant the orchard");
  world.push("main");
});

after(async () => {
  await world?.close();
});

test("a fork's branch becomes a pull into the upstream, and the pull's commit links open", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    const forker = uniqueName("flo");
    const password = "flo password";
    await signUp(page, forker, password, "/");
    await page.waitForURL(server.base + "/");

    // Fork from the upstream's page; the progress page is looked at again until the fork opens.
    await page.goto(`/${owner}/orchard`);
    await page.getByRole("link", { name: "Fork", exact: true }).click();
    await page.waitForURL(`**/${owner}/orchard/fork`);
    const slug = await page.getByLabel("Slug").inputValue();
    await page.getByRole("button", { name: "Fork repository" }).click();
    for (let i = 0; i < 120 && !page.url().endsWith(`/${forker}/${slug}`); i += 1) {
      const again = page.getByRole("link", { name: "Check again" });
      if (await again.count()) await again.click();
      else await page.waitForTimeout(250);
    }
    assert.ok(page.url().endsWith(`/${forker}/${slug}`), page.url());

    // A branch with one commit, pushed to the fork by the git client.
    git(tree, "checkout", "-q", "-b", "quince");
    writeFileSync(join(tree, "trees.txt"), "apple\npear\nplum\nquince\n");
    git(tree, "commit", "-qam", "Add a quince tree");
    const head = git(tree, "rev-parse", "HEAD");
    git(tree, "push", "-q", server.gitUrl(`/${forker}/${slug}.git`, forker, password), "quince");

    // The fork's compare page: the upstream offered as the target.
    await page.reload();
    await page.getByRole("navigation", { name: "Repository" }).getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("link", { name: "Compare", exact: true }).first().click();
    await page.getByLabel("Base", { exact: true }).fill("main");
    await page.getByLabel("Compare", { exact: true }).fill("quince");
    await page.getByRole("button", { name: "Compare" }).click();
    await page.waitForURL(`**/${forker}/${slug}/compare?source=main&target=quince`);
    assert.deepEqual(await seriousViolations(page), [], "fork's compare page");
    await page.getByRole("link", { name: `Open a pull from quince into ${owner}/orchard main` }).click();

    // The upstream's form: the fork as the source and both branches, as the offer named them; the title is
    // the person's to write.
    await page.waitForURL(`**/${owner}/orchard/pulls/create?**`);
    assert.equal(await page.getByLabel("Source repository").inputValue(), `${forker}/${slug}`);
    assert.equal(await page.getByLabel("Source branch").inputValue(), "quince");
    assert.equal(await page.getByLabel("Target branch").inputValue(), "main");
    assert.equal(await page.getByLabel("Title").inputValue(), "");
    await page.getByLabel("Title").fill("Add a quince tree");
    assert.deepEqual(await seriousViolations(page), [], "pull form");
    await page.getByRole("button", { name: "Create pull" }).click();
    await page.waitForURL(new RegExp(`/${owner}/orchard/pulls/\\d+$`));
    const pullUrl = page.url();

    // The pull's commit opens on the upstream, and so does a line of its diff.
    await page.locator(`[data-commits] a[href="/${owner}/orchard/commit/${head}"]`).click();
    await page.waitForURL(`**/${owner}/orchard/commit/${head}`);
    await assert.doesNotReject(page.getByRole("heading", { name: "Add a quince tree" }).waitFor());
    await page.goBack();
    await page.waitForURL(pullUrl);
    const line = page.locator(`a[href="/${owner}/orchard/commit/${head}/tree/blob/trees.txt#L4"]`).first();
    await line.click();
    await page.waitForURL(`**/${owner}/orchard/commit/${head}/tree/blob/trees.txt#L4`);
    await assert.doesNotReject(page.getByText("quince").first().waitFor());

    // No branch of the upstream holds the fork's commit: its History is the pull's commits, which list it.
    await page.getByRole("link", { name: "History", exact: true }).click();
    await page.waitForURL(`${pullUrl}#pull-commits-heading`);
    await assert.doesNotReject(page.locator(`[data-commits] a[href="/${owner}/orchard/commit/${head}"]`).first().waitFor());
  } finally {
    await context.close();
  }
});
