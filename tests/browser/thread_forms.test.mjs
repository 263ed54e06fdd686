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

// The counts a thread page shows: the heading's, the summary line's and each reply's count of answers.
async function counts(page) {
  return page.evaluate(() => ({
    heading: document.querySelector("#replies-heading .badge").textContent.trim(),
    summary: document.querySelector("[data-summary]").textContent.trim().split(" · ")[0],
    answers: [...document.querySelectorAll("article.reply")].map((a) => {
      const summary = a.querySelector(":scope > details.reply-children > summary");
      return `${a.id}: ${summary ? summary.textContent.trim() : "-"}`;
    }),
  }));
}

test("the reply counts follow a reply deleted through htmx", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await newThread(page, "Counted replies");
    await reply(page, "one");
    await reply(page, "two", 1);
    await page.goto(path);
    await reply(page, "three", 1);
    await page.goto(path);
    assert.deepEqual(await counts(page), {
      heading: "3", summary: "3 replies", answers: ["reply-1: 2 replies", "reply-2: -", "reply-3: -"],
    });

    // Each delete, by htmx without leaving the page, leaves the counts a fresh load of the page shows: a reply
    // that leaves the page, one that stays as a placeholder for its answer, then that answer.
    const fresh = await context.newPage();
    for (const [number, expected] of [
      [3, { heading: "2", summary: "2 replies", answers: ["reply-1: 1 reply", "reply-2: -"] }],
      [1, { heading: "1", summary: "1 reply", answers: ["reply-1: 1 reply", "reply-2: -"] }],
      [2, { heading: "0", summary: "0 replies", answers: ["reply-1: -"] }],
    ]) {
      const url = page.url();
      const item = page.locator(`#reply-${number}-main`);
      await item.locator("details.reply-delete > summary").click();
      const done = page.waitForResponse((r) => r.request().method() === "POST");
      await item.getByRole("button", { name: "Delete reply" }).click();
      assert.equal((await done).status(), 200);
      await page.waitForFunction((n) => !document.querySelector(`#reply-${n}-main .reply-delete`), number);
      assert.equal(page.url(), url);
      assert.deepEqual(await counts(page), expected, `after deleting r${number}`);
      if (number !== 2) {
        await fresh.goto(path);
        assert.deepEqual(await counts(fresh), expected, `a fresh load after deleting r${number}`);
      }
    }
  } finally {
    await context.close();
  }
});
