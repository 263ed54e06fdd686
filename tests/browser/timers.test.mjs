// Timers in a real browser, end to end: a person in New York makes a repository, opens its timers, and sets a
// timer for a minute from now at their own local time (the form takes the browser's zone); the list shows it,
// its form opens, and when the scheduler fires it the home feed shows the timer-fired event. Their own timers
// under the profile are made and changed the same way. axe checks every timer page on the way, in the default
// theme and at phone width in a dark one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, watchedPage, uniqueName, signUp, seriousViolations, noSeriousViolations, describedBy } from "./browser.mjs";

const zone = "America/New_York";
let server;
let browser;

before(async () => {
  server = await startServer("timers", { args: ["--timer-tick-interval", "1s"] });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The browser's local wall-clock time `seconds` from now, as a date-time input takes it.
function localTimeIn(page, seconds) {
  return page.evaluate((s) => {
    const t = new Date(Date.now() + s * 1000);
    const two = (n) => String(n).padStart(2, "0");
    // The input leaves out seconds of zero.
    const seconds = t.getSeconds() ? `:${two(t.getSeconds())}` : "";
    return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T${two(t.getHours())}:${two(t.getMinutes())}${seconds}`;
  }, seconds);
}

test("a repository timer set in local time fires into the home feed", async () => {
  const me = uniqueName("tim");
  const { context, page, problems } = await watchedPage(browser, server.base, { timezoneId: zone });
  try {
    await signUp(page, me, "tim password");
    await page.waitForURL("**/profile");
    await page.goto("/profile/repos/new");
    await page.getByLabel("Name", { exact: true }).fill("Clock");
    await page.getByLabel("Slug").fill("clock");
    await page.getByLabel("Visibility").selectOption("public");
    await page.getByRole("button", { name: "Create repository" }).click();
    await page.waitForURL("**/profile/repos");
    await page.getByRole("link", { name: "Clock" }).click();

    await page.getByRole("link", { name: "Timers" }).last().click();
    await page.waitForURL("**/timers");
    const list = new URL(page.url()).pathname;
    await page.locator("[data-empty]").waitFor();
    await noSeriousViolations(page, "empty timer list");

    await page.getByRole("link", { name: "New timer" }).click();
    await page.waitForURL("**/timers/new");
    await noSeriousViolations(page, "new timer form");
    // A new form takes the browser's own zone.
    assert.equal(await page.getByLabel("Time zone").inputValue(), zone);

    // A skipped local hour is refused with the form kept as typed.
    await page.getByLabel("Message").fill("Stand-up starts");
    await page.getByLabel("Once", { exact: true }).check();
    await page.getByLabel("At a date and time").check();
    await page.getByLabel("Fire at (local time of the zone below)").fill("2030-03-10T02:30");
    await page.getByRole("button", { name: "Create timer" }).click();
    // Said over the form and beside the time it is about, which it describes.
    const skipped = `'2030-03-10T02:30' does not exist in ${zone} because the clocks change; choose another time.`;
    await page.locator("#page-error").getByText(skipped).waitFor();
    const fireAt = page.getByLabel("Fire at (local time of the zone below)");
    assert.equal(await fireAt.getAttribute("aria-invalid"), "true");
    assert.equal(await describedBy(fireAt), skipped);
    assert.equal(await page.getByLabel("Time zone").inputValue(), zone);
    assert.equal(await page.getByLabel("Message").inputValue(), "Stand-up starts");
    await noSeriousViolations(page, "refused timer form");

    // In one minute, local time.
    const at = await localTimeIn(page, 60);
    await page.getByLabel("Fire at (local time of the zone below)").fill(at);
    await page.getByRole("button", { name: "Create timer" }).click();
    await page.waitForURL(`**${list}`);
    await page.getByText("Timer created.").waitFor();
    const row = page.locator("[data-timer]", { hasText: "Stand-up starts" });
    await row.waitFor();
    assert.match(await row.innerText(), /Once at \d{4}-\d\d-\d\d \d\d:\d\d UTC/);
    const stored = server.sql(
      `select timezone || ' ' || to_char(run_at at time zone '${zone}', 'YYYY-MM-DD"T"HH24:MI:SS') from timer where message = 'Stand-up starts'`,
    );
    assert.equal(stored, `${zone} ${at.length === 16 ? `${at}:00` : at}`);
    await noSeriousViolations(page, "timer list");

    // Its form shows the local time again, in its zone.
    await row.getByRole("link", { name: "Stand-up starts" }).click();
    await page.getByRole("heading", { name: "Edit Timer" }).waitFor();
    assert.equal(await page.getByLabel("Fire at (local time of the zone below)").inputValue(), at.slice(0, 16));
    assert.equal(await page.getByLabel("Time zone").inputValue(), zone);
    await noSeriousViolations(page, "timer form");

    // The scheduler fires it; the home feed shows the event.
    await page.goto("/");
    const fired = page.locator('[data-kind="timer-fired"]', { hasText: "Stand-up starts" });
    const deadline = Date.now() + 120_000;
    while ((await fired.count()) === 0) {
      assert.ok(Date.now() < deadline, "timer-fired reached the home feed");
      await page.waitForTimeout(2000);
      await page.reload();
    }
    await page.goto(list);
    assert.match(await page.locator("[data-timer]", { hasText: "Stand-up starts" }).innerText(), /completed/);

    // Phone width, dark theme.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const path of [list, `${list}/new`]) {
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

test("a person keeps timers of their own", async () => {
  const me = uniqueName("own");
  const { context, page, problems } = await watchedPage(browser, server.base, { timezoneId: zone });
  try {
    await signUp(page, me, "own password");
    await page.waitForURL("**/profile");
    await page.getByRole("link", { name: "Timers" }).click();
    await page.waitForURL("**/profile/timers");
    await page.locator("[data-empty]").waitFor();
    await noSeriousViolations(page, "own timer list, empty");
    await page.getByRole("link", { name: "New timer" }).click();
    await noSeriousViolations(page, "own new timer form");
    await page.getByLabel("Message").fill("Water the plants");
    await page.getByLabel("Repeating").check();
    await page.getByLabel("At a time of day").check();
    await page.getByLabel("Time of day (local time of the zone below)").fill("08:30");
    for (const day of ["Sun", "Sat"]) await page.getByLabel(day, { exact: true }).uncheck();
    await page.getByRole("button", { name: "Create timer" }).click();
    await page.getByText("Timer created.").waitFor();
    const row = page.locator("[data-timer]", { hasText: "Water the plants" });
    assert.match(await row.innerText(), new RegExp(`Mon, Tue, Wed, Thu, Fri at 08:30 \\(${zone}\\)`));
    await noSeriousViolations(page, "own timer list");

    await row.getByRole("link", { name: "Water the plants" }).click();
    await page.getByLabel("Status").selectOption("paused");
    await page.getByRole("button", { name: "Save timer" }).click();
    await page.getByText("Timer updated.").waitFor();
    assert.match(await row.innerText(), /paused/);
    await row.getByRole("link", { name: "Water the plants" }).click();
    await page.getByRole("button", { name: "Delete timer" }).click();
    await page.getByText("Timer deleted.").waitFor();
    await page.locator("[data-empty]").waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
