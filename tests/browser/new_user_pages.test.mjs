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
import { launch, newPage, uniqueName, signUp, signedInPage } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let server;
let browser;
let owner;
const password = "moss password";
const ids = {};

before(async () => {
  server = await startServer("new-user-pages");
  browser = await launch();
  owner = uniqueName("moss");
  const { context, page } = await newPage(browser, server.base);
  await signUp(page, owner, password, "/");
  await page.waitForURL(server.base + "/");
  await context.close();
  await server.operator();
  const call = server.client(await server.tokenFor(owner, password));
  ids.repo = (await call("POST", `/users/${owner}/repos`, { name: "Tools", slug: "tools", visibility: "public", default_branch: "main" }, 201)).uuid;
  // Branches main, feature/x, merged-branch and a-b.
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), join(server.repos, ids.repo.slice(0, 3), ids.repo)], { stdio: "ignore" });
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
