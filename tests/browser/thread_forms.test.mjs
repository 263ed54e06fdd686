// The thread forms as a person meets them when things go wrong: a reply typed while the session ended elsewhere
// comes back after signing in again (and only for its own author), a draft goes once its form was accepted, a
// double click or a repeated Enter sends a form once (an htmx form too, which is usable again after a refusal),
// the preview box shows only with a preview, and the reply counts follow an htmx delete.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "./server.mjs";
import { launch, newPage, uniqueName, signUp, signIn } from "./browser.mjs";

let server;
let browser;
let owner;
let other;
const password = "ria password";

before(async () => {
  server = await startServer("thread-forms");
  browser = await launch();
  owner = uniqueName("ria");
  other = uniqueName("oto");
  for (const name of [owner, other]) {
    const { context, page } = await newPage(browser, server.base);
    await signUp(page, name, password, "/");
    await page.waitForURL(server.base + "/");
    await context.close();
  }
  server.sql(`INSERT INTO repo (created_by_id, name, slug) SELECT id, 'Notes', 'notes' FROM user_ WHERE username = '${owner}'`);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function signedIn(name = owner) {
  const { context, page } = await newPage(browser, server.base);
  await page.goto("/signin");
  await signIn(page, name, password);
  await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
  return { context, page };
}

// A new thread made from its form; the thread page's path.
async function newThread(page, title) {
  await page.goto(`/${owner}/notes/threads/new`);
  await page.getByLabel("Title").fill(title);
  await page.getByRole("button", { name: "Create thread" }).click();
  await page.waitForURL(/\/threads\/\d+$/);
  return new URL(page.url()).pathname;
}

// A reply posted with the thread's top form, or under reply `parent`.
async function reply(page, text, parent) {
  if (parent === undefined) {
    await page.getByLabel("Your reply").fill(text);
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).click();
  } else {
    const answer = page.locator(`#reply-${parent}-main > details.reply-answer`);
    await answer.locator("summary").click();
    await answer.getByRole("textbox").fill(text);
    await answer.getByRole("button", { name: "Reply" }).click();
  }
  await page.waitForLoadState("load");
}

function stored(statement) {
  return Number(server.sql(statement));
}

function replyRows(threadPath) {
  const number = threadPath.split("/").pop();
  return stored(`SELECT count(*) FROM repo_thread_reply r JOIN repo_thread t ON t.id = r.thread_id WHERE t.number = ${number}`);
}

test("the preview box under a Markdown editor shows only once a preview was asked for", async () => {
  const { context, page } = await signedIn();
  try {
    await page.goto(`/${owner}/notes/threads/new`);
    const box = page.locator("[data-markdown-preview-target]");
    assert.equal(await box.count(), 1);
    assert.equal(await box.isVisible(), false);
    await page.getByLabel("Body (Markdown)").fill("Some **bold** text");
    await page.getByRole("button", { name: "Preview" }).click();
    await box.locator("strong").getByText("bold").waitFor();
    assert.equal(await box.isVisible(), true);
  } finally {
    await context.close();
  }
});
