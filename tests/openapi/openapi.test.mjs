// The API description document against the server that serves it: it validates as OpenAPI 3.1 with the
// Redocly CLI, and a scripted walk through the API (every operation to a success, and the errors the document
// lists) sends only requests the document describes and gets only answers it lists, with bodies that match
// their schemas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { randomUUID } from 'node:crypto';
import { connect } from 'node:net';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../js/harness.mjs';
import { Contract } from './contract.mjs';
import { walkRepository, walkForks } from './repo_walk.mjs';
import { walkLocks, walkSkills, walkTimers } from './scope_walk.mjs';
import { walkErrors, walkRefusals, walkConnectionCap } from './error_walk.mjs';
import { walkAttachments } from './attachment_walk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let server;
let doc;
let text;
let c;
// The token of rosa, the staff account the walks start from ("root" is a reserved username).
let rootToken;
// The walkers' credentials, made by the first walk.
const users = {};
// What the repository walks made, by owner form.
const made = {};

before(async () => {
  server = await startServer('openapi');
  const res = await fetch(`${server.api}/openapi.json`);
  assert.equal(res.status, 200);
  text = await res.text();
  doc = JSON.parse(text);
  c = new Contract(doc, server.api);
  const root = await server.signUp({ username: 'rosa', name: 'Rosa', email: 'rosa@example.com' });
  server.makeFirstStaff('rosa');
  rootToken = await root.createToken('walk');
});

after(async () => {
  if (server) await server.stop();
});

// The lint runs beside the event loop, not in place of it: a pooled connection that the server closes as idle
// meanwhile is then seen closed, not handed to the next request.
const run = promisify(execFile);

test('the document validates as OpenAPI 3.1 with the Redocly CLI', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'voskarn-openapi-'));
  try {
    const file = join(dir, 'openapi.json');
    writeFileSync(file, text);
    // A problem of error severity makes the command fail; its report is the assertion message.
    let out;
    try {
      const lint = run(join(here, 'node_modules', '.bin', 'redocly'), ['lint', '--config', join(here, 'redocly.yaml'), '--format', 'json', file],
        // Nothing leaves the machine: no usage report, no update check.
        { encoding: 'utf8', maxBuffer: 64 << 20, env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } });
      lint.child.stdin.end();
      ({ stdout: out } = await lint);
    } catch (err) {
      assert.fail(`redocly lint failed:\n${err.stdout}\n${err.stderr}`);
    }
    const report = JSON.parse(out);
    assert.deepEqual(report.problems.filter((p) => p.severity === 'error'), []);
    assert.equal(report.totals.errors, 0);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the document is the same bytes on every request, open to every client', async () => {
  const again = await c.call('getOpenApiDocument', { expect: 200 });
  assert.equal(again.bytes.toString('utf8'), text);
  // The server URL comes from the API base URL the server was given (its base URL joined with "api/").
  assert.deepEqual(doc.servers, [{ url: 'http://127.0.0.1/api/v1', description: 'voskarn API V1' }]);
  // 122 paths with 208 operations and 42 schemas; none of them a timer's.
  assert.equal(Object.keys(doc.paths).length, 122);
  assert.equal(c.ops.size, 208);
  assert.equal(Object.keys(doc.components.schemas).length, 42);
  assert.deepEqual(Object.keys(doc.paths).filter((path) => path.includes('/timers')), []);
});

test('users and teams', async () => {
  const root = rootToken;
  await c.call('checkUsername', { query: { username: 'ann' }, expect: 200 });
  users.ann = (await c.call('createUser', { token: root, body: { username: 'ann', email: 'ann@example.com', name: 'Ann' }, expect: 201 })).json;
  users.bob = (await c.call('createUser', { token: root, body: { username: 'bob', email: 'bob@example.com', name: 'Bob', is_staff: false }, expect: 201 })).json;
  await c.call('checkUsername', { query: { username: 'ann' }, expect: 409 });
  await c.call('createUser', { token: root, body: { username: 'ann', email: 'ann2@example.com', name: 'Ann' }, expect: 409 });
  await c.call('suggestUsers', { query: { search: 'an', scope: 'team:none' }, expect: 200 });
  await c.call('listUsers', { token: root, query: { is_active: true, page: 1, per_page: 5 }, expect: 200 });
  // A page or size of 0 is read as 1 and a size over 100 as 100: requests the document describes.
  const raised = await c.call('listUsers', { token: root, query: { page: 0, per_page: 0 }, expect: 200 });
  assert.equal(raised.json.results.length, 1);
  const lowered = await c.call('listUsers', { token: root, query: { per_page: 500 }, expect: 200 });
  assert.ok(lowered.json.results.length <= 100);
  await c.call('getSelf', { token: root, expect: 200 });
  await c.call('getUser', { token: root, params: { username: 'ann' }, expect: 200 });
  await c.call('updateUser', { token: root, params: { username: 'ann' }, body: { name: 'Ann A.' }, expect: 200 });
  await c.call('updateUser', { token: root, params: { username: 'bob' }, body: { email: 'ann@example.com' }, expect: 409 });
  // The activity changes on its own path: the document lists no such member of an update, and the server refuses it.
  await c.call('updateUser', { token: root, params: { username: 'ann' }, body: { activity: 'writing' }, refusedBody: true, expect: 400 });
  await c.call('getUserActivity', { token: root, params: { username: 'ann' }, expect: 200 });
  await c.call('updateUserActivity', { token: root, params: { username: 'ann' }, body: { activity: 'writing' }, expect: 200 });

  const annToken = (await c.call('createApiToken', { token: root, body: { name: 'ann', username: 'ann' }, expect: 201 })).json.token;
  const bobToken = (await c.call('createApiToken', { token: root, body: { name: 'bob', username: 'bob', expires_at: null }, expect: 201 })).json.token;
  assert.ok(annToken && bobToken);
  users.ann.token = annToken;
  users.bob.token = bobToken;

  await c.call('checkTeamSlug', { query: { slug: 'crew' }, expect: 200 });
  await c.call('createTeam', { token: annToken, body: { name: 'Crew', slug: 'crew' }, expect: 201 });
  await c.call('checkTeamSlug', { query: { slug: 'crew' }, expect: 409 });
  await c.call('createTeam', { token: annToken, body: { name: 'Crew again', slug: 'crew' }, expect: 409 });
  await c.call('listTeams', { token: annToken, expect: 200 });
  await c.call('listTeams', { token: root, query: { all: true }, expect: 200 });
  await c.call('getTeam', { token: annToken, params: { team_slug: 'crew' }, expect: 200 });
  await c.call('updateTeam', { token: annToken, params: { team_slug: 'crew' }, body: { name: 'The Crew' }, expect: 200 });
  // Only staff move a team to another slug, and not onto one that is taken.
  await c.call('createTeam', { token: annToken, body: { name: 'Spare', slug: 'spare' }, expect: 201 });
  await c.call('updateTeam', { token: root, params: { team_slug: 'spare' }, body: { slug: 'crew' }, expect: 409 });
  await c.call('getTeamActivity', { token: annToken, params: { team_slug: 'crew' }, query: { sort: 'activity_updated_at', page: 1 }, expect: 200 });

  // Pings: a user who shares no team with the caller refuses them (the default setting), then a member is pinged.
  await c.call('pingUser', { token: annToken, params: { username: 'bob' }, body: { body: 'hello' }, expect: 403 });
  await c.call('pingUser', { token: annToken, params: { username: 'nobody' }, body: { body: 'hello' }, expect: 404 });
  await c.call('pingUser', { token: annToken, params: { username: 'bob' }, body: { body: 'x'.repeat(241) }, refusedBody: true, expect: 400 });
  await c.call('createTeamMember', { token: annToken, params: { team_slug: 'crew' }, body: { username: 'bob', role: 'member' }, expect: 201 });
  await c.call('createTeamMember', { token: annToken, params: { team_slug: 'crew' }, body: { username: 'bob', role: 'member' }, expect: 409 });
  // The last owner keeps the role and stays.
  await c.call('updateTeamMember', { token: annToken, params: { team_slug: 'crew', username: 'ann' }, body: { role: 'member' }, expect: 409 });
  await c.call('deleteTeamMember', { token: annToken, params: { team_slug: 'crew', username: 'ann' }, expect: 409 });
  await c.call('listTeamMembers', { token: annToken, params: { team_slug: 'crew' }, query: { page: 1 }, expect: 200 });
  await c.call('getTeamMember', { token: annToken, params: { team_slug: 'crew', username: 'bob' }, expect: 200 });
  await c.call('updateTeamMember', { token: annToken, params: { team_slug: 'crew', username: 'bob' }, body: { role: 'owner' }, expect: 200 });
  await c.call('pingUser', { token: annToken, params: { username: 'bob' }, body: { body: 'hello' }, expect: 201 });
  await c.call('getUserHistory', { token: bobToken, params: { username: 'bob' }, query: { 'scope[]': 'user:bob', per_page: 5 }, expect: 200 });
  // "self" without a caller: the scope's lookup refuses it under its rule's name.
  await c.call('getUserHistory', { params: { username: 'bob' }, query: { 'scope[]': 'self' }, expect: 409 });

  // The ping limit: one ping a minute once the site's rate limits are on.
  const rule = await c.call('createRateLimit', { token: root, body: { scope: 'api:ping-user', max_requests: 1, window_seconds: 3600, is_enabled: true }, expect: 201 });
  await c.call('updateSiteSettings', { token: root, body: { rate_limits_enabled: true }, expect: 200 });
  await c.call('pingUser', { token: annToken, params: { username: 'bob' }, body: { body: 'again' }, expect: 201 });
  await c.call('pingUser', { token: annToken, params: { username: 'bob' }, body: { body: 'and again' }, expect: 429 });
  await c.call('updateSiteSettings', { token: root, body: { rate_limits_enabled: false }, expect: 200 });
  await c.call('getSiteSettings', { token: root, expect: 200 });
  await c.call('listRateLimits', { token: root, query: { per_page: 10 }, expect: 200 });
  await c.call('getRateLimit', { token: root, params: { uuid: rule.json.uuid }, expect: 200 });
  await c.call('updateRateLimit', { token: root, params: { uuid: rule.json.uuid }, body: { max_requests: 5 }, expect: 200 });
  await c.call('createRateLimit', { token: root, body: { scope: 'api:ping-user', max_requests: 2, window_seconds: 60, is_enabled: true }, expect: 409 });
  const second = await c.call('createRateLimit', { token: root, body: { scope: 'api:update-activity', max_requests: 1, window_seconds: 3600, is_enabled: true }, expect: 201 });
  await c.call('updateRateLimit', { token: root, params: { uuid: second.json.uuid }, body: { scope: 'api:ping-user' }, expect: 409 });
  // The activity limit: one change an hour.
  await c.call('updateSiteSettings', { token: root, body: { rate_limits_enabled: true }, expect: 200 });
  await c.call('updateUserActivity', { token: annToken, params: { username: 'ann' }, body: { activity: 'reading' }, expect: 200 });
  await c.call('updateUserActivity', { token: annToken, params: { username: 'ann' }, body: { activity: 'resting' }, expect: 429 });
  await c.call('updateSiteSettings', { token: root, body: { rate_limits_enabled: false }, expect: 200 });
  await c.call('deleteRateLimit', { token: root, params: { uuid: second.json.uuid }, expect: 204 });
  await c.call('deleteRateLimit', { token: root, params: { uuid: rule.json.uuid }, expect: 204 });

  await c.call('deleteTeamMember', { token: annToken, params: { team_slug: 'crew', username: 'bob' }, expect: 204 });
});

test('events, invites and tokens', async () => {
  const root = rootToken;
  const page = await c.call('listEvents', { token: root, query: { scope: 'user:ann', per_page: 5 }, expect: 200 });
  assert.ok(page.json.results.length > 0);
  await c.call('getEvent', { token: root, params: { id: page.json.results[0].id }, expect: 200 });
  await c.call('tailEvents', { token: root, query: { scope: 'user:ann', html: false }, headers: { 'last-event-id': String(page.json.results[0].id) }, expect: 200 });

  const expires = new Date(Date.now() + 7 * 24 * 3600 * 1000).toISOString();
  const invite = await c.call('createSignupInvite', { token: root, body: { email: 'carol@example.com', expires_at: expires }, expect: 201 });
  await c.call('createSignupInvite', { token: root, body: { email: 'carol@example.com', expires_at: expires }, expect: 409 });
  await c.call('listSignupInvites', { token: root, query: { status: 'pending', sort: 'created', page: 1 }, expect: 200 });
  await c.call('getSignupInvite', { token: root, params: { uuid: invite.json.uuid }, expect: 200 });
  await c.call('updateSignupInvite', { token: root, params: { uuid: invite.json.uuid }, body: { email: 'carol2@example.com' }, expect: 200 });
  await c.call('deleteSignupInvite', { token: root, params: { uuid: invite.json.uuid }, expect: 204 });

  const made = await c.call('createApiToken', { token: root, body: { name: 'spare' }, expect: 201 });
  await c.call('listApiTokens', { token: root, query: { ordering: '-created_at', per_page: 10 }, expect: 200 });
  await c.call('getApiTokenSelf', { token: root, expect: 200 });
  await c.call('getApiToken', { token: root, params: { uuid: made.json.uuid }, expect: 200 });
  // An active token is revoked before it is deleted, and only once.
  await c.call('deleteApiToken', { token: root, params: { uuid: made.json.uuid }, expect: 409 });
  await c.call('revokeApiToken', { token: root, params: { uuid: made.json.uuid }, expect: 200 });
  await c.call('revokeApiToken', { token: root, params: { uuid: made.json.uuid }, expect: 409 });
  await c.call('deleteApiToken', { token: root, params: { uuid: made.json.uuid }, expect: 204 });

  const spare = (await c.call('createUser', { token: root, body: { username: 'dora', email: 'dora@example.com', name: 'Dora' }, expect: 201 })).json;
  assert.equal(spare.username, 'dora');
  await c.call('deleteUser', { token: root, params: { username: 'dora' }, expect: 204 });
});

test('repositories of a team and of a user, and their forks', async () => {
  const { ann, bob } = users;
  const host = new URL(server.origin).host;
  await c.call('createTeamMember', { token: ann.token, params: { team_slug: 'crew' }, body: { username: 'bob', role: 'member' }, expect: 201 });
  await c.call('createTeam', { token: bob.token, body: { name: 'Band', slug: 'band' }, expect: 201 });
  made.Team = await walkRepository(c, { word: 'Team', owner: { team_slug: 'crew' }, slug: 'site', token: ann.token, other: bob.token, otherUuid: bob.uuid,
    locator: 'teams/crew/site', gitRemote: `http://ann:${ann.token}@${host}/teams/crew/site` });
  made.User = await walkRepository(c, { word: 'User', owner: { username: 'ann' }, slug: 'notes', token: ann.token, other: bob.token, otherUuid: bob.uuid,
    locator: 'ann/notes', gitRemote: `http://ann:${ann.token}@${host}/ann/notes` });
  await walkForks(c, { ann: ann.token, bob: bob.token });
});

test('attachments to threads, replies, pulls and reviews in both owner forms', async () => {
  const { ann, bob } = users;
  await c.call('createUser', { token: rootToken, body: { username: 'cy', email: 'cy@example.com', name: 'Cy' }, expect: 201 });
  const cy = (await c.call('createApiToken', { token: rootToken, body: { name: 'cy', username: 'cy' }, expect: 201 })).json.token;
  for (const W of ['Team', 'User']) {
    await walkAttachments(c, { word: W, repo: made[W].repo, author: ann.token, reviewer: bob.token, outsider: cy, mergedPull: made[W].pull.number });
  }
});

test('lock tickets and skills of every owner scope', async () => {
  const { ann, bob } = users;
  await c.call('createUser', { token: rootToken, body: { username: 'dee', email: 'dee@example.com', name: 'Dee' }, expect: 201 });
  const outsider = (await c.call('createApiToken', { token: rootToken, body: { name: 'dee', username: 'dee' }, expect: 201 })).json.token;
  const scopes = [
    { word: 'User', params: { username: 'ann' } },
    { word: 'Team', params: { team_slug: 'crew' } },
    { word: 'TeamRepo', params: { team_slug: 'crew', repo_slug: 'site' } },
    { word: 'UserRepo', params: { username: 'ann', repo_slug: 'notes' } },
  ];
  for (const scope of scopes) {
    // Only the user works in a user's lock scope, and only maintainers (staff here) in ann's repository
    // besides ann: the busy lock is shown in the three other scopes.
    const other = { User: undefined, Team: bob.token, TeamRepo: bob.token, UserRepo: rootToken }[scope.word];
    const leaseRunsOut = (ticket) => server.expireLockLease(ticket);
    await walkLocks(c, { ...scope, token: ann.token, other, outsider, leaseRunsOut });
    await walkSkills(c, { ...scope, token: ann.token });
  }
});

// The document lists no timer operation: the walk sends its requests to the timer routes themselves.
test('timers of every owner scope', async () => {
  const { ann, bob } = users;
  await c.call('createUser', { token: rootToken, body: { username: 'eve', email: 'eve@example.com', name: 'Eve' }, expect: 201 });
  const outsider = (await c.call('createApiToken', { token: rootToken, body: { name: 'eve', username: 'eve' }, expect: 201 })).json.token;
  // Private repositories of their own, so that the outsider is turned away from reading as well.
  const repo = (slug) => ({ name: slug, slug, visibility: 'private', default_branch: 'main' });
  await c.call('createTeamRepo', { token: ann.token, params: { team_slug: 'crew' }, body: repo('clock'), expect: 201 });
  await c.call('createUserRepo', { token: ann.token, params: { username: 'ann' }, body: repo('alarm'), expect: 201 });
  const scopes = [
    // Only the user reads or changes a user's timers; only an owner a team's (bob is a plain member).
    { params: { username: 'ann' }, scope: 'user', refused: { token: ann.token, params: { username: 'bob' } } },
    { params: { team_slug: 'crew' }, scope: 'team', refused: { token: bob.token } },
    { params: { team_slug: 'crew', repo_slug: 'clock' }, scope: 'repo', refused: { token: outsider } },
    { params: { username: 'ann', repo_slug: 'alarm' }, scope: 'repo', refused: { token: outsider } },
  ];
  for (const scope of scopes) await walkTimers(server.api, { ...scope, token: ann.token });
});

test('the main errors of every operation: no credentials, a revoked token, a record that does not exist', async () => {
  const root = rootToken;
  const revoked = await c.call('createApiToken', { token: root, body: { name: 'revoked' }, expect: 201 });
  await c.call('revokeApiToken', { token: root, params: { uuid: revoked.json.uuid }, expect: 200 });
  // ann's private repository of the timer walk: a suggestion ranked by it reads the token.
  const givenToken = {
    getUserHistory: { params: { username: 'rosa' } },
    suggestUsers: { query: { search: 'an', scope: 'repo:ann/alarm' } },
  };
  const named = {
    listUsers: { query: { team_slug: 'no-team' } },
    listApiTokens: { query: { username: 'nobody' } },
    createApiToken: { body: { name: 'for nobody', username: 'nobody' } },
    listEvents: { query: { scope: 'team:no-team' } },
    tailEvents: { query: { scope: 'team:no-team' } },
  };
  await walkErrors(c, { token: root, revoked: revoked.json.token, givenToken, named });
});

test('the plain-text refusals of the path, query and body readers', async () => {
  await walkRefusals(c, { token: rootToken });
});

// A connection held open and answered once, so the server counts it against its address's cap.
async function holdConnection(port) {
  const socket = connect(port, '127.0.0.1');
  let seen = '';
  await new Promise((resolve, reject) => {
    socket.on('error', reject);
    socket.on('connect', () => socket.write('GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n'));
    socket.on('data', (chunk) => {
      seen += chunk.toString('latin1');
      if (/^HTTP\/1\.1 200 [^]*\r\n\r\n/.test(seen)) resolve();
    });
  });
  return socket;
}

test('a connection over its address\'s cap is refused on every operation, with the time to wait', async () => {
  // One connection an address, which the test holds: every request of the walk comes on a second one.
  const capped = await startServer('openapi-cap', { args: ['--max-connections-per-address', '1', '--header-timeout', '600s'] });
  const held = await holdConnection(capped.port);
  try {
    const walk = new Contract(doc, capped.api);
    await walkConnectionCap(walk);
    for (const [id, statuses] of walk.seen) for (const status of statuses) c.record(id, status);
  } finally {
    held.destroy();
    await capped.stop();
  }
});

test('a lock request meets a busy lock graph', async () => {
  // Every lock operation locks the lock graph's guard row first; while another session holds that row the
  // request gives up after its lock time-out and answers 503 with Retry-After.
  const holder = await server.holdInSession('select id from lock_graph_guard where id = 1 for update');
  try {
    for (const [S, params] of [['User', { username: 'ann' }], ['Team', { team_slug: 'crew' }],
      ['TeamRepo', { team_slug: 'crew', repo_slug: 'site' }], ['UserRepo', { username: 'ann', repo_slug: 'notes' }]]) {
      const busy = await c.call(`acquire${S}Lock`, { token: users.ann.token, params: { ...params, lock_name: 'guarded' },
        body: { request_uuid: randomUUID() }, expect: 503 });
      assert.ok(Number(busy.headers.get('retry-after')) >= 1);
      // The ticket calls take the guard as well, whether or not the ticket exists.
      const ticket = { ...params, lock_name: 'guarded', ticket_uuid: randomUUID() };
      await c.call(`get${S}LockTicket`, { token: users.ann.token, params: ticket, expect: 503 });
      await c.call(`heartbeat${S}LockTicket`, { token: users.ann.token, params: ticket, body: {}, expect: 503 });
      await c.call(`release${S}LockTicket`, { token: users.ann.token, params: ticket, expect: 503 });
    }
  } finally {
    await holder.release();
  }
});

// Answers the walk cannot bring about, with the reason.
const unreachable = new Map([
  // Conflicts and limits the walk does not set up; the REST suites meet several of them, and their answers are
  // checked against the document by Node.OpenApiRecordedAnswers.
  ['updateSignupInvite 409', 'an accepted invite'],
  ['deleteSignupInvite 409', 'an accepted invite'],
  ['tailEvents 429', 'more open event streams than one user may hold'],
  ['deleteUser 409', 'the last active staff user'],
  ['updateTeamRepo 409', 'a repository moved onto the slug of another'],
  ...['Team', 'User'].flatMap((W) => [
    [`update${W}Pull`, 'a pull made public in a private repository, or its refs made those of another open pull'],
  ].map(([id, why]) => [`${id} 409`, why])),
]);

// Answers no walk brings about on any operation: a failure of the database or the disk.
const unreachableAnywhere = new Set(['500']);

test('every operation of the document was walked to a success, and every answer it lists was reached', () => {
  const missing = [...c.ops.keys()]
    .filter((id) => ![...(c.seen.get(id) ?? [])].some((status) => status.startsWith('2')));
  assert.deepEqual(missing, []);
  const unreached = [...c.ops.entries()].flatMap(([id, { op }]) =>
    Object.keys(op.responses).filter((status) => !c.seen.get(id)?.has(status) && !unreachableAnywhere.has(status)).map((status) => `${id} ${status}`));
  assert.deepEqual(unreached.sort(), [...unreachable.keys()].sort());
});
