// Calls operations of the API by their operationId and checks every answer against the document: the status
// must be one the operation lists, and the body must match that response's schema (JSON bodies), be empty
// (responses without content) or carry the listed media type. Every check is counted per operation. The same
// checks serve a client that calls the API itself (AnswerCheck).
import assert from 'node:assert/strict';
import { request as httpRequest } from 'node:http';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

// The media type of an answer among those listed for its status (none listed: undefined); a listed "*/*"
// takes any.
function mediaOf(response, contentType) {
  const listed = response?.content ? Object.keys(response.content) : [];
  if (listed.length === 0) return undefined;
  return listed.find((m) => contentType.split(';')[0].trim() === m) ?? (listed.includes('*/*') ? '*/*' : listed[0]);
}

export class Contract {
  constructor(document, api) {
    this.doc = document;
    this.api = api;
    this.ops = new Map();
    for (const [path, item] of Object.entries(document.paths)) {
      for (const [method, op] of Object.entries(item)) this.ops.set(op.operationId, { path, method, op });
    }
    // The document is one schema resource; each response schema is reached by its JSON pointer, so the
    // references to components resolve inside it. OpenAPI's own members are not keywords: strict mode off.
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addSchema({ ...document, $id: 'openapi' });
    this.validators = new Map();
    this.seen = new Map();  // operationId -> Set of statuses answered
  }

  validator(path, method, status, media = 'application/json') {
    const key = `${method} ${path} ${status} ${media}`;
    if (!this.validators.has(key)) {
      const pointer = ['paths', path, method, 'responses', status, 'content', media, 'schema']
        .map((s) => encodeURIComponent(s.replace(/~/g, '~0').replace(/\//g, '~1'))).join('/');
      this.validators.set(key, this.ajv.getSchema(`openapi#/${pointer}`));
    }
    return this.validators.get(key);
  }

  // What the walk sends must be what the document asks for: a body exactly where one is listed, matching
  // its schema (a form's fields among its properties, the required ones present). A step that sends a body the
  // server refuses (`refusedBody`) must send one the document refuses too.
  checkRequest(operationId, path, method, op, body, form, refusedBody) {
    const listed = op.requestBody?.content ?? {};
    const sent = form ? 'multipart/form-data' : body !== undefined ? 'application/json' : undefined;
    assert.deepEqual(Object.keys(listed), sent ? [sent] : [], `${operationId}: the request body sent is not the one listed`);
    if (!sent) return;
    if (sent === 'application/json') {
      const pointer = ['paths', path, method, 'requestBody', 'content', 'application/json', 'schema']
        .map((s) => encodeURIComponent(s.replace(/~/g, '~0').replace(/\//g, '~1'))).join('/');
      const validate = this.ajv.getSchema(`openapi#/${pointer}`);
      assert.equal(validate(body), !refusedBody, `${operationId}: request body ${JSON.stringify(body)}\n${JSON.stringify(validate.errors, null, 1)}`);
    } else {
      const schema = listed[sent].schema;
      const names = new Set(form.keys());
      for (const name of names) assert.ok(name in schema.properties, `${operationId}: form field ${name} is not listed`);
      for (const name of schema.required ?? []) assert.ok(names.has(name), `${operationId}: form field ${name} is required`);
    }
  }

  // Every query key sent is a query parameter of the operation, with a value its schema takes (an integer
  // parameter read as the number the text spells, a text as it is; a key sent more than once is a repeated
  // parameter, each value judged by its items); the required ones are sent. A query the server refuses
  // (`refusedQuery`) must hold a value the document refuses too.
  checkQuery(operationId, op, query, refusedQuery = false) {
    const listed = new Map((op.parameters ?? []).filter((p) => p.in === 'query').map((p) => [p.name, p]));
    const refused = [];
    for (const [key, value] of Object.entries(query)) {
      assert.ok(listed.has(key), `${operationId}: query key ${key} is not listed`);
      let schema = listed.get(key).schema;
      const values = [].concat(value);
      if (schema?.type === 'array') schema = schema.items;
      else assert.ok(values.length === 1, `${operationId}: query key ${key} is sent ${values.length} times but is not repeated`);
      if (schema?.type !== 'integer' && schema?.type !== 'string') continue;
      const validate = this.ajv.compile(schema);
      for (const one of values) {
        if (validate(schema.type === 'integer' ? Number(one) : String(one))) continue;
        refused.push(`${key}=${JSON.stringify(one)}`);
        if (!refusedQuery) assert.fail(`${operationId}: query ${key}=${one}\n${JSON.stringify(validate.errors, null, 1)}`);
      }
    }
    if (refusedQuery) assert.ok(refused.length > 0, `${operationId}: the document takes the query ${JSON.stringify(query)} the server refuses`);
    for (const [name, p] of listed) if (p.required) assert.ok(name in query, `${operationId}: query key ${name} is required`);
  }

  url(operationId, params = {}, query = {}) {
    const entry = this.ops.get(operationId);
    assert.ok(entry, `no operation ${operationId}`);
    const path = entry.path.replace(/\{([a-z_]+)\}/g, (_, name) => {
      assert.ok(name in params, `${operationId}: no value for {${name}}`);
      return encodeURIComponent(String(params[name]));
    });
    const search = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) for (const one of [].concat(v)) search.append(k, String(one));
    const qs = search.toString();
    return `${this.api}${path}${qs ? `?${qs}` : ''}`;
  }

  // Sends the operation and checks the answer; `expect` is the status the step means to reach. `raw` sends
  // a request the document does not describe, to reach a reader's refusal: path values placed unencoded, the
  // body text as it stands with the content type given, or a query of its own.
  async call(operationId, { params = {}, query = {}, body, form, token, headers = {}, expect, refusedBody = false, refusedQuery = false, raw } = {}) {
    const { path, method, op } = this.ops.get(operationId) ?? assert.fail(`no operation ${operationId}`);
    if (!raw) {
      this.checkRequest(operationId, path, method, op, body, form, refusedBody);
      this.checkQuery(operationId, op, query, refusedQuery);
    }
    const init = { method: method.toUpperCase(), headers: { ...headers } };
    if (token) init.headers.authorization = `Bearer ${token}`;
    if (raw?.body !== undefined) {
      init.headers['content-type'] = raw.contentType;
      init.body = raw.body;
    } else if (form) {
      init.body = form;
    } else if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const controller = new AbortController();
    init.signal = controller.signal;
    const url = raw?.path ? `${this.api}${raw.path}` : this.url(operationId, params, query);
    const res = await fetch(url, init);
    const status = String(res.status);
    const contentType = res.headers.get('content-type') ?? '';
    // An event stream does not end by itself: its head is checked, then the connection is dropped.
    const streaming = mediaOf(op.responses[status], contentType) === 'text/event-stream' && contentType.startsWith('text/event-stream');
    let bytes = Buffer.alloc(0);
    if (streaming) controller.abort();
    else bytes = Buffer.from(await res.arrayBuffer());
    const what = `${operationId} answered ${status}: ${bytes.toString('utf8', 0, 600)}`;
    if (expect !== undefined) assert.equal(res.status, expect, what);
    const json = this.checkAnswer({ path, method, op, status, contentType, bytes, streaming, what, headers: res.headers });
    this.record(operationId, status);
    return { status: res.status, json, bytes, headers: res.headers };
  }

  // The answer against the document: a listed status, every header the response lists, and a body of the
  // listed media type that matches the schema (JSON), is empty (no content listed), or is text (plain text).
  // "*/*" takes the bytes of an upload in the type it was stored with. Answers the parsed JSON body, if any.
  checkAnswer({ path, method, op, status, contentType, bytes, streaming = false, what, headers }) {
    const response = op.responses[status];
    assert.ok(response, `${what}\n(status not listed; the operation lists ${Object.keys(op.responses).join(', ')})`);
    for (const name of Object.keys(response.headers ?? {})) {
      if (!headers) break;
      const value = headers.get(name);
      assert.ok(value !== null, `${what}\n(the response lists the header ${name}, which the answer lacks)`);
      const schema = response.headers[name].schema;
      if (schema?.type === 'integer') assert.ok(/^[0-9]+$/.test(value) && Number(value) >= (schema.minimum ?? 0), `${what}\n(${name}: ${value})`);
    }
    const media = mediaOf(response, contentType);
    if (media === undefined) {
      assert.equal(bytes.length, 0, `${what}\n(the response is listed without content)`);
    } else if (media === 'application/json') {
      assert.match(contentType, /^application\/json/, what);
      const json = JSON.parse(bytes.toString('utf8'));
      const validate = this.validator(path, method, status);
      assert.ok(validate(json), `${what}\n${JSON.stringify(validate.errors, null, 1)}`);
      return json;
    } else if (media === 'text/event-stream') {
      assert.ok(streaming, `${what}\n(content type ${contentType})`);
    } else if (media === 'text/plain') {
      assert.match(contentType, /^text\/plain/, what);
    }
    return undefined;
  }

  // The operation a request names: its method and the path template its path matches, literal segments
  // before captures.
  route(method, pathname) {
    const segments = pathname.split('/');
    let best;
    for (const [operationId, entry] of this.ops) {
      if (entry.method !== method) continue;
      const template = entry.path.split('/');
      if (template.length !== segments.length) continue;
      if (!template.every((t, i) => t.startsWith('{') || t === segments[i])) continue;
      const captures = template.filter((t) => t.startsWith('{')).length;
      if (!best || captures < best.captures) best = { operationId, entry, captures };
    }
    return best;
  }

  record(operationId, status) {
    if (!this.seen.has(operationId)) this.seen.set(operationId, new Set());
    this.seen.get(operationId).add(status);
  }

  // A body announced larger than any limit and never sent: the server refuses it from its head alone. Only
  // the plain-text refusal is expected.
  async callOversized(operationId, { path, token, contentType }) {
    const { method, op } = this.ops.get(operationId);
    const res = await new Promise((resolve, reject) => {
      const req = httpRequest(`${this.api}${path}`, {
        method: method.toUpperCase(),
        headers: { authorization: `Bearer ${token}`, 'content-type': contentType, 'content-length': String(2 ** 40) },
      }, resolve);
      req.on('error', reject);
      req.flushHeaders();
    });
    let text = '';
    for await (const chunk of res) text += chunk;
    res.req.destroy();
    const what = `${operationId} answered ${res.statusCode}: ${text.slice(0, 300)}`;
    assert.equal(res.statusCode, 413, what);
    assert.ok(op.responses['413']?.content?.['text/plain'], `${what}\n(413 in plain text is not listed)`);
    assert.match(res.headers['content-type'] ?? '', /^text\/plain/, what);
    this.record(operationId, '413');
  }
}

// The response validator of a client that calls the API by itself: a fetch that passes every answer on
// unchanged and checks it against the document first, keeping what did not match.
export class AnswerCheck {
  constructor(document, api) {
    this.contract = new Contract(document, api);
    this.prefix = new URL(api).pathname;
    this.faults = [];
    this.checked = 0;
  }

  async fetch(request) {
    const res = await fetch(request);
    const bytes = Buffer.from(await res.clone().arrayBuffer());
    const url = new URL(request.url);
    const method = request.method.toLowerCase();
    const status = String(res.status);
    const what = `${request.method} ${url.pathname} answered ${status}: ${bytes.toString('utf8', 0, 300)}`;
    this.checked += 1;
    try {
      const found = this.contract.route(method, url.pathname.slice(this.prefix.length));
      assert.ok(found, `${what}\n(no operation of the document has this method and path)`);
      const { path, op } = found.entry;
      this.contract.checkAnswer({ path, method, op, status, contentType: res.headers.get('content-type') ?? '', bytes, what, headers: res.headers });
      this.contract.record(found.operationId, status);
    } catch (err) {
      this.faults.push(err.message);
    }
    return res;
  }
}
