// A crawl of the web pages over a small world: every same-origin link (a[href], hx-get, the action of a GET
// form, stylesheets, scripts and images) of every page reached is asked for, as one role, and each link that
// answers 4xx or 5xx is reported with the pages it was found on. A link into a private repository the role may
// not read is set apart as refused on purpose (its 4xx, or the sign-in page an anonymous visitor is sent to):
// the world says which repositories are private and who reads them, so nothing else is excused.
//
// The world (`buildWorld`) is made through the REST API and the git client: public and private repositories
// of a user and of a team, branches, a tag, pulls (one merged, one from a fork), threads with replies, a
// deleted thread and a deleted reply, uploads and an upload group, a branch protection, timers and skills of
// a user, a team and a repository, a sign-up invite and a rate-limit rule.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { gitClient } from "../js/harness.mjs";
import { newPage, patience, signUp, signIn } from "./browser.mjs";

let git;

function skill(name, description) {
  return { content: `---\nname: ${name}\ndescription: ${description}\n---\n\nThe steps of ${name}.\n` };
}

// Pushes a history with a folder, branches `feature` and `topic` and a tag to `remote`.
function pushHistory(work, remote, tag) {
  const dir = join(work, `push-${tag}`);
  mkdirSync(join(dir, "docs", "deep"), { recursive: true });
  git(work, "init", "-q", "-b", "main", dir);
  writeFileSync(join(dir, "README.md"), `# ${tag}\n\nSee [the guide](docs/guide.md).\n`);
  writeFileSync(join(dir, "docs", "guide.md"), "# Guide\n\nStep one.\n");
  writeFileSync(join(dir, "docs", "deep", "notes.txt"), "one\ntwo\nthree\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "Start the notes");
  writeFileSync(join(dir, "docs", "guide.md"), "# Guide\n\nStep one.\nStep two.\n");
  git(dir, "commit", "-qam", "Add step two");
  git(dir, "tag", "v1");
  git(dir, "checkout", "-q", "-b", "feature");
  writeFileSync(join(dir, "plan.md"), "The plan.\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "Plan the feature");
  git(dir, "checkout", "-q", "-b", "topic", "main");
  writeFileSync(join(dir, "topic.md"), "A topic.\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "Write the topic");
  git(dir, "push", "-q", remote, "main", "feature", "topic", "v1");
  return dir;
}

const remote = (server, user, password, path) => server.gitUrl(`${path}.git`, user, password);

async function untilForked(call, uuid) {
  for (let i = 0; i < 400; i += 1) {
    const fork = await call("GET", `/forks/${uuid}`, undefined, 200);
    if (fork.status !== "pending") return assert.equal(fork.status, "completed");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`fork ${uuid} is still pending`);
}

// Makes the world on `server` with `browser`; returns the roles to crawl and the private repositories.
export async function buildWorld(server, browser, names) {
  const { ann, bob, sid, team } = names;
  const password = "crawl password";
  const work = mkdtempSync(join(tmpdir(), "voskarn-crawl-"));
  git = gitClient({ home: work, name: "Crawl", email: "crawl@example.com" });
  const calls = {};
  try {
    for (const name of [ann, bob, sid]) {
      const { context, page } = await newPage(browser, server.base);
      await signUp(page, name, password);
      await page.waitForURL((url) => !url.pathname.startsWith("/signup"));
      await context.close();
    }
    await Promise.all([ann, bob, sid].map(async (name) => {
      calls[name] = server.client(await server.tokenFor(name, password, "crawl"));
    }));
    server.makeFirstStaff(sid);
    const A = calls[ann];
    const B = calls[bob];
    const S = calls[sid];

    // Repositories: ann's public and private ones, the team's public and private ones.
    await A("POST", "/teams", { name: "Crawl crew", slug: team }, 201);
    await A("POST", `/teams/${team}/members`, { username: bob, role: "member" }, 201);
    const repos = [
      { owner: `/users/${ann}`, path: `/${ann}/garden`, name: "Garden", slug: "garden", visibility: "public" },
      { owner: `/users/${ann}`, path: `/${ann}/secret`, name: "Secret", slug: "secret", visibility: "private" },
      { owner: `/teams/${team}`, path: `/teams/${team}/site`, name: "Site", slug: "site", visibility: "public" },
      { owner: `/teams/${team}`, path: `/teams/${team}/vault`, name: "Vault", slug: "vault", visibility: "private" },
    ];
    for (const r of repos) {
      await A("POST", `${r.owner}/repos`, { name: r.name, slug: r.slug, visibility: r.visibility, default_branch: "main", description: `The ${r.name}.` }, 201);
      pushHistory(work, remote(server, ann, password, r.path), r.slug);
    }

    const deleted = [];
    for (const r of repos) {
      const base = `${r.owner}/repos/${r.slug}`;
      const locator = r.owner.startsWith("/teams") ? `teams/${team}/${r.slug}` : `${ann}/${r.slug}`;
      // Pulls: one open, one merged.
      const open = await A("POST", `${base}/pulls`, { source_repo: locator, source_ref: "feature", target_ref: "main", title: "Plan the feature", body: "Please look." }, 201);
      const merged = await A("POST", `${base}/pulls`, { source_repo: locator, source_ref: "topic", target_ref: "main", title: "Write the topic", body: "A topic." }, 201);
      await A("POST", `${base}/pulls/${merged.number}/merge`, {}, 200);
      await A("POST", `${base}/pulls/${open.number}/reviews`, { status: "open", body: "Reading it." }, 201);

      // Threads: one with replies and an answer, one whose reply was deleted, one deleted.
      // Texts that link: a pull by number, people and the team by name, a commit by a short id, a file.
      const head = git(join(work, `push-${r.slug}`), "rev-parse", "--short=10", "main");
      const thread = await A("POST", `${base}/threads`, { title: "Launch", kind: "task",
        body: `When do we launch? See #${open.number}, ask @${bob} and @team/${team}, look at ${head} and [the guide](${r.path}/files?path=docs/guide.md).` }, 201);
      const reply = await A("POST", `${base}/threads/${thread.number}/replies`, { kind: "comment", body: "Next week." }, 201);
      await A("POST", `${base}/threads/${thread.number}/replies`, { kind: "comment", body: "Agreed.", parent_reply_number: reply.number }, undefined);
      await A("PATCH", `${base}/threads/${thread.number}/replies/${reply.number}`, { body: "Next week, Tuesday." }, 200);
      const other = await A("POST", `${base}/threads`, { title: "Tidy up", body: "Some tidying." }, 201);
      const gone = await A("POST", `${base}/threads/${other.number}/replies`, { kind: "comment", body: "To delete." }, 201);
      await A("DELETE", `${base}/threads/${other.number}/replies/${gone.number}`, undefined, 204);
      deleted.push(`${r.path}/threads/${other.number}?reply_root=${gone.number}`);
      const spare = await A("POST", `${base}/threads`, { title: "Spare", body: "To delete." }, 201);
      await A("DELETE", `${base}/threads/${spare.number}`, undefined, 204);
      deleted.push(`${r.path}/threads/${spare.number}`);

      // Uploads: one file and a group of two.
      const one = new FormData();
      one.append("file", new Blob(["hello, world\n"], { type: "text/plain" }), "hello.txt");
      one.append("description", "A greeting.");
      await A("POST", `${base}/uploads`, one, 201);
      const pair = new FormData();
      pair.append("name", "Pair");
      pair.append("file", new Blob(["one\n"], { type: "text/plain" }), "one.txt");
      pair.append("file", new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" }), "two.png");
      await A("POST", `${base}/upload-groups`, pair, 201);

      // A protection, a timer and a skill.
      await A("POST", `${base}/protections`, { branch_pattern: "main", require_pull: true, require_pull_single_commit: false, require_fastforward: false,
        require_owner_merge: false, allow_owner_bypass: true, require_num_approvals: 1 }, 201);
      await A("POST", `${base}/timers`, { message: `Look at ${r.slug}`, run_in: "2h" }, 201);
      await A("POST", `${base}/skills`, skill(`check-${r.slug}`, `Checks ${r.slug}`), 201);
    }

    // A fork of the public repository and a pull from it into the upstream.
    const fork = await B("POST", `/users/${ann}/repos/garden/forks`, {}, 201);
    await untilForked(B, fork.uuid);
    const forkSlug = fork.slug ?? "garden";
    const dir = join(work, "push-garden");
    git(dir, "checkout", "-q", "-b", "from-fork", "main");
    writeFileSync(join(dir, "fork.md"), "From the fork.\n");
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "Bring something from the fork");
    git(dir, "push", "-q", remote(server, bob, password, `/${bob}/${forkSlug}`), "from-fork");
    await B("POST", `/users/${ann}/repos/garden/pulls`, { source_repo: `${bob}/${forkSlug}`, source_ref: "from-fork", target_ref: "main", title: "From the fork", body: "A fork's change." }, 201);

    // Timers and skills of a user and a team; a profile activity; an invite and a rate-limit rule by staff.
    await A("POST", `/users/${ann}/timers`, { message: "Water the plants", every_seconds: 3600 }, 201);
    await A("POST", `/teams/${team}/timers`, { message: "Stand-up", run_in: "1d" }, 201);
    await A("POST", `/users/${ann}/skills`, skill("plant", "Plants things"), 201);
    await A("POST", `/teams/${team}/skills`, skill("deploy", "Ships the site"), 201);
    await A("PUT", `/users/${ann}/activity`, { activity: "Gardening" }, undefined);
    await S("POST", "/signup-invites", { expires_at: new Date(Date.now() + 7 * 86400e3).toISOString() }, undefined);
    await S("POST", "/rate-limits", { scope: "api:ping-user", max_requests: 100, window_seconds: 3600, is_enabled: true }, undefined);

    return {
      password,
      // The pages of the deleted thread and reply (path and query).
      deleted,
      // Who may read each private repository; staff reads every one.
      privateRepos: [
        { path: `/${ann}/secret`, readers: [ann] },
        { path: `/teams/${team}/vault`, readers: [ann, bob] },
      ],
      // Where each role starts; the private repositories among them show that their refusals are told apart.
      entries: {
        anonymous: ["/", `/${ann}`, `/${bob}`, `/teams/${team}`, `/${ann}/garden`, `/teams/${team}/site`, "/docs",
                    `/${ann}/secret`, `/teams/${team}/vault`],
        user: ["/", "/profile", `/${ann}`, `/teams/${team}`],
        member: ["/", "/profile", `/${ann}`, `/teams/${team}`, `/${ann}/secret`],
        staff: ["/", "/staff", "/profile"],
      },
    };
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

const entities = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", "#39": "'", "#x27": "'", "#34": '"' };
function decode(text) {
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name) => {
    if (entities[name.toLowerCase()] !== undefined) return entities[name.toLowerCase()];
    if (/^#x/i.test(name)) return String.fromCodePoint(parseInt(name.slice(2), 16));
    if (/^#/.test(name)) return String.fromCodePoint(Number(name.slice(1)));
    return whole;
  });
}

// The tags that can carry a link, and their attributes.
const tagPattern = /<([a-z][a-z0-9-]*)\b[^>]*\b(?:href|src|hx-get|action|method)\s*=[^>]*>/gi;
const attributePatterns = Object.fromEntries(["href", "src", "hx-get", "action", "method"].map((name) =>
  [name, new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, "i")]));
function attribute(tag, name) {
  const m = tag.match(attributePatterns[name]);
  return m ? (m[1] ?? m[2] ?? m[3]) : undefined;
}

// The same-origin links of one HTML page (absolute URLs, fragments dropped) and whether each is an htmx one.
export function linksOf(html, pageUrl, origin) {
  const found = [];
  const add = (raw, htmx) => {
    if (raw === undefined) return;
    const value = decode(raw).trim();
    if (!value || value.startsWith("#") || /^(mailto|javascript|data|tel):/i.test(value) || value.includes("{{")) return;
    let url;
    try { url = new URL(value, pageUrl); } catch { return; }
    if (url.origin !== origin) return;
    url.hash = "";
    found.push({ url: url.toString(), htmx });
  };
  for (const [tag, name] of html.matchAll(tagPattern)) {
    const element = name.toLowerCase();
    if (element === "a" || element === "link") add(attribute(tag, "href"), false);
    if (element === "script" || element === "img") add(attribute(tag, "src"), false);
    if (element === "form" && (attribute(tag, "method") ?? "get").toLowerCase() === "get") add(attribute(tag, "action") ?? pageUrl, false);
    add(attribute(tag, "hx-get"), true);
  }
  return found;
}

// A URL's shape: numbers, ids and commit ids in the path, and query values, stand for any.
function shapeOf(url) {
  const u = new URL(url);
  const path = u.pathname
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, "U")
    .replace(/\b[0-9a-f]{40}\b/g, "H")
    .replace(/\/\d+(?=\/|$)/g, "/N");
  const keys = [...new Set([...u.searchParams.keys()])].sort().join("&");
  return `${path}?${keys}`;
}

// Crawls as the role `role` (`user`: the signed-in username, none for anonymous; `staff`: true for a staff
// account). `limits`: at most `pages` URLs asked for, `perShape` of each shape.
export async function crawl(server, browser, world, { role, user, staff = false, limits = { pages: 4000, perShape: 40 } }) {
  const { context, page } = await newPage(browser, server.base);
  try {
    if (user) {
      await page.goto("/signin");
      await signIn(page, user, world.password);
      await page.waitForURL((url) => !url.pathname.startsWith("/signin"));
    }
    const origin = new URL(server.base).origin;
    const seen = new Map();  // url -> { from: [], htmx }
    const shapes = new Map();
    const queue = [];
    // Every page offers itself in each theme: each theme's link is asked for once, and a page in another
    // theme is not a page of its own.
    const themes = new Set();
    const enqueue = (url, from, htmx) => {
      const theme = new URL(url).searchParams.get("theme");
      if (theme !== null) {
        if (themes.has(theme)) return;
        themes.add(theme);
      }
      const known = seen.get(url);
      if (known) {
        if (known.from.length < 3 && from) known.from.push(from);
        return;
      }
      const shape = shapeOf(url);
      const count = shapes.get(shape) ?? 0;
      if (count >= limits.perShape || seen.size >= limits.pages) return;
      shapes.set(shape, count + 1);
      seen.set(url, { from: from ? [from] : [], htmx });
      queue.push(url);
    };
    for (const entry of world.entries[role]) enqueue(new URL(entry, server.base).toString(), null, false);

    const failures = [];
    const refused = [];
    let pages = 0;
    let links = 0;
    let occurrences = 0;
    const reads = (path) => {
      const repo = world.privateRepos.find((r) => path === r.path || path.startsWith(`${r.path}/`) || path.startsWith(`${r.path}.git`));
      return !repo || staff || (user && repo.readers.includes(user));
    };
    const worker = async () => {
      while (queue.length) {
        const url = queue.shift();
        const { htmx } = seen.get(url);
        let res;
        try {
          res = await context.request.get(url, { maxRedirects: 10, headers: htmx ? { "hx-request": "true" } : {}, timeout: patience });
        } catch (e) {
          failures.push({ url, status: `error ${e.message}`, from: seen.get(url).from });
          continue;
        }
        links += 1;
        const status = res.status();
        // A private repository refused to an anonymous visitor sends them to sign in.
        if (!reads(new URL(url).pathname) && new URL(res.url()).pathname === "/signin") {
          refused.push({ url, status: `${status} at /signin`, from: seen.get(url).from });
          continue;
        }
        if (status >= 400) {
          const entry = { url, status, from: seen.get(url).from };
          if (!reads(new URL(url).pathname)) refused.push(entry);
          else failures.push(entry);
          continue;
        }
        const type = res.headers()["content-type"] ?? "";
        if (!type.startsWith("text/html") || new URL(url).searchParams.has("theme")) continue;
        pages += 1;
        const finalUrl = res.url();
        if (new URL(finalUrl).origin !== origin) continue;
        const html = await res.text();
        const found = linksOf(html, finalUrl, origin);
        occurrences += found.length;
        for (const link of found) enqueue(link.url, new URL(url).pathname + new URL(url).search, link.htmx);
      }
    };
    // A few requests at once; a worker that finds the queue empty ends, so wait until the last one ends.
    let running = [];
    do {
      running = Array.from({ length: Math.min(4, Math.max(1, queue.length)) }, worker);
      await Promise.all(running);
    } while (queue.length);
    const capped = [...shapes.entries()].filter(([, n]) => n >= limits.perShape).map(([shape]) => shape);
    const htmx = [...seen.values()].filter((v) => v.htmx).length;
    return { role, pages, links, occurrences, htmx, distinct: seen.size, capped: capped.length, cappedShapes: capped, themes: themes.size, failures, refused };
  } finally {
    await context.close();
  }
}

// One line per failure, for an assertion message or a report.
export function describe(result) {
  return result.failures.map((f) => `${result.role}: ${f.status} ${new URL(f.url).pathname}${new URL(f.url).search} (from ${f.from.join(", ") || "an entry"})`);
}
