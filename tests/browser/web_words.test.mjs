// What a person reads and presses on the pages, end to end: the navigation bar's "Sign in" brings them back
// to the page they were reading; a refused sign-up marks the wrong field with what is wrong and keeps what was
// typed; a team's pages offer one "Repositories", the team's; a merge that waits on a check is off with the
// reason beside it, and a merged pull links its commit; the feed says what an attachment was in words; error
// pages say nothing in the system's own words outside their details; staff are told when "Anyone may invite"
// has no effect yet. axe finds no serious violation on the pages along the way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { newPage, signIn, seriousViolations, createTeam } from "./browser.mjs";
import { ownerWithRepository } from "./history.mjs";

let world;
let server;
let browser;
let owner;
const password = "wes password";

before(async () => {
  world = await ownerWithRepository("web-words", { user: "wes", password, author: "Wes Writer", repo: { name: "Words", slug: "words" } });
  ({ server, browser, owner } = world);
  world.commit({ "words.txt": "one\n" }, "Start the words");
  world.git(world.tree, "checkout", "-q", "-b", "more");
  world.commit({ "words.txt": "one\ntwo\n" }, "Say a second word");
  world.git(world.tree, "checkout", "-q", "-b", "later", "main");
  world.commit({ "later.txt": "later\n" }, "Leave a word for later");
  world.push("main", "more", "later");
  const { call, scope } = world;
  await call("POST", `${scope}/pulls`, { source_repo: `${owner}/words`, source_ref: "more", target_ref: "main", title: "More words" }, 201);
  await call("POST", `${scope}/pulls/1/merge`, {});
  await call("POST", `${scope}/pulls`, { source_repo: `${owner}/words`, source_ref: "later", target_ref: "main", title: "Later words" }, 201);
  await call("POST", `${scope}/protections`, {
    branch_pattern: "main", require_pull: true, require_pull_single_commit: false, require_fastforward: false,
    require_owner_merge: false, allow_owner_bypass: false, require_num_approvals: 1,
  });
  const file = new FormData();
  file.append("file", new Blob(["a note\n"], { type: "text/plain" }), "note.txt");
  const upload = await call("POST", `${scope}/uploads`, file);
  await call("POST", `${scope}/pulls/2/attachments`, { upload_uuid: upload.uuid });
});

after(async () => {
  await world?.close();
});

// The text a reader sees on the page, without the error page's folded details.
const readText = (page) =>
  page.locator("main").evaluate((main) => {
    const copy = main.cloneNode(true);
    for (const d of copy.querySelectorAll("details")) d.remove();
    return copy.textContent.replace(/\s+/g, " ");
  });

test("the words and controls a person meets on the way through the pages", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    // Reading a repository, the navigation bar's "Sign in" comes back to it.
    const repoPath = `/${owner}/words`;
    await page.goto(`${repoPath}/pulls/2`);
    await page.getByRole("banner").getByRole("link", { name: "Sign in" }).click();
    await page.waitForURL(/\/signin\?next=/);
    await signIn(page, owner, password);
    await page.waitForURL(`${server.base}${repoPath}/pulls/2`);

    // The merge waits on an approval: the button is off and says why beside it.
    const merge = page.getByRole("button", { name: "Merge pull" });
    assert.equal(await merge.isDisabled(), true);
    const reason = page.locator("#merge-blocked");
    assert.match(await reason.innerText(), /0\/1 approvals recorded\./);
    assert.equal(await merge.getAttribute("aria-describedby"), "merge-blocked");
    assert.deepEqual(await seriousViolations(page), [], "pull page with a waiting merge");

    // The merged pull links its merge commit.
    await page.goto(`${repoPath}/pulls/1`);
    await page.locator("[data-merge-panel]").getByRole("link", { name: /^[0-9a-f]{40}$/ }).click();
    await page.waitForURL(new RegExp(`${repoPath}/commit/[0-9a-f]{40}$`));
    await page.getByRole("heading", { name: "Say a second word" }).waitFor();

    // The feed says what the attachment was.
    await page.goto("/");
    await page.locator("[data-feed] [data-kind='attachment-created']", { hasText: `attached note.txt to pull #2 in ${owner}/words` }).waitFor();
    assert.doesNotMatch(await readText(page), /recorded attachment/);

    // A team's page: one "Repositories", the team's; the person's own are named as theirs.
    const teamPath = await createTeam(page, "Word Crew", `words-${owner}`);
    const repositories = page.getByRole("link", { name: "Repositories", exact: true });
    assert.equal(await repositories.count(), 1);
    assert.equal(await repositories.getAttribute("href"), `${teamPath}/repos`);
    await page.getByRole("navigation", { name: "Profile" }).getByRole("link", { name: "Personal repositories" }).waitFor();

    // Error pages read in words: no code and no part's own phrase outside their details.
    for (const [path, hidden] of [["/profile/invites", /profile_invites/], [`/${owner}/word-toolkit`, /slug|not found:/]]) {
      const answer = await page.goto(path);
      assert.equal(answer.status(), 404, path);
      const text = await readText(page);
      assert.match(text, /There is nothing at this address, or it is not yours to see\./, path);
      assert.doesNotMatch(text, hidden, path);
    }
    // A form gone stale says so without the check's own words.
    await page.goto("/profile");
    await page.locator("input[name='csrf_token']").evaluateAll((inputs) => { for (const i of inputs) i.value = "stale"; });
    await page.getByRole("button", { name: "Save profile" }).click();
    await page.locator("[data-stale-form]").waitFor();
    const stale = await readText(page);
    assert.match(stale, /This form could not be sent\./);
    assert.doesNotMatch(stale, /csrf|Verification Failed/i);
    assert.deepEqual(await seriousViolations(page), [], "stale form page");
  } finally {
    await context.close();
  }
});

test("a refused sign-up marks the wrong field with what is wrong and keeps what was typed", async () => {
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signup");
    await page.getByLabel("Username").fill("d");
    await page.getByLabel("Name", { exact: true }).fill("Dee Person");
    await page.getByLabel("Email").fill("dee@example.com");
    await page.getByLabel("Password").fill("dee password");
    await page.getByRole("button", { name: "Create account" }).click();
    const username = page.getByLabel("Username");
    await page.locator("#username-error").waitFor();
    assert.equal(await username.getAttribute("aria-invalid"), "true");
    assert.equal(await page.locator("#username-error").innerText(), "Usernames must be 2-20 characters of letters, numbers, '_' or '-'.");
    // Only the wrong field is marked; what was typed stays (the password is never sent back).
    assert.equal(await page.locator("[aria-invalid='true']").count(), 1);
    assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Dee Person");
    assert.equal(await page.getByLabel("Email").inputValue(), "dee@example.com");
    assert.equal(await username.inputValue(), "d");
    assert.deepEqual(await seriousViolations(page), [], "sign-up with a marked field");

    await username.fill("dee");
    await page.getByLabel("Password").fill("dee password");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.waitForURL(`${server.base}/profile`);
  } finally {
    await context.close();
  }
});

test("staff are told when anyone may invite but nobody can yet", async () => {
  server.makeFirstStaff(owner);
  const { context, page } = await newPage(browser, server.base);
  try {
    await page.goto("/signin");
    await signIn(page, owner, password);
    await page.waitForURL((u) => !u.pathname.startsWith("/signin"));
    await page.goto("/staff/site-settings");
    await page.getByLabel("Who may invite").selectOption("anyone");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved.").waitFor();
    await page.locator("[data-invites-idle]").waitFor();
    assert.equal((await page.goto("/profile/invites")).status(), 404);

    await page.goto("/staff/site-settings");
    await page.getByLabel("Sign-up needs an invite").check();
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved.").waitFor();
    assert.equal(await page.locator("[data-invites-idle]").count(), 0);
    await page.goto("/profile");
    await page.getByRole("navigation", { name: "Profile" }).getByRole("link", { name: "Invites" }).click();
    await page.waitForURL(`${server.base}/profile/invites`);
    assert.deepEqual(await seriousViolations(page), [], "invites page");
  } finally {
    await context.close();
  }
});
