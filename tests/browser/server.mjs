// A voskarn-server for one test file: a fresh database copied from the migrated template of the test cluster
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB, as scripts/test.sh exports them), a free port, its own
// repositories and uploads directories (`repos` is where bare repositories go). `sql` runs one statement on
// that database for seeding.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function databaseUrl(base, name) {
  const url = new URL(base);
  url.pathname = "/" + name;
  return url.toString();
}

export function psql(url, statement) {
  return execFileSync("psql", ["-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", statement], {
    encoding: "utf8",
  }).trim();
}

// `extraArgs` go to the server after the usual ones (a short timer tick, say); `port` is where it listens
// (0: one the system picks), for a scenario whose clone URLs must name it; `baseUrl` is the site's own address
// as its absolute links (the activity feeds') name it.
export async function startServer(tag, extraArgs = [], { port: listenPort = 0, baseUrl = "http://127.0.0.1/" } = {}) {
  const program = process.env.VOSKARN_SERVER;
  const cluster = process.env.VOSKARN_TEST_PG_URL;
  const template = process.env.VOSKARN_TEST_TEMPLATE_DB;
  if (!program || !cluster || !template) {
    throw new Error("VOSKARN_SERVER, VOSKARN_TEST_PG_URL and VOSKARN_TEST_TEMPLATE_DB must be set (run through scripts/test.sh)");
  }
  const name = `b_${tag}_${process.pid}_${randomBytes(3).toString("hex")}`;
  psql(cluster, `CREATE DATABASE "${name}" TEMPLATE "${template}"`);
  const url = databaseUrl(cluster, name);
  const work = mkdtempSync(join(tmpdir(), "voskarn-browser-"));
  const args = ["--database-url", url, "--repos-dir", join(work, "repos"), "--uploads-dir", join(work, "uploads"), ...extraArgs];
  const env = { PATH: process.env.PATH, SESSION_KEY: randomBytes(64).toString("base64"), VOSKARN_LOG: "warn", NO_COLOR: "1" };
  let child;
  let output = "";
  // One server process on `listen`; resolves to the port it listens on.
  const run = (listen) => {
    child = spawn(program, ["--listen", `127.0.0.1:${listen}`, "--base-url", baseUrl, ...args],
      { env, stdio: ["ignore", "pipe", "pipe"] });
    const started = child;
    return new Promise((resolve, reject) => {
      let mine = "";
      const onData = (chunk) => {
        output += chunk.toString();
        mine += chunk.toString();
        const m = mine.match(/Listening on [^\s]*:(\d+)\n/);
        if (m) resolve(Number(m[1]));
      };
      started.stdout.on("data", onData);
      started.stderr.on("data", (chunk) => { output += chunk.toString(); });
      started.on("error", (e) => reject(new Error(`voskarn-server did not start: ${e.message}`)));
      started.on("exit", (code) => reject(new Error(`voskarn-server exited (${code}) before listening:\n${output}`)));
    });
  };
  const halt = async () => {
    const running = child;
    running.kill("SIGTERM");
    await new Promise((resolve) => (running.exitCode !== null || running.signalCode !== null ? resolve() : running.on("exit", resolve)));
  };
  const port = await run(listenPort);
  return {
    base: `http://127.0.0.1:${port}`,
    repos: join(work, "repos"),
    sql: (statement) => psql(url, statement),
    output: () => output,
    // The same server again after its process ended, as an operator restarts it: the same port, database,
    // directories and session key, so sessions and everything stored outlive the restart.
    async restart() {
      await halt();
      await run(port);
    },
    async stop() {
      await halt();
      rmSync(work, { recursive: true, force: true });
      psql(cluster, `DROP DATABASE IF EXISTS "${name}"`);
    },
  };
}
