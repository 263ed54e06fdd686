// Forms sent when their page has gone stale, as a person meets them: an htmx edit sent after the session ended
// in another tab loads the sign-in page (never swapped into the reply) and comes back to the thread with the
// typed text kept; a form whose token no longer verifies (the site restarted) says so beside the control for
// htmx, and as a page that leads back to the form for a page form, the typed text kept in both.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signIn } from "./browser.mjs";

let server;
let browser;
let owner;
const password = "stale password";

before(async () => {
  server = await startServer("stale-forms");
  browser = await launch();
  owner = uniqueName("sto");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  await server.createUserRepo(owner, password, { name: "Stale", slug: "stale" });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function signedIn() {
  const { context, page } = await newPage(browser, server.base);
  await page.goto("/signin");
  await signIn(page, owner, password);
  await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
  return { context, page };
}

// A thread with one reply, "first"; the thread page's path.
async function threadWithReply(page, title) {
  await page.goto(`/${owner}/stale/threads/new`);
  await page.getByLabel("Title").fill(title);
  await page.getByRole("button", { name: "Create thread" }).click();
  await page.waitForURL(/\/threads\/\d+$/);
  await page.getByLabel("Your reply").fill("first");
  await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
  await page.locator("#reply-1").waitFor();
  return new URL(page.url()).pathname;
}

function firstReplyBody(path) {
  const number = path.split("/").pop();
  return server.sql(
    `SELECT r.body FROM repo_thread_reply r JOIN repo_thread t ON t.id = r.thread_id WHERE t.number = ${number} AND r.number = 1 ORDER BY r.version DESC LIMIT 1`,
  );
}

const openEdit = (page) => page.locator("#reply-1-main").getByRole("link", { name: /^Edit/ }).click();

test("an htmx edit sent after signing out elsewhere goes to the sign-in page and back, its text kept", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await threadWithReply(page, "Edit across a sign-out");
    await openEdit(page);
    await page.getByLabel("Text of r1").fill("edited after the session ended");

    const elsewhere = await context.newPage();
    await elsewhere.goto("/");
    await elsewhere.getByRole("button", { name: "Sign out" }).click();
    await elsewhere.waitForURL((url) => url.pathname === "/signin");
    await elsewhere.close();

    await page.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    await page.waitForURL((url) => url.pathname === "/signin");
    // Back to where the form was: the reply's edit page (the address htmx showed for it).
    const next = new URL(page.url()).searchParams.get("next").split("?")[0];
    assert.equal(next, `${path}/replies/1/edit`);
    assert.equal(await page.locator("main").count(), 1);
    assert.equal(firstReplyBody(path), "first");

    await signIn(page, owner, password);
    await page.waitForURL((url) => url.pathname === next);
    assert.equal(await page.getByLabel("Text of r1").inputValue(), "edited after the session ended");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".reply-body").getByText("edited after the session ended").waitFor();
    assert.equal(firstReplyBody(path), "edited after the session ended");
  } finally {
    await context.close();
  }
});

test("a form whose token no longer verifies says so where it was sent and keeps what was typed", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await threadWithReply(page, "Forms across a restart");

    // An htmx edit: the refusal shows beside its form, the typed text stays in the field and in the draft.
    await openEdit(page);
    await page.getByLabel("Text of r1").fill("typed before the restart");
    await server.restart();
    const refused = page.waitForResponse((r) => r.request().method() === "POST");
    await page.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    assert.equal((await refused).status(), 403);
    const alert = page.locator("#reply-1-main [data-htmx-refusal]");
    await alert.waitFor();
    assert.match(await alert.textContent(), /Verification Failed\./);
    assert.match(await alert.textContent(), /reload the page/);
    assert.equal(await page.getByLabel("Text of r1").inputValue(), "typed before the restart");
    assert.equal(await page.locator("main").count(), 1);
    await Promise.all([page.waitForNavigation(), alert.getByRole("link", { name: "reload the page" }).click()]);
    await openEdit(page);
    assert.equal(await page.getByLabel("Text of r1").inputValue(), "typed before the restart");
    await page.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    await page.locator("#reply-1-main .reply-body").getByText("typed before the restart").waitFor();
    assert.equal(await page.locator("[data-htmx-refusal]").count(), 0);

    // A page form: the refusal page leads back to the thread, where the text is put back and can be sent.
    await page.goto(path);
    await page.getByLabel("Your reply").fill("a reply across a restart");
    await server.restart();
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
    await page.getByRole("heading", { name: "Forbidden" }).waitFor();
    const back = page.getByRole("link", { name: "Back to the form" });
    assert.equal(await back.getAttribute("href"), path);
    await back.click();
    await page.waitForURL((url) => url.pathname === path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "a reply across a restart");
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
    await page.locator("#reply-2").waitFor();
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
  } finally {
    await context.close();
  }
});
