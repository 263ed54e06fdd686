// A peer of the contract walk: a client generated from the served document by openapi-typescript, called
// through openapi-fetch, its workflow (client/workflow.ts) type-checked with `tsc --strict` against those
// types, then run; every answer it receives is checked against the document by a response validator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { copyFileSync, mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import openapiTS, { astToString } from 'openapi-typescript';

import { startServer } from '../js/harness.mjs';
import { pushBranches } from './repo_walk.mjs';
import { AnswerCheck } from './contract.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let server;
let doc;
let work;
// The token of rosa, the staff account the workflow starts from.
let rootToken;

before(async () => {
  server = await startServer('client');
  const res = await fetch(`${server.api}/openapi.json`);
  assert.equal(res.status, 200);
  doc = await res.json();
  const root = await server.signUp({ username: 'rosa', name: 'Rosa', email: 'rosa@example.com' });
  server.makeFirstStaff('rosa');
  rootToken = await root.createToken('client');
  work = mkdtempSync(join(tmpdir(), 'voskarn-client-'));
});

after(async () => {
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a client generated from the document type-checks strictly and runs the workflow, every answer as documented', async () => {
  // The generated types and the workflow, compiled together in a folder of their own that sees this
  // folder's packages.
  const src = join(work, 'src');
  mkdirSync(src);
  writeFileSync(join(src, 'schema.d.ts'), astToString(await openapiTS(doc)));
  copyFileSync(join(here, 'client', 'workflow.ts'), join(src, 'workflow.ts'));
  symlinkSync(join(here, 'node_modules'), join(work, 'node_modules'), 'dir');
  writeFileSync(join(work, 'package.json'), JSON.stringify({ type: 'module' }));
  const config = {
    compilerOptions: {
      target: 'ES2022', module: 'NodeNext', moduleResolution: 'NodeNext', lib: ['ES2022', 'DOM'],
      outDir: join(work, 'out'), rootDir: src, skipLibCheck: true, noEmitOnError: true,
    },
    files: [join(src, 'workflow.ts')],
  };
  writeFileSync(join(work, 'tsconfig.json'), JSON.stringify(config));
  try {
    // Beside the event loop, as every slow step here: see repo_walk.mjs.
    await promisify(execFile)(join(here, 'node_modules', '.bin', 'tsc'), ['-p', join(work, 'tsconfig.json'), '--strict'], { encoding: 'utf8' });
  } catch (err) {
    assert.fail(`tsc --strict refused the client:\n${err.stdout}${err.stderr}`);
  }

  const check = new AnswerCheck(doc, server.api);
  const host = new URL(server.origin).host;
  const { runWorkflow } = await import(pathToFileURL(join(work, 'out', 'workflow.js')).href);
  const outcome = await runWorkflow({
    baseUrl: server.api,
    fetch: (request) => check.fetch(request),
    staffToken: rootToken,
    push: (remote) => pushBranches(remote),
    gitRemote: (username, token, slug) => `http://${username}:${token}@${host}/${username}/${slug}`,
  });
  assert.deepEqual(check.faults, []);
  assert.ok(check.checked >= 18, `only ${check.checked} answers were checked`);
  assert.deepEqual(outcome.steps.slice(0, 5), ['user tsa', 'user tsb', 'repository typed_client', 'pushed', 'review approved']);
  assert.ok(outcome.steps.includes('lock held'), outcome.steps.join('; '));
  assert.equal(outcome.steps.at(-1), 'error not_found');
});
