// Every string a client can hand the server, made hostile: for each operation of the served API description
// and each tool the MCP endpoint lists, every string field (JSON body member, query or path parameter, tool
// argument) is sent once as 1 MB of text and once holding a NUL, the other fields valid where the schema lets
// a minimal valid value be built, by a staff user with a token. The server may refuse (any 4xx) or accept;
// it must never fail (5xx, a JSON-RPC internal error, or a tool result that reports one).
//
// Needs VOSKARN_SERVER (the voskarn-server program) and the test cluster of scripts/test.sh
// (VOSKARN_TEST_PG_URL, VOSKARN_TEST_TEMPLATE_DB).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { startServer } from '../js/harness.mjs';
// The branch pusher of the API description's walk, shared with that suite.
import { pushBranches } from '../openapi/repo_walk.mjs';

// ada's token (ada is staff), made on her profile's token form.
let TOKEN;
// A body field of 1 MB fits the 1 MiB body limit with room for the rest of the body. A query or path value
// that long would only meet the frame's header limit, so those get a length that reaches the handler and is
// still far beyond what any index row holds.
const BIG = 'a'.repeat(1_000_000);
const LONG_URL_VALUE = 'a'.repeat(40_000);
const withNul = (valid) => `${valid ?? 'x'}\u0000y`;
// A file's name travels in a part's head, which the multipart reader holds to 16 KiB.
const fileName = (hostile) => (hostile === BIG ? `${'a'.repeat(10_000)}.txt` : hostile);

let server;
let base;
let api;
// Values of the world the fields refer to, by name: filled by `before`.
const world = {};

// One request; the answer's status and the start of its body. A streamed answer (the event stream) is not
// read past its head.
async function send(method, url, { body, token = TOKEN, form } = {}) {
  const headers = { authorization: `Bearer ${token}` };
  let payload;
  if (form) payload = form;
  else if (body !== undefined) {
    headers['content-type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 60000);
  try {
    const res = await fetch(url, { method: method.toUpperCase(), headers, body: payload, signal: abort.signal });
    let text = '';
    if ((res.headers.get('content-type') ?? '').startsWith('text/event-stream')) abort.abort();
    else text = await res.text();
    return { status: res.status, text };
  } finally {
    clearTimeout(timer);
  }
}

async function must(method, path, body, expect = [200, 201]) {
  const res = await send(method, `${api}${path}`, { body });
  assert.ok(expect.includes(res.status), `${method} ${path}: ${res.status} ${res.text.slice(0, 300)}`);
  return res.text ? JSON.parse(res.text) : undefined;
}

async function upload(repoPath) {
  const form = new FormData();
  form.append('file', new Blob([Buffer.from('some bytes')]), 'notes.txt');
  const res = await send('post', `${api}${repoPath}/uploads`, { form });
  assert.equal(res.status, 201, res.text);
  return JSON.parse(res.text);
}

async function uploadGroup(repoPath) {
  const form = new FormData();
  form.append('name', 'Shots');
  form.append('file', new Blob([Buffer.from('one')]), 'one.txt');
  form.append('file', new Blob([Buffer.from('two')]), 'two.txt');
  const res = await send('post', `${api}${repoPath}/upload-groups`, { form });
  assert.equal(res.status, 201, res.text);
  return JSON.parse(res.text);
}

before(async () => {
  server = await startServer('nodehostile');
  base = server.origin;
  api = server.api;
  const ada = await server.signUp({ username: 'ada', name: 'Ada', email: 'ada@example.com' });
  server.makeFirstStaff('ada');
  TOKEN = await ada.createToken('fuzz');

  // A second user, a team with both as owners, and a repository of each owner form with two branches, a
  // pull, a thread with a reply, and the named things the paths lead to.
  const bob = await must('post', '/users', { username: 'bob', email: 'bob@example.com', name: 'Bob' }, [201]);
  world.user_uuid = bob.uuid;
  await must('post', '/teams', { name: 'Crew', slug: 'crew' }, [201]);
  await must('post', '/teams/crew/members', { username: 'bob', role: 'owner' }, [201]);
  const repos = { user: '/users/ada/repos/fz', team: '/teams/crew/repos/fz' };
  await must('post', '/users/ada/repos', { name: 'Fz', slug: 'fz', visibility: 'public', default_branch: 'main' }, [201]);
  await must('post', '/teams/crew/repos', { name: 'Fz', slug: 'fz', visibility: 'public', default_branch: 'main' }, [201]);
  const host = base.replace('http://', '');
  await pushBranches(`http://ada:${TOKEN}@${host}/ada/fz`);
  await pushBranches(`http://ada:${TOKEN}@${host}/teams/crew/fz`);
  for (const [form, path] of Object.entries(repos)) {
    const locator = form === 'user' ? 'ada/fz' : 'teams/crew/fz';
    await must('post', `${path}/pulls`, { source_repo: locator, source_ref: 'feature', target_ref: 'main', title: 'Plan', body: 'Look.' }, [201]);
    await must('post', `${path}/threads`, { title: 'Plan', body: 'The root post.' }, [201]);
    await must('post', `${path}/threads/1/replies`, { kind: 'comment', body: 'A reply.' }, [201]);
    const rule = await must('post', `${path}/protections`, { branch_pattern: 'release/*', require_pull: true, require_pull_single_commit: false, require_fastforward: false, require_owner_merge: false, allow_owner_bypass: true, require_num_approvals: 1 }, [201]);
    world[`${form}.protection_uuid`] = rule.uuid;
    const up = await upload(path);
    world[`${form}.upload_uuid`] = up.uuid;
    world[`${form}.group_uuid`] = (await uploadGroup(path)).uuid;
  }
  // bob reviews ada's pulls: a reviewer other than the author.
  const bobToken = (await must('post', '/api-tokens', { name: 'bob', username: 'bob' }, [201])).token;
  for (const [form, path] of Object.entries(repos)) {
    const res = await send('post', `${api}${path}/pulls/1/reviews`, { token: bobToken, body: { status: 'open', body: 'Reading.' } });
    assert.equal(res.status, 201, res.text);
    world[`${form}.review_uuid`] = JSON.parse(res.text).uuid;
  }
  world['api-tokens.uuid'] = (await must('post', '/api-tokens', { name: 'spare', username: 'ada' }, [201])).uuid;
  world['rate-limits.uuid'] = (await must('post', '/rate-limits', { scope: 'api:ping-user', max_requests: 100, window_seconds: 60, is_enabled: false }, [201])).uuid;
  world['signup-invites.uuid'] = (await must('post', '/signup-invites', { email: 'new@example.com', expires_at: '3d' }, [201])).uuid;
  for (const [form, path] of Object.entries({ ...repos, team_scope: '/teams/crew', user_scope: '/users/ada' })) {
    const t = await must('post', `${path}/timers`, { message: 'Look again.', run_in: '2h' }, [201]);
    world[`${form}.timer_uuid`] = t.uuid;
    await must('post', `${path}/skills`, { content: skillDocument('plan') }, [201]);
  }
});

after(async () => {
  if (server) await server.stop();
});

// The document's schema with its references followed and its alternatives narrowed to the first one that
// is not null.
function resolve(doc, schema, depth = 0) {
  if (!schema || depth > 20) return schema ?? {};
  if (schema.$ref) {
    const target = schema.$ref.replace(/^#\//, '').split('/').reduce((o, k) => o?.[k.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
    return resolve(doc, target, depth + 1);
  }
  for (const key of ['oneOf', 'anyOf']) {
    if (schema[key]) {
      const chosen = schema[key].find((s) => resolve(doc, s, depth + 1).type !== 'null') ?? schema[key][0];
      return resolve(doc, { ...schema, [key]: undefined, ...resolve(doc, chosen, depth + 1) }, depth + 1);
    }
  }
  if (schema.allOf) {
    let merged = { ...schema, allOf: undefined };
    for (const part of schema.allOf) {
      const r = resolve(doc, part, depth + 1);
      merged = { ...merged, ...r, properties: { ...merged.properties, ...r.properties }, required: [...(merged.required ?? []), ...(r.required ?? [])] };
    }
    return merged;
  }
  return schema;
}

function typeOf(schema) {
  const t = schema.type;
  if (Array.isArray(t)) return t.find((x) => x !== 'null') ?? t[0];
  if (t) return t;
  if (schema.properties) return 'object';
  if (schema.enum) return typeof schema.enum[0];
  return undefined;
}

let fresh = 0;

function skillDocument(name) {
  return `---\nname: ${name}\ndescription: A plan for the fuzz.\n---\n# Plan\n\nThe steps.\n`;
}

// A valid value for the field `name`: the world's own where the field names something that exists, else
// one the schema offers, else a plain one of its type. `where` tells the owner form of the path.
function valid(doc, name, schema, where) {
  const s = resolve(doc, schema);
  const t = typeOf(s);
  if (s.enum?.length) return s.enum.find((v) => v !== null);
  if (s.const !== undefined) return s.const;
  if (t === 'string') {
    const known = {
      repo: where === 'team' ? 'teams/crew/fz' : 'ada/fz',
      source_repo: where === 'team' ? 'teams/crew/fz' : 'ada/fz',
      source_ref: 'feature', target_ref: 'main', ref: 'main', default_branch: 'main',
      username: 'bob', team: 'crew', team_slug: 'crew', repo_slug: 'fz', owner: 'ada',
      email: `fz${++fresh}@example.com`, slug: `fz${++fresh}`, skill_slug: `fz${++fresh}`,
      lock_name: 'deploy', request_uuid: randomUUID(), ticket_uuid: randomUUID(),
      expires_at: '3d', run_in: '2h', time_of_day: '09:00', timezone: 'UTC', branch_pattern: `rel${++fresh}/*`,
      scope: 'api:ping-user', content_base64: Buffer.from('hello').toString('base64'), filename: 'notes.txt',
      path: 'README.md', user_uuid: world.user_uuid, visibility: 'public', kind: 'comment', status: 'open', role: 'member',
      public_repo_pull_policy: 'any', content: skillDocument(`fz${++fresh}`), group_uuid: world[`${where}.group_uuid`], password: 'a-long-enough-password-1',
      review_uuid: world[`${where}.review_uuid`], upload_uuid: world[`${where}.upload_uuid`],
      protection_uuid: world[`${where}.protection_uuid`], timer_uuid: world[`${where}.timer_uuid`],
    };
    if (name in known && known[name] !== undefined) return known[name];
    if (s.format === 'uuid') return randomUUID();
    if (s.format === 'date-time') return new Date(Date.now() + 86400000).toISOString();
    if (s.examples?.length) return s.examples[0];
    if (s.example !== undefined) return s.example;
    if (s.default !== undefined && s.default !== null) return s.default;
    return `v${++fresh}`;
  }
  if (t === 'integer' || t === 'number') {
    if (s.default !== undefined && s.default !== null) return s.default;
    return Math.max(1, s.minimum ?? 1);
  }
  if (t === 'boolean') return s.default ?? false;
  if (t === 'array') {
    const n = s.minItems ?? 0;
    return Array.from({ length: n }, () => valid(doc, name, s.items ?? {}, where));
  }
  if (t === 'object') return minimal(doc, s, where);
  return 'x';
}

function minimal(doc, schema, where) {
  const s = resolve(doc, schema);
  const out = {};
  for (const key of s.required ?? []) out[key] = valid(doc, key, s.properties?.[key] ?? {}, where);
  return out;
}

// Every string member of the object schema, as a path of keys, nested objects included.
function stringPaths(doc, schema, prefix = [], depth = 0) {
  const s = resolve(doc, schema);
  const found = [];
  if (depth > 3) return found;
  for (const [key, prop] of Object.entries(s.properties ?? {})) {
    const p = resolve(doc, prop);
    const t = typeOf(p);
    if (t === 'string' || (Array.isArray(p.type) && p.type.includes('string'))) found.push([...prefix, key]);
    else if (t === 'object') found.push(...stringPaths(doc, p, [...prefix, key], depth + 1));
    else if (t === 'array' && typeOf(resolve(doc, p.items ?? {})) === 'string') found.push([...prefix, key, 0]);
    else if (t === 'array' && typeOf(resolve(doc, p.items ?? {})) === 'object') {
      for (const inner of stringPaths(doc, p.items, [], depth + 1)) found.push([...prefix, key, 0, ...inner]);
    }
  }
  return found;
}

// `body` with the member at `path` set to `value`, the objects on the way made from their schemas.
function setAt(doc, schema, body, path, value, where) {
  const out = structuredClone(body);
  let node = out;
  let s = resolve(doc, schema);
  for (let i = 0; i < path.length - 1; i += 1) {
    const key = path[i];
    const child = typeof key === 'number' ? resolve(doc, s.items ?? {}) : resolve(doc, s.properties?.[key] ?? {});
    if (node[key] === undefined || node[key] === null || typeof node[key] !== 'object') {
      node[key] = typeOf(child) === 'array' ? [] : minimal(doc, child, where);
    }
    if (Array.isArray(node[key]) && node[key].length === 0 && typeof path[i + 1] === 'number') {
      node[key].push(typeOf(resolve(doc, child.items ?? {})) === 'object' ? minimal(doc, child.items, where) : '');
    }
    node = node[key];
    s = child;
  }
  node[path[path.length - 1]] = value;
  return out;
}

// The path's own values: the owner form decides which repository, review, upload or timer a name means.
function formOf(path) {
  if (path.startsWith('/teams/{team_slug}/repos/')) return 'team';
  if (path.startsWith('/users/{username}/repos/')) return 'user';
  if (path.startsWith('/teams/{team_slug}/')) return 'team_scope';
  if (path.startsWith('/users/{username}/')) return 'user_scope';
  return 'user';
}

function pathValue(path, name) {
  const where = formOf(path);
  const owner = where === 'team' || where === 'team_scope';
  const values = {
    username: owner ? 'bob' : 'ada', team_slug: 'crew', repo_slug: 'fz', number: 1, reply_number: 1, version: 1,
    id: 1, lock_name: 'deploy', skill_slug: 'plan', filename: 'notes.txt',
    review_uuid: world[`${where}.review_uuid`], upload_uuid: world[`${where}.upload_uuid`],
    protection_uuid: world[`${where}.protection_uuid`], timer_uuid: world[`${where}.timer_uuid`], user_uuid: world.user_uuid,
  };
  if (name === 'uuid') {
    for (const family of ['api-tokens', 'rate-limits', 'signup-invites']) if (path.startsWith(`/${family}/`)) return world[`${family}.uuid`];
  }
  return values[name] ?? randomUUID();
}

// The required body members an operation gives values of its own.
function overridden(operationId, schema, doc) {
  const out = {};
  for (const key of resolve(doc, schema).required ?? []) {
    const value = override(operationId, key);
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// Values an operation needs that differ from what the name means elsewhere: an event scope, a user to make.
function override(operationId, name) {
  const values = {
    listEvents: { scope: 'user:ada' },
    tailEvents: { scope: 'user:ada' },
    getUserHistory: { 'scope[]': 'user:ada' },
    createUser: { username: `fz${++fresh}` },
  };
  return values[operationId]?.[name];
}

function urlOf(path, params, query) {
  const filled = path.replace(/\{([a-z_]+)\}/g, (_, name) => encodeURIComponent(String(params[name])));
  const search = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) search.append(k, String(v));
  const q = search.toString();
  return `${api}${filled}${q ? `?${q}` : ''}`;
}

function describe(status, text) {
  return `${status} ${text.slice(0, 200).replace(/\s+/g, ' ')}`;
}

test('1 MB or a NUL in any string of any operation of the document answers no 5xx', async () => {
  const doc = JSON.parse((await send('get', `${api}/openapi.json`)).text);
  const failures = [];
  let sent = 0;
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (!['get', 'post', 'put', 'patch', 'delete'].includes(method)) continue;
      const where = formOf(path);
      const parameters = (op.parameters ?? []).map((p) => (p.$ref ? resolve(doc, p) : p));
      const params = {};
      const query = {};
      const queryValue = (p) => override(op.operationId, p.name) ?? valid(doc, p.name, p.schema ?? {}, where);
      for (const p of parameters) {
        if (p.in === 'path') params[p.name] = pathValue(path, p.name);
        if (p.in === 'query' && p.required) query[p.name] = queryValue(p);
      }
      const bodySchema = op.requestBody?.content?.['application/json']?.schema;
      const body = bodySchema ? { ...minimal(doc, bodySchema, where), ...overridden(op.operationId, bodySchema, doc) } : undefined;
      const cases = [];
      for (const p of parameters) {
        if (typeOf(resolve(doc, p.schema ?? {})) !== 'string' || !['path', 'query'].includes(p.in)) continue;
        const room = p.in === 'path' ? params : query;
        const keep = room[p.name];
        // The NUL goes into a value that would be looked up, so that it reaches the lookup.
        for (const hostile of [LONG_URL_VALUE, withNul(keep ?? queryValue(p))]) {
          room[p.name] = hostile;
          cases.push({ field: `${p.in} ${p.name}`, url: urlOf(path, params, query), body, nul: hostile !== LONG_URL_VALUE });
        }
        if (keep === undefined) delete room[p.name];
        else room[p.name] = keep;
      }
      if (bodySchema) {
        for (const at of stringPaths(doc, bodySchema)) {
          for (const hostile of [BIG, withNul('x')]) {
            cases.push({ field: `body ${at.join('.')}`, url: urlOf(path, params, query), body: setAt(doc, bodySchema, body, at, hostile, where), nul: hostile !== BIG });
          }
        }
      }
      const formSchema = op.requestBody?.content?.['multipart/form-data']?.schema;
      if (formSchema) {
        const s = resolve(doc, formSchema);
        const isFile = (p) => p.format === 'binary' || resolve(doc, p.items ?? {}).format === 'binary';
        const fields = Object.entries(s.properties ?? {}).map(([name, p]) => [name, resolve(doc, p)]);
        // Every file field with its fewest files, named plainly, and one text field (or a file's name) hostile.
        const formWith = (hostileField, value) => {
          const form = new FormData();
          for (const [name, p] of fields) {
            if (isFile(p)) {
              for (let i = 0; i < Math.max(1, p.minItems ?? 1); i += 1) {
                form.append(name, new Blob([Buffer.from(`part ${i}`)]), hostileField === name ? fileName(value) : `part${i}.txt`);
              }
            } else if (hostileField === name) form.append(name, value);
          }
          return form;
        };
        for (const [name] of fields) {
          for (const hostile of [BIG, withNul('x')]) {
            cases.push({ field: `form ${name}`, url: urlOf(path, params, query), form: () => formWith(name, hostile), nul: hostile !== BIG });
          }
        }
      }
      for (const c of cases) {
        const res = await send(method, c.url, c.form ? { form: c.form() } : { body: c.body });
        sent += 1;
        if (res.status >= 500) failures.push(`${op.operationId} ${c.field}${c.nul ? ' (NUL)' : ' (long)'}: ${describe(res.status, res.text)}`);
      }
    }
  }
  assert.ok(sent > 300, `only ${sent} requests were made: the document was not walked`);
  assert.deepEqual(failures, []);
});

test('1 MB or a NUL in any string argument of any MCP tool answers no internal error', async () => {
  const client = new Client({ name: 'voskarn-hostile-fields', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${api}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  }));
  const failures = [];
  let sent = 0;
  try {
    const { tools } = await client.listTools();
    for (const tool of tools) {
      const schema = tool.inputSchema;
      for (const where of ['user', 'team']) {
        const args = minimal({}, schema, where);
        for (const at of stringPaths({}, schema)) {
          for (const hostile of [BIG, withNul('x')]) {
            const argsNow = setAt({}, schema, args, at, hostile, where);
            sent += 1;
            try {
              // A tool words a failure of the store as a result too, with the internal error's words.
              const result = await client.callTool({ name: tool.name, arguments: argsNow });
              const said = (result.content ?? []).map((c) => c.text ?? '').join(' ');
              if (result.isError && /internal error/i.test(said)) {
                failures.push(`${tool.name} ${at.join('.')}${hostile === BIG ? ' (long)' : ' (NUL)'}: ${said.slice(0, 200)}`);
              }
            } catch (err) {
              const status = err?.code;
              // A JSON-RPC error for bad input is a refusal; an internal error or an HTTP 5xx is a failure.
              const internal = (err instanceof McpError && status === -32603) || (typeof status === 'number' && status >= 500);
              if (internal) failures.push(`${tool.name} ${at.join('.')}${hostile === BIG ? ' (long)' : ' (NUL)'}: ${status} ${String(err.message).slice(0, 200)}`);
            }
          }
        }
        // A tool that names no repository has one form only.
        if (!('repo' in (schema.properties ?? {}))) break;
      }
    }
  } finally {
    await client.close();
  }
  assert.ok(sent > 100, `only ${sent} calls were made: the tools were not walked`);
  assert.deepEqual(failures, []);
});
