// The thread forms as a person meets them when things go wrong: a reply typed while the session ended elsewhere
// comes back after signing in again (for its own author only, and not after signing out on purpose), a draft
// stays through a refusal and goes once its form was accepted, a double click or a repeated Enter sends a form
// once (an htmx form too, which is usable again after a refusal), the preview box shows only with a preview,
// and the reply counts follow an htmx delete. An htmx edit sent after the session ended loads the sign-in page
// (never swapped into the reply) and comes back with its text; a form whose token no longer verifies (the site
// restarted) says so beside the control for htmx, and as a page that leads back to the form for a page form.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer } from "../js/harness.mjs";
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
  await server.createUserRepo(owner, password, { name: "Notes", slug: "notes" });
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

// A reply posted with the thread's top form, or under reply `parent`. The top form's button is pressed from the
// keyboard: on a loaded machine a click at the place the button was measured at has reached no element that sends
// the form (no request went out), while Enter on the focused button sends it wherever the button is drawn.
async function reply(page, text, parent) {
  if (parent === undefined) {
    await page.getByLabel("Your reply").fill(text);
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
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

test("a reply typed before the session ended elsewhere is back after signing in again, for its author only", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await newThread(page, "Draft through a sign-out");
    const text = "A long answer\nthat took a while to write.";
    await page.getByLabel("Your reply").fill(text);

    // Signed out in another tab of the same browser: this tab still shows the form, and sending it meets the
    // sign-in page.
    const elsewhere = await context.newPage();
    await elsewhere.goto("/");
    await elsewhere.getByRole("button", { name: "Sign out" }).click();
    await elsewhere.waitForURL((url) => url.pathname === "/signin");
    await elsewhere.close();
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    await page.waitForURL((url) => url.pathname === "/signin");
    assert.equal(replyRows(path), 0);

    // Someone else signing in on this tab does not get the text.
    await signIn(page, other, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    await page.goto(path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL((url) => url.pathname === "/signin");

    // The author signs in again: the thread's form holds what was typed, and sending it makes the reply.
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    await page.goto(path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), text);
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    await page.locator("#reply-1").waitFor();
    const number = path.split("/").pop();
    assert.equal(server.sql(`SELECT r.body FROM repo_thread_reply r JOIN repo_thread t ON t.id = r.thread_id WHERE t.number = ${number}`).replace(/\r\n/g, "\n"), text);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");

    // Signing out on this tab on purpose takes the author's drafts along.
    await page.getByLabel("Your reply").fill("not for whoever comes next");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL((url) => url.pathname === "/signin");
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    await page.goto(path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
  } finally {
    await context.close();
  }
});

test("a draft comes back while its form was not accepted and is gone once it was", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await newThread(page, "Drafts of each form");
    await reply(page, "first");

    // Left without sending: the top form and a reply's answer form each get their own text back.
    await page.getByLabel("Your reply").fill("top draft");
    await page.locator("#reply-1-main > details.reply-answer > summary").click();
    await page.getByLabel("Reply to r1").fill("answer draft");
    await page.goto(`/${owner}/notes/threads`);
    await page.goto(path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "top draft");
    await page.locator("#reply-1-main > details.reply-answer > summary").click();
    assert.equal(await page.getByLabel("Reply to r1").inputValue(), "answer draft");

    // Refused (a stale form token): the answer is the error page, the draft stays.
    await page.locator('.top-reply-form input[name="csrf_token"]').evaluate((input) => { input.value = "stale"; });
    const refused = page.waitForResponse((r) => r.request().method() === "POST");
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    assert.equal((await refused).status(), 403);
    await page.goto(path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "top draft");

    // Accepted: the reply is there and its draft is gone, now and on the next visit; the other form keeps its own.
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    await page.locator("#reply-2").waitFor();
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
    await page.goto(path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
    await page.locator("#reply-1-main > details.reply-answer > summary").click();
    assert.equal(await page.getByLabel("Reply to r1").inputValue(), "answer draft");

    // A new thread's text, accepted on the thread's own page, is gone from the new-thread form.
    await page.goto(`/${owner}/notes/threads/new`);
    await page.getByLabel("Title").fill("From a draft");
    await page.getByLabel("Body (Markdown)").fill("the body");
    await page.goto(path);
    await page.goto(`/${owner}/notes/threads/new`);
    assert.equal(await page.getByLabel("Body (Markdown)").inputValue(), "the body");
    await page.getByLabel("Title").fill("From a draft");
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/\d+$/);
    await page.goto(`/${owner}/notes/threads/new`);
    assert.equal(await page.getByLabel("Body (Markdown)").inputValue(), "");

    // An htmx edit of a reply: its draft comes back in the edit form and goes once saved, so a later change
    // made in another tab is what the form shows next.
    const edit = (p) => p.locator("#reply-1-main").getByRole("link", { name: /^Edit/ }).click();
    await page.goto(path);
    await edit(page);
    await page.getByLabel("Text of r1").fill("first, edited");
    await page.goto(path);
    await edit(page);
    assert.equal(await page.getByLabel("Text of r1").inputValue(), "first, edited");
    await page.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    await page.locator("#reply-1-main .reply-body").getByText("first, edited").waitFor();
    const elsewhere = await context.newPage();
    await elsewhere.goto(path);
    await edit(elsewhere);
    await elsewhere.getByLabel("Text of r1").fill("changed elsewhere");
    await elsewhere.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    await elsewhere.locator("#reply-1-main .reply-body").getByText("changed elsewhere").waitFor();
    await page.goto(path);
    await edit(page);
    assert.equal(await page.getByLabel("Text of r1").inputValue(), "changed elsewhere");
  } finally {
    await context.close();
  }
});

test("a double click or a repeated Enter sends a form once", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await newThread(page, "Sent once");
    // Each form's answer is held back a while after the server gave it, as on a slow link, so the second press
    // comes while the first is on its way; the posts that left the page are counted.
    let posts = 0;
    await page.route((url) => url.pathname.startsWith(`/${owner}/notes/threads`), async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      posts += 1;
      const response = await route.fetch({ maxRedirects: 0 });
      await new Promise((done) => setTimeout(done, 400));
      await route.fulfill({ response });
    });

    // A reply sent with a second click while the first is on its way.
    await page.getByLabel("Your reply").fill("only once");
    const send = await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).boundingBox();
    await page.mouse.click(send.x + send.width / 2, send.y + send.height / 2);
    await page.waitForTimeout(150);
    await page.mouse.click(send.x + send.width / 2, send.y + send.height / 2);
    await page.locator("#reply-1").waitFor();
    assert.equal(posts, 1);
    assert.equal(replyRows(path), 1);

    // A thread sent with Enter pressed twice in its title.
    const before = stored("SELECT count(*) FROM repo_thread");
    await page.goto(`/${owner}/notes/threads/new`);
    await page.getByLabel("Title").fill("Entered twice");
    await page.getByLabel("Title").focus();
    await page.keyboard.press("Enter");
    await page.waitForTimeout(150);
    await page.keyboard.press("Enter");
    await page.waitForURL(/\/threads\/\d+$/);
    assert.equal(posts, 2);
    assert.equal(stored("SELECT count(*) FROM repo_thread"), before + 1);

    // An htmx edit: refused (a stale form token), a double click sends it once and leaves its button usable;
    // saved with a double click, it makes one new version.
    await page.goto(path);
    await page.locator("#reply-1-main").getByRole("link", { name: /^Edit/ }).click();
    const token = page.locator('#reply-1-main form[aria-label="Edit r1"] input[name="csrf_token"]');
    const good = await token.inputValue();
    await token.evaluate((input) => { input.value = "stale"; });
    await page.getByLabel("Text of r1").fill("refused");
    const save = page.locator("#reply-1-main").getByRole("button", { name: "Save" });
    const refused = page.waitForResponse((r) => r.request().method() === "POST");
    await save.dblclick();
    assert.equal((await refused).status(), 403);
    await page.waitForTimeout(800);
    assert.equal(posts, 3);
    assert.equal(await save.isEnabled(), true);
    await token.evaluate((input, value) => { input.value = value; }, good);
    await page.getByLabel("Text of r1").fill("once more");
    const saved = page.waitForResponse((r) => r.request().method() === "POST");
    await save.dblclick();
    assert.equal((await saved).status(), 200);
    await page.locator("#reply-1-main .reply-body").getByText("once more").waitFor();
    await page.waitForTimeout(800);
    assert.equal(posts, 4);
    assert.equal(replyRows(path), 2);
  } finally {
    await context.close();
  }
});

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

test("after posting a reply the thread page opens again, with no anchor, the new reply in it", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await newThread(page, "Back after a reply");
    await reply(page, "first");
    await reply(page, "second");
    await page.waitForURL((url) => url.pathname === path && url.hash === "");
    await page.locator("#reply-2").waitFor();
    await reply(page, "an answer", 1);
    await page.locator("#reply-1 #reply-3").waitFor();
  } finally {
    await context.close();
  }
});

test("a reply saved through htmx keeps its Attach files control", async () => {
  const { context, page } = await signedIn();
  try {
    await newThread(page, "Attach after an edit");
    await reply(page, "first");
    const attach = page.locator("#reply-1-main").getByText("Attach files", { exact: false });
    assert.equal(await attach.count(), 1);
    await page.locator("#reply-1-main").getByRole("link", { name: /^Edit/ }).click();
    await page.getByLabel("Text of r1").fill("first, edited");
    await page.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    await page.locator("#reply-1-main .reply-body").getByText("first, edited").waitFor();
    assert.equal(await attach.count(), 1);
  } finally {
    await context.close();
  }
});

// A thread with one reply, "first"; the thread page's path.
async function threadWithReply(page, title) {
  const path = await newThread(page, title);
  await reply(page, "first");
  await page.locator("#reply-1").waitFor();
  return path;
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
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    await page.getByRole("heading", { name: "Forbidden" }).waitFor();
    const back = page.getByRole("link", { name: "Back to the form" });
    assert.equal(await back.getAttribute("href"), path);
    await back.click();
    await page.waitForURL((url) => url.pathname === path);
    assert.equal(await page.getByLabel("Your reply").inputValue(), "a reply across a restart");
    await page.locator(".top-reply-form").getByRole("button", { name: "Reply" }).press("Enter");
    await page.locator("#reply-2").waitFor();
    assert.equal(await page.getByLabel("Your reply").inputValue(), "");
  } finally {
    await context.close();
  }
});

test("a form sent with a stale token comes back with every field that was typed, not only its text", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await newThread(page, "Stored title");
    await page.goto(`${path}/edit`);
    await page.getByLabel("Title").fill("Typed title");
    await page.getByLabel("Body (Markdown)").fill("Typed body");
    await page.getByLabel("Kind").selectOption("task");
    await page.locator("input[name='csrf_token']").evaluateAll((inputs) => { for (const i of inputs) i.value = "stale"; });
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-stale-form]").waitFor();
    await page.getByRole("link", { name: "Back to the form" }).click();
    await page.waitForURL((url) => url.pathname === `${path}/edit`);
    assert.equal(await page.getByLabel("Title").inputValue(), "Typed title", "the title typed, not the stored one");
    assert.equal(await page.getByLabel("Body (Markdown)").inputValue(), "Typed body");
    assert.equal(await page.getByLabel("Kind").inputValue(), "task");
    assert.equal(await page.getByText("Your unsent text was put back.").count(), 1, "said once for the form");

    // Sent again and accepted, the form's draft is gone: the page shows what was stored.
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForURL((url) => url.pathname === path);
    await page.goto(`${path}/edit`);
    assert.equal(await page.getByLabel("Title").inputValue(), "Typed title");
    await page.getByLabel("Title").fill("Changed again");
    await page.goto(path);
    await page.goto(`${path}/edit`);
    assert.equal(await page.getByLabel("Title").inputValue(), "Changed again", "left unsent, the title is kept as the body is");
  } finally {
    await context.close();
  }
});

test("going back after creating a thread and sending the form again lands on that thread", async () => {
  const { context, page } = await signedIn();
  try {
    await page.goto(`/${owner}/notes/threads/new`);
    await page.getByLabel("Title").fill("Sent from one form");
    await page.getByLabel("Body (Markdown)").fill("Typed once.");
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/\d+$/);
    const made = new URL(page.url()).pathname;

    await page.goBack();
    await page.waitForURL((url) => url.pathname.endsWith("/threads/new"));
    await page.getByLabel("Title").fill("Sent from one form");
    await page.getByRole("button", { name: "Create thread" }).click();
    await page.waitForURL(/\/threads\/\d+$/);
    assert.equal(new URL(page.url()).pathname, made, "the second send lands on the thread the first made");
    assert.equal(stored(`SELECT count(*) FROM repo_thread WHERE title = 'Sent from one form'`), 1);
    await assert.doesNotReject(page.getByRole("heading", { name: "Sent from one form" }).waitFor());
  } finally {
    await context.close();
  }
});

test("an htmx reply edit over the length limit comes back in place with the text and the reason beside it", async () => {
  const { context, page } = await signedIn();
  try {
    const path = await threadWithReply(page, "Too long an edit");
    await openEdit(page);
    const area = page.getByLabel("Text of r1");
    // A pasted text the field's own limit would cut is sent whole, as a script or an old browser could.
    const text = "x".repeat(65537);
    await area.evaluate((element, value) => { element.removeAttribute("maxlength"); element.value = value; }, text);
    await page.locator("#reply-1-main").getByRole("button", { name: "Save" }).click();
    const reason = page.locator("#reply-edit-body-1-error");
    await reason.waitFor();
    assert.equal((await reason.textContent()).trim(), "Reply must be at most 65536 characters.");
    assert.equal(await page.getByLabel("Text of r1").inputValue(), text, "the text is kept in the form");
    assert.equal(await page.locator("main").count(), 1, "the form came back in its place, not as a page");
    assert.equal(await page.locator("[data-htmx-refusal]").count(), 0);
    assert.equal(firstReplyBody(path), "first", "nothing was stored");
  } finally {
    await context.close();
  }
});
