// The pages as a new user meets them by clicking: a draft of typed text comes back only into the form it was
// typed in, on the page it was typed on, never over a value the page gives (a link's branches, a stored
// setting), and goes once the server answered its form; refused forms come back as forms, the refused field
// marked and what was typed kept, never as a bare error page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signIn, signedInPage, seriousViolations } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let server;
let browser;
let owner;
const password = "moss password";
const ids = {};
let call;

before(async () => {
  server = await startServer("new-user-pages");
  browser = await launch();
  owner = uniqueName("moss");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  await server.operator();
  call = server.client(await server.tokenFor(owner, password));
  ids.repo = (await call("POST", `/users/${owner}/repos`, { name: "Tools", slug: "tools", visibility: "public", default_branch: "main" }, 201)).uuid;
  // Branches main, feature/x, merged-branch and a-b.
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), join(server.repos, ids.repo.slice(0, 3), ids.repo)], { stdio: "ignore" });
  // The same branches under a default branch named otherwise, as a form's "trunk" before a push of "main".
  ids.odd = (await call("POST", `/users/${owner}/repos`, { name: "Odd", slug: "odd", visibility: "public", default_branch: "trunk" }, 201)).uuid;
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), join(server.repos, ids.odd.slice(0, 3), ids.odd)], { stdio: "ignore" });
  await call("POST", `/users/${owner}/repos/tools/threads`, { title: "Files here", body: "Attach them." }, 201);
  await call("POST", "/teams", { name: "Moss crew", slug: "mosscrew" }, 201);
  ids.team = server.sql("select uuid from team where slug = 'mosscrew'");
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const signedIn = () => signedInPage(browser, server.base, owner, password);

async function send(page, button) {
  const answered = page.waitForEvent("load");
  await page.getByRole("button", { name: button, exact: true }).click();
  await answered;
}

// The values of the fields `ids` on the page, and whether the page says it put a draft back.
async function shown(page, fieldIds) {
  return page.evaluate((fieldIds) => {
    const values = {};
    for (const id of fieldIds) values[id] = document.getElementById(id).value;
    return { values, putBack: !!document.querySelector("[data-draft-restored]") };
  }, fieldIds);
}

test("a pull's draft stays with the page it was typed on, and no link's branches are replaced by it", async () => {
  const { context, page } = await signedIn();
  const repo = `/${owner}/tools`;
  const fields = ["field-source_repo", "field-source_ref", "field-target_ref", "field-title"];
  try {
    // A pull begun from one compare and left unsent.
    await page.goto(`${repo}/compare?source=main&target=feature/x`);
    await page.locator("[data-create-pull]").click();
    await page.waitForURL(/\/pulls\/create\?/);
    await page.locator("#field-title").fill("The feature");
    await page.locator("#field-target_ref").fill("a-b");
    await page.locator("#field-body").fill("Why it matters.");

    // Another compare's link: its own branches, nothing of the other draft.
    await page.goto(`${repo}/compare?source=main&target=merged-branch`);
    await page.getByRole("link", { name: "Open a pull from merged-branch into main" }).click();
    await page.waitForURL(/\/pulls\/create\?/);
    assert.deepEqual(await shown(page, fields), {
      values: { "field-source_repo": `${owner}/tools`, "field-source_ref": "merged-branch", "field-target_ref": "main", "field-title": "" },
      putBack: false,
    });
    assert.equal(await page.locator("#field-body").inputValue(), "");

    // The first link again: the draft typed there comes back there.
    await page.goto(`${repo}/compare?source=main&target=feature/x`);
    await page.locator("[data-create-pull]").click();
    await page.waitForURL(/\/pulls\/create\?/);
    assert.deepEqual(await shown(page, fields), {
      values: { "field-source_repo": `${owner}/tools`, "field-source_ref": "feature/x", "field-target_ref": "a-b", "field-title": "The feature" },
      putBack: true,
    });

    // A source refused on that form: the form comes back with it; the draft has had its answer, and the link
    // shows its own branches again.
    await page.locator("#field-source_repo").fill("nosuch/x");
    await send(page, "Create pull");
    assert.equal(await page.locator("#field-source_repo").inputValue(), "nosuch/x");
    await page.goto(`${repo}/compare?source=main&target=feature/x`);
    await page.locator("[data-create-pull]").click();
    await page.waitForURL(/\/pulls\/create\?/);
    assert.deepEqual(await shown(page, fields), {
      values: { "field-source_repo": `${owner}/tools`, "field-source_ref": "feature/x", "field-target_ref": "main", "field-title": "" },
      putBack: false,
    });
    assert.equal(server.sql("select count(*) from repo_pull"), "0");

  } finally {
    await context.close();
  }
});

test("a refused save of stored settings leaves no draft over the settings the page shows next", async () => {
  const person = await signedIn();
  const staff = await signedInPage(browser, server.base, "site-operator", "site operator password");
  const forms = [
    { what: "repository settings", page: person.page, path: `/profile/repos/${ids.repo}`, button: "Save settings",
      set: async (page) => {
        await page.locator("#repo-visibility").selectOption("private");
        await page.locator("#repo-default-branch").fill("a..b");
        await page.locator("#repo-about").fill("refused about");
      },
      stored: { "repo-visibility": "public", "repo-default-branch": "main", "repo-about": "" } },
    { what: "staff repository page", page: staff.page, path: `/staff/repos/${ids.repo}`, button: "Save repository",
      set: async (page) => {
        await page.locator("#repo-visibility").selectOption("private");
        await page.locator("#repo-branch").fill("a..b");
        await page.locator("#repo-about").fill("refused about");
      },
      stored: { "repo-visibility": "public", "repo-branch": "main", "repo-about": "" } },
    { what: "profile", page: person.page, path: "/profile", button: "Save profile",
      set: async (page) => {
        await page.locator("#email").fill("not an address");
        await page.locator("#activity").fill("refused activity");
      },
      stored: { email: `${owner}@example.com`, activity: "" } },
  ];
  try {
    for (const form of forms) {
      const { page } = form;
      await page.goto(form.path);
      await form.set(page);
      await send(page, form.button);
      assert.ok(await page.locator('[aria-invalid="true"]').count() > 0, `${form.what}: refused`);
      await page.goto("/");
      await page.goto(form.path);
      assert.deepEqual(await shown(page, Object.keys(form.stored)), { values: form.stored, putBack: false }, form.what);
    }
    assert.equal(server.sql(`select visibility || ' ' || default_branch from repo where uuid = '${ids.repo}'`), "public main");

    // Left unsent, a draft comes back over the stored value it was typed over, and not over one stored since.
    const { page } = person;
    const settings = `/profile/repos/${ids.repo}`;
    await page.goto(settings);
    await page.locator("#repo-description").fill("typed, unsent");
    await page.goto("/");
    await page.goto(settings);
    assert.equal(await page.locator("#repo-description").inputValue(), "typed, unsent");
    const elsewhere = await person.context.newPage();
    await elsewhere.goto(settings);
    await elsewhere.locator("#repo-description").fill("stored since");
    await send(elsewhere, "Save settings");
    await elsewhere.close();
    await page.goto(settings);
    assert.equal(await page.locator("#repo-description").inputValue(), "stored since");
  } finally {
    await person.context.close();
    await staff.context.close();
  }
});

// How field `#id` stands: marked refused, the texts that describe it, its value's length and start, whether it
// has the keyboard focus.
function fieldState(page, id) {
  return page.evaluate((id) => {
    const field = document.getElementById(id);
    if (!field) return null;
    const described = (field.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean)
      .map((d) => document.getElementById(d)).filter(Boolean).map((e) => e.textContent.trim());
    return {
      marked: field.classList.contains("is-invalid") && field.getAttribute("aria-invalid") === "true",
      described,
      value: field.type === "file" ? "" : field.value,
      focused: document.activeElement === field,
      others: document.querySelectorAll('[aria-invalid="true"]').length,
    };
  }, id);
}

async function expectRefused(page, answer, { status, id, message, value }, what) {
  assert.equal(answer.status(), status, `${what}: status of ${answer.url()} at ${page.url()}`);
  const state = await fieldState(page, id);
  assert.ok(state, `${what}: #${id} is on the page`);
  assert.deepEqual({ marked: state.marked, said: state.described.includes(message), value: state.value, focused: state.focused, others: state.others },
    { marked: true, said: true, value, focused: true, others: 1 }, `${what}: ${JSON.stringify({ ...state, value: state.value.slice(0, 40) })}`);
}

// Presses `button` and waits for the page the form's POST (or GET) answers with; that answer.
async function sendFor(page, button, method = "POST") {
  const answer = page.waitForResponse((r) => r.request().method() === method && r.request().resourceType() === "document");
  const loaded = page.waitForEvent("load");
  await page.getByRole("button", { name: button, exact: true }).click();
  const got = await answer;
  await loaded;
  return got;
}

test("forms refused for what was typed come back as forms, the field marked and the typing kept", async () => {
  const { context, page } = await signedIn();
  const repo = `/${owner}/tools`;
  try {
    // A reserved slug on the personal and the team form.
    for (const path of ["/profile/repos/new", `/profile/teams/${ids.team}/repos/new`]) {
      await page.goto(path);
      await page.locator("#repo-name").fill("Settings page");
      await page.locator("#repo-slug").fill("settings");
      const answer = await sendFor(page, "Create repository");
      await expectRefused(page, answer, { status: 409, id: "repo-slug", message: "reserved_repo_slug", value: "settings" }, path);
      assert.equal(await page.locator("#repo-name").inputValue(), "Settings page", path);
    }

    // A compare of a mistyped branch.
    await page.goto(`${repo}/compare`);
    await page.getByLabel("Base", { exact: true }).fill("main");
    await page.getByLabel("Compare", { exact: true }).fill("feature/y");
    let answer = await sendFor(page, "Compare", "GET");
    await expectRefused(page, answer, { status: 404, id: "compare-target", message: "repo_commit", value: "feature/y" }, "compare");
    assert.equal(await page.getByLabel("Base", { exact: true }).inputValue(), "main");

    // The upload form sent without a file (the browser's own check is what an older page lacks).
    await page.goto(`${repo}/uploads/new`);
    await page.locator("#upload-files").evaluate((input) => input.removeAttribute("required"));
    await page.locator("#upload-description").fill("the notes");
    answer = await sendFor(page, "Upload");
    await expectRefused(page, answer, { status: 400, id: "upload-files", message: "Upload file is required.", value: "" }, "upload");
    assert.equal(await page.locator("#upload-description").inputValue(), "the notes");

    // A review over its bound, written in the form the reviews tab opens.
    await page.goto(`${repo}/pulls`);
    const pull = await call("POST", `/users/${owner}/repos/tools/pulls`, { source_repo: `${owner}/tools`, source_ref: "feature/x", target_ref: "main", title: "Feature" }, 201);
    await page.goto(`${repo}/pulls/${pull.number}?tab=reviews`);
    await page.getByRole("link", { name: "Write a review" }).click();
    await page.locator("[data-review-form] #field-body").waitFor();
    const long = "r".repeat(65537);
    await page.locator("#review-status-changes").check();
    // The text area's own bound is what an older page lacks.
    await page.locator("#field-body").evaluate((area) => area.removeAttribute("maxlength"));
    await page.locator("#field-body").fill(long);
    answer = await sendFor(page, "Submit review");
    await expectRefused(page, answer, { status: 400, id: "field-body", message: "Review must be at most 65536 characters.", value: long }, "review");
    assert.equal(await page.locator("#review-status-changes").isChecked(), true);

    // A new thread whose file has too long a name: said beside the file, the title as typed.
    await page.goto(`${repo}/threads/new`);
    await page.getByLabel("Title").fill("With a long name");
    await page.locator("#attachment-file").setInputFiles({ name: `${"n".repeat(252)}.txt`, mimeType: "text/plain", buffer: Buffer.from("n") });
    answer = await sendFor(page, "Create thread");
    await expectRefused(page, answer, { status: 400, id: "attachment-file", message: "filename must be at most 255 characters.", value: "" }, "thread");
    assert.equal(await page.getByLabel("Title").inputValue(), "With a long name");
    assert.equal(server.sql("select count(*) from repo_thread where title = 'With a long name'"), "0");
    assert.equal(server.sql("select count(*) from repo_pull_review"), "0");
  } finally {
    await context.close();
  }
});

test("without the page's script, a refused description of a file to attach comes back as typed", async () => {
  const { context, page } = await newPage(browser, server.base, { javaScriptEnabled: false });
  try {
    await page.goto("/signin");
    await signIn(page, owner, password);
    await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    const thread = `/${owner}/tools/threads/1`;
    await page.goto(thread);
    const section = page.locator("details.attachment-add").first();
    await section.locator("summary").click();
    const typed = "d".repeat(1001);
    await section.getByLabel("Description").fill(typed);
    await section.getByLabel("New file").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("notes") });
    await section.getByRole("button", { name: "Upload and attach" }).click();
    await page.waitForURL((url) => url.pathname === thread);
    const field = page.locator("details.attachment-add[open] input[name=description]").first();
    assert.equal(await field.inputValue(), typed);
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    assert.equal(server.sql("select count(*) from file_upload where filename = 'notes.txt'"), "0");
  } finally {
    await context.close();
  }
});

test("a default branch nobody pushed leads to the branches there are and to the settings", async () => {
  const { context, page } = await signedIn();
  try {
    const answered = page.waitForResponse((r) => r.url().endsWith("/odd/files"));
    await page.goto(`/${owner}/odd`);
    await page.getByRole("navigation", { name: "Repository" }).getByRole("link", { name: "Files", exact: true }).click();
    assert.equal((await answered).status(), 404);
    const notice = page.locator("[data-missing-default-branch]");
    await notice.getByText("The default branch trunk has not been pushed").waitFor();
    assert.deepEqual(await seriousViolations(page), [], "files page of a missing default branch");
    await notice.getByRole("link", { name: "main", exact: true }).click();
    await page.waitForURL((url) => url.searchParams.get("ref") === "refs/heads/main");
    await page.getByRole("link", { name: "README.md" }).first().waitFor();

    await page.goto(`/${owner}/odd/commits`);
    await page.locator("[data-missing-default-branch]").getByText("The default branch trunk has not been pushed").waitFor();
    assert.equal(await page.locator("[data-empty-repo]").count(), 0, "no word of a first push");
    await page.locator("[data-missing-default-branch]").getByRole("link", { name: "repository's settings" }).click();
    await page.waitForURL(`**/profile/repos/${ids.odd}`);
    assert.equal(await page.locator("#repo-default-branch").inputValue(), "trunk");
  } finally {
    await context.close();
  }
});
