// The official MCP client library as an agent uses the upload, attachment, lock, timer and ping tools: a
// file goes up as base64 and comes back byte for byte, is attached to a thread, a lock is taken and given
// back, a timer is set and a ping sent, each answer read as the client receives it.
//
// Needs VOSKARN_SERVER (the voskarn-server program) and the test cluster of scripts/test.sh
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startServer } from '../js/harness.mjs';

let server;
let base;
// ann's API token, made on her profile's token form.
let annToken;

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
  server = await startServer('nodemcpmore');
  base = server.base;
  const ann = await server.signUp({ username: 'ann', name: 'Ann', email: 'ann@example.com' });
  annToken = await ann.createToken('sdk');
  const call = server.client(annToken);
  await call('POST', '/users/ann/repos', { name: 'Notes', slug: 'notes', visibility: 'public', default_branch: 'main' }, 201);
  await call('POST', '/users/ann/repos/notes/threads', { title: 'Plan', body: 'The root post.', kind: 'discussion', status: 'open', priority: 'now', size: 'small' }, 201);
});

after(async () => {
  if (server) await server.stop();
});

test('an agent uploads, attaches, locks, sets a timer and pings through the official client', async () => {
  const client = await connect(annToken);
  try {
    const bytes = Buffer.from([0, 1, 2, 253, 254, 255, 10, 13]);
    const upload = await call(client, 'create_file_upload', { repo: 'ann/notes', filename: 'data.bin', content_base64: bytes.toString('base64') });
    assert.equal(upload.size_bytes, bytes.length);
    const content = await call(client, 'get_file_upload_content', { repo: 'ann/notes', uuid: upload.uuid });
    assert.deepEqual(Buffer.from(content.content_base64, 'base64'), bytes);
    const download = await fetch(`${base}/api/v1/users/ann/repos/notes/uploads/${upload.uuid}/content`, { headers: { authorization: `Bearer ${annToken}` } });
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
