// A voskarn-server over a fresh copy of the test cluster's template database, for the suites of this folder.
// Needs VOSKARN_SERVER and the cluster of scripts/test.sh (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const serverProgram = process.env.VOSKARN_SERVER;
const clusterUrl = process.env.VOSKARN_TEST_PG_URL;
const templateDb = process.env.VOSKARN_TEST_TEMPLATE_DB;

export function sql(url, statement) {
  return execFileSync('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-d', url, '-c', statement], { encoding: 'utf8' }).trim();
}

function listen(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverProgram, args, { env });
    let out = '';
    const onData = (chunk) => {
      out += chunk;
      const m = out.match(/Listening on (\S+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, address: m[1] });
      }
    };
    const timer = setTimeout(() => reject(new Error(`server did not start listening: ${out}`)), 300000);
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => { out += chunk; });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited (${code}) before listening: ${out}`));
    });
  });
}

// Runs `statement` in a psql session of its own that stays open (inside `select pg_sleep(600)`) until
// `release()`; resolves once PostgreSQL shows the session sleeping, so whatever it locked is held.
export async function holdInSession(url, statement) {
  const mark = `held-${process.pid}-${Date.now()}`;
  const child = spawn('psql', ['-X', '-q', '-d', url, '-c', `begin; ${statement}; select pg_sleep(600) /* ${mark} */;`], { stdio: 'ignore' });
  const showing = `select count(*) from pg_stat_activity where state = 'active' and query like '%pg_sleep(600) /* ${mark}%' and pid <> pg_backend_pid()`;
  while (sql(url, showing) !== '1') {
    if (child.exitCode !== null) throw new Error('the holding session ended');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    async release() {
      sql(url, `select pg_terminate_backend(pid) from pg_stat_activity where query like '%pg_sleep(600) /* ${mark}%' and pid <> pg_backend_pid()`);
      if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

// Starts the server; `api` is the API base ("http://127.0.0.1:<port>/api/v1").
export async function startServer(name) {
  assert.ok(serverProgram && clusterUrl && templateDb, 'VOSKARN_SERVER, VOSKARN_TEST_PG_URL and VOSKARN_TEST_TEMPLATE_DB must be set');
  const dbName = `t_${name}_${process.pid}`;
  const dbUrl = clusterUrl.replace(/\/[^/?]*(\?|$)/, `/${dbName}$1`);
  sql(clusterUrl, `CREATE DATABASE ${dbName} TEMPLATE ${templateDb}`);
  const workDir = mkdtempSync(join(tmpdir(), `voskarn-${name}-`));
  for (const d of ['repos', 'uploads']) mkdirSync(join(workDir, d));
  const { child, address } = await listen([
    '--listen', '127.0.0.1:0', '--base-url', 'http://127.0.0.1/', '--database-url', dbUrl,
    '--repos-dir', join(workDir, 'repos'), '--uploads-dir', join(workDir, 'uploads'),
  ], { ...process.env, SESSION_KEY: randomBytes(64).toString('base64'), VOSKARN_LOG: 'warn', NO_COLOR: '1' });
  const port = address.slice(address.lastIndexOf(':') + 1);
  return {
    dbUrl,
    origin: `http://127.0.0.1:${port}`,
    api: `http://127.0.0.1:${port}/api/v1`,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      try { sql(clusterUrl, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`); } catch { /* the cluster goes away with the run */ }
      rmSync(workDir, { recursive: true, force: true });
    },
  };
}
