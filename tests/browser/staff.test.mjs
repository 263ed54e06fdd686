// The staff pages in a real browser, end to end: a staff user closes sign-ups (the sign-up page then says
// so), creates an account, sets its password (the account signs in with it), makes an API token for it and
// uses it against the REST API, finds the account's repository, lowers its size limit, archives it and
// deletes it. axe checks every staff page on the way, under the pages' content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, signIn, noSeriousViolations, fitsNarrowAndDark } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("staff");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("a staff user runs the site: settings, an account, its password and token, a repository", async () => {
  const admin = uniqueName("sta");
  const newcomer = uniqueName("neo");
  const me = await watchedPage(browser, server.base);
  const visitor = await watchedPage(browser, server.base);
  try {
    const page = me.page;
    await signUp(page, admin, "staff secret");
    await page.waitForURL("**/profile");
    server.makeFirstStaff(admin);

    // Site settings: sign-ups closed.
    await page.goto("/staff");
    await page.waitForURL("**/staff/site-settings");
    await noSeriousViolations(page, "site settings");
    await page.getByLabel("Anyone may sign up").uncheck();
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved.").waitFor();
    assert.equal(await page.getByLabel("Anyone may sign up").isChecked(), false);
    const closed = await visitor.page.goto("/signup");
    assert.equal(closed.status(), 403);
    // The page says it in words; the code stays in its folded details.
    await visitor.page.getByText("You may not do this.").waitFor();
    assert.equal(await visitor.page.locator("[data-error-detail]").textContent(), "forbidden: signups_disabled");

    // A new account, then its password.
    await page.getByRole("link", { name: "Users" }).click();
    await noSeriousViolations(page, "user list");
    await page.getByRole("link", { name: "New user" }).click();
    await noSeriousViolations(page, "new user");
    await page.getByLabel("Username").fill(newcomer);
    await page.getByLabel("Name", { exact: true }).fill("Neo Newcomer");
    await page.getByLabel("E-mail").fill(`${newcomer}@example.com`);
    await page.getByRole("button", { name: "Create user" }).click();
    await page.waitForURL(/\/staff\/users\/[0-9a-f-]{36}$/);
    await noSeriousViolations(page, "user page");
    assert.equal(await page.getByLabel("Username").inputValue(), newcomer);
    const userPage = new URL(page.url()).pathname;

    await page.getByRole("link", { name: "Password" }).click();
    await noSeriousViolations(page, "password page");
    await page.getByLabel("New password", { exact: true }).fill("newcomer secret");
    await page.getByLabel("New password again").fill("newcomer secret");
    await page.getByRole("button", { name: "Set password" }).click();
    await page.getByText("Password updated.").waitFor();
    await visitor.page.goto("/signin");
    await signIn(visitor.page, newcomer, "newcomer secret");
    await visitor.page.waitForURL((u) => !u.pathname.startsWith("/signin"));

    // A token made for the account is the account's.
    await page.getByRole("link", { name: "API tokens" }).click();
    await noSeriousViolations(page, "token list");
    await page.getByRole("link", { name: "New token" }).click();
    await noSeriousViolations(page, "new token");
    await page.getByLabel("Token name").fill("deploy");
    await page.getByRole("button", { name: "Create token" }).click();
    const token = await page.locator("[data-created-token]").inputValue();
    assert.match(token, /^[0-9a-f]{32}$/);
    const call = server.rest(token);
    const self = await call("GET", "/users/self");
    assert.equal(self.status, 200);
    assert.equal((await self.json()).username, newcomer);

    // The account's repository, made through the REST API with that token.
    const made = await call("POST", `/users/${newcomer}/repos`, { name: "Neo Tools", slug: "neo-tools", visibility: "public", default_branch: "main" });
    assert.equal(made.status, 201, await made.text());
    await page.goto(`${userPage}/repos`);
    await noSeriousViolations(page, "user repositories");
    await page.getByRole("link", { name: "Repositories", exact: true }).first().click();
    await page.getByLabel("Search repositories").fill("neo-tools");
    await page.getByRole("button", { name: "Apply" }).click();
    await noSeriousViolations(page, "repository list");
    await page.getByRole("link", { name: "Neo Tools" }).click();
    await noSeriousViolations(page, "repository page");

    // A lower size limit, then archived, then deleted.
    await page.getByLabel("Size limit").fill("250 MB");
    await page.getByRole("button", { name: "Save repository" }).click();
    await page.getByText("Repo updated.").waitFor();
    assert.equal(await page.getByLabel("Size limit").inputValue(), "250.00 MB");
    assert.equal(server.sql("select max_disk_bytes from repo where slug = 'neo-tools'"), "250000000");
    await page.getByRole("button", { name: "Archive" }).click();
    await page.getByText("Repository archived.").waitFor();
    assert.equal(await page.getByLabel("Size limit").isDisabled(), true);
    await page.locator("summary", { hasText: "Delete" }).click();
    await page.getByRole("button", { name: "Delete neo-tools" }).click();
    await page.waitForURL("**/staff/repos?status=deleted");
    await page.getByText("Repository deleted.").waitFor();
    await page.locator('[data-repo="neo-tools"]').waitFor();
    await noSeriousViolations(page, "deleted repositories");

    // Narrow and dark.
    await fitsNarrowAndDark(page, ["/staff/site-settings?theme=darkly", "/staff/users", userPage, `${userPage}/tokens`, "/staff/repos?status=deleted"]);

    assert.deepEqual(me.problems, [], "no script errors or refused resources");
  } finally {
    await me.context.close();
    await visitor.context.close();
  }
});
