// The public faces of people and teams in a real browser, end to end: a teammate opens a user's page, the
// team's page, hovers the user's name for the hover card and pings from it without leaving the page, pings
// again from the user's page until the ping allowance (shared with the REST ping) runs out, and the user reads
// the teammate's history. axe checks every new page and the card on the way, under the content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, noSeriousViolations, createTeam, addMember } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("people");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test("a teammate opens a user's pages, pings from the hover card and meets the ping limit", async () => {
  const ann = uniqueName("ann");
  const ben = uniqueName("ben");
  const team = uniqueName("crew");
  const owner = await watchedPage(browser, server.base);
  const mate = await watchedPage(browser, server.base);
  // The site's staff client and the ping rule it sets, to take the rule away again.
  let staff;
  let rule;
  try {
    await signUp(mate.page, ben, "ben password");
    await mate.page.waitForURL("**/profile");
    const page = owner.page;
    await signUp(page, ann, "ann password");
    await page.waitForURL("**/profile");

    // A personal repository, a team with the teammate in it, and a public team repository.
    await page.goto("/profile/repos/new");
    await page.getByLabel("Name", { exact: true }).fill("Shed");
    await page.getByLabel("Slug").fill("shed");
    await page.getByLabel("Visibility").selectOption("public");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL("**/profile/repos");
    const teamPath = await createTeam(page, "Crew", team);
    await addMember(page, teamPath, ben);
    await page.goto(`${teamPath}/repos/new`);
    await page.getByLabel("Name", { exact: true }).fill("Tools");
    await page.getByLabel("Slug").fill("tools");
    await page.getByLabel("Visibility").selectOption("public");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.getByText("Repo created.").waitFor();

    // Two pings an hour, counted on every face.
    staff = await server.operator();
    await staff("PUT", "/site-settings", { rate_limits_enabled: true });
    rule = await staff("POST", "/rate-limits", { scope: "api:ping-user", max_requests: 2, window_seconds: 3600, is_enabled: true });

    // The user's page as the teammate sees it: the public repository, no e-mail address, the ping form.
    const p = mate.page;
    await p.goto(`/${ann}`);
    await p.getByRole("heading", { level: 1 }).filter({ hasText: `@${ann}` }).waitFor();
    await p.getByRole("link", { name: "Shed" }).waitFor();
    assert.equal(await p.getByText(`${ann}@example.com`).count(), 0);
    await p.getByLabel(`Ping @${ann}`).waitFor();
    await noSeriousViolations(p, "user page");

    // The team's page, then the hover card of the repository's creator, and a ping from the card.
    await p.goto(`/teams/${team}`);
    await p.getByRole("link", { name: "Tools" }).waitFor();
    await noSeriousViolations(p, "team page");
    const name = p.locator("[data-user-link]", { hasText: ann }).first();
    await name.hover();
    const card = p.locator(`[data-user-card="${ann}"]`).first();
    await card.waitFor({ state: "visible" });
    await noSeriousViolations(p, "hover card", `[data-user-card="${ann}"]`);
    await card.getByLabel(`Message to ping @${ann} with`).fill("Lunch at noon?");
    await card.getByRole("button", { name: "Ping" }).click();
    await card.getByText(`Pinged @${ann}.`).waitFor();
    assert.equal(new URL(p.url()).pathname, `/teams/${team}`, "the card pings without leaving the page");

    // From the user's page: the second ping goes through, the third is refused with the time to wait.
    await p.goto(`/${ann}`);
    await p.getByText(`Pinged @${ann}.`).waitFor();  // the card's notice, shown once on the next page
    await p.getByLabel(`Ping @${ann}`).fill("Or one o'clock.");
    await p.getByRole("button", { name: "Ping" }).click();
    await p.getByText(`Pinged @${ann}.`).waitFor();
    await p.getByLabel(`Ping @${ann}`).fill("Hello?");
    await p.getByRole("button", { name: "Ping" }).click();
    await p.getByText(/Too many pings\. Try again in \d+ seconds\./).waitFor();
    await noSeriousViolations(p, "user page with the ping refused");

    // The user reads the teammate's history: both pings, newest first, under today.
    await page.goto(`/${ben}/history`);
    await page.getByRole("heading", { name: "Today" }).waitFor();
    const pings = page.locator(".event-user-mention");
    assert.equal(await pings.count(), 2);
    assert.match(await pings.first().innerText(), /Or one o'clock\./);
    await noSeriousViolations(page, "history page");

    // The dark theme keeps the pages readable.
    await p.goto(`/${ben}/history?theme=darkly`);
    await noSeriousViolations(p, "history page, dark theme");
    await p.goto(`/teams/${team}`);
    await noSeriousViolations(p, "team page, dark theme");

    // A deactivated user keeps a page with their public repository, and nobody is offered a ping.
    await staff("DELETE", `/users/${ann}`, undefined, 204);
    await p.goto(`/${ann}`);
    await p.getByRole("link", { name: "Shed" }).waitFor();
    assert.equal(await p.getByLabel(`Ping @${ann}`).count(), 0);

    assert.deepEqual(owner.problems, []);
    assert.deepEqual(mate.problems, []);
  } finally {
    if (rule) await staff("DELETE", `/rate-limits/${rule.uuid}`);
    if (staff) await staff("PUT", "/site-settings", { rate_limits_enabled: false });
    await owner.context.close();
    await mate.context.close();
  }
});
