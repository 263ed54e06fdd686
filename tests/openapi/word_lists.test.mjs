// The document's fixed words and slug rule are the server's: for every member of a request body that lists
// its words (`enum`), a word off the list is one the document refuses and the server refuses too, naming in
// its refusal exactly the words the document lists; each listed word is one the document takes. A slug of 2
// and of 40 characters is taken by both, one of 1 or 41 characters or with a '.' refused by both. Every member
// with a word list has its case below, and every case names such a member.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from '../js/harness.mjs';
import { Contract } from './contract.mjs';
import { pushBranches } from './repo_walk.mjs';

let server;
let doc;
let c;
const tokens = {};
let counter = 0;
const fresh = (prefix) => `${prefix}${(counter += 1)}`;

const resolve = (schema) => (schema?.$ref ? doc.components.schemas[schema.$ref.split('/').pop()] : schema);

// Every JSON body member with an `enum`: "operationId member" -> its words.
function wordMembers() {
  const out = new Map();
  for (const item of Object.values(doc.paths)) {
    for (const op of Object.values(item)) {
      const schema = op.requestBody?.content?.['application/json']?.schema;
      for (const [name, member] of Object.entries(resolve(schema)?.properties ?? {})) {
        if (member.enum) out.set(`${op.operationId} ${name}`, member.enum.filter((w) => w !== null));
      }
    }
  }
  return out;
}

// The words a refusal names: `a`, `b` or `c` as the body reader words them, or "one of: a, b." as the
// settings do.
function namedWords(text) {
  const quoted = [...text.matchAll(/`([^`]*)`/g)].map((m) => m[1]).slice(1);
  if (quoted.length > 0) return quoted;
  const list = text.match(/one of: ([^.]*)\./);
  return list ? list[1].split(', ') : [];
}

const cases = new Map();
function add(operationId, members, build) {
  for (const member of members) cases.set(`${operationId} ${member}`, { operationId, member, build });
}

before(async () => {
  server = await startServer('words');
  doc = await (await fetch(`${server.api}/openapi.json`)).json();
  c = new Contract(doc, server.api);
  const root = await server.signUp({ username: 'rosa', name: 'Rosa', email: 'rosa@example.com' });
  server.makeFirstStaff('rosa');
  tokens.root = await root.createToken('words');
  for (const name of ['ann', 'bob']) {
    await c.call('createUser', { token: tokens.root, body: { username: name, email: `${name}@example.com`, name }, expect: 201 });
    tokens[name] = (await c.call('createApiToken', { token: tokens.root, body: { name, username: name }, expect: 201 })).json.token;
  }
  const { root: staff, ann, bob } = tokens;
  await c.call('createTeam', { token: ann, body: { name: 'Crew', slug: 'crew' }, expect: 201 });
  await c.call('createTeamMember', { token: ann, params: { team_slug: 'crew' }, body: { username: 'bob', role: 'member' }, expect: 201 });
  const host = new URL(server.origin).host;
  const forms = { Team: { owner: { team_slug: 'crew' }, slug: 'site', remote: 'teams/crew/site' },
    User: { owner: { username: 'ann' }, slug: 'notes', remote: 'ann/notes' } };
  for (const [W, f] of Object.entries(forms)) {
    const repo = { ...f.owner, repo_slug: f.slug };
    await c.call(`create${W}Repo`, { token: ann, params: f.owner, body: { name: f.slug, slug: f.slug, visibility: 'public', default_branch: 'main' }, expect: 201 });
    await pushBranches(`http://ann:${ann}@${host}/${f.remote}`);
    const pull = (await c.call(`create${W}Pull`, { token: ann, params: repo,
      body: { source_repo: f.remote, source_ref: 'feature', target_ref: 'main', title: 'Plan', body: 'Plan.' }, expect: 201 })).json;
    const onePull = { ...repo, number: pull.number };
    const review = (await c.call(`create${W}PullReview`, { token: bob, params: onePull, body: { status: 'open', body: 'Reading.' }, expect: 201 })).json;
    const thread = (await c.call(`create${W}Thread`, { token: ann, params: repo, body: { title: 'Launch', body: 'When?' }, expect: 201 })).json;
    const oneThread = { ...repo, number: thread.number };
    const reply = (await c.call(`create${W}ThreadReply`, { token: ann, params: oneThread, body: { kind: 'comment', body: 'Soon.' }, expect: 201 })).json;

    const repoBody = (extra) => ({ name: 'Repo', slug: fresh('r'), visibility: 'public', default_branch: 'main', ...extra });
    add(`create${W}Repo`, ['visibility', 'public_repo_pull_policy'], (extra) => ({ token: ann, params: f.owner, body: repoBody(extra) }));
    add(`update${W}Repo`, ['visibility', 'public_repo_pull_policy', 'status'], (extra) => ({ token: ann, params: repo, body: extra }));
    add(`create${W}RepoFork`, ['visibility'], (extra) => ({ token: bob, params: repo, body: { slug: fresh('f'), ...extra } }));
    add(`create${W}Pull`, ['status', 'visibility'], (extra) => ({ token: ann, params: repo,
      body: { source_repo: f.remote, source_ref: 'feature', target_ref: 'topic', title: 'Pull', ...extra } }));
    add(`update${W}Pull`, ['visibility'], (extra) => ({ token: ann, params: onePull, body: extra }));
    add(`update${W}PullStatus`, ['status'], (extra) => ({ token: ann, params: onePull, body: extra }));
    add(`create${W}PullReview`, ['status'], (extra) => ({ token: staff, params: onePull, body: { status: 'open', body: 'B', ...extra } }));
    add(`update${W}PullReview`, ['status'], (extra) => ({ token: bob, params: { ...onePull, review_uuid: review.uuid }, body: extra }));
    add(`create${W}Thread`, ['kind', 'priority', 'status', 'size'], (extra) => ({ token: ann, params: repo, body: { title: 'T', body: 'B', ...extra } }));
    add(`patch${W}Thread`, ['kind', 'priority', 'status', 'size'], (extra) => ({ token: ann, params: oneThread, body: extra }));
    add(`create${W}ThreadReply`, ['kind', 'status'], (extra) => ({ token: ann, params: oneThread, body: { kind: 'comment', body: 'B', ...extra } }));
    add(`patch${W}ThreadReply`, ['kind', 'status'], (extra) => ({ token: ann, params: { ...oneThread, reply_number: reply.number }, body: extra }));
  }
  add('createTeamMember', ['role'], (extra) => ({ token: ann, params: { team_slug: 'crew' }, body: { username: 'rosa', role: 'member', ...extra } }));
  add('updateTeamMember', ['role'], (extra) => ({ token: ann, params: { team_slug: 'crew', username: 'bob' }, body: { role: 'member', ...extra } }));
  add('updateSiteSettings', ['signup_invite_min_account_age', 'signup_invite_creators'], (extra) => ({ token: staff, body: extra }));
});

after(async () => {
  if (server) await server.stop();
});

test('every member with a word list has its case, and every case such a member', () => {
  const members = wordMembers();
  assert.ok(members.size > 40, `only ${members.size} members with word lists`);
  assert.deepEqual([...members.keys()].filter((key) => !cases.has(key)).sort(), [], 'members with word lists without a case');
  assert.deepEqual([...cases.keys()].filter((key) => !members.has(key)).sort(), [], 'cases of members the document lists no words for');
});

test('a word off the list is refused by the document and by the server, which names the listed words', async () => {
  const faults = [];
  for (const [key, words] of wordMembers()) {
    const entry = cases.get(key);
    if (!entry) continue;
    const { operationId, member, build } = entry;
    const step = build({ [member]: 'zz-no-word' });
    const answer = await c.call(operationId, { token: step.token, params: step.params ?? {}, body: step.body, refusedBody: true });
    const text = answer.bytes.toString('utf8');
    const named = namedWords(text);
    if (answer.status !== 400 && answer.status !== 422) faults.push(`${key}: ${answer.status} ${text.slice(0, 200)}`);
    else if (JSON.stringify([...named].sort()) !== JSON.stringify([...words].sort()))
      faults.push(`${key}: the document lists ${words.join(', ')}, the server ${named.join(', ')} (${text.slice(0, 200)})`);
  }
  assert.deepEqual(faults, []);
});

test('a slug of 2 to 40 letters, digits, _ or - is the rule of the document and the server alike', async () => {
  const { ann } = tokens;
  const slugs = [['ab', false], [`s${'x'.repeat(39)}`, false], ['a', true], [`s${'x'.repeat(40)}`, true], ['a.b', true], ['ab c', true]];
  const faults = [];
  for (const [slug, refused] of slugs) {
    const made = await c.call('createUserRepo', { token: ann, params: { username: 'ann' },
      body: { name: 'Slugged', slug, visibility: 'public', default_branch: 'main' }, refusedBody: refused });
    if (refused ? made.status === 201 : made.status !== 201) faults.push(`repo slug ${JSON.stringify(slug)}: ${made.status}`);
    const team = await c.call('createTeam', { token: ann, body: { name: 'Slugged', slug }, refusedBody: refused });
    if (refused ? team.status === 201 : team.status !== 201) faults.push(`team slug ${JSON.stringify(slug)}: ${team.status}`);
  }
  assert.deepEqual(faults, []);
});
