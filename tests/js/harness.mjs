// The one way the JavaScript suites (tests/browser, tests/node, tests/openapi) run a voskarn-server and put
// people on it. A server gets a fresh database copied from the migrated template of the test cluster
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB, as scripts/test.sh exports them), a port, and a work folder
// of its own for repositories and uploads; its log is printed when the test file fails or the server dies.
//
// Accounts, passwords and tokens come only from what the site offers its users: the sign-up and sign-in
// forms, the token form of the profile pages, and the REST API for the rest. The one exception is the
// operator step the README documents for the first staff account (`makeFirstStaff`), and the few states no
// face can bring about (a fork caught while cloning, a lock lease that ran out, a row lock held), each in a
// function of its own below. No other file of the suites writes to the database: scripts/check-js-seeding.sh
// fails the run when one does.
//
// Only Node's own modules are used here, so each suite imports this file without a package of its own.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, mkdirSync, rmSync, writeSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

function psql(url, statement) {
  return execFileSync("psql", ["-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", statement], { encoding: "utf8" }).trim();
}

function databaseUrl(cluster, name) {
  const url = new URL(cluster);
  url.pathname = `/${name}`;
  return url.toString();
}

const quoted = (text) => `'${String(text).replaceAll("'", "''")}'`;

// The git client as the suites run it: `git(cwd, ...args)` answers git's output trimmed and throws when git
// fails. It reads no configuration of the person running the tests (HOME is `home`, a folder of the test; no
// system file) and never asks for a password. Its commits are by `name` <`email`>, committed by `committer`
// when given; a client that only clones and fetches needs neither.
export function gitClient({ home, name, email, committer = { name, email } }) {
  const env = { PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: "1", GIT_TERMINAL_PROMPT: "0" };
  if (name) Object.assign(env, { GIT_AUTHOR_NAME: name, GIT_AUTHOR_EMAIL: email });
  if (committer.name) Object.assign(env, { GIT_COMMITTER_NAME: committer.name, GIT_COMMITTER_EMAIL: committer.email });
  return (cwd, ...args) => execFileSync("git", args, { cwd, encoding: "utf8", env }).trim();
}

// A loopback port free now, for a server whose own address (clone URLs, absolute links) must name its port.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The logs of the servers this process started, printed once at its end when it ends in failure (node's test
// runner sets the exit code of a file with a failed test).
const logs = [];
process.on("exit", (code) => {
  if (code === 0) return;
  for (const { tag, text } of logs) {
    if (text()) writeSync(2, `--- voskarn-server log (${tag}) ---\n${text().slice(-20000)}\n--- end of log (${tag}) ---\n`);
  }
});

// The databases of servers this process started and did not stop: dropped when it ends, so that a cluster of
// the developer's own keeps no copy of the template per test file.
const madeDatabases = new Map();
process.on("exit", () => {
  for (const [name, cluster] of madeDatabases) {
    try { psql(cluster, `DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`); } catch { /* the cluster may be gone already */ }
  }
});

// `args` go to the server after the usual ones (a short timer tick, say); `port` is where it listens (0: one
// the system picks); `baseUrl` is the site's own address as its absolute links name it.
export async function startServer(tag, { args = [], port: listenPort = 0, baseUrl = "http://127.0.0.1/" } = {}) {
  const program = process.env.VOSKARN_SERVER;
  const cluster = process.env.VOSKARN_TEST_PG_URL;
  const template = process.env.VOSKARN_TEST_TEMPLATE_DB;
  if (!program || !cluster || !template) {
    throw new Error("VOSKARN_SERVER, VOSKARN_TEST_PG_URL and VOSKARN_TEST_TEMPLATE_DB must be set (run through scripts/test.sh)");
  }
  const name = `js_${tag.replace(/[^a-z0-9]/gi, "_")}_${process.pid}_${randomBytes(3).toString("hex")}`;
  psql(cluster, `CREATE DATABASE "${name}" TEMPLATE "${template}"`);
  madeDatabases.set(name, cluster);
  const dbUrl = databaseUrl(cluster, name);
  const work = mkdtempSync(join(tmpdir(), `voskarn-js-${tag}-`));
  const repos = join(work, "repos");
  const uploads = join(work, "uploads");
  for (const dir of [repos, uploads, join(work, "home")]) mkdirSync(dir);
  const serverArgs = ["--base-url", baseUrl, "--database-url", dbUrl, "--repos-dir", repos, "--uploads-dir", uploads, ...args];
  // Nothing of the caller's environment but what a process needs to run: the server reads its settings from
  // its arguments, and git below it reads no configuration of the person running the tests. Its log holds the
  // warnings and a line for each request and each answer, so the log of a failed test shows a request that
  // never got its answer.
  const env = {
    PATH: process.env.PATH, HOME: join(work, "home"), SESSION_KEY: randomBytes(64).toString("base64"),
    VOSKARN_LOG: "warn,voskarn::http::server=debug", NO_COLOR: "1",
  };
  let child;
  let output = "";
  let stopping = false;
  logs.push({ tag, text: () => output });

  // One server process on `listen`; resolves to the port it listens on.
  const run = (listen) => {
    child = spawn(program, ["--listen", `127.0.0.1:${listen}`, ...serverArgs], { env, stdio: ["ignore", "pipe", "pipe"] });
    const started = child;
    return new Promise((resolve, reject) => {
      let listening = false;
      started.stdout.on("data", (chunk) => {
        output += chunk.toString();
        const m = !listening && output.match(/Listening on \S*:(\d+)\n/);
        if (m) {
          listening = true;
          resolve(Number(m[1]));
        }
      });
      started.stderr.on("data", (chunk) => { output += chunk.toString(); });
      started.on("error", (e) => reject(new Error(`voskarn-server did not start: ${e.message}`)));
      started.on("exit", (code, signal) => {
        if (!listening) reject(new Error(`voskarn-server exited (${code ?? signal}) before listening:\n${output}`));
        else if (!stopping) writeSync(2, `voskarn-server (${tag}) ended on its own (${code ?? signal}):\n${output.slice(-20000)}\n`);
      });
    });
  };
  const halt = async () => {
    const running = child;
    if (!running || running.exitCode !== null || running.signalCode !== null) return;
    stopping = true;
    const ended = new Promise((resolve) => running.once("exit", resolve));
    running.kill("SIGTERM");
    await ended;
    stopping = false;
  };

  const port = await run(listenPort);
  const base = `http://127.0.0.1:${port}`;
  return new Server({
    tag, base, port, repos, uploads, dbUrl,
    output: () => output,
    // The same server again after its process ended, as an operator restarts it: the same port, database,
    // directories and session key, so sessions and everything stored outlive the restart.
    restart: async () => {
      await halt();
      await run(port);
    },
    stop: async () => {
      await halt();
      rmSync(work, { recursive: true, force: true });
      try {
        psql(cluster, `DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`);
        madeDatabases.delete(name);
      } catch { /* the cluster goes away with the run */ }
    },
  });
}

// The cookies of one browser-less visitor, and the form token of its pages.
class Visitor {
  #base;
  #cookies = new Map();

  constructor(base) {
    this.#base = base;
  }

  // One request, redirects followed by hand so every cookie set on the way is kept; the last answer's
  // status, path and text.
  async request(method, path, form) {
    let url = new URL(path, this.#base);
    let init = { method, body: form ? new URLSearchParams(form) : undefined };
    for (let hop = 0; hop < 10; hop += 1) {
      const headers = { cookie: [...this.#cookies].map(([k, v]) => `${k}=${v}`).join("; ") };
      const res = await fetch(url, { ...init, headers, redirect: "manual" });
      for (const line of res.headers.getSetCookie()) {
        const [pair] = line.split(";");
        const at = pair.indexOf("=");
        this.#cookies.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
      }
      const text = await res.text();
      const location = res.headers.get("location");
      if (res.status < 300 || res.status >= 400 || !location) return { status: res.status, path: url.pathname, text };
      url = new URL(location, url);
      init = { method: "GET" };
    }
    throw new Error(`${method} ${path}: too many redirects`);
  }

  // Opens the form page `page` and posts `fields` with its form token to `action` (`page` when not given);
  // the answer, after its redirects.
  async submit(page, fields, action = page) {
    const shown = await this.request("GET", page);
    const token = shown.text.match(/name="csrf_token"[^>]*value="([^"]+)"/) ?? shown.text.match(/value="([^"]+)"[^>]*name="csrf_token"/);
    if (shown.status !== 200 || !token) throw new Error(`GET ${page}: ${shown.status}, no form token: ${formError(shown.text)}`);
    return this.request("POST", action, { ...fields, csrf_token: token[1] });
  }
}

// What the page said went wrong with a form (its alert, else its main part), for a refusal's message.
function formError(html) {
  const m = html.match(/class="[^"]*alert-danger[^"]*"[^>]*>([\s\S]*?)<\/div>/) ?? html.match(/<main[^>]*>([\s\S]*?)<\/main>/);
  return (m ? m[1] : html).replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim().slice(0, 500);
}

// A person signed in on the site over HTTP, as a browser without scripts would be.
export class Account {
  constructor(server, username, password, visitor) {
    this.server = server;
    this.username = username;
    this.password = password;
    this.visitor = visitor;
  }

  // A new API token from the profile's token form; its text, shown once on the list page.
  async createToken(name = "tests", expiresIn = "1y") {
    const answer = await this.visitor.submit("/profile/tokens/new", { name, expires_in: expiresIn }, "/profile/tokens");
    const shown = answer.text.match(/id="created-token"[^>]*value="([^"]+)"/);
    if (!shown) throw new Error(`no token was made for ${this.username} (${answer.status}): ${formError(answer.text)}`);
    return shown[1];
  }
}

export class Server {
  #dbUrl;
  #operator;

  constructor({ tag, base, port, repos, uploads, dbUrl, output, restart, stop }) {
    this.tag = tag;
    // The site's address ("http://127.0.0.1:<port>"), also as `origin`; `api` is the REST API's base.
    this.base = base;
    this.origin = base;
    this.api = `${base}/api/v1`;
    this.port = port;
    // Where the server keeps bare repositories and uploaded files.
    this.repos = repos;
    this.uploads = uploads;
    this.#dbUrl = dbUrl;
    this.output = output;
    this.restart = restart;
    this.stop = stop;
  }

  // One read of the server's database, for an assertion about what it stored; the rows as psql prints them.
  // Only reads: everything a test puts on the site goes through the site.
  sql(statement) {
    if (!/^\s*(select|with)\b/i.test(statement) || /\b(insert|update|delete|truncate|alter|drop|create)\b\s/i.test(statement.replace(/'[^']*'/g, "''"))) {
      throw new Error(`the tests only read the database: ${statement}`);
    }
    return psql(this.#dbUrl, statement);
  }

  // A new account from the sign-up form (open on a fresh database), signed in; `name` and `email` default to
  // ones made of the username.
  async signUp({ username, password = `${username} password`, name = `${username} person`, email = `${username}@example.com` }) {
    const visitor = new Visitor(this.base);
    const answer = await visitor.submit("/signup", { username, name, email, password });
    if (answer.status !== 200 || answer.path.startsWith("/signup")) {
      throw new Error(`sign-up of ${username} refused (${answer.status}): ${formError(answer.text)}`);
    }
    return new Account(this, username, password, visitor);
  }

  // An account signed in through the sign-in form.
  async signIn(username, password) {
    const visitor = new Visitor(this.base);
    const answer = await visitor.submit("/signin", { identifier: username, password });
    if (answer.status !== 200 || answer.path.startsWith("/signin")) {
      throw new Error(`sign-in of ${username} refused (${answer.status}): ${formError(answer.text)}`);
    }
    return new Account(this, username, password, visitor);
  }

  // An API token of an existing account, made on its profile's token form after signing in.
  async tokenFor(username, password, name = "tests") {
    return (await this.signIn(username, password)).createToken(name);
  }

  // The operator step the README documents for the first staff account ("The first staff account"): an
  // account that signed up is made staff with one statement on the server's database, since no page or API
  // call can make staff before there is any. It is refused once there is staff, who make others staff on
  // their pages or over the API.
  makeFirstStaff(username) {
    if (psql(this.#dbUrl, "select count(*) from user_ where is_staff") !== "0") {
      throw new Error(`there is staff already: ${username} is made staff by them, not by the operator step`);
    }
    const made = psql(this.#dbUrl, `update user_ set is_staff = true where username = ${quoted(username)} returning id`);
    if (!made) throw new Error(`no account ${username} to make staff: it signs up first`);
  }

  // The address git pushes to and fetches from for a repository, signed in as `username`: `address` is its
  // Git path on this server ("/ann/tools.git", "/teams/crew/tools.git") or a clone URL a page shows.
  gitUrl(address, username, password) {
    const url = new URL(address, this.base);
    url.username = username;
    url.password = encodeURIComponent(password);
    return url.toString();
  }

  // The REST API's answer itself, for a scenario that looks at its status or headers: `(method, path, body)`
  // under /api/v1 on `token`, a JSON body unless it is FormData (multipart).
  rest(token) {
    return (method, path, body) => {
      const init = { method, headers: { authorization: `Bearer ${token}` } };
      if (body instanceof FormData) init.body = body;
      else if (body !== undefined) {
        init.headers["content-type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      return fetch(`${this.api}${path}`, init);
    };
  }

  // A REST client on `token`: `(method, path, body, expect)` answers the parsed body, and fails unless the
  // status is `expect` (any 2xx when not given). A FormData body goes as multipart.
  client(token) {
    const send = this.rest(token);
    return async (method, path, body, expect) => {
      const res = await send(method, path, body);
      const text = await res.text();
      const good = expect === undefined ? res.status >= 200 && res.status < 300 : res.status === expect;
      if (!good) throw new Error(`${method} ${path}: ${res.status} ${text.slice(0, 500)}`);
      try { return text ? JSON.parse(text) : null; } catch { return text; }
    };
  }

  // A repository of `username` made over the REST API on a token of theirs (public, on "main", unless
  // `fields` say otherwise); the API's answer, its `uuid` among it.
  async createUserRepo(username, password, fields) {
    const call = this.client(await this.tokenFor(username, password));
    return call("POST", `/users/${username}/repos`, { visibility: "public", default_branch: "main", ...fields }, 201);
  }

  // A REST client of the site's own staff account, for the settings and rules a scenario needs that only
  // staff may change: signed up, made the first staff account and given a token on first use.
  async operator() {
    this.#operator ??= (async () => {
      const account = await this.signUp({ username: "site-operator", password: "site operator password" });
      this.makeFirstStaff(account.username);
      return this.client(await account.createToken("operator"));
    })();
    return this.#operator;
  }

  // States no face of the site can bring about on demand, made in the database: each says why.

  // A fork's clone runs in the background and ends "completed" or "failed" by itself; the progress page of a
  // fork still cloning or of one that failed is seen by setting its status back.
  setForkStatus(forkUuid, status) {
    psql(this.#dbUrl, `update repo_fork set status = ${quoted(status)} where uuid = ${quoted(forkUuid)}`);
  }

  // A lock's lease runs out only with time; the lease of the lock that ticket `ticketUuid` waits on or holds
  // is moved into the past.
  expireLockLease(ticketUuid) {
    psql(this.#dbUrl, "update named_lock set lease_expires_at = now() - interval '1 minute' "
      + `where id = (select lock_id from lock_ticket where uuid = ${quoted(ticketUuid)})`);
  }

  // Runs `statement` (a `select ... for update` that takes a row lock) in a psql session of its own that
  // stays open (inside `select pg_sleep(600)`) until `release()`; resolves once PostgreSQL shows the session
  // sleeping, so whatever it locked is held, as a slow writer of the server would hold it.
  async holdInSession(statement) {
    const url = this.#dbUrl;
    const mark = `held-${process.pid}-${Date.now()}`;
    const child = spawn("psql", ["-X", "-q", "-d", url, "-c", `begin; ${statement}; select pg_sleep(600) /* ${mark} */;`], { stdio: "ignore" });
    const showing = `select count(*) from pg_stat_activity where state = 'active' and query like '%pg_sleep(600) /* ${mark}%' and pid <> pg_backend_pid()`;
    while (psql(url, showing) !== "1") {
      if (child.exitCode !== null) throw new Error("the holding session ended");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return {
      async release() {
        psql(url, `select pg_terminate_backend(pid) from pg_stat_activity where query like '%pg_sleep(600) /* ${mark}%' and pid <> pg_backend_pid()`);
        if (child.exitCode === null) await new Promise((resolve) => child.once("exit", resolve));
      },
    };
  }
}
