// Every answer the REST suites received, checked against the document the server serves: the C++ test
// client writes each REST exchange of those suites into VOSKARN_REST_RECORD_DIR (ctest runs them first, as
// the fixture of this test), and each answer must be one its operation lists, with a listed media type and,
// for JSON and plain text, a body that the response validator accepts. The faults are listed per operation,
// status and media type, each with one request that met it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import responseValidator from 'openapi-response-validator';

import { startServer } from '../js/harness.mjs';

// A CommonJS module whose class is its `default` member.
const OpenAPIResponseValidator = responseValidator.default;
const recordDir = process.env.VOSKARN_REST_RECORD_DIR;
let server;
let doc;
let exchanges;

before(async () => {
  assert.ok(recordDir, 'VOSKARN_REST_RECORD_DIR must name the folder the REST suites recorded into');
  server = await startServer('recorded');
  const res = await fetch(`${server.api}/openapi.json`);
  assert.equal(res.status, 200);
  doc = await res.json();
  exchanges = [];
  for (const file of readdirSync(recordDir).filter((f) => f.endsWith('.jsonl')).sort()) {
    for (const line of readFileSync(join(recordDir, file), 'utf8').split('\n')) if (line) exchanges.push(JSON.parse(line));
  }
});

after(async () => {
  if (server) await server.stop();
});

// The media type of an answer among those a response lists: its own, else "*/*" when listed.
function listedMedia(response, contentType) {
  const listed = Object.keys(response.content ?? {});
  const own = contentType.split(';')[0].trim().toLowerCase();
  return listed.find((m) => m === own) ?? (listed.includes('*/*') ? '*/*' : undefined);
}

// The routes of /api/v1 the document leaves out: the MCP endpoint mounted beside the API, the redirect of
// the bare prefix to the documentation, and the timer routes of the four owner scopes.
const timerRoute = /^\/api\/v1\/(users|teams)\/[^/]+(\/repos\/[^/]+)?\/timers(\/[^/]+)?$/;
const leftOut = (pathname) => pathname === '/api/v1/' || pathname === '/api/v1' || pathname === '/api/v1/mcp' || pathname.startsWith('/api/v1/mcp/') ||
  timerRoute.test(pathname);

// The path item the server's router picks for a path, whatever the method: segment by segment a literal
// beats a capture, and a capture beats the rest of the path, which the download's `{filename}` takes as its
// route does (a client that follows the document encodes the slashes of a name instead).
function routeOf(document, pathname) {
  const segments = pathname.replace(/^\/api\/v1/, '').split('/');
  let best;
  for (const [path, item] of Object.entries(document.paths)) {
    const template = path.split('/');
    const rest = template.at(-1) === '{filename}';
    if (rest ? segments.length < template.length : segments.length !== template.length) continue;
    const rank = [];
    let fits = true;
    for (let i = 0; i < template.length && fits; i += 1) {
      if (!template[i].startsWith('{')) fits = template[i] === segments[i];
      else fits = segments[i] !== '';
      rank.push(!template[i].startsWith('{') ? 0 : rest && i === template.length - 1 ? 2 : 1);
    }
    if (!fits) continue;
    const at = best ? rank.findIndex((r, i) => r !== best.rank[i]) : -1;
    if (!best || (at !== -1 && rank[at] < best.rank[at])) best = { path, item, rank };
  }
  return best;
}

// The operation a recorded request reached, if any.
function operationOf(document, ex) {
  const pathname = new URL(ex.target, 'http://unused').pathname;
  const found = routeOf(document, pathname);
  const method = ex.method.toLowerCase() === 'head' ? 'get' : ex.method.toLowerCase();
  const op = found?.item[method];
  return op ? { operationId: op.operationId, path: found.path, method, op } : { pathname, known: Boolean(found) };
}

// Checks the exchanges against `document`; answers the faults, keyed "<operation> <status> <media>", each
// with the first exchange that showed it, and how many exchanges reached an operation.
// A validator depends only on its response and the document's components, which the copies the second case
// judges share with the served document, so one set serves every check: building them (each compiles its
// schemas anew) is most of the work.
const validators = new Map();
function check(document, recorded) {
  const validator = (operationId, status, media, response) => {
    const key = `${operationId} ${status} ${media}`;
    if (!validators.has(key)) {
      // The validator judges a body against the first media type of a response: it is given only the one
      // the answer came in.
      const one = media === undefined ? { description: response.description } : { description: response.description, content: { [media]: response.content[media] } };
      validators.set(key, new OpenAPIResponseValidator({ responses: { [status]: one }, components: document.components }));
    }
    return validators.get(key);
  };
  const faults = new Map();
  const fault = (key, ex, why) => {
    if (!faults.has(key)) faults.set(key, `${key}: ${ex.method} ${ex.target} answered ${ex.status} ${ex.content_type}: ${why}`);
  };
  let routed = 0;
  for (const ex of recorded) {
    const found = operationOf(document, ex);
    if (!found.operationId) {
      if (leftOut(found.pathname)) continue;
      // The router's refusals of a path no operation has (the API's fallback) and of a method a path lacks.
      if (ex.status !== (found.known ? 405 : 404)) fault(`${ex.method} ${found.pathname} ${ex.status}`, ex, 'no operation has this method and path');
      continue;
    }
    routed += 1;
    const { operationId } = found;
    const response = found.op.responses[String(ex.status)];
    if (!response) {
      fault(`${operationId} ${ex.status}`, ex, `status not listed (the operation lists ${Object.keys(found.op.responses).join(', ')})`);
      continue;
    }
    const listsContent = Object.keys(response.content ?? {}).length > 0;
    const media = listsContent ? listedMedia(response, ex.content_type) : undefined;
    if (listsContent && media === undefined) {
      fault(`${operationId} ${ex.status} ${ex.content_type}`, ex, `media type not listed (lists ${Object.keys(response.content).join(', ')})`);
      continue;
    }
    let body;
    if (media === undefined) {
      body = ex.length === 0 ? undefined : `${ex.length} bytes`;
    } else if (media === 'application/json') {
      try {
        body = JSON.parse(ex.body);
      } catch {
        fault(`${operationId} ${ex.status} ${media}`, ex, `the body is not JSON: ${String(ex.body).slice(0, 200)}`);
        continue;
      }
    } else if (media === 'text/plain') {
      body = ex.body;
    } else {
      continue;  // bytes of an upload, an event stream: the media type is all there is to judge
    }
    const errors = validator(operationId, ex.status, media, response).validateResponse(ex.status, body);
    if (errors) fault(`${operationId} ${ex.status} ${media ?? '(no content)'}`, ex, `${JSON.stringify(errors.errors)} body ${JSON.stringify(body)?.slice(0, 300)}`);
  }
  return { faults, routed };
}

test('every answer the REST suites received is one the document describes', () => {
  const { faults, routed } = check(doc, exchanges);
  // A record that reached few operations would pass without judging much: the suites reach most of them.
  const operations = new Set(exchanges.map((ex) => operationOf(doc, ex).operationId).filter(Boolean));
  assert.ok(routed > 1000 && operations.size > 150, `the record holds ${exchanges.length} exchanges, ${routed} reaching ${operations.size} operations`);
  assert.deepEqual([...faults.values()].sort(), []);
});

test('an answer the document does not list is a fault', () => {
  // The first recorded error answer of an operation, taken out of a copy of the document, must be reported.
  const ex = exchanges.find((e) => e.status >= 400 && operationOf(doc, e).operationId);
  assert.ok(ex, 'the record holds no error answer of an operation');
  const { operationId, path, method } = operationOf(doc, ex);
  const fewer = structuredClone(doc);
  delete fewer.paths[path][method].responses[String(ex.status)];
  const { faults } = check(fewer, exchanges);
  assert.ok([...faults.keys()].includes(`${operationId} ${ex.status}`), `${operationId} ${ex.status} was not reported: ${[...faults.keys()].join('; ')}`);
  // And a body that does not match its schema: the same answer, its body swapped for another shape.
  const shaped = exchanges.find((e) => e.status < 300 && e.content_type.startsWith('application/json') && e.body?.startsWith('{'));
  const wrong = { ...shaped, body: '[1, 2, 3]' };
  const { faults: bodyFaults } = check(doc, [wrong]);
  assert.equal(bodyFaults.size, 1, `a mis-shaped body of ${shaped.method} ${shaped.target} was not reported`);
});
