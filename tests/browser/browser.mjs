// The system's chromium driven headless by Playwright; every scenario gets a context of its own (no cookies
// shared), and requests that would leave the test server are refused so no page waits on the network.
import assert from "node:assert/strict";

import { chromium } from "playwright-core";
import AxeBuilder from "@axe-core/playwright";

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-dev-shm-usage"],
  });
}

// How long a page, a click or a wait may take before a scenario gives up. Playwright's own 30 s is too short
// for a machine busy with other suites (a page at load 40 has taken longer); nothing here waits for a time
// to pass, so a generous bound costs nothing when things go well.
export const patience = Number(process.env.VOSKARN_BROWSER_WAIT_MS || 180000);

// The pages ask for reduced motion, so a scroll lands at once: the theme scrolls smoothly otherwise, and a click
// is a press and a release sent one after the other, so on a busy machine a page still scrolling the button into
// view (or to the focus the press gave it) moved the button away before the release, and the click went to an
// element around it: the form was never sent.
export async function newPage(browser, base, options = {}) {
  const context = await browser.newContext({ reducedMotion: "reduce", ...options, baseURL: base });
  context.setDefaultTimeout(patience);
  context.setDefaultNavigationTimeout(patience);
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  const page = await context.newPage();
  return { context, page };
}

let counter = 0;
// A username no other scenario of this process uses.
export function uniqueName(prefix) {
  counter += 1;
  return `${prefix}${process.pid % 10000}${counter}`;
}

export async function signUp(page, username, password, next) {
  await page.goto(next ? `/signup?next=${encodeURIComponent(next)}` : "/signup");
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Name", { exact: true }).fill(`${username} person`);
  await page.getByLabel("Email").fill(`${username}@example.com`);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Create account" }).click();
}

export async function signIn(page, identifier, password) {
  await page.getByLabel("Email or username").fill(identifier);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

// A fresh context of `browser` signed in as `identifier` through the sign-in page; its context and page.
export async function signedInPage(browser, base, identifier, password) {
  const { context, page } = await newPage(browser, base);
  await page.goto("/signin");
  await signIn(page, identifier, password);
  await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
  return { context, page };
}

// Runs `fn(page, context)` in a fresh context of `browser`, closing it afterwards.
export async function inNewContext(browser, base, fn) {
  const { context, page } = await newPage(browser, base);
  try {
    await fn(page, context);
  } finally {
    await context.close();
  }
}

// The words laid over two lines where they had room to stay whole, one line each (a word being a run of
// letters and digits). In a control's label (a button, a label, an input group's text) a word narrower than
// the line the control stands in must not break, as "Fin" over "d". In a table's header or cell a word
// narrower than the table's box (the box that scrolls a wide table, else the table's container) must not
// break, as "Na" over "me": a table too wide for the screen scrolls in its box rather than breaking its words.
// A longer word may break (it has nowhere else to go); text shown only to screen readers is not laid out to be
// read and is left out. `include` narrows the search to one part of the page.
export async function wordsBrokenInside(page, include) {
  return page.evaluate((include) => {
    const root = include ? document.querySelector(include) : document.body;
    if (!root) return [];
    const blockOf = (el) => {
      for (let e = el.parentElement; e; e = e.parentElement) {
        const d = getComputedStyle(e).display;
        if (!d.startsWith("inline") && d !== "contents") return e;
      }
      return document.body;
    };
    const tableBox = (cell) => {
      const table = cell.closest("table");
      return (table && (table.closest(".table-responsive") || table.parentElement)) || document.body;
    };
    const summary = (el) => el.textContent.trim().replace(/\s+/g, " ").slice(0, 60);
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest(".visually-hidden, .visually-hidden-focusable, [hidden]")) continue;
      const control = parent.closest("button, .btn, label, .input-group-text");
      const cell = control ? null : parent.closest("th, td");
      if (!control && !cell) continue;
      const el = control || cell;
      if (!el.getClientRects().length) continue;
      const room = control ? blockOf(control).clientWidth : tableBox(cell).clientWidth;
      for (const m of node.data.matchAll(/[\p{L}\p{N}]+/gu)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const lines = new Set(rects.map((r) => Math.round(r.top)));
        const width = rects.reduce((sum, r) => sum + r.width, 0);
        if (lines.size > 1 && width < room) {
          const what = control ? `label-breaks-word: ${control.tagName.toLowerCase()}` : `cell-breaks-word: ${cell.tagName.toLowerCase()}`;
          found.push(`${what} "${summary(el)}" splits "${m[0]}" (${Math.round(el.getBoundingClientRect().width)} px wide)`);
        }
      }
    }
    return found;
  }, typeof include === "string" ? include : null);
}

// The serious and critical axe violations of the page (or of the part `include` selects), one line each,
// and the words of controls and table cells that break inside themselves.
export async function seriousViolations(page, include) {
  // Judge the page at rest: a control that just came under the pointer fades into its hover colours, and
  // half-way through the fade its text reads as low contrast. Finite transitions and animations are awaited.
  await page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
  let builder = new AxeBuilder({ page });
  if (include) builder = builder.include(include);
  const results = await builder.analyze();
  const axe = results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  return [...axe, ...(await wordsBrokenInside(page, include))];
}

// A page whose script errors and content-security-policy refusals are noted in `problems`, one line each (a
// scenario asserts it empty at its end); `options` go to the new context (a time zone, say). The one collector
// of the suites: every scenario that watches for them opens its page here.
export async function watchedPage(browser, base, options = {}) {
  const { context, page } = await newPage(browser, base, options);
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) problems.push(m.text());
  });
  return { context, page, problems };
}

// No serious or critical axe violation on the page (or in the part `include` selects); `what` names it.
export async function noSeriousViolations(page, what, include) {
  assert.deepEqual(await seriousViolations(page, include), [], what);
}

// The texts that describe a control (those its aria-describedby names), joined by a space: a refused field
// is described by its refusal.
export async function describedBy(control) {
  return control.evaluate((el) =>
    (el.getAttribute("aria-describedby") || "")
      .split(/\s+/)
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent.trim() ?? "")
      .join(" "),
  );
}

// A team made from the profile pages by the signed-in user; its page's path.
export async function createTeam(page, name, slug) {
  await page.goto("/profile/teams/new");
  await page.getByLabel("Name").fill(name);
  await page.getByLabel("Slug").fill(slug);
  await page.getByRole("button", { name: "Create team" }).click();
  await page.getByText("Team created.").waitFor();
  return new URL(page.url()).pathname;
}

// `username` added to the team at `teamPath` from its members page.
export async function addMember(page, teamPath, username) {
  await page.goto(`${teamPath}/members/new`);
  await page.getByLabel("User").fill(username);
  await page.getByRole("button", { name: "Add member" }).click();
  await page.waitForURL(`**${teamPath}/members`);
}

// Each of `paths` at phone width (the first should turn the dark theme on): no serious axe violation and
// nothing wider than the screen.
export async function fitsNarrowAndDark(page, paths) {
  await page.setViewportSize({ width: 390, height: 844 });
  for (const path of paths) {
    await page.goto(path);
    await noSeriousViolations(page, `${path}, narrow and dark`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll("body *")]
        .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 && !e.closest(".table-responsive"))
        .slice(0, 8)
        .map((e) => `${e.tagName}.${e.className} ${Math.round(e.getBoundingClientRect().right)}`),
    );
    assert.equal(overflow, false, `${path} fits 390 px: ${wide.join(" | ")}`);
  }
}
