// The staff team pages in a real browser, end to end: a staff user makes a team (nobody joins it), adds two
// accounts to it, one by username and one by e-mail address, makes the second an owner, and creates a
// repository for the team. axe checks every team page on the way, under the pages' content security policy,
// and the pages fit a narrow screen in a dark theme.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, noSeriousViolations, fitsNarrowAndDark, describedBy } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("staffteams");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("a staff user makes a team, fills it and gives it a repository", async () => {
  const admin = uniqueName("stt");
  const amy = uniqueName("amy");
  const ben = uniqueName("ben");
  const slug = uniqueName("crew-");
  const { context, page, problems } = await watchedPage(browser, server.base);
  try {
    await signUp(page, admin, "staff secret");
    await page.waitForURL("**/profile");
    server.makeFirstStaff(admin);

    // Two accounts to add.
    for (const name of [amy, ben]) {
      await page.goto("/staff/users/new");
      await page.getByLabel("Username").fill(name);
      await page.getByLabel("Name", { exact: true }).fill(`${name} person`);
      await page.getByLabel("E-mail").fill(`${name}@example.com`);
      await page.getByRole("button", { name: "Create user" }).click();
      await page.waitForURL(/\/staff\/users\/[0-9a-f-]{36}$/);
    }

    // The team: made from the list, with nobody in it.
    await page.goto("/staff");
    await page.getByRole("navigation", { name: "Staff" }).getByRole("link", { name: "Teams" }).click();
    await page.waitForURL("**/staff/teams");
    await noSeriousViolations(page, "team list");
    await page.getByRole("link", { name: "New team" }).click();
    await noSeriousViolations(page, "new team");
    await page.getByLabel("Name", { exact: true }).fill("The Crew");
    await page.getByLabel("Slug").fill(slug);
    assert.equal(await page.getByLabel("Active").isChecked(), true);
    await page.getByRole("button", { name: "Create team" }).click();
    await page.waitForURL(/\/staff\/teams\/[0-9a-f-]{36}$/);
    await page.getByText("Team created.").waitFor();
    await noSeriousViolations(page, "team page");
    const teamPage = new URL(page.url()).pathname;
    assert.equal(server.sql(`select count(*) from team_member m join team t on t.id = m.team_id where t.slug = '${slug}'`), "0");
    const tabs = page.getByRole("navigation", { name: `Team ${slug}` });

    // Two members: one by username, one by e-mail address; then the second made an owner.
    await tabs.getByRole("link", { name: "Members" }).click();
    await page.getByText("The team has no members yet.").waitFor();
    await noSeriousViolations(page, "empty member list");
    await page.getByRole("link", { name: "Add member" }).click();
    await noSeriousViolations(page, "add member");
    await page.getByLabel("User", { exact: true }).fill(`no-such-${amy}`);
    await page.getByRole("button", { name: "Add member" }).click();
    // Said over the form and beside the user field, which it describes.
    await page.locator("#page-error").getByText("User not found.").waitFor();
    assert.match(await describedBy(page.getByLabel("User", { exact: true })), /^User not found\. /);
    assert.equal(await page.getByLabel("User", { exact: true }).inputValue(), `no-such-${amy}`);
    await noSeriousViolations(page, "add member refused");
    await page.getByLabel("User", { exact: true }).fill(amy);
    await page.getByLabel("Role").selectOption("owner");
    await page.getByRole("button", { name: "Add member" }).click();
    await page.waitForURL(`**${teamPage}/members`);
    await page.getByText("Member added.").waitFor();
    await page.getByRole("link", { name: "Add member" }).click();
    await page.getByLabel("User", { exact: true }).fill(`${ben.toUpperCase()}@EXAMPLE.COM`);
    await page.getByRole("button", { name: "Add member" }).click();
    await page.getByText("Member added.").waitFor();
    await page.locator(`[data-member="${amy}"]`).waitFor();
    await page.locator(`[data-member="${ben}"] [data-role]`, { hasText: "member" }).waitFor();
    await noSeriousViolations(page, "member list");
    await page.getByLabel(`Role of ${ben}`).selectOption("owner");
    await page.getByRole("button", { name: `Save role of ${ben}` }).click();
    await page.getByText("Member role updated.").waitFor();
    await page.locator(`[data-member="${ben}"] [data-role]`, { hasText: "owner" }).waitFor();
    assert.equal(server.sql(`select string_agg(u.username || ':' || m.role, ',' order by u.username) from team_member m join team t on t.id = m.team_id join user_ u on u.id = m.user_id where t.slug = '${slug}'`),
      `${amy}:owner,${ben}:owner`);

    // A repository of the team.
    await tabs.getByRole("link", { name: "Repositories" }).click();
    await page.getByText("The team has no repositories yet.").waitFor();
    await noSeriousViolations(page, "team repositories");
    await page.getByRole("link", { name: "New repository" }).click();
    await noSeriousViolations(page, "new team repository");
    assert.equal(await page.getByLabel("Visibility").inputValue(), "private");
    assert.equal(await page.getByLabel("Default branch").inputValue(), "main");
    await page.getByLabel("Name", { exact: true }).fill("Crew Tools");
    await page.getByLabel("Slug").fill("crew-tools");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL(/\/staff\/repos\/[0-9a-f-]{36}$/);
    await page.getByText("Repo created.").waitFor();
    await page.goto(`${teamPage}/repos`);
    await page.locator('[data-repo="crew-tools"]').waitFor();
    assert.equal(server.sql(`select count(*) from repo r join team t on t.id = r.team_id where t.slug = '${slug}' and r.slug = 'crew-tools' and r.visibility = 'private'`), "1");

    // Narrow and dark.
    await fitsNarrowAndDark(page, [`/staff/teams?theme=darkly`, teamPage, `${teamPage}/members`, `${teamPage}/members/new`, `${teamPage}/repos`, `${teamPage}/repos/new`, "/staff/teams/new"]);
    assert.deepEqual(problems, [], "no script errors or refused resources");
  } finally {
    await context.close();
  }
});
