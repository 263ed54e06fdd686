// The MCP endpoint driven by the official MCP client library over Streamable HTTP: a real agent's client
// connects with a bearer token, lists the whole catalogue (every input schema a JSON Schema that compiles),
// calls get_thread_context, works a pushed branch into a merged pull with the collaboration tools, and a
// refused token fails the connection cleanly.
//
// Needs VOSKARN_SERVER (the voskarn-server program) and the test cluster of scripts/test.sh
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

import { startServer } from '../js/harness.mjs';

let server;
let workDir;
let endpoint;
let port;
// ann's API token, made on her profile's token form.
let annToken;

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
  server = await startServer('nodemcp');
  workDir = mkdtempSync(join(tmpdir(), 'voskarn-node-'));
  port = server.port;
  endpoint = `${server.api}/mcp`;

  const ann = await server.signUp({ username: 'ann', name: 'Ann', email: 'ann@example.com' });
  annToken = await ann.createToken('sdk');
  const call = server.client(annToken);
  await call('POST', '/users/ann/repos', { name: 'Notes', slug: 'notes', visibility: 'public', default_branch: 'main' }, 201);
  await call('POST', '/users/ann/repos/notes/threads', { title: 'Plan', body: 'The root post.', kind: 'discussion', status: 'open', priority: 'now', size: 'small' }, 201);
});

after(async () => {
  if (server) await server.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

test('the client opens its event stream once the server took its initialized notification', async () => {
  sent.length = 0;
  const client = await connect(annToken);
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
  const client = await connect(annToken);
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
  const remote = `http://ann:${annToken}@127.0.0.1:${port}/ann/notes.git`;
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

  const client = await connect(annToken);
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
  const client = await connect(annToken);
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 58);
  } finally {
    await client.close();
  }
});
