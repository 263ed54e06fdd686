// The main errors of every operation: a request without credentials (401 on every operation whose security
// asks for them, and none on one open to such a caller), one with a revoked token (403 on every operation that reads one), and a request naming a record
// that does not exist (404 on every operation that lists it). Each request is otherwise well formed: a body
// the document accepts, built from the operation's request schema. `givenToken` holds the open
// operations that read a token only when one is given, with a request that makes them read it; `named` the
// operations whose path names nothing, with a request whose filter or body names a record that is missing.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

// Values for the members whose text the endpoints read as a word of their own, by member name.
const words = {
  visibility: 'public', role: 'member', status: 'open', kind: 'comment', default_branch: 'main',
  content: '---\nname: deploy\ndescription: Ship it\n---\n\nRun the steps.\n',
};

function resolve(doc, schema) {
  return schema.$ref ? resolve(doc, doc.components.schemas[schema.$ref.split('/').pop()]) : schema;
}

function sampleValue(doc, name, schema) {
  const s = resolve(doc, schema);
  if (name in words) return words[name];
  const type = [].concat(s.type)[0];
  if (s.format === 'uuid') return randomUUID();
  if (type === 'string') return s.format === 'date-time' || name.endsWith('_at') ? new Date(Date.now() + 86400000).toISOString() : 'x1';
  if (type === 'integer') return s.minimum ?? 1;
  if (type === 'boolean') return false;
  if (type === 'array') return [];
  return {};
}

// The required members (and, for a choice of members, those of the first branch).
function sampleBody(doc, schema) {
  const s = resolve(doc, schema);
  const required = [...(s.required ?? []), ...(s.oneOf?.[0]?.required ?? [])];
  return Object.fromEntries(required.map((name) => [name, sampleValue(doc, name, s.properties[name])]));
}

function sampleForm(schema) {
  const form = new FormData();
  for (const name of schema.required ?? []) {
    const count = schema.properties[name].type === 'array' ? 2 : 1;
    for (let i = 0; i < count; i += 1) form.append(name, new Blob([`part ${i}\n`], { type: 'text/plain' }), `part${i}.txt`);
  }
  return form;
}

// Path values that name nothing: unknown owners, numbers and UUIDs.
function missing(name) {
  if (name.includes('uuid')) return randomUUID();
  if (['number', 'reply_number', 'version', 'id'].includes(name)) return 987654;
  return `no-${name.replace(/_/g, '-')}`.slice(0, 20);
}

export async function walkErrors(c, { token, revoked, givenToken = {}, named = {} }) {
  for (const [operationId, { path, op }] of c.ops) {
    const content = op.requestBody?.content ?? {};
    const request = () => {
      if (content['application/json']) return { body: sampleBody(c.doc, content['application/json'].schema) };
      if (content['multipart/form-data']) return { form: sampleForm(content['multipart/form-data'].schema) };
      return {};
    };
    // A required value the document gives an example of is sent as that example (a text of a pattern).
    const query = Object.fromEntries(
      (op.parameters ?? []).filter((p) => p.in === 'query' && p.required).map((p) => [p.name, p.example ?? `q-${p.name}`]),
    );
    const params = Object.fromEntries([...path.matchAll(/\{([a-z_]+)\}/g)].map(([, name]) => [name, missing(name)]));
    // The document's security against the server: an operation that admits a caller without credentials (no
    // requirement, or an empty one among them) answers one without asking for them; every other one refuses
    // such a caller with 401 below.
    const security = op.security ?? c.doc.security ?? [];
    const anonymous = security.length === 0 || security.some((s) => Object.keys(s).length === 0);
    if (anonymous) {
      const open = await c.call(operationId, givenToken[operationId] ?? { ...request(), params, query });
      assert.notEqual(open.status, 401, `${operationId} is documented open to a caller without credentials`);
    }
    if (givenToken[operationId]) {
      await c.call(operationId, { ...givenToken[operationId], token: 'tok-unknown', expect: 401 });
      await c.call(operationId, { ...givenToken[operationId], token: revoked, expect: 403 });
    } else if (!anonymous) {
      await c.call(operationId, { ...request(), params, query, expect: 401 });
      await c.call(operationId, { ...request(), params, query, token: revoked, expect: 403 });
    }
    if (named[operationId]) await c.call(operationId, { ...named[operationId], token, expect: 404 });
    else if (op.responses['404']) await c.call(operationId, { ...request(), params, query, token, expect: 404 });
  }
}

// The plain-text refusals of the request readers, on every operation that lists them: a path segment that
// is not UTF-8 (or, without a path value, a query key given twice, or a body that is no JSON or no form),
// a body of another media type, a JSON value that is not the record, and a body announced too large; and
// the refusals of a head too large to read.
export async function walkRefusals(c, { token }) {
  for (const [operationId, { path, op }] of c.ops) {
    const plain = (status) => op.responses[status]?.content?.['text/plain'];
    const names = [...path.matchAll(/\{([a-z_]+)\}/g)].map(([, name]) => name);
    const filled = path.replace(/\{([a-z_]+)\}/g, (_, name) => encodeURIComponent(String(missing(name))));
    const json = Boolean(op.requestBody?.content?.['application/json']);
    const form = Boolean(op.requestBody?.content?.['multipart/form-data']);
    if (plain('400')) {
      const query = (op.parameters ?? []).filter((p) => p.in === 'query');
      const number = query.find((p) => ['integer', 'boolean'].some((t) => [].concat(p.schema?.type).includes(t)));
      const single = query.find((p) => p.schema?.type !== 'array');
      if (names.length > 0) {
        await c.call(operationId, { token, raw: { path: path.replace(/\{[a-z_]+\}/, '%FF').replace(/\{([a-z_]+)\}/g, (_, n) => missing(n)) }, expect: 400 });
      } else if (number) {
        await c.call(operationId, { token, raw: { path: `${path}?${number.name}=many` }, expect: 400 });
      } else if (single) {
        await c.call(operationId, { token, raw: { path: `${path}?${single.name}=1&${single.name}=2` }, expect: 400 });
      } else if (json) {
        await c.call(operationId, { token, raw: { path, body: '{"a":', contentType: 'application/json' }, expect: 400 });
      } else if (form) {
        await c.call(operationId, { token, raw: { path, body: 'x', contentType: 'multipart/form-data' }, expect: 400 });
      }
    }
    if (plain('415')) await c.call(operationId, { token, raw: { path: filled, body: '{}', contentType: 'text/plain' }, expect: 415 });
    if (plain('422')) await c.call(operationId, { token, raw: { path: filled, body: '"not a record"', contentType: 'application/json' }, expect: 422 });
    if (plain('413')) await c.callOversized(operationId, { path: filled, token, contentType: json ? 'application/json' : 'multipart/form-data; boundary=x' });
    // A head too large to read, on any operation: a request line that a long query makes too long (one the
    // operation does not read too), and header fields too large.
    await c.call(operationId, { token, raw: { path: `${filled}?pad=${'x'.repeat(70000)}` }, expect: 414 });
    await c.call(operationId, { token, headers: { 'x-pad': 'x'.repeat(70000) }, raw: { path: filled }, expect: 431 });
  }
}

// The listener's refusal of a connection over its address's cap, on every operation: 503 in plain text with
// the seconds to wait, before any request is read. The caller holds the address's connections meanwhile.
export async function walkConnectionCap(c) {
  for (const [operationId, { path, op }] of c.ops) {
    const filled = path.replace(/\{([a-z_]+)\}/g, (_, name) => encodeURIComponent(String(missing(name))));
    const refused = await c.call(operationId, { raw: { path: filled }, expect: 503 });
    const text = refused.bytes.toString('utf8');
    assert.equal(text, 'Too many connections from this address.\r\n', `${operationId}: ${text}`);
    assert.ok(op.responses['503']?.content?.['text/plain'], `${operationId}: 503 in plain text is not listed`);
  }
}
