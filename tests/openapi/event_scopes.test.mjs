// The event scope and kind parameters of the document are what the server reads: each a list given once per
// value (the server reads every one), each scope held to the document's pattern, and a text the pattern refuses
// is one the server refuses as malformed (400 "Invalid scope '<text>'.") while one it takes is read, whether the
// scope it names is found or not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Ajv2020 from 'ajv/dist/2020.js';

import { startServer } from '../js/harness.mjs';

let server;
let doc;
let token;

before(async () => {
  server = await startServer('openapiscopes');
  doc = await (await fetch(`${server.api}/openapi.json`)).json();
  const ann = await server.signUp({ username: 'ann' });
  token = await ann.createToken('scopes');
  // Events of two kinds in ann's own scope.
  await server.client(token)('POST', '/users/ann/repos', { name: 'Notes', slug: 'notes', visibility: 'public', default_branch: 'main' });
  await server.client(token)('POST', '/teams', { name: 'Core', slug: 'core' });
});

after(async () => {
  if (server) await server.stop();
});

const parameter = (operationId, name) => {
  for (const item of Object.values(doc.paths))
    for (const op of Object.values(item)) if (op.operationId === operationId) return op.parameters.find((p) => p.name === name);
  return undefined;
};

// The operations that read event scopes, with their parameters' names and a path for a plain read.
const readers = [
  { operationId: 'listEvents', scope: 'scope', kind: 'kind', path: '/events' },
  { operationId: 'getUserHistory', scope: 'scope[]', kind: 'kind[]', path: '/users/ann/history' },
  { operationId: 'tailEvents', scope: 'scope', kind: 'kind' },
];

const get = async (path, pairs) => {
  const res = await fetch(`${server.api}${path}?${new URLSearchParams(pairs)}`, { headers: { authorization: `Bearer ${token}` } });
  return { status: res.status, json: await res.json().catch(() => null) };
};

test('every scope and kind parameter is a list given once for each value', async () => {
  for (const r of readers) {
    for (const name of [r.scope, r.kind]) {
      const p = parameter(r.operationId, name);
      assert.ok(p, `${r.operationId} ?${name}`);
      assert.equal(p.schema.type, 'array', `${r.operationId} ?${name}`);
      assert.equal(p.style, 'form', `${r.operationId} ?${name}`);
      assert.equal(p.explode, true, `${r.operationId} ?${name}`);
    }
    assert.deepEqual(parameter(r.operationId, r.scope).schema.items, parameter('listEvents', 'scope').schema.items, r.operationId);
  }
  assert.equal(parameter('listEvents', 'scope').required, true);

  // The server reads each value given: a second scope that is malformed is refused, two good ones are read,
  // and two kinds list the events of both.
  for (const r of readers.filter((x) => x.path)) {
    const refused = await get(r.path, [[r.scope, 'user:ann'], [r.scope, 'user']]);
    assert.equal(refused.status, 400, r.operationId);
    assert.equal(refused.json.detail, "Invalid scope 'user'.", r.operationId);
    assert.equal((await get(r.path, [[r.scope, 'user:ann'], [r.scope, 'repo:ann/notes']])).status, 200, r.operationId);
  }
  const all = await get('/events', [['scope', 'user:ann'], ['per_page', '100']]);
  assert.equal(all.status, 200);
  const kinds = [...new Set(all.json.results.map((e) => e.kind))];
  assert.ok(kinds.length >= 2, `the account's events are of two kinds at least: ${kinds}`);
  for (const r of readers.filter((x) => x.path)) {
    const one = await get(r.path, [[r.scope, 'user:ann'], [r.kind, kinds[0]]]);
    const both = await get(r.path, [[r.scope, 'user:ann'], [r.kind, kinds[0]], [r.kind, kinds[1]]]);
    assert.deepEqual([...new Set(one.json.results.map((e) => e.kind))], [kinds[0]], r.operationId);
    assert.deepEqual(new Set(both.json.results.map((e) => e.kind)), new Set(kinds.slice(0, 2)), r.operationId);
  }
});

test('the scope pattern takes exactly the texts the server reads', async () => {
  const ajv = new Ajv2020({ strict: false });
  const fits = ajv.compile(parameter('listEvents', 'scope').schema.items);
  const texts = [
    'self', 'user:ann', 'user:nobody', 'team:core', 'repo:ann/notes', 'repo:teams/core/web', 'repo:teamsx/notes',
    'pull:ann/notes/7', 'pull:ann/notes/007', 'pull:ann/notes/+7', 'thread:teams/core/web/3', 'thread:ann/notes/1',
    '', 'self2', 'nope:x', 'user', 'user:', 'user:a/b', 'team:a/b', 'repo:ann', 'repo:ann/', 'repo:/notes',
    'repo:teams/web', 'repo:ann/notes/x', 'repo:teams/core/web/x', 'pull:ann/notes', 'pull:ann/notes/0',
    'pull:ann/notes/-1', 'pull:ann/notes/x', 'pull:teams/notes/2', 'thread:ann/7', 'thread:a/b/c/7',
  ];
  for (const r of readers.filter((x) => x.path)) {
    for (const text of texts) {
      const answer = await get(r.path, [[r.scope, text]]);
      const malformed = answer.status === 400 && answer.json?.detail === `Invalid scope '${text}'.`;
      assert.equal(fits(text), !malformed, `${r.operationId} ${JSON.stringify(text)}: ${answer.status} ${JSON.stringify(answer.json)}`);
    }
  }
});
