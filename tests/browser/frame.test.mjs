// The frame's pages in a real browser: signing up, out and in, the `next` return, the home feed, themes, the
// Markdown preview with its choice widget, CSRF refusals, error pages, the theme menu's keys and accessibility
// in the default and a dark theme, all under the pages' content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, watchedPage, uniqueName, signUp, signIn, seriousViolations } from "./browser.mjs";

let server;
let browser;

before(async () => {
  server = await startServer("frame");
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Every scenario also fails on a script error or on anything the content security policy refused.
async function scenario(fn) {
  const { context, page, problems } = await watchedPage(browser, server.base);
  try {
    await fn(page, context);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

// A click is a press and a release: a page of the scenarios that is still scrolling between the two sends the
// click elsewhere. Their pages scroll at once, whether a script or the focus asks.
test("the scenarios' pages scroll at once", async () => {
  await scenario(async (page) => {
    await page.setViewportSize({ width: 800, height: 300 });
    await page.goto("/signup");
    const moves = await page.evaluate(() => {
      const button = document.querySelector("main button[type=submit]");
      button.style.marginTop = "4000px";
      const end = document.scrollingElement.scrollHeight - window.innerHeight;
      window.scrollTo({ top: end });
      const scripted = { at: window.scrollY, end };
      window.scrollTo({ top: 0 });
      button.focus();
      return { scripted, focused: { at: window.scrollY, bottom: button.getBoundingClientRect().bottom, height: window.innerHeight } };
    });
    assert.ok(moves.scripted.end > 3000, JSON.stringify(moves));
    assert.equal(moves.scripted.at, moves.scripted.end);
    assert.ok(moves.focused.at > 3000 && moves.focused.bottom <= moves.focused.height, JSON.stringify(moves));
  });
});

test("sign up signs the new user in and sends them on", async () => {
  await scenario(async (page) => {
    const name = uniqueName("sue");
    const posted = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/signup"));
    await signUp(page, name, "sue password");
    const answer = await posted;
    assert.equal(answer.status(), 303);
    assert.equal(answer.headers()["location"], "/profile");
    await page.waitForURL("**/profile");
    await assert.doesNotReject(page.getByRole("heading", { name: "Profile" }).waitFor());
    const home = await page.context().newPage();
    await home.goto("/");
    await assert.doesNotReject(home.locator("[data-current-user]", { hasText: name }).waitFor());
    await assert.doesNotReject(home.getByRole("heading", { name: "Recent activity" }).waitFor());
  });
});

test("a refused sign-up keeps the typed values but never the password", async () => {
  await scenario(async (page) => {
    await signUp(page, "x", "secret typed");
    await page.locator("[data-page-error]").waitFor();
    assert.equal(await page.locator("[data-page-error]").innerText(), "Username, name, email, and password are required.");
    assert.equal(await page.getByLabel("Username").inputValue(), "x");
    assert.equal(await page.getByLabel("Password").inputValue(), "");
  });
});

test("sign out ends the session", async () => {
  await scenario(async (page) => {
    const name = uniqueName("otto");
    await signUp(page, name, "otto password", "/");
    await page.waitForURL(server.base + "/");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL("**/signin");
    await page.goto("/");
    await assert.doesNotReject(page.getByRole("link", { name: "Create an account" }).waitFor());
    assert.equal(await page.locator("[data-current-user]").count(), 0);
  });
});

test("sign in refuses a wrong password, then takes the right one", async () => {
  await scenario(async (page, context) => {
    const name = uniqueName("ina");
    await signUp(page, name, "ina password", "/");
    await page.waitForURL(server.base + "/");
    await context.clearCookies();
    await page.goto("/signin");
    await signIn(page, name, "not it");
    await page.locator("[data-page-error]").waitFor();
    assert.equal(await page.locator("[data-page-error]").innerText(), "Invalid email/username or password.");
    assert.equal(await page.getByLabel("Email or username").inputValue(), name);
    await signIn(page, name, "ina password");
    await page.waitForURL(server.base + "/");
    await assert.doesNotReject(page.locator("[data-current-user]", { hasText: name }).waitFor());
  });
});

test("sign in returns to the page given as next, and only to a local one", async () => {
  await scenario(async (page, context) => {
    const name = uniqueName("nex");
    await signUp(page, name, "nex password", "/");
    await page.waitForURL(server.base + "/");
    await context.clearCookies();
    await page.goto("/signin?next=" + encodeURIComponent("/?from=signin"));
    await signIn(page, name, "nex password");
    await page.waitForURL(server.base + "/?from=signin");

    await context.clearCookies();
    await page.goto("/signin?next=" + encodeURIComponent("//elsewhere.example/x"));
    await signIn(page, name, "nex password");
    await page.waitForURL(server.base + "/");
  });
});

test("the home feed shows the user's activity", async () => {
  await scenario(async (page) => {
    const name = uniqueName("fee");
    await signUp(page, name, "fee password", "/");
    await page.waitForURL(server.base + "/");
    await assert.doesNotReject(page.locator("[data-feed-empty]").waitFor());
    const call = server.client(await server.tokenFor(name, "fee password"));
    await call("POST", `/users/${name}/repos`, { name: "Notes", slug: "notes", visibility: "public", default_branch: "main" });
    await page.reload();
    const feed = page.locator("[data-feed]");
    await assert.doesNotReject(feed.waitFor());
    assert.match(await feed.innerText(), /Today/);
    assert.equal(await feed.locator('[data-kind="repo-created"]').count(), 1);
  });
});

test("a theme chosen from the menu stays across pages", async () => {
  await scenario(async (page) => {
    await page.goto("/signin");
    await page.locator(".theme-menu > summary").click();
    await page.getByRole("link", { name: "Darkly" }).click();
    await page.waitForURL("**/signin?theme=darkly");
    const sheet = () => page.locator('link[rel="stylesheet"]').first().getAttribute("href");
    assert.equal(await sheet(), "/static/bootstrap-darkly-5.3.8.min.css");
    await page.goto("/signup");
    assert.equal(await sheet(), "/static/bootstrap-darkly-5.3.8.min.css");
    const css = await page.request.get("/static/bootstrap-darkly-5.3.8.min.css");
    assert.equal(css.status(), 200);
    assert.match(css.headers()["content-type"], /text\/css/);
  });
});

test("the Markdown preview renders a choice block and the widget fills the reply", async () => {
  await scenario(async (page) => {
    const name = uniqueName("pre");
    await signUp(page, name, "pre password", "/");
    await page.waitForURL(server.base + "/");
    // No frame page writes Markdown; the editor partial is placed into the signed-in page as a later page
    // would include it, with the page's own CSRF token.
    await page.evaluate(() => {
      const token = document.querySelector('input[name="csrf_token"]').value;
      const form = document.createElement("form");
      form.innerHTML =
        `<input type="hidden" name="csrf_token" value="${token}">` +
        '<div data-markdown-editor><label for="field-body">Reply</label>' +
        '<textarea id="field-body" name="body" data-reply-body></textarea>' +
        '<input type="hidden" name="markdown_preview_field" value="body">' +
        '<button type="button" hx-post="/preview/markdown" hx-include="closest form" ' +
        'hx-target="next [data-markdown-preview-target]">Preview</button>' +
        '<section data-markdown-preview-target aria-label="Preview"></section></div>';
      document.querySelector("main").appendChild(form);
      window.htmx.process(form);
    });
    const text = "Which plan?\n\n```voskarn-choice\nid: plan\nmode: one\n- a: First way\n- b: Second way\n```\n";
    await page.locator("#field-body").fill(text);
    await page.getByRole("button", { name: "Preview" }).click();
    const widget = page.locator('[data-voskarn-choice-id="plan"]');
    await widget.waitFor();
    await assert.doesNotReject(widget.locator("[data-voskarn-choice-controls]").waitFor({ state: "visible" }));
    assert.equal(await widget.locator("[data-voskarn-choice-fallback]").isVisible(), false);
    const add = widget.getByRole("button", { name: "Add response" });
    assert.equal(await add.isDisabled(), true);
    await widget.getByLabel(/Second way/).check();
    assert.equal(await add.isDisabled(), false);
    await add.click();
    assert.equal(await page.locator("#field-body").inputValue(), text + "Choice plan:\n- b: Second way\n");
  });
});

test("forms posted without their CSRF token are refused", async () => {
  await scenario(async (page) => {
    await page.goto("/signin");
    const missing = await page.request.post("/signin", { form: { identifier: "someone", password: "pw" } });
    assert.equal(missing.status(), 422);
    const forged = await page.request.post("/signin", { form: { identifier: "someone", password: "pw", csrf_token: "forged" } });
    assert.equal(forged.status(), 403);
    assert.match(await forged.text(), /data-error-detail>csrf: Verification Failed\.</);
  });
});

test("the frame's pages have no serious accessibility violation, in the default and a dark theme", async () => {
  await scenario(async (page) => {
    const pages = [["/", "landing"], ["/signin", "sign-in"], ["/signup", "sign-up"], ["/no/such/page", "not found"]];
    for (const theme of ["voskarn", "darkly"]) {
      for (const [path, what] of pages) {
        await page.goto(`${path}?theme=${theme}`);
        assert.deepEqual(await seriousViolations(page), [], `${what} in ${theme}`);
      }
    }
    assert.equal(await page.locator("html").getAttribute("data-bs-theme"), "dark");
    await page.goto("/signin?theme=voskarn");
    await signUp(page, "x", "pw");
    await page.locator("[data-page-error]").waitFor();
    assert.deepEqual(await seriousViolations(page), [], "sign-up with an error");
    const name = uniqueName("axe");
    await signUp(page, name, "axe password", "/");
    await page.waitForURL(server.base + "/");
    assert.deepEqual(await seriousViolations(page), [], "home feed");
  });
});

test("a page that does not exist answers in the layout with a way back", async () => {
  await scenario(async (page) => {
    const answer = await page.goto("/a/b/c");
    assert.equal(answer.status(), 404);
    await assert.doesNotReject(page.getByRole("heading", { name: "Not Found" }).waitFor());
    // The error's own words are kept in the page's folded details.
    assert.equal(await page.locator("[data-error-detail]").textContent(), "not found: page");
    await page.getByRole("link", { name: "Back to the start page" }).click();
    await page.waitForURL(server.base + "/");
  });
});

test("Escape closes the theme menu and leaves the focus on its button", async () => {
  await scenario(async (page) => {
    await page.goto("/signin");
    const menu = page.locator(".theme-menu");
    await menu.locator("summary").click();
    assert.equal(await menu.evaluate((d) => d.open), true);
    await menu.getByRole("link", { name: "Cosmo" }).focus();
    await page.keyboard.press("Escape");
    assert.equal(await menu.evaluate((d) => d.open), false);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), "SUMMARY");
    await menu.locator("summary").click();
    await page.keyboard.press("Escape");
    assert.equal(await menu.evaluate((d) => d.open), false);
  });
});
