// A person's own area in a real browser, end to end: sign up and land on the profile, change the name and
// the activity, change the password (a wrong current one refused, another signed-in browser signed out),
// make an API token and use it against the REST API, revoke it, create a team, invite someone who signs up
// through the invite in a second browser, add them to the team and change their role. axe checks every page
// of the area on the way, under the pages' content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, signIn, noSeriousViolations, describedBy } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("profile");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function apiSelf(token) {
  return server.rest(token)("GET", "/users/self");
}

test("a person manages their account, tokens, teams and invites", async () => {
  const name = uniqueName("pia");
  const friend = uniqueName("fay");
  const team = uniqueName("crew");
  const me = await watchedPage(browser, server.base);
  const other = await watchedPage(browser, server.base);
  const guest = await watchedPage(browser, server.base);
  try {
    const page = me.page;
    await signUp(page, name, "first secret");
    await page.waitForURL("**/profile");
    await noSeriousViolations(page, "account page");

    // Name and activity.
    await page.getByLabel("Name", { exact: true }).fill("Pia Prime");
    await page.getByLabel("Activity").fill("Writing the release notes");
    await page.getByRole("button", { name: "Save profile" }).click();
    await page.getByText("Profile updated.").waitFor();
    assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Pia Prime");
    assert.equal(await page.getByLabel("Activity").inputValue(), "Writing the release notes");

    // The same account signed in elsewhere.
    await other.page.goto("/signin");
    await signIn(other.page, name, "first secret");
    await other.page.waitForURL((u) => !u.pathname.startsWith("/signin"));

    // The password: a wrong current one is refused, the right one ends the other session.
    await page.goto("/profile/password");
    await noSeriousViolations(page, "password page");
    await page.getByLabel("Current password").fill("not it");
    await page.getByLabel("New password", { exact: true }).fill("second secret");
    await page.getByLabel("Confirm new password").fill("second secret");
    await page.getByRole("button", { name: "Change password" }).click();
    // Said over the form and beside the current password, which it describes.
    await page.locator("#page-error").getByText("Current password is incorrect.").waitFor();
    assert.equal(await describedBy(page.getByLabel("Current password")), "Current password is incorrect.");
    assert.equal(await page.getByLabel("New password", { exact: true }).inputValue(), "");
    await page.getByLabel("Current password").fill("first secret");
    await page.getByLabel("New password", { exact: true }).fill("second secret");
    await page.getByLabel("Confirm new password").fill("second secret");
    await page.getByRole("button", { name: "Change password" }).click();
    await page.getByText("Password updated.").waitFor();
    await other.page.goto("/profile");
    await other.page.waitForURL("**/signin?next=%2Fprofile");

    // A token, used against the REST API, then revoked.
    await page.goto("/profile/tokens/new");
    await noSeriousViolations(page, "new token page");
    await page.getByLabel("Token name").fill("laptop agent");
    await page.getByLabel("Expires in").selectOption("1w");
    await page.getByRole("button", { name: "Create token" }).click();
    await page.getByText("API token created.").waitFor();
    const text = await page.locator("[data-created-token]").inputValue();
    assert.match(text, /^[0-9a-f]{32}$/);
    await noSeriousViolations(page, "token list");
    const self = await apiSelf(text);
    assert.equal(self.status, 200);
    assert.equal((await self.json()).username, name);
    await page.reload();
    assert.equal(await page.locator("[data-created-token]").count(), 0);
    // Revoking asks first.
    await page.locator("summary", { hasText: "Revoke" }).click();
    await page.getByRole("button", { name: "Revoke laptop agent now" }).click();
    await page.getByText("API token revoked.").waitFor();
    assert.notEqual((await apiSelf(text)).status, 200);
    // Five usable tokens: the form says so, and a sixth is still made.
    const mine = server.client(await server.tokenFor(name, "second secret", "held 1"));
    await Promise.all([2, 3, 4, 5].map((g) => mine("POST", "/api-tokens", { name: `held ${g}` }, 201)));
    await page.goto("/profile/tokens/new");
    await page.getByText(/You already have 5 or more active tokens\./).waitFor();
    await page.getByLabel("Token name").fill("sixth");
    await page.getByRole("button", { name: "Create token" }).click();
    await page.getByText("API token created.").waitFor();

    // A team.
    await page.goto("/profile/teams");
    await noSeriousViolations(page, "team list (empty)");
    await page.getByRole("link", { name: "Create team" }).click();
    await noSeriousViolations(page, "new team page");
    await page.getByLabel("Name").fill("The Crew");
    await page.getByLabel("Slug").fill(team);
    await page.getByRole("button", { name: "Create team" }).click();
    await page.getByText("Team created.").waitFor();
    await noSeriousViolations(page, "team page");

    // An invite, opened to users by the site settings, used by a guest in a second browser.
    const staff = await server.operator();
    await staff("PUT", "/site-settings", { signups_require_invite: true, signup_invite_creators: "anyone", signup_invite_min_account_age: "any" });
    await page.goto("/profile/invites");
    await noSeriousViolations(page, "invite list (empty)");
    await page.getByRole("link", { name: "Create invite" }).click();
    await noSeriousViolations(page, "new invite page");
    await page.getByLabel("Email").fill(`${friend}@example.com`);
    await page.getByLabel("Expires in").selectOption("3d");
    await page.getByRole("button", { name: "Create invite" }).click();
    await page.getByText("Invite created.").waitFor();
    await noSeriousViolations(page, "invite page");
    const link = new URL(await page.locator("[data-signup-url]").inputValue());
    assert.match(link.pathname, /^\/signup\/invite\/[0-9a-f-]{36}$/);
    // The link is written on the configured base URL; the test server listens on a port of its own.
    await guest.page.goto(link.pathname);
    await guest.page.getByLabel("Username").fill(friend);
    await guest.page.getByLabel("Name", { exact: true }).fill("Fay Friend");
    await guest.page.getByLabel("Password").fill("fay secret");
    await guest.page.getByRole("button", { name: /create account/i }).click();
    // Hashing the new password waits its turn on a loaded machine.
    await guest.page.locator("[data-current-user]", { hasText: friend }).waitFor({ timeout: 120000 });
    await page.goto("/profile/invites");
    await page.locator("[data-invite] .badge", { hasText: "Accepted" }).waitFor();
    await noSeriousViolations(page, "invite list");

    // The invited person joins the team and becomes an owner.
    await page.goto("/profile/teams");
    await page.getByRole("link", { name: "The Crew" }).click();
    await page.getByRole("link", { name: "Members" }).click();
    await page.getByRole("link", { name: "Add member" }).click();
    await noSeriousViolations(page, "add member page");
    await page.getByLabel("User").fill(friend);
    await page.getByRole("button", { name: "Add member" }).click();
    await page.getByText("Member added.").waitFor();
    await noSeriousViolations(page, "member list");
    const row = page.locator(`[data-member="${friend}"]`);
    await row.getByRole("button", { name: /Make owner/ }).click();
    await page.getByText("Member role updated.").waitFor();
    await page.locator(`[data-member="${friend}"] .badge`, { hasText: "owner" }).waitFor();
    await noSeriousViolations(page, "team list");

    // At 390 px the area still reads in order.
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto("/profile/teams");
    await noSeriousViolations(page, "team list, narrow");
    // And in a dark theme (the area's own content: the shared navigation bar is the frame's).
    await page.setViewportSize({ width: 1366, height: 900 });
    for (const path of ["/profile?theme=darkly", "/profile/tokens", "/profile/invites"]) {
      await page.goto(path);
      await noSeriousViolations(page, `${path}, dark`, "main");
    }

    for (const who of [me, other, guest]) assert.deepEqual(who.problems, []);
  } finally {
    await me.context.close();
    await other.context.close();
    await guest.context.close();
  }
});
