// Every theme of the picker keeps every page readable: a small world (a user's repository with code, a
// branch, a tag, threads, open, draft and merged pulls, a fork and a pull from it, uploads, a team with a
// repository, timers, skills, tokens, invites, a branch protection, a rate-limit rule) is made through the
// REST API and git, then one page of every page template is opened as the visitor who may see it
// (anonymous, the owner, a second user, staff) in each theme, chosen through the picker's own links, and axe
// must find no serious or critical violation. Beside axe, the changed lines of a diff must stand out from
// its unchanged ones and from each other, and every colour of the components the templates use (put
// together on the theme specimen page) must read, gradients under text included.
//
// The ordinary run checks the default theme and three dark ones. VOSKARN_THEMES=all checks all 27 (the
// picker's list), VOSKARN_THEMES=darkly,solar a chosen few; either way a table of the serious and critical
// nodes per theme is printed before the verdict (bench/web/themes_axe.sh runs all 27).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import AxeBuilder from "@axe-core/playwright";

import { startServer, gitClient } from "../js/harness.mjs";
import { launch, newPage, signUp, signIn, wordsBrokenInside } from "./browser.mjs";

const ordinaryThemes = ["voskarn", "darkly", "cyborg", "vapor"];
const password = "theme world password";
const owner = "ann";
const other = "ben";
const staff = "sam";
const team = "crew";
const missingPage = "/no/such/page";

let server;
let browser;
let work;
let git;
const world = {};

const remote = (user, repoPath) => server.gitUrl(`${repoPath}.git`, user, password);
const api = (user, method, path, body) => server.client(world.tokens[user])(method, path, body);

function write(dir, path, text) {
  mkdirSync(join(dir, path, ".."), { recursive: true });
  writeFileSync(join(dir, path), text);
}

const readme = `# Tools

Small tools for the [crew](https://example.com/crew), with \`inline code\` and a table:

| Tool | Use |
| --- | --- |
| cut | trims lines |

> A quoted remark.

\`\`\`sh
make && ./cut --help
\`\`\`
`;

const mainCpp = `#include <string>
// Cuts a line at its first tab.
namespace tools {
constexpr int kLimit = 42;
std::string cut(const std::string& line) {
    auto at = line.find('\\t');
    return at == std::string::npos ? line : line.substr(0, at);
}
}  // namespace tools
`;

async function waitForFork(user, slug) {
  for (let i = 0; i < 100; i += 1) {
    const status = server.sql(`select f.status from repo_fork f join repo r on r.id = f.repo_id join user_ u on u.id = r.created_by_id where u.username = '${user}' and r.slug = '${slug}'`);
    if (status === "completed") return;
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.fail(`the fork ${user}/${slug} did not complete`);
}

// The world every page below is drawn from.
async function makeWorld() {
  for (const user of [owner, other, staff]) {
    const { context, page } = await newPage(browser, server.base);
    await signUp(page, user, password, "/");
    await page.waitForURL(server.base + "/");
    await context.close();
  }
  server.makeFirstStaff(staff);
  world.tokens = Object.fromEntries(await Promise.all([owner, other, staff].map(async (user) => [user, await server.tokenFor(user, password, "themes")])));
  await api(staff, "PUT", "/site-settings", { signups_require_invite: true, signup_invite_creators: "anyone", signup_invite_min_account_age: "any" });
  const scope = `/users/${owner}/repos/tools`;
  const sizes = Array.from({ length: 16 }, (_, i) => `size ${i + 1}\n`);

  // A repository with code on main, a branch ahead of it, a tag and a branch merged through a pull.
  await api(owner, "POST", `/users/${owner}/repos`, { name: "Tools", slug: "tools", visibility: "public", default_branch: "main", description: "Small tools" });
  const seed = join(work, "seed");
  git(work, "init", "-q", "-b", "main", seed);
  write(seed, "README.md", readme);
  // A dotted name of some length, which a narrow Files list once broke in two.
  write(seed, ".gitattributes", "*.txt text\n");
  write(seed, "src/main.cpp", mainCpp);
  write(seed, "docs/notes.txt", "one\ntwo\nthree\n");
  // Long enough that the lines the feature branch removes have numbers of two digits, which the contrast
  // check judges (a single character it leaves unjudged).
  write(seed, "docs/sizes.txt", sizes.join(""));
  git(seed, "add", "-A");
  git(seed, "commit", "-qm", "Start the tools");
  write(seed, "docs/notes.txt", "one\ntwo\nthree\nfour\n");
  git(seed, "commit", "-qam", "Note a fourth thing");
  git(seed, "tag", "v1.0");
  git(seed, "checkout", "-qb", "feature");
  write(seed, "src/main.cpp", mainCpp.replace("kLimit = 42", "kLimit = 64").replace("// Cuts a line at its first tab.\n", ""));
  write(seed, "src/extra.py", "def extra():\n    return 'more'\n");
  write(seed, "docs/sizes.txt", sizes.filter((_, i) => i !== 11 && i !== 12).join(""));
  git(seed, "add", "-A");
  git(seed, "commit", "-qm", "Raise the limit and add an extra");
  git(seed, "checkout", "-qb", "fix", "main");
  write(seed, "docs/notes.txt", "one\ntwo\nthree\nfour\nfive\n");
  git(seed, "commit", "-qam", "Note a fifth thing");
  git(seed, "checkout", "-qb", "sketch", "main");
  write(seed, "docs/sketch.txt", "an idea\n");
  git(seed, "add", "-A");
  git(seed, "commit", "-qm", "Sketch an idea");
  git(seed, "push", "-q", remote(owner, `/${owner}/tools`), "main", "feature", "fix", "sketch", "v1.0");
  world.commit = git(seed, "rev-parse", "feature");

  // Threads with replies of several kinds and states.
  const thread = await api(owner, "POST", `${scope}/threads`, { title: "Plan the cutter", body: "What should **cut** do with a line without tabs?", kind: "task", priority: "now", size: "small" });
  world.thread = thread.number ?? thread.thread?.number ?? 1;
  await api(other, "POST", `${scope}/threads/${world.thread}/replies`, { kind: "proposal", body: "Return the line whole." });
  await api(owner, "POST", `${scope}/threads/${world.thread}/replies`, { kind: "decision", body: "Agreed, returned whole.", status: "accepted" });
  await api(other, "POST", `${scope}/threads/${world.thread}/replies`, { kind: "comment", body: "Noted." });
  const done = await api(owner, "POST", `${scope}/threads`, { title: "Write the notes", body: "Done now.", kind: "discussion", status: "done" });
  world.doneThread = done.number ?? 2;

  // Pulls: one open with a review asking for changes, one draft, one merged.
  const open = await api(owner, "POST", `${scope}/pulls`, { source_repo: `${owner}/tools`, source_ref: "feature", target_ref: "main", title: "Raise the limit", body: "Makes the limit **64**." });
  world.pull = open.number;
  await api(other, "POST", `${scope}/pulls/${world.pull}/reviews`, { status: "changes", body: "Keep the comment, please." });
  const draft = await api(owner, "POST", `${scope}/pulls`, { source_repo: `${owner}/tools`, source_ref: "sketch", target_ref: "main", title: "Sketch an idea", status: "draft" });
  world.draftPull = draft.number;
  const merged = await api(owner, "POST", `${scope}/pulls`, { source_repo: `${owner}/tools`, source_ref: "fix", target_ref: "main", title: "Note a fifth thing" });
  world.mergedPull = merged.number;
  await api(owner, "POST", `${scope}/pulls/${world.mergedPull}/merge`, {});

  // A branch protection on main the owner may not pass by, so the open pull's merge panel shows why it waits.
  await api(owner, "POST", `${scope}/protections`, { branch_pattern: "main", require_pull: true, require_pull_single_commit: false, require_fastforward: false, require_owner_merge: false, allow_owner_bypass: false, require_num_approvals: 1 });

  // Uploads: a text file and a group of two.
  const one = new FormData();
  one.append("file", new Blob(["cut,use\n"], { type: "text/csv" }), "tools.csv");
  one.append("description", "The tool list");
  await api(owner, "POST", `${scope}/uploads`, one);
  const group = new FormData();
  group.append("name", "Screens");
  group.append("file", new Blob(["first\n"], { type: "text/plain" }), "first.txt");
  group.append("file", new Blob(["second\n"], { type: "text/plain" }), "second.txt");
  await api(owner, "POST", `${scope}/upload-groups`, group);

  // The second user forks the repository and opens a pull from the fork back into it.
  await api(other, "POST", `${scope}/forks`, { slug: "tools" });
  await waitForFork(other, "tools");
  const fork = join(work, "fork");
  git(work, "clone", "-q", remote(other, `/${other}/tools`), fork);
  git(fork, "checkout", "-qb", "typo");
  write(fork, "README.md", readme.replace("Small tools", "Small, sharp tools"));
  git(fork, "commit", "-qam", "Sharpen the README");
  git(fork, "push", "-q", "origin", "typo");
  const fromFork = await api(other, "POST", `${scope}/pulls`, { source_repo: `${other}/tools`, source_ref: "typo", target_ref: "main", title: "Sharpen the README" });
  world.forkPull = fromFork.number;

  // A team with the second user in it and a repository of its own.
  await api(owner, "POST", "/teams", { name: "The Crew", slug: team });
  await api(owner, "POST", `/teams/${team}/members`, { username: other, role: "member" });
  await api(owner, "POST", `/teams/${team}/repos`, { name: "Board", slug: "board", visibility: "private", default_branch: "main" });
  await api(owner, "POST", `/teams/${team}/repos/board/threads`, { title: "Agenda", body: "Items for the week." });

  // Timers, skills, invites and a rate-limit rule.
  await api(owner, "POST", `/users/${owner}/timers`, { message: "Look at the open pulls", run_in: "2h" });
  await api(owner, "POST", `${scope}/timers`, { message: "Nightly check", every_seconds: 86400 });
  await api(owner, "POST", `/teams/${team}/timers`, { message: "Weekly sync", every_seconds: 604800 });
  const skill = (name) => `---\nname: ${name}\ndescription: Write the notes of a release\n---\n\n1. Read the log.\n2. Group the changes.\n`;
  await api(owner, "POST", `/users/${owner}/skills`, { content: skill("release-notes") });
  await api(owner, "POST", `${scope}/skills`, { content: skill("tool-release") });
  await api(owner, "POST", `/teams/${team}/skills`, { content: skill("crew-release") });
  const expires = new Date(Date.now() + 7 * 86400e3).toISOString();
  {
    const { context, page } = await visitor(owner);
    await page.goto("/profile/invites/new");
    await page.getByLabel("Email").fill("guest@example.com");
    await page.getByRole("button", { name: "Create invite" }).click();
    await page.waitForURL(/\/profile\/invites\/[0-9a-f-]{36}$/);
    await context.close();
  }
  await api(staff, "POST", "/signup-invites", { expires_at: expires });
  await api(staff, "POST", "/rate-limits", { scope: "api:ping-user", max_requests: 5, window_seconds: 3600, is_enabled: true });
  await api(other, "POST", `/users/${owner}/ping`, { body: "Have a look at my pull." });

  // A fork still being made and one that failed, for the progress page.
  await api(staff, "POST", `${scope}/forks`, { slug: "tools-copy" });
  await waitForFork(staff, "tools-copy");
  world.pendingFork = server.sql(`select f.uuid from repo_fork f join repo r on r.id = f.repo_id join user_ u on u.id = r.created_by_id where u.username = '${staff}'`);
  server.setForkStatus(world.pendingFork, "pending");

  const one_ = (statement) => server.sql(statement);
  world.ids = {
    owner: one_(`select uuid from user_ where username = '${owner}'`),
    other: one_(`select uuid from user_ where username = '${other}'`),
    repo: one_(`select r.uuid from repo r join user_ u on u.id = r.created_by_id where r.slug = 'tools' and r.team_id is null and u.username = '${owner}'`),
    team: one_(`select uuid from team where slug = '${team}'`),
    teamRepo: one_(`select r.uuid from repo r join team t on t.id = r.team_id where t.slug = '${team}' and r.slug = 'board'`),
    protection: one_(`select p.uuid from branch_protection p join repo r on r.id = p.repo_id where r.slug = 'tools' and r.team_id is null limit 1`),
    upload: one_(`select u.uuid from file_upload u join repo r on r.id = u.repo_id where r.slug = 'tools' and u.filename = 'tools.csv'`),
    timer: one_(`select t.uuid from timer t join user_ u on u.id = t.created_by_id where u.username = '${owner}' and t.repo_id is null and t.team_id is null limit 1`),
    repoTimer: one_(`select t.uuid from timer t join repo r on r.id = t.repo_id where r.slug = 'tools' limit 1`),
    skill: one_("select uuid from skill where slug = 'release-notes'"),
    repoSkill: one_("select uuid from skill where slug = 'tool-release'"),
    teamSkill: one_("select uuid from skill where slug = 'crew-release'"),
    ownerInvite: one_(`select i.uuid from signup_invite i join user_ u on u.id = i.created_by_id where u.username = '${owner}'`),
    staffInvite: one_(`select i.uuid from signup_invite i join user_ u on u.id = i.created_by_id where u.username = '${staff}'`),
    rateLimit: one_("select uuid from rate_limit_setting where scope = 'api:ping-user'"),
  };
}

// One page of each page template, by the visitor who sees it.
function pages() {
  const id = world.ids;
  const repo = `/${owner}/tools`;
  const anonymous = [
    "/", "/signin", "/signup", `/signup/invite/${id.staffInvite}`, missingPage,
    "/docs", "/docs/theme", "/docs/api", "/docs/api/locks", "/docs/api/create-pull", "/docs/cli", "/docs/cli/create-pull",
    "/docs/guides", "/docs/guides/locks", "/docs/mcp", "/docs/mcp/locks", "/docs/mcp/create-pull", "/docs/skills",
    "/docs/skills/voskarn-workflow-skill.md", "/docs/work",
    `/${owner}`, `/${owner}/history`, `/teams/${team}`,
    repo, `${repo}/threads/${world.thread}`, `${repo}/pulls/${world.pull}`,
  ];
  const ownerPages = [
    "/",
    repo, `${repo}/threads?status=done`, `${repo}/threads/new`, `${repo}/threads/${world.thread}`, `${repo}/threads/${world.thread}/edit`,
    `${repo}/threads/${world.thread}/replies/1`, `${repo}/threads/${world.thread}/replies/2/edit`, `${repo}/threads/${world.doneThread}`,
    `${repo}/files`, `${repo}/files?path=src`, `${repo}/files?path=src/main.cpp`, `${repo}/files?path=README.md`,
    `${repo}/files/history?path=src`, `${repo}/branches/main`, `${repo}/branches/main/src`,
    `${repo}/branches/main/blob/src/main.cpp`, `${repo}/tag/v1.0/blob/README.md`, `${repo}/commit/${world.commit}/tree`,
    `${repo}/branches`, `${repo}/tags`, `${repo}/commits`, `${repo}/commits/feature`, `${repo}/commits/tag/v1.0`,
    `${repo}/commits?per_page=1`, `${repo}/commits?per_page=1&page=2`,
    `${repo}/commit/${world.commit}`, `${repo}/compare`, `${repo}/compare?source=feature&target=main`,
    `${repo}/compare?source=main&target=feature`,
    `${repo}/pulls`, `${repo}/pulls?status=merged`, `${repo}/pulls/create?source=feature&target=main`,
    `${repo}/pulls/${world.pull}`, `${repo}/pulls/${world.pull}?tab=protection`,
    `${repo}/pulls/${world.pull}?tab=reviews`, `${repo}/pulls/${world.pull}/edit`, `${repo}/pulls/${world.pull}/reviews/new`,
    `${repo}/pulls/${world.mergedPull}`, `${repo}/pulls/${world.draftPull}`, `${repo}/pulls/${world.forkPull}`,
    `${repo}/forks`, `${repo}/uploads`, `${repo}/uploads/new`, `${repo}/uploads/${id.upload}/edit`,
    `/teams/${team}/board`,
    "/profile", "/profile/password", "/profile/tokens", "/profile/tokens/new",
    "/profile/repos", "/profile/repos/new", `/profile/repos/${id.repo}`, `/profile/repos/${id.repo}/protections`,
    `/profile/repos/${id.repo}/protections/new`, `/profile/repos/${id.repo}/protections/${id.protection}`,
    `/profile/repos/${id.repo}/skills`, `/profile/repos/${id.repo}/skills/new`, `/profile/repos/${id.repo}/skills/${id.repoSkill}`,
    `/profile/repos/${id.repo}/timers`, `/profile/repos/${id.repo}/timers/${id.repoTimer}`,
    "/profile/teams", "/profile/teams/new", `/profile/teams/${id.team}`, `/profile/teams/${id.team}/members`,
    `/profile/teams/${id.team}/members/new`, `/profile/teams/${id.team}/repos`, `/profile/teams/${id.team}/repos/new`,
    `/profile/teams/${id.team}/repos/${id.teamRepo}`, `/profile/teams/${id.team}/repos/${id.teamRepo}/protections`,
    `/profile/teams/${id.team}/skills`, `/profile/teams/${id.team}/skills/${id.teamSkill}`, `/profile/teams/${id.team}/timers`,
    "/profile/skills", `/profile/skills/${id.skill}`, "/profile/skills/new",
    "/profile/timers", "/profile/timers/new", `/profile/timers/${id.timer}`,
    "/profile/invites", "/profile/invites/new", `/profile/invites/${id.ownerInvite}`,
  ];
  const otherPages = [
    `/${other}/tools`, `/${other}/tools/compare?source=typo&target=main`, `${repo}/pulls/${world.pull}`,
    `${repo}/pulls/${world.pull}/reviews/edit`, `${repo}/fork`, `/${other}/history`,
  ];
  const staffPages = [
    "/staff/site-settings", "/staff/users", "/staff/users/new", `/staff/users/${id.owner}`, `/staff/users/${id.owner}/password`,
    `/staff/users/${id.owner}/teams`, `/staff/users/${id.owner}/repos`, `/staff/users/${id.owner}/tokens`,
    `/staff/users/${id.owner}/tokens/new`, `/staff/users/${id.owner}/skills`,
    "/staff/repos", "/staff/repos?status=deleted", `/staff/repos/${id.repo}`, `/staff/repos/${id.repo}/protections`,
    `/staff/repos/${id.repo}/protections/${id.protection}`, `/staff/repos/${id.repo}/skills`, `/staff/repos/${id.repo}/timers`,
    "/staff/teams", "/staff/teams/new", `/staff/teams/${id.team}`, `/staff/teams/${id.team}/members`,
    `/staff/teams/${id.team}/members/new`, `/staff/teams/${id.team}/repos`, `/staff/teams/${id.team}/repos/new`,
    `/staff/teams/${id.team}/skills`, `/staff/teams/${id.team}/timers`,
    "/staff/invites", "/staff/invites/new", `/staff/invites/${id.staffInvite}`,
    "/staff/rate-limits", "/staff/rate-limits/new", `/staff/rate-limits/${id.rateLimit}`,
    `/forks/${world.pendingFork}`,
  ];
  return [
    { who: null, paths: anonymous },
    { who: owner, paths: ownerPages },
    { who: other, paths: otherPages },
    { who: staff, paths: staffPages },
  ];
}

// What the pages' content security policy refused, on any page of the visitors below (a stylesheet that
// pulls in another, say).
const refusals = [];

// A page of the visitor `who` (null: anonymous), signed in.
async function visitor(who) {
  const { context, page } = await newPage(browser, server.base);
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) refusals.push(`${page.url()}: ${m.text()}`);
  });
  if (who) {
    await page.goto("/signin");
    await signIn(page, who, password);
    await page.waitForURL((u) => !u.pathname.startsWith("/signin"));
  }
  return { context, page };
}

// The themes the picker offers: the `theme` of each of its items.
async function pickerThemes() {
  const { context, page } = await visitor(null);
  try {
    await page.goto("/signin");
    const hrefs = await page.locator(".theme-menu a[href*='theme=']").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
    return hrefs.map((h) => new URL(h, server.base).searchParams.get("theme"));
  } finally {
    await context.close();
  }
}

// The themes to check: the default and three dark ones, or what VOSKARN_THEMES asks for.
async function chosenThemes() {
  const offered = await pickerThemes();
  assert.equal(offered.length, 27, `the picker offers 27 themes: ${offered.join(" ")}`);
  const asked = process.env.VOSKARN_THEMES;
  const themes = !asked ? ordinaryThemes : asked === "all" ? offered : asked.split(",").map((t) => t.trim());
  for (const t of themes) assert.ok(offered.includes(t), `${t} is a theme of the picker`);
  return themes;
}

// Chooses `theme` with the picker's item for it.
async function choose(page, theme) {
  await page.goto("/docs/theme");
  const href = await page.locator(`.theme-menu a[href$='theme=${theme}']`).first().getAttribute("href");
  await page.goto(href);
}

// What a diff's changed lines look like beside its unchanged ones: the contrast ratio of each kind of line's
// background against a context line's (1 when they look the same), and of added against removed.
async function diffContrast(page) {
  return page.evaluate(() => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    // The colour an element's background shows once everything under it is laid below.
    const shown = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const [r, g, b, a = 1] = rgb(getComputedStyle(e).backgroundColor);
        if (a > 0) layers.push([r, g, b, a]);
        if (a >= 1) break;
      }
      let out = [255, 255, 255];
      for (const [r, g, b, a] of layers.reverse()) out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)];
      return out;
    };
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const ratio = (x, y) => {
      const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    const cell = (sel) => document.querySelector(`.diff-lines ${sel} > td:last-child`);
    const [add, del, ctx] = [cell(".diff-add"), cell(".diff-del"), cell("tr:not(.diff-add):not(.diff-del):not(.diff-hunk)")];
    if (!add || !del || !ctx) return null;
    const distance = (x, y) => Math.hypot(x[0] - y[0], x[1] - y[1], x[2] - y[2]);
    return { add: ratio(shown(add), shown(ctx)), del: ratio(shown(del), shown(ctx)), apart: distance(shown(add), shown(del)) };
  });
}

// `unjudged` adds the text axe could not judge for the background images under it.
async function seriousNodes(page, include, unjudged = false) {
  await page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
  let builder = new AxeBuilder({ page });
  if (include) builder = builder.include(include);
  const results = await builder.analyze();
  const node = (v) => (n) => ({ rule: v.id, target: n.target.join(" "), summary: (n.any[0] || n.all[0] || {}).message || "", html: n.html.slice(0, 160) });
  const found = results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map(node(v)));
  if (!unjudged) return found;
  // Text over a background image or gradient is one axe cannot judge, and leaves out of its violations.
  const cannot = results.incomplete
    .filter((v) => v.id === "color-contrast")
    .flatMap((v) => v.nodes.map(node(v)))
    .filter((n) => /background (image|gradient)/i.test(n.summary));
  return [...found, ...cannot];
}

// Every page of the world in `theme`: its serious nodes, and the diffs whose colours do not stand out.
async function checkTheme(theme) {
  const found = { theme, pages: 0, nodes: [], faint: [], answers: [] };
  // VOSKARN_THEME_PAGES (a regular expression) keeps only the pages it matches, to look again at a few.
  const only = process.env.VOSKARN_THEME_PAGES ? new RegExp(process.env.VOSKARN_THEME_PAGES) : null;
  for (const { who, paths: all } of pages()) {
    const paths = only ? all.filter((p) => only.test(p)) : all;
    if (!paths.length) continue;
    const { context, page } = await visitor(who);
    try {
      await choose(page, theme);
      for (const path of paths) {
        const answer = await page.goto(path);
        if (answer.status() !== (path === missingPage ? 404 : 200)) {
          found.answers.push(`${path} as ${who || "anonymous"}: ${answer.status()}`);
          continue;
        }
        assert.equal(await page.locator("link[href*='bootstrap']").getAttribute("href"),
          theme === "default" ? "/static/bootstrap-5.3.8.min.css" : `/static/bootstrap-${theme}-5.3.8.min.css`, `${path} in ${theme}`);
        found.pages += 1;
        for (const node of await seriousNodes(page)) found.nodes.push({ path, who: who || "anonymous", ...node });
        for (const line of await wordsBrokenInside(page)) found.nodes.push({ path, who: who || "anonymous", rule: line.slice(0, line.indexOf(":")), target: "", summary: line });
        const diff = await diffContrast(page);
        // Changed lines stand out from unchanged ones (a tint, not a text colour, so a low bar), and added
        // lines look unlike removed ones.
        if (diff && (diff.add < 1.08 || diff.del < 1.08 || diff.apart < 24)) {
          found.faint.push(`${path}: added ${diff.add.toFixed(2)}, removed ${diff.del.toFixed(2)}, apart ${diff.apart.toFixed(0)}`);
        }
      }
    } finally {
      await context.close();
    }
  }
  return found;
}

// Each colour of each component the page templates use, put into the theme specimen's page: pages show
// only some of them at a time (a merged badge, a failed fork's alert), this shows them all in one place.
const swatch = (() => {
  const part = [];
  for (const v of ["primary", "secondary", "success", "warning", "danger"]) part.push(`<button type="button" class="btn btn-${v}">${v}</button>`);
  part.push('<button type="button" class="btn btn-primary btn-sm">small</button><button type="button" class="btn btn-link">link button</button>');
  for (const v of ["primary", "secondary", "success", "danger"]) part.push(`<button type="button" class="btn btn-outline-${v}">outline ${v}</button>`);
  for (const v of ["primary", "secondary", "success", "info", "warning", "danger", "light", "dark"]) part.push(`<span class="badge text-bg-${v}">${v}</span>`);
  for (const v of ["success", "info", "warning", "danger", "secondary"]) part.push(`<div class="alert alert-${v}">An ${v} alert with <a href="#top" class="alert-link">a link</a>, <strong>strong</strong> and <code>code</code>.</div>`);
  part.push('<p><span class="text-danger">danger text</span> <span class="text-success">success text</span> <a class="link-danger" href="#top">danger link</a> <a class="link-body-emphasis" href="#top">emphasis link</a> <span class="text-body-secondary">secondary text</span> <small class="text-body-secondary">small secondary</small></p>');
  part.push('<p>Body text with <a href="#top">a link</a> and <code>code</code>.</p>');
  part.push('<p class="bg-body-tertiary p-2">On the tertiary background: <span class="text-body-secondary">secondary</span> and <a href="#top">a link</a></p>');
  return `<section id="theme-swatch" aria-label="Swatch">${part.join("\n")}</section>`;
})();

before(async () => {
  // VOSKARN_THEME_STATIC serves the pages' stylesheets from another directory, to count an older one.
  const assets = process.env.VOSKARN_THEME_STATIC;
  server = await startServer("themes", { args: assets ? ["--static-dir", assets] : [] });
  browser = await launch();
  work = mkdtempSync(join(tmpdir(), "voskarn-browser-themes-"));
  git = gitClient({ home: work, name: "Ann Owner", email: "ann@example.com" });
  await makeWorld();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("each colour of the components the pages use is readable in every theme", async () => {
  const themes = await chosenThemes();
  const problems = [];
  const { context, page } = await visitor(null);
  try {
    for (const theme of themes) {
      await choose(page, theme);
      await page.locator("main").evaluate((main, html) => main.insertAdjacentHTML("afterbegin", html), swatch);
      const nodes = await seriousNodes(page, "#theme-swatch", true);
      for (const n of nodes) problems.push(`${theme}: ${n.rule} ${n.html} ${n.summary}`);
    }
  } finally {
    await context.close();
  }
  if (process.env.VOSKARN_THEME_REPORT) writeFileSync(`${process.env.VOSKARN_THEME_REPORT}.swatch`, JSON.stringify(problems, null, 1));
  assert.deepEqual(problems, []);
  assert.deepEqual(refusals, []);
});

test("every page template is readable in the default theme and the dark ones (all 27 with VOSKARN_THEMES=all)", { timeout: 4 * 3600e3 }, async () => {
  const themes = await chosenThemes();

  // A few themes at once, each in its own contexts.
  const workers = Math.max(1, Number(process.env.VOSKARN_THEME_WORKERS || 4));
  const queue = [...themes];
  const results = [];
  await Promise.all(Array.from({ length: Math.min(workers, themes.length) }, async () => {
    while (queue.length) {
      const r = await checkTheme(queue.shift());
      results.push(r);
      // A line as each theme is done, for a long run watched by hand.
      if (process.env.VOSKARN_THEMES) console.log(`${r.theme}: ${r.pages} pages, ${r.nodes.length} serious or critical nodes`);
    }
  }));
  results.sort((a, b) => themes.indexOf(a.theme) - themes.indexOf(b.theme));

  const lines = ["theme        pages  serious/critical nodes  colour-contrast  other  faint diffs"];
  for (const r of results) {
    const contrast = r.nodes.filter((n) => n.rule === "color-contrast").length;
    lines.push(`${r.theme.padEnd(12)} ${String(r.pages).padStart(5)}  ${String(r.nodes.length).padStart(22)}  ${String(contrast).padStart(15)}  ${String(r.nodes.length - contrast).padStart(5)}  ${String(r.faint.length).padStart(11)}`);
  }
  console.log(lines.join("\n"));
  // Every node of every theme, for whoever mends a theme (VOSKARN_THEME_REPORT names the file).
  if (process.env.VOSKARN_THEME_REPORT) writeFileSync(process.env.VOSKARN_THEME_REPORT, JSON.stringify(results, null, 1));

  const problems = [];
  for (const r of results) {
    // One line per rule and element kind and page, so a colour wrong on every page shows once per page.
    for (const n of r.nodes.slice(0, 40)) problems.push(`${r.theme} ${n.who} ${n.path}: ${n.rule} ${n.target} ${n.summary}`);
    for (const f of r.faint) problems.push(`${r.theme} diff colours too faint on ${f}`);
    for (const a of r.answers) problems.push(`${r.theme} unexpected answer ${a}`);
  }
  problems.push(...refusals.slice(0, 10));
  assert.deepEqual(problems, []);
});

test("no word of a button, a label or a table header or cell breaks inside itself on any page, at 390, 1280 and 1920 px", async () => {
  const problems = [];
  for (const { who, paths } of pages()) {
    const { context, page } = await visitor(who);
    try {
      for (const width of [390, 1280, 1920]) {
        await page.setViewportSize({ width, height: 900 });
        for (const path of paths) {
          await page.goto(path);
          for (const line of await wordsBrokenInside(page)) problems.push(`${width} px ${who || "anonymous"} ${path}: ${line}`);
        }
      }
    } finally {
      await context.close();
    }
  }
  assert.deepEqual(problems, []);
});
