// The MCP endpoint driven by the official MCP client library over Streamable HTTP: a real agent's client
// connects with a bearer token, lists the whole catalogue (every input schema a JSON Schema that compiles),
// calls get_thread_context, works a pushed branch into a merged pull with the collaboration tools, and a
// refused token fails the connection cleanly.
//
// Needs VOSKARN_SERVER (the voskarn-server program) and the test cluster of scripts/test.sh
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const serverProgram = process.env.VOSKARN_SERVER;
const clusterUrl = process.env.VOSKARN_TEST_PG_URL;
const templateDb = process.env.VOSKARN_TEST_TEMPLATE_DB;
assert.ok(serverProgram && clusterUrl && templateDb, 'VOSKARN_SERVER, VOSKARN_TEST_PG_URL and VOSKARN_TEST_TEMPLATE_DB must be set');

const dbName = `t_nodemcp_${process.pid}`;
const dbUrl = clusterUrl.replace(/\/[^/?]*(\?|$)/, `/${dbName}$1`);
let server;
let workDir;
let endpoint;
let port;

function sql(url, statement) {
  return execFileSync('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-d', url, '-c', statement], { encoding: 'utf8' }).trim();
}

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverProgram, [
      '--listen', '127.0.0.1:0', '--base-url', 'http://127.0.0.1/', '--database-url', dbUrl,
      '--repos-dir', join(workDir, 'repos'), '--uploads-dir', join(workDir, 'uploads'),
    ], { env: { ...process.env, SESSION_KEY: randomBytes(64).toString('base64'), VOSKARN_LOG: 'warn', NO_COLOR: '1' } });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server did not start listening: ${out}`)), 300000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/Listening on (\S+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, address: m[1] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited (${code}) before listening: ${out}`));
    });
  });
}

// Every request the client sends, as "METHOD status", so that a test can see what the client made of the
// server's answers.
const sent = [];

async function connect(token) {
  const client = new Client({ name: 'voskarn-sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: async (url, init) => {
      const res = await fetch(url, init);
      sent.push(`${init?.method ?? 'GET'} ${res.status}`);
      return res;
    },
  });
  await client.connect(transport);
  return client;
}

before(async () => {
  sql(clusterUrl, `CREATE DATABASE ${dbName} TEMPLATE ${templateDb}`);
  workDir = mkdtempSync(join(tmpdir(), 'voskarn-node-'));
  mkdirSync(join(workDir, 'repos'));
  mkdirSync(join(workDir, 'uploads'));
  const started = await startServer();
  server = started.child;
  port = started.address.slice(started.address.lastIndexOf(':') + 1);
  endpoint = `http://127.0.0.1:${port}/api/v1/mcp`;

  sql(dbUrl, "insert into user_ (username, email, name) values ('ann', 'ann@example.com', 'Ann')");
  sql(dbUrl, "insert into api_token (token, name, user_id) select encode(sha256('tok-ann'::bytea), 'hex'), 'sdk', id from user_ where username = 'ann'");
  const made = await fetch(`http://127.0.0.1:${port}/api/v1/users/ann/repos`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer tok-ann' },
    body: JSON.stringify({ name: 'Notes', slug: 'notes', visibility: 'public', default_branch: 'main' }),
  });
  assert.equal(made.status, 201, await made.text());
  sql(dbUrl, "insert into repo_thread (repo_id, number, title, body, kind, status, priority, size, created_by_id) "
    + "select r.id, 1, 'Plan', 'The root post.', 'discussion', 'open', 'now', 'small', r.created_by_id from repo r where r.slug = 'notes'");
});

after(async () => {
  if (server) {
    server.kill('SIGTERM');
    await new Promise((resolve) => server.once('exit', resolve));
  }
  try { sql(clusterUrl, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`); } catch { /* the cluster goes away with the run */ }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

test('the client opens its event stream once the server took its initialized notification', async () => {
  sent.length = 0;
  const client = await connect('tok-ann');
  try {
    // initialize, then the notification (202), then the stream the client opens on its own
    const deadline = Date.now() + 10000;
    while (!sent.includes('GET 200') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(sent.slice(0, 2), ['POST 200', 'POST 202']);
    assert.ok(sent.includes('GET 200'), sent.join(', '));
  } finally {
    await client.close();
  }
});

test('an agent lists every tool, each with a compilable input schema, and reads a thread', async () => {
  const client = await connect('tok-ann');
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'voskarn-mcp', version: '0.3.0' });
    assert.ok(client.getServerCapabilities().tools);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 58);
    assert.equal(tools[0].name, 'get_thread_context');
    assert.equal(tools[57].name, 'update_activity');
    assert.equal(new Set(tools.map((t) => t.name)).size, 58);
    const ajv = new Ajv({ strict: true, strictTypes: false, strictRequired: false, allErrors: true });
    addFormats(ajv);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.ok(tool.description.length > 0, tool.name);
      assert.doesNotThrow(() => ajv.compile(tool.inputSchema), tool.name);
    }
    // The advertised schemas accept what the tools take and refuse what they cannot.
    const attach = ajv.compile(tools.find((t) => t.name === 'attach_file_upload').inputSchema);
    const upload = '67e55044-10b1-426f-9247-bb680e5fe0c8';
    assert.ok(attach({ repo: 'ann/notes', upload_uuid: upload, thread_number: 1, reply_number: 2 }));
    assert.ok(!attach({ repo: 'ann/notes', upload_uuid: upload, thread_number: 1, pull_number: 2 }));
    const timer = ajv.compile(tools.find((t) => t.name === 'create_timer').inputSchema);
    assert.ok(timer({ message: 'm', time_of_day: '09:00', days_of_week: ['Mon'] }));
    assert.ok(!timer({ message: 'm', time_of_day: '09:00' }));

    const context = await client.callTool({ name: 'get_thread_context', arguments: { repo: 'ann/notes', thread_number: 1 } });
    assert.notEqual(context.isError, true, JSON.stringify(context));
    const answer = JSON.parse(context.content[0].text);
    assert.deepEqual(Object.keys(answer), ['thread', 'replies']);
    assert.equal(answer.thread.title, 'Plan');
    assert.equal(answer.thread.body, 'The root post.');
    assert.equal(answer.thread.created_by_username, 'ann');
    assert.deepEqual(answer.replies, []);

    const missing = await client.callTool({ name: 'get_thread_context', arguments: { repo: 'ann/notes', thread_number: 2 } });
    assert.equal(missing.isError, true);
    assert.deepEqual(missing.content, [{ type: 'text', text: 'Not found.' }]);
    const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
    assert.equal(unknown.isError, true);
    assert.equal(unknown.content[0].text, "Unknown tool 'no_such_tool'.");

    await client.ping();
  } finally {
    await client.close();
  }
});

// Asynchronous on purpose: a client whose event loop stands still through a slow push never sees the server
// end its idle kept-alive connection, and its next request would go out on that closed connection.
async function git(cwd, ...args) {
  const { stdout } = await promisify(execFile)('git', ['-c', 'user.name=Ann', '-c', 'user.email=ann@example.com', ...args], {
    cwd, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null', GIT_TERMINAL_PROMPT: '0' },
  });
  return stdout.trim();
}

test('an agent opens a pull from a pushed branch, reads its changes, reviews and merges it', async () => {
  const work = join(workDir, 'work');
  const remote = `http://ann:tok-ann@127.0.0.1:${port}/ann/notes.git`;
  await git(workDir, 'init', '-q', '-b', 'main', work);
  writeFileSync(join(work, 'README.md'), 'notes\n');
  await git(work, 'add', '-A');
  await git(work, 'commit', '-q', '-m', 'start');
  await git(work, 'push', '-q', remote, 'main');
  await git(work, 'checkout', '-q', '-b', 'topic');
  writeFileSync(join(work, 'README.md'), 'notes\nmore notes\n');
  await git(work, 'commit', '-q', '-am', 'more');
  await git(work, 'push', '-q', remote, 'topic');
  const tip = await git(work, 'rev-parse', 'HEAD');

  const client = await connect('tok-ann');
  const call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    assert.notEqual(result.isError, true, `${name}: ${JSON.stringify(result)}`);
    return JSON.parse(result.content[0].text);
  };
  try {
    const pull = await call('create_pull', { repo: 'ann/notes', source_ref: 'topic', title: 'More notes' });
    assert.equal(pull.number, 1);
    assert.equal(pull.status, 'open');
    const files = await call('get_pull_files', { repo: 'ann/notes', pull_number: 1 });
    assert.equal(files.file_count, 1);
    assert.deepEqual(files.files[0], { path: 'README.md', old_path: 'README.md', new_path: 'README.md', additions: 1, deletions: 0, binary: false });
    const diff = await call('get_diff', { repo: 'ann/notes', source_ref: 'topic', target_ref: 'main' });
    // The text git itself writes for the same change, so that the agent can apply it.
    assert.equal(diff.content, `${await git(work, 'diff', '--full-index', 'main', 'topic')}\n`);
    assert.match(diff.content, /^diff --git a\/README.md b\/README.md\nindex [0-9a-f]{40}\.\.[0-9a-f]{40} 100644\n--- a\/README.md\n/);
    const review = await call('create_pull_review', { repo: 'ann/notes', pull_number: 1, status: 'approved', body: 'Good.' });
    assert.equal(review.status, 'approved');
    const merged = await call('merge_pull', { repo: 'ann/notes', pull_number: 1 });
    assert.equal(merged.merge_mode, 'fast_forward');
    assert.equal(merged.pull.merge_commit_oid, tip);
    assert.equal((await git(work, 'ls-remote', remote, 'refs/heads/main')).split(/\s/)[0], tip);
    const activity = await call('update_activity', { activity: 'merging notes' });
    assert.equal(activity.activity, 'merging notes');
    const work_queue = await call('list_pending_work', { limit: 3 });
    assert.deepEqual(work_queue.events.map((e) => e.kind), ['user-activity-updated', 'repo-branch-pushed', 'pull-merged']);
  } finally {
    await client.close();
  }
});

test('a refused token fails the connection, and the server goes on answering', async () => {
  await assert.rejects(connect('not-a-token'), (err) => {
    assert.equal(err.code, 401);
    assert.match(err.message, /Invalid API token\./);
    return true;
  });
  const client = await connect('tok-ann');
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 58);
  } finally {
    await client.close();
  }
});
