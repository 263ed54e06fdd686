// The Settings entry of a repository's page links: every page of a repository shows it to whoever may manage
// the repository (the creator of a personal one, the owners of a team's, staff among them) and to nobody
// else (a member who is no owner, staff who own nothing there, a stranger), with the same address on every page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startServer } from "../js/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let server;
const people = {};
const repos = {};
const team = "setcrew";

// The bare repository of a repository made over the API, filled by the page suites' fixture; its main commit.
function fill(uuid) {
  const bare = join(server.repos, uuid.slice(0, 3), uuid);
  execFileSync("bash", [join(here, "../it/fixtures/web_repo.sh"), bare]);
  return execFileSync("git", ["--git-dir", bare, "rev-parse", "main"], { encoding: "utf8" }).trim();
}

before(async () => {
  server = await startServer("settings-link");
  for (const name of ["setann", "setowen", "setmia", "setsam", "setstan"]) people[name] = await server.signUp({ username: name });
  // The site's staff account owns the team (staff and owner); another staff user owns nothing here.
  const staff = await server.operator();
  people.operator = await server.signIn("site-operator", "site operator password");
  await staff("PUT", "/users/setstan", { is_staff: true }, 200);
  await staff("POST", "/teams", { name: "Setting crew", slug: team }, 201);
  await staff("POST", `/teams/${team}/members`, { username: "setowen", role: "owner" }, 201);
  await staff("POST", `/teams/${team}/members`, { username: "setmia", role: "member" }, 201);
  const personal = await server.createUserRepo("setann", people.setann.password, { name: "Tools", slug: "tools" });
  const teamRepo = await staff("POST", `/teams/${team}/repos`, { name: "Site", slug: "site", visibility: "public", default_branch: "main" }, 201);
  const teamUuid = JSON.parse(server.sql(`select json_build_object('u', uuid) from team where slug = '${team}'`)).u;
  repos.personal = { path: "/setann/tools", oid: fill(personal.uuid), settings: `/profile/repos/${personal.uuid}` };
  repos.team = { path: `/teams/${team}/site`, oid: fill(teamRepo.uuid), settings: `/profile/teams/${teamUuid}/repos/${teamRepo.uuid}` };
  // A thread and a pull in each, for their own pages.
  const ann = server.client(await server.tokenFor("setann", people.setann.password));
  for (const [call, base, locator] of [[ann, "/users/setann/repos/tools", "setann/tools"], [staff, `/teams/${team}/repos/site`, `teams/${team}/site`]]) {
    await call("POST", `${base}/threads`, { title: "Plan", body: "Let us plan." }, 201);
    await call("POST", `${base}/pulls`, { source_repo: locator, source_ref: "feature/x", target_ref: "main", title: "Feature" }, 201);
  }
});

after(async () => {
  if (server) await server.stop();
});

// Every page of a repository that draws its links, as a path under the repository.
const pages = (oid) => [
  "", "/threads", "/threads/new", "/pulls", "/pulls/create", "/files", "/files?path=README.md", "/files/history?path=README.md",
  "/commits", "/commits/main", "/commits/tag/v0.1", `/commit/${oid}`, `/commit/${oid}/tree`, `/commit/${oid}/tree/blob/README.md`,
  "/branches", "/branches/main", "/branches/main/docs", "/branches/main/blob/README.md", "/tag/v0.1", "/tags", "/compare",
  "/compare?source=main&target=feature%2Fx", "/uploads", "/uploads/new", "/forks", "/fork", "/threads/1", "/threads/1/edit",
  "/pulls/1", "/pulls/1/edit",
];

// The Settings entries of the page's repository links.
function settingsLinks(html) {
  const nav = html.match(/<nav aria-label="Repository">([\s\S]*?)<\/nav>/);
  assert.ok(nav, "the page has its repository links");
  return [...nav[1].matchAll(/<a [^>]*href="([^"]*)"[^>]*>Settings<\/a>/g)].map((m) => m[1].replace(/&#x2f;/gi, "/"));
}

test("every repository page links its settings for those who may manage it and for nobody else", async () => {
  const cases = [
    { who: "personal creator", viewer: "setann", repo: "personal", shown: true },
    { who: "stranger to the personal repository", viewer: "setsam", repo: "personal", shown: false },
    { who: "staff who own nothing", viewer: "setstan", repo: "personal", shown: false },
    { who: "team owner", viewer: "setowen", repo: "team", shown: true },
    { who: "staff team owner", viewer: "operator", repo: "team", shown: true },
    { who: "member who is no owner", viewer: "setmia", repo: "team", shown: false },
    { who: "staff who own nothing of the team", viewer: "setstan", repo: "team", shown: false },
    { who: "stranger to the team", viewer: "setsam", repo: "team", shown: false },
  ];
  const wrong = [];
  for (const c of cases) {
    const repo = repos[c.repo];
    for (const page of pages(repo.oid)) {
      const answer = await people[c.viewer].visitor.request("GET", repo.path + page);
      // A page for writers (a new upload) refuses the others, who have no link to look for.
      if (!c.shown && answer.status === 403) continue;
      assert.equal(answer.status, 200, `${c.who} on ${page || "/"}`);
      const links = settingsLinks(answer.text);
      const want = c.shown ? [repo.settings] : [];
      if (JSON.stringify(links) !== JSON.stringify(want)) wrong.push(`${c.who} on ${page || "/"}: ${JSON.stringify(links)}`);
    }
  }
  assert.deepEqual(wrong, []);
});
