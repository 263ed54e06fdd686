// The staff pages of rules in a real browser, end to end: on a team repository made from the profile pages,
// a staff user adds a branch protection that needs one approval and names its approver, creates a sign-up
// invite, adds a rate-limit rule of one ping a minute and turns rate limiting on (the second ping over the
// REST API is refused at once), then turns it off again. axe checks every new page on the way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, noSeriousViolations, createTeam, addMember, fitsNarrowAndDark } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("staffrules");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("a staff user protects a team repository, invites someone and limits pings", async () => {
  const admin = uniqueName("ada");
  const mate = uniqueName("mat");
  const team = uniqueName("crew");
  const me = await watchedPage(browser, server.base);
  const theirs = await watchedPage(browser, server.base);
  try {
    const page = me.page;
    // Setup: a team of two with a repository, from the profile pages; the mate's API token.
    await signUp(theirs.page, mate, "mate secret");
    await theirs.page.waitForURL("**/profile");
    await theirs.page.goto("/profile/tokens/new");
    await theirs.page.getByLabel("Token name").fill("pinger");
    await theirs.page.getByRole("button", { name: "Create token" }).click();
    const token = await theirs.page.locator("[data-created-token]").inputValue();
    await signUp(page, admin, "admin secret");
    await page.waitForURL("**/profile");
    const teamPath = await createTeam(page, "Crew", team);
    await addMember(page, teamPath, mate);
    await page.goto(`${teamPath}/repos/new`);
    await page.getByLabel("Name", { exact: true }).fill("Tools");
    await page.getByLabel("Slug").fill("tools");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.getByText("Repo created.").waitFor();
    server.makeFirstStaff(admin);

    // A protection of main that needs one approval, with the mate as its approver.
    await page.goto("/staff/repos?search=tools");
    await page.getByRole("link", { name: "Tools" }).click();
    await page.getByRole("link", { name: "Branch protections" }).click();
    await page.waitForURL(/\/staff\/repos\/[0-9a-f-]{36}\/protections$/);
    await noSeriousViolations(page, "protection list, empty");
    const rulesPath = new URL(page.url()).pathname;
    await page.getByRole("link", { name: "Add protection" }).first().click();
    await noSeriousViolations(page, "new protection");
    await page.getByLabel("Branch pattern").fill("main");
    await page.getByLabel("Changes arrive through pulls only").check();
    await page.getByLabel("Required approvals").fill("1");
    await page.getByRole("button", { name: "Add protection" }).click();
    await page.getByText("Branch protection created.").waitFor();
    const rulePath = new URL(page.url()).pathname;
    await page.getByLabel("User UUID, username or e-mail address").fill(mate);
    // From the keyboard: the field may have its list of suggested members open, which takes a click at the
    // button for itself and sends nothing.
    await page.getByRole("button", { name: "Add approver" }).press("Enter");
    await page.getByText("Approver added.").waitFor();
    await page.locator(`[data-approver="${mate}"]`).waitFor();
    await noSeriousViolations(page, "protection page");
    await page.goto(rulesPath);
    await page.locator('[data-protection="main"]').waitFor();
    await noSeriousViolations(page, "protection list");
    assert.equal(server.sql(`select require_num_approvals || ' ' || require_pull from branch_protection p join repo r on r.id = p.repo_id where r.slug = 'tools'`), "1 true");

    // An invite bound to an address.
    await page.getByRole("link", { name: "Invites" }).click();
    await noSeriousViolations(page, "invite list, empty");
    await page.getByRole("link", { name: "Create invite" }).click();
    await noSeriousViolations(page, "new invite");
    await page.getByLabel("Email").fill("guest@example.com");
    await page.getByLabel("Expires in").selectOption("3d");
    await page.getByRole("button", { name: "Create invite" }).click();
    await page.getByText("Invite created.").waitFor();
    const invitePath = new URL(page.url()).pathname;
    const link = await page.locator("[data-signup-url]").inputValue();
    assert.match(link, /\/signup\/invite\/[0-9a-f-]{36}$/);
    await noSeriousViolations(page, "invite page");
    await page.getByRole("link", { name: "All invites" }).click();
    await page.getByRole("link", { name: "guest@example.com" }).waitFor();
    await noSeriousViolations(page, "invite list");

    // One ping a minute, then rate limiting on: the second ping is refused at once.
    const ping = () => server.rest(token)("POST", `/users/${admin}/ping`, { body: "hello" });
    await page.getByRole("link", { name: "Rate limits" }).click();
    await page.locator("[data-rate-switch]").waitFor();
    await noSeriousViolations(page, "rate limits, empty");
    await page.getByRole("link", { name: "Add rule" }).first().click();
    await noSeriousViolations(page, "new rate limit");
    await page.getByLabel("Scope").fill("api:ping-user");
    await page.getByLabel("Maximum requests").fill("1");
    await page.getByLabel("Window (seconds)").fill("60");
    await page.getByRole("button", { name: "Add rule" }).click();
    await page.getByText("Rate limit created.").waitFor();
    await noSeriousViolations(page, "rate limit page");
    await page.getByRole("link", { name: "Rate limits", exact: true }).first().click();
    await page.locator('[data-rate-limit="api:ping-user"]').waitFor();
    await page.getByLabel("Rate limiting for the whole site").check();
    await page.getByRole("button", { name: "Save switch" }).click();
    await page.getByText("Rate limit settings saved.").waitFor();
    await noSeriousViolations(page, "rate limits");
    assert.equal((await ping()).status, 201);
    assert.equal((await ping()).status, 429, "the second ping within the minute is refused");

    await page.getByLabel("Rate limiting for the whole site").uncheck();
    await page.getByRole("button", { name: "Save switch" }).click();
    await page.getByText("Rate limit settings saved.").waitFor();
    assert.equal(await page.locator("[data-rate-state]").textContent(), "Off");
    assert.equal((await ping()).status, 201, "switched off, pings pass again");

    // Narrow and dark.
    await fitsNarrowAndDark(page, [`${rulesPath}?theme=darkly`, rulePath, "/staff/invites", invitePath, "/staff/rate-limits", "/staff/rate-limits/new"]);
    assert.deepEqual(me.problems, [], "no script errors or refused resources");
  } finally {
    await me.context.close();
    await theirs.context.close();
  }
});
