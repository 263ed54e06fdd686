// The forms as a person meets them when a field is refused: the form comes back with the refusal beside the
// field (marked for assistive technology and described by its message), with what was typed kept, a file input
// saying its file must be chosen again, and the keyboard focus on the refused field, so the person can put it
// right at once rather than tabbing down from the top of the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startServer } from "../js/harness.mjs";
import { launch, newPage, uniqueName, signUp, signIn, signedInPage } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let server;
let browser;
let owner;
let lee;
const password = "fern password";
const ids = {};

before(async () => {
  server = await startServer("form-refusals");
  browser = await launch();
  owner = uniqueName("fern");
  lee = uniqueName("lee");
  for (const name of [owner, lee]) {
    const { context, page } = await newPage(browser, server.base);
    await signUp(page, name, password, "/");
    await page.waitForURL(server.base + "/");
    await context.close();
  }
  const staff = await server.operator();
  const call = server.client(await server.tokenFor(owner, password));
  ids.personal = (await call("POST", `/users/${owner}/repos`, { name: "Tools", slug: "tools", visibility: "public", default_branch: "main" }, 201)).uuid;
  // Branches for a pull, from the page suites' fixture; a thread and a pull whose pages offer attaching a file.
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), join(server.repos, ids.personal.slice(0, 3), ids.personal)], { stdio: "ignore" });
  await call("POST", `/users/${owner}/repos/tools/threads`, { title: "Files here", body: "Attach them." }, 201);
  await call("POST", `/users/${owner}/repos/tools/pulls`, { source_repo: `${owner}/tools`, source_ref: "feature/x", target_ref: "main", title: "Feature" }, 201);
  await call("POST", "/teams", { name: "Fern crew", slug: "ferncrew" }, 201);
  ids.teamRepo = (await call("POST", "/teams/ferncrew/repos", { name: "Site", slug: "site", visibility: "public", default_branch: "main" }, 201)).uuid;
  await call("POST", `/users/${owner}/repos`,
    { name: "Closed", slug: "closed", visibility: "public", default_branch: "main", public_repo_pull_policy: "owner" }, 201);
  ids.team = server.sql("select uuid from team where slug = 'ferncrew'");
  ids.lee = server.sql(`select uuid from user_ where username = '${lee}'`);
  await staff("GET", "/users/self", undefined, 200);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const signedIn = (name, secret) => signedInPage(browser, server.base, name, secret);

// Sends the form holding field `#id` with its submit button `button`, then waits for the page that answers.
async function send(page, button) {
  const answered = page.waitForEvent("load");
  await page.getByRole("button", { name: button, exact: true }).click();
  await answered;
}

// How field `#id` stands on the page: marked refused, the texts that describe it, its value, whether it has
// the keyboard focus.
function fieldState(page, id) {
  return page.evaluate((id) => {
    const field = document.getElementById(id);
    if (!field) return null;
    const described = (field.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean)
      .map((d) => document.getElementById(d)).filter(Boolean).map((e) => e.textContent.trim());
    return {
      marked: field.classList.contains("is-invalid") && field.getAttribute("aria-invalid") === "true",
      described,
      value: field.value,
      focused: document.activeElement === field,
    };
  }, id);
}

// The field refused beside itself with `message`, `typed` kept in it, the focus on it; and it alone marked.
async function expectRefused(page, id, message, typed, what) {
  const state = await fieldState(page, id);
  assert.ok(state, `${what}: #${id} is on the page`);
  assert.deepEqual({ marked: state.marked, said: state.described.includes(message), value: state.value, focused: state.focused },
    { marked: true, said: true, value: typed, focused: true }, `${what}: ${JSON.stringify(state)}`);
  assert.equal(await page.locator('[aria-invalid="true"]').count(), 1, `${what}: one field is marked`);
}

test("a default branch Git would not take is refused beside its field on every repository form", async () => {
  const person = await signedIn(owner, password);
  const staffUser = await signedIn("site-operator", "site operator password");
  const branch = "default branch is not a valid Git branch name";
  const forms = [
    { what: "new personal repository", page: person.page, path: "/profile/repos/new", id: "repo-default-branch", button: "Create repository", name: true },
    { what: "new team repository", page: person.page, path: `/profile/teams/${ids.team}/repos/new`, id: "repo-default-branch", button: "Create repository", name: true },
    { what: "staff's new team repository", page: staffUser.page, path: `/staff/teams/${ids.team}/repos/new`, id: "repo-default-branch", button: "Create repository", name: true },
    { what: "personal repository settings", page: person.page, path: `/profile/repos/${ids.personal}`, id: "repo-default-branch", button: "Save settings" },
    { what: "team repository settings", page: person.page, path: `/profile/teams/${ids.team}/repos/${ids.teamRepo}`, id: "repo-default-branch", button: "Save settings" },
    { what: "staff repository settings", page: staffUser.page, path: `/staff/repos/${ids.personal}`, id: "repo-branch", button: "Save repository" },
  ];
  try {
    for (const form of forms) {
      for (const typed of ["my branch", "a..b", "-lead", "main.lock", "x~y"]) {
        const { page } = form;
        await page.goto(form.path);
        if (form.name) {
          await page.locator("#repo-name").fill("Refused one");
          await page.locator("#repo-slug").fill("refused-one");
        }
        await page.locator("#repo-description").fill("kept as typed");
        await page.locator(`#${form.id}`).fill(typed);
        await send(page, form.button);
        await expectRefused(page, form.id, branch, typed, `${form.what}, ${typed}`);
        assert.equal(await page.locator("#repo-description").inputValue(), "kept as typed", form.what);
      }
    }
    assert.equal(server.sql("select count(*) from repo where name = 'Refused one'"), "0");
    assert.equal(server.sql("select string_agg(distinct default_branch, ',') from repo"), "main");
  } finally {
    await person.context.close();
    await staffUser.context.close();
  }
});

test("staff site settings come back as they were typed, the refused one marked", async () => {
  const { context, page } = await signedIn("site-operator", "site operator password");
  try {
    // A choice outside the list is what an edited page (or a stale one) sends; the select is given it here.
    const choose = (id, value) => page.evaluate(([id, value]) => {
      const select = document.getElementById(id);
      select.add(new Option(value, value));
      select.value = value;
    }, [id, value]);
    const cases = [
      { id: "invite-age", set: () => choose("invite-age", "2w"), typed: "2w",
        message: "Signup invite minimum account age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y." },
      { id: "invite-creators", set: () => choose("invite-creators", "Staff"), typed: "Staff", message: "Invite creators must be one of: staff, anyone." },
      { id: "invite-max", set: () => page.locator("#invite-max").fill("-2"), typed: "-2",
        message: "Maximum signup invites per 24 hours must be a non-negative integer." },
    ];
    for (const c of cases) {
      await page.goto("/staff/site-settings");
      const needsInvite = await page.locator("#signups-require-invite").isChecked();
      await page.locator("#signups-require-invite").setChecked(!needsInvite);
      await c.set();
      await send(page, "Save settings");
      await expectRefused(page, c.id, c.message, c.typed, c.id);
      assert.equal(await page.locator("#signups-require-invite").isChecked(), !needsInvite, `${c.id}: the switch as it was set`);
    }
    assert.equal(server.sql("select signup_invite_max_per_24h from site_settings"), "3");
  } finally {
    await context.close();
  }
});

test("a description over its bound is refused beside it on the upload, thread and pull forms, the file to be chosen again", async () => {
  const { context, page } = await signedIn(owner, password);
  const long = "d".repeat(1001);
  const file = { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("some notes\n") };
  try {
    // The upload form: each of its texts.
    for (const c of [
      { id: "upload-description", typed: long, message: "Description must be at most 1000 characters." },
      { id: "upload-group-name", typed: "g".repeat(201), message: "Group name must be at most 200 characters." },
      { id: "upload-group-description", typed: long, message: "Group description must be at most 1000 characters." },
    ]) {
      await page.goto(`/${owner}/tools/uploads/new`);
      await page.locator("#upload-files").setInputFiles([file, { ...file, name: "more.txt" }]);
      await page.locator(`#${c.id}`).fill(c.typed);
      await send(page, "Upload");
      await expectRefused(page, c.id, c.message, c.typed, c.id);
      assert.match(await page.locator("#upload-files").getAttribute("aria-describedby"), /upload-files-again/);
      assert.match(await page.locator("#upload-files-again").innerText(), /Choose the files again/);
    }
    assert.equal(server.sql("select count(*) from file_upload"), "0");

    // The new thread's and the new pull's attachment.
    const forms = [
      { what: "new thread", path: `/${owner}/tools/threads/new`, button: "Create thread",
        fill: async () => page.getByLabel("Title").fill("With a file") },
      { what: "new pull", path: `/${owner}/tools/pulls/create`, button: "Create pull", fill: async () => {
        await page.locator('[name="source_repo"]').fill(`${owner}/tools`);
        await page.locator('[name="source_ref"]').fill("feature");
        await page.locator('[name="target_ref"]').fill("main");
        await page.locator('[name="title"]').fill("With a file");
      } },
    ];
    for (const form of forms) {
      await page.goto(form.path);
      await form.fill();
      await page.locator("#attachment-file").setInputFiles(file);
      await page.locator("#attachment-description").fill(long);
      await send(page, form.button);
      await expectRefused(page, "attachment-description", "Description must be at most 1000 characters.", long, form.what);
      assert.equal(await page.locator('[name="title"]').inputValue(), "With a file", form.what);
      assert.match(await page.locator("#attachment-file-again").innerText(), /Choose the file again/, form.what);
    }
    assert.equal(server.sql("select count(*) from repo_thread") + server.sql("select count(*) from repo_pull"), "11");

    // The upload form of a thread's and a pull's attachments, on their own pages.
    for (const c of [{ what: "thread page", path: `/${owner}/tools/threads/1`, key: "t1r" }, { what: "pull page", path: `/${owner}/tools/pulls/1`, key: "p1v" }]) {
      await page.goto(c.path);
      const form = page.locator(`form[data-keep-typed="${c.key}"]`);
      await page.locator(".attachment-add > summary").first().click();
      await form.locator(`#attach-file-${c.key}`).setInputFiles(file);
      await form.locator(`#attach-description-${c.key}`).fill(long);
      const answered = page.waitForEvent("load");
      await form.getByRole("button", { name: "Upload and attach" }).click();
      await answered;
      assert.equal(new URL(page.url()).pathname, c.path, c.what);
      await expectRefused(page, `attach-description-${c.key}`, "Description must be at most 1000 characters.", long, c.what);
      assert.match(await page.locator(`#attach-file-again-${c.key}`).innerText(), /Choose the file again/, c.what);
    }
    assert.equal(server.sql("select count(*) from file_upload"), "0");
  } finally {
    await context.close();
  }
});

test("adding a user to a team is refused beside its field on the user's page", async () => {
  const { context, page } = await signedIn("site-operator", "site operator password");
  const userPage = `/staff/users/${ids.lee}`;
  const add = async (team) => {
    await page.goto(userPage);
    await page.getByLabel("Team slug or UUID").fill(team);
    await send(page, "Add to team");
  };
  try {
    await add("nocrew");
    assert.equal(new URL(page.url()).pathname, userPage);
    await expectRefused(page, "team-ref", "team with slug 'nocrew' not found", "nocrew", "unknown team");

    await add("ferncrew");
    assert.equal(new URL(page.url()).pathname, `${userPage}/teams`);
    await add("ferncrew");
    assert.equal(new URL(page.url()).pathname, userPage, "the refusal is shown where the form is");
    await expectRefused(page, "team-ref", "User is already a member.", "ferncrew", "already a member");

    await add("   ");
    await expectRefused(page, "team-ref", "Team and role are required.", "", "blank team");

    // A role outside the list, as an edited page sends it.
    await page.goto(userPage);
    await page.getByLabel("Team slug or UUID").fill("ferncrew");
    await page.evaluate(() => {
      const select = document.getElementById("team-role");
      select.add(new Option("admin", "admin"));
      select.value = "admin";
    });
    await send(page, "Add to team");
    await expectRefused(page, "team-role", "Role must be member or owner.", "admin", "unknown role");
    assert.equal(await page.getByLabel("Team slug or UUID").inputValue(), "ferncrew");
  } finally {
    await context.close();
  }
});

// Every form that comes back refused puts the focus on its first marked field, the ones above too; a page that
// marks none keeps the field it starts at (sign-in) or, without one, starts at the message over the form.
test("the focus goes to the first refused field on the other forms that come back refused", async () => {
  const { context, page } = await signedIn(owner, password);
  try {
    const cases = [
      { what: "new thread without a title", path: `/${owner}/tools/threads/new`, button: "Create thread", id: "field-title",
        fill: async () => page.locator("#field-title").fill("   ") },
      { what: "new team without a name", path: "/profile/teams/new", button: "Create team", id: "team-name",
        fill: async () => page.locator("#team-slug").fill("nameless") },
      { what: "new token with a blank name", path: "/profile/tokens/new", button: "Create token", id: "token-name",
        fill: async () => page.locator("#token-name").fill(" ") },
    ];
    for (const c of cases) {
      await page.goto(c.path);
      await c.fill();
      await send(page, c.button);
      const state = await fieldState(page, c.id);
      assert.deepEqual({ marked: state && state.marked, focused: state && state.focused }, { marked: true, focused: true }, c.what);
    }
  } finally {
    await context.close();
  }
  // A refusal of no single field: the message over the form takes the focus (a pull the policy keeps this
  // person from opening, said where the form would be).
  const other = await signedIn(lee, password);
  try {
    await other.page.goto(`/${owner}/closed/pulls/create`);
    assert.equal(await other.page.locator('[aria-invalid="true"]').count(), 0);
    assert.equal(await other.page.evaluate(() => document.activeElement && document.activeElement.id), "pull-create-error");
  } finally {
    await other.context.close();
  }
  const visitor = await newPage(browser, server.base);
  try {
    await visitor.page.goto("/signin");
    await signIn(visitor.page, owner, "not the password");
    await visitor.page.locator("[data-page-error]").waitFor();
    await visitor.page.waitForLoadState("load");
    assert.equal(await visitor.page.evaluate(() => document.activeElement && document.activeElement.id), "identifier");
  } finally {
    await visitor.context.close();
  }
});
