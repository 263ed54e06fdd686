// Calls operations of the API by their operationId and checks every answer against the document: the status
// must be one the operation lists, and the body must match that response's schema (JSON bodies), be empty
// (responses without content) or carry the listed media type. Every check is counted per operation.
import assert from 'node:assert/strict';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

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

  validator(path, method, status) {
    const key = `${method} ${path} ${status}`;
    if (!this.validators.has(key)) {
      const pointer = ['paths', path, method, 'responses', status, 'content', 'application/json', 'schema']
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

  // Every query key sent is a query parameter of the operation; the required ones are sent.
  checkQuery(operationId, op, query) {
    const listed = new Map((op.parameters ?? []).filter((p) => p.in === 'query').map((p) => [p.name, p]));
    for (const key of Object.keys(query)) assert.ok(listed.has(key), `${operationId}: query key ${key} is not listed`);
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

  // Sends the operation and checks the answer; `expect` is the status the step means to reach.
  async call(operationId, { params = {}, query = {}, body, form, token, headers = {}, expect, refusedBody = false } = {}) {
    const { path, method, op } = this.ops.get(operationId) ?? assert.fail(`no operation ${operationId}`);
    this.checkRequest(operationId, path, method, op, body, form, refusedBody);
    this.checkQuery(operationId, op, query);
    const init = { method: method.toUpperCase(), headers: { ...headers } };
    if (token) init.headers.authorization = `Bearer ${token}`;
    if (form) {
      init.body = form;
    } else if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const controller = new AbortController();
    init.signal = controller.signal;
    const res = await fetch(this.url(operationId, params, query), init);
    const status = String(res.status);
    const contentType = res.headers.get('content-type') ?? '';
    const response = op.responses[status];
    const media = response?.content ? Object.keys(response.content) : [];
    // An event stream does not end by itself: its head is checked, then the connection is dropped.
    const streaming = media[0] === 'text/event-stream' && contentType.startsWith('text/event-stream');
    let bytes = Buffer.alloc(0);
    if (streaming) controller.abort();
    else bytes = Buffer.from(await res.arrayBuffer());
    const what = `${operationId} answered ${status}: ${bytes.toString('utf8', 0, 600)}`;
    if (expect !== undefined) assert.equal(res.status, expect, what);
    assert.ok(response, `${what}\n(status not listed; the operation lists ${Object.keys(op.responses).join(', ')})`);
    let json;
    if (media.length === 0) {
      assert.equal(bytes.length, 0, `${what}\n(the response is listed without content)`);
    } else if (media[0] === 'application/json') {
      assert.match(contentType, /^application\/json/, what);
      json = JSON.parse(bytes.toString('utf8'));
      const validate = this.validator(path, method, status);
      assert.ok(validate(json), `${what}\n${JSON.stringify(validate.errors, null, 1)}`);
    } else if (media[0] === 'text/event-stream') {
      assert.ok(streaming, `${what}\n(content type ${contentType})`);
    }
    // application/octet-stream: the bytes of an upload, answered with the type it was stored with.
    if (!this.seen.has(operationId)) this.seen.set(operationId, new Set());
    this.seen.get(operationId).add(status);
    return { status: res.status, json, bytes, headers: res.headers };
  }
}
