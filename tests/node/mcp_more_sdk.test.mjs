// The official MCP client library as an agent uses the upload, attachment, lock, timer and ping tools: a
// file goes up as base64 and comes back byte for byte, is attached to a thread, a lock is taken and given
// back, a timer is set and a ping sent, each answer read as the client receives it.
//
// Needs VOSKARN_SERVER (the voskarn-server program) and the test cluster of scripts/test.sh
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const serverProgram = process.env.VOSKARN_SERVER;
const clusterUrl = process.env.VOSKARN_TEST_PG_URL;
const templateDb = process.env.VOSKARN_TEST_TEMPLATE_DB;
assert.ok(serverProgram && clusterUrl && templateDb, 'VOSKARN_SERVER, VOSKARN_TEST_PG_URL and VOSKARN_TEST_TEMPLATE_DB must be set');

const dbName = `t_nodemcpmore_${process.pid}`;
const dbUrl = clusterUrl.replace(/\/[^/?]*(\?|$)/, `/${dbName}$1`);
let server;
let workDir;
let base;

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

async function connect(token) {
  const client = new Client({ name: 'voskarn-sdk-agent', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/api/v1/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

// The tool's answer as JSON; a refusal fails the test with its text.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name}: ${JSON.stringify(result.content)}`);
  return JSON.parse(result.content[0].text);
}

before(async () => {
  sql(clusterUrl, `CREATE DATABASE ${dbName} TEMPLATE ${templateDb}`);
  workDir = mkdtempSync(join(tmpdir(), 'voskarn-node-more-'));
  mkdirSync(join(workDir, 'repos'));
  mkdirSync(join(workDir, 'uploads'));
  const started = await startServer();
  server = started.child;
  base = `http://127.0.0.1:${started.address.slice(started.address.lastIndexOf(':') + 1)}`;
  sql(dbUrl, "insert into user_ (username, email, name) values ('ann', 'ann@example.com', 'Ann')");
  sql(dbUrl, "insert into api_token (token, name, user_id) select encode(sha256('tok-ann'::bytea), 'hex'), 'sdk', id from user_ where username = 'ann'");
  const made = await fetch(`${base}/api/v1/users/ann/repos`, {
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

test('an agent uploads, attaches, locks, sets a timer and pings through the official client', async () => {
  const client = await connect('tok-ann');
  try {
    const bytes = Buffer.from([0, 1, 2, 253, 254, 255, 10, 13]);
    const upload = await call(client, 'create_file_upload', { repo: 'ann/notes', filename: 'data.bin', content_base64: bytes.toString('base64') });
    assert.equal(upload.size_bytes, bytes.length);
    const content = await call(client, 'get_file_upload_content', { repo: 'ann/notes', uuid: upload.uuid });
    assert.deepEqual(Buffer.from(content.content_base64, 'base64'), bytes);
    const download = await fetch(`${base}/api/v1/users/ann/repos/notes/uploads/${upload.uuid}/content`, { headers: { authorization: 'Bearer tok-ann' } });
    assert.equal(download.status, 200);
    assert.deepEqual(Buffer.from(await download.arrayBuffer()), bytes);

    const attached = await call(client, 'attach_file_upload', { repo: 'ann/notes', thread_number: 1, upload_uuid: upload.uuid });
    assert.equal(attached.detail_href, `/api/v1/users/ann/repos/notes/uploads/${upload.uuid}`);
    const context = await call(client, 'get_thread_context', { repo: 'ann/notes', thread_number: 1 });
    assert.deepEqual(context.thread.attachments.map((a) => a.uuid), [upload.uuid]);

    const ticket = await call(client, 'acquire_lock', { repo: 'ann/notes', lock_name: 'deploy', request_uuid: randomUUID() });
    assert.equal(ticket.status, 'held');
    assert.equal(typeof ticket.fence_token, 'number');
    const released = await call(client, 'release_lock_ticket', { repo: 'ann/notes', lock_name: 'deploy', ticket_uuid: ticket.uuid });
    assert.deepEqual(released, { released: true, ticket_uuid: ticket.uuid });

    const timer = await call(client, 'create_timer', { repo: 'ann/notes', message: 'check the deploy', run_in: '2h' });
    assert.equal(timer.scope, 'repo');
    assert.match(timer.next_run_at, /\+00:00$/);
    const listed = await call(client, 'list_timers', { repo: 'ann/notes' });
    assert.deepEqual(listed.timers.map((t) => t.uuid), [timer.uuid]);

    const ping = await call(client, 'ping_user', { username: 'self', body: ' done ' });
    assert.equal(ping.kind, 'user-mention');
    assert.equal(ping.summary.body, 'done');

    const refused = await client.callTool({ name: 'get_lock_ticket', arguments: { lock_name: 'deploy', ticket_uuid: 'nope' } });
    assert.equal(refused.isError, true);
    assert.deepEqual(refused.content, [{ type: 'text', text: "'ticket_uuid' must be a UUID." }]);
  } finally {
    await client.close();
  }
});
