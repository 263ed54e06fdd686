// The document's fixed words and slug rule are the server's: for every member of a request body and every
// query parameter that lists its words (`enum`, or the pattern of a word the server trims), a word off the
// list is one the document refuses and the server refuses too, naming in its refusal exactly the words the
// document lists where it names any; each listed word is one the document takes, and one the server takes
// where a request can be made fresh for it, with the white space around it where the server trims. A slug of
// 2 and of 40 characters is taken by both, one of 1 or 41 characters or with a '.' refused by both, and so is
// a username of 2 to 20. Every member and parameter with a word list has its case below, and every case names
// such a member or parameter.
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

// The white space the server trims, as the document spells it in its patterns.
const SPACE = '[\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]*';

// The words a schema lists: `{ words, trimmed, blank, anyCase }` from an `enum` (compared exactly) or from a
// pattern of trimmed words (`blank` when white space alone passes; `anyCase` when each letter is a class of
// both cases); an array's or a one-of's list of items; null for a schema without words.
function wordsOf(schema) {
  schema = resolve(schema);
  if (!schema) return null;
  if (schema.enum) return { words: schema.enum.filter((w) => w !== null), trimmed: false, blank: false, anyCase: false };
  if (schema.items) return wordsOf(schema.items);
  if (schema.oneOf) {
    const listed = schema.oneOf.map(wordsOf).filter((w) => w !== null);
    return listed.find((w) => w.items) ?? listed.at(-1) ?? null;
  }
  const pattern = schema.pattern;
  if (!pattern?.startsWith(`^${SPACE}(`) || !pattern.endsWith(`${SPACE}$`)) return null;
  let inner = pattern.slice(SPACE.length + 2, -(SPACE.length + 1));
  const blank = inner.endsWith(')?');
  inner = inner.slice(0, blank ? -2 : -1);
  let anyCase = false;
  const words = inner.split('|').map((w) => {
    const classes = w.match(/^(\[[a-z][A-Z]\])+$/);
    if (!classes) return w;
    anyCase = true;
    return w.replace(/\[([a-z])[A-Z]\]/g, '$1');
  });
  return { words, trimmed: true, blank, anyCase };
}

// Every JSON body member with a word list: "operationId member" -> its words.
function wordMembers() {
  const out = new Map();
  for (const item of Object.values(doc.paths)) {
    for (const op of Object.values(item)) {
      const schema = op.requestBody?.content?.['application/json']?.schema;
      for (const [name, member] of Object.entries(resolve(schema)?.properties ?? {})) {
        const listed = wordsOf(member);
        if (listed) out.set(`${op.operationId} ${name}`, listed);
      }
    }
  }
  return out;
}

// Every query parameter with a word list: "operationId ?name" -> its words.
function wordParams() {
  const out = new Map();
  for (const item of Object.values(doc.paths)) {
    for (const op of Object.values(item)) {
      for (const p of op.parameters ?? []) {
        const listed = p.in === 'query' ? wordsOf(p.schema) : null;
        if (listed) out.set(`${op.operationId} ?${p.name}`, listed);
      }
    }
  }
  return out;
}

// A member's value holding `word`: alone, or as the one item of a list member.
function valueOf(operationId, member, word) {
  const op = Object.values(doc.paths).flatMap((item) => Object.values(item)).find((o) => o.operationId === operationId);
  const schema = resolve(resolve(op.requestBody.content['application/json'].schema).properties[member]);
  return schema.type === 'array' || schema.oneOf ? [word] : word;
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
// `fresh`: each call of `build` makes a request the server can take whatever listed word it holds.
function add(operationId, members, build, { fresh = false } = {}) {
  for (const member of members) cases.set(`${operationId} ${member}`, { operationId, member, build, fresh });
}
const queryCases = new Map();
// `build(query)` gives the call of a list with the query `query`, read by the server as any list query is.
function addQuery(operationId, names, build) {
  for (const name of names) queryCases.set(`${operationId} ?${name}`, { operationId, name, build });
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
    add(`create${W}Repo`, ['visibility', 'public_repo_pull_policy'], (extra) => ({ token: ann, params: f.owner, body: repoBody(extra) }),
      { fresh: true });
    add(`update${W}Repo`, ['visibility', 'public_repo_pull_policy'], (extra) => ({ token: ann, params: repo, body: extra }), { fresh: true });
    add(`update${W}Repo`, ['status'], (extra) => ({ token: ann, params: repo, body: extra }));
    add(`create${W}RepoFork`, ['visibility'], (extra) => ({ token: bob, params: repo, body: { slug: fresh('f'), ...extra } }));
    add(`create${W}Pull`, ['status', 'visibility'], (extra) => ({ token: ann, params: repo,
      body: { source_repo: f.remote, source_ref: 'feature', target_ref: 'topic', title: 'Pull', ...extra } }));
    add(`update${W}Pull`, ['visibility'], (extra) => ({ token: ann, params: onePull, body: extra }));
    add(`update${W}PullStatus`, ['status'], (extra) => ({ token: ann, params: onePull, body: extra }));
    add(`create${W}PullReview`, ['status'], (extra) => ({ token: staff, params: onePull, body: { status: 'open', body: 'B', ...extra } }));
    add(`update${W}PullReview`, ['status'], (extra) => ({ token: bob, params: { ...onePull, review_uuid: review.uuid }, body: extra }));
    add(`create${W}Thread`, ['kind', 'priority', 'status', 'size'], (extra) => ({ token: ann, params: repo, body: { title: 'T', body: 'B', ...extra } }),
      { fresh: true });
    add(`patch${W}Thread`, ['kind', 'priority', 'status', 'size'], (extra) => ({ token: ann, params: oneThread, body: extra }), { fresh: true });
    addQuery(`list${W}Threads`, ['status', 'priority', 'kind', 'size', 'sort'], (query) => ({ token: ann, params: repo, query }));
    addQuery(`list${W}Pulls`, ['status', 'visibility'], (query) => ({ token: ann, params: repo, query }));
    addQuery(`list${W}RepoUploads`, ['sort', 'content_type'], (query) => ({ token: ann, params: repo, query }));
    add(`create${W}ThreadReply`, ['kind', 'status'], (extra) => ({ token: ann, params: oneThread, body: { kind: 'comment', body: 'B', ...extra } }));
    add(`patch${W}ThreadReply`, ['kind', 'status'], (extra) => ({ token: ann, params: { ...oneThread, reply_number: reply.number }, body: extra }));
  }
  add('createTeamMember', ['role'], (extra) => ({ token: ann, params: { team_slug: 'crew' }, body: { username: 'rosa', role: 'member', ...extra } }));
  add('updateTeamMember', ['role'], (extra) => ({ token: ann, params: { team_slug: 'crew', username: 'bob' }, body: { role: 'member', ...extra } }));
  add('updateSiteSettings', ['signup_invite_min_account_age', 'signup_invite_creators'], (extra) => ({ token: staff, body: extra }), { fresh: true });
  addQuery('listSignupInvites', ['status', 'sort'], (query) => ({ token: staff, query }));
  addQuery('getTeamActivity', ['sort'], (query) => ({ token: ann, params: { team_slug: 'crew' }, query }));
  addQuery('listApiTokens', ['ordering'], (query) => ({ token: staff, query }));
  addQuery('tailEvents', ['kind'], (query) => ({ token: ann, query: { scope: 'user:ann', ...query } }));
});

after(async () => {
  if (server) await server.stop();
});

test('every member and query parameter with a word list has its case, and every case such a member', () => {
  const members = wordMembers();
  assert.ok(members.size > 40, `only ${members.size} members with word lists`);
  assert.deepEqual([...members.keys()].filter((key) => !cases.has(key)).sort(), [], 'members with word lists without a case');
  assert.deepEqual([...cases.keys()].filter((key) => !members.has(key)).sort(), [], 'cases of members the document lists no words for');
  const params = wordParams();
  assert.deepEqual([...params.keys()].filter((key) => !queryCases.has(key)).sort(), [], 'query parameters with word lists without a case');
  assert.deepEqual([...queryCases.keys()].filter((key) => !params.has(key)).sort(), [], 'cases of parameters the document lists no words for');
});

test('a word off the list is refused by the document and by the server, which names the listed words', async () => {
  const faults = [];
  for (const [key, { words, trimmed }] of wordMembers()) {
    const entry = cases.get(key);
    if (!entry) continue;
    const { operationId, member, build } = entry;
    const step = await build({ [member]: valueOf(operationId, member, 'zz-no-word') });
    const answer = await c.call(operationId, { token: step.token, params: step.params ?? {}, body: step.body, refusedBody: true });
    const text = answer.bytes.toString('utf8');
    const named = namedWords(text);
    if (answer.status !== 400 && answer.status !== 422) faults.push(`${key}: ${answer.status} ${text.slice(0, 200)}`);
    // The trimmed words' refusals name the value sent and, at most, the words' usual spelling.
    else if (!trimmed && words.some((w) => !named.includes(w)))
      faults.push(`${key}: the document lists ${words.join(', ')}, the server ${named.join(', ')} (${text.slice(0, 200)})`);
    else {
      // A word the body reader names and the document does not is one a later rule of the server always
      // refuses (a pull merged through its own route, a team policy of a user's repository).
      for (const extra of trimmed ? [] : named.filter((w) => !words.includes(w))) {
        const again = await build({ [member]: valueOf(operationId, member, extra) });
        const refused = await c.call(operationId, { token: again.token, params: again.params ?? {}, body: again.body, refusedBody: true });
        if (refused.status < 400) faults.push(`${key}: ${JSON.stringify(extra)} is not listed, yet taken: ${refused.status}`);
      }
    }
  }
  assert.deepEqual(faults, []);
});

// The spellings of a listed word the document takes: the word, and where the server trims, with white space
// around it and, in any letter case, in capitals.
function spellings(word, { trimmed, anyCase }) {
  const out = [word];
  if (trimmed) out.push(` \t${word}\u00a0`);
  if (anyCase) out.push(word.toUpperCase());
  return out;
}

test('each listed word of a member the server can take afresh is taken by the document and the server', async () => {
  const faults = [];
  for (const [key, listed] of wordMembers()) {
    const entry = cases.get(key);
    if (!entry?.fresh) continue;
    const { operationId, member, build } = entry;
    for (const word of listed.words) {
      for (const spelled of spellings(word, listed)) {
        const step = await build({ [member]: valueOf(operationId, member, spelled) });
        const answer = await c.call(operationId, { token: step.token, params: step.params ?? {}, body: step.body });
        if (answer.status >= 300) faults.push(`${key} ${JSON.stringify(spelled)}: ${answer.status} ${answer.bytes.toString('utf8').slice(0, 200)}`);
      }
    }
  }
  assert.deepEqual(faults, []);
});

// A pull is created open or as a draft and changes among open, draft and closed, each word of the lists once.
test('every status a pull is created with or changed to is one the server takes', async () => {
  const faults = [];
  for (const [W, repo, remote] of [['Team', { team_slug: 'crew', repo_slug: 'site' }, 'teams/crew/site'], ['User', { username: 'ann', repo_slug: 'notes' }, 'ann/notes']]) {
    const created = wordMembers().get(`create${W}Pull status`).words;
    const pairs = [['topic', 'feature'], ['feature', 'topic']];
    assert.ok(created.length <= pairs.length, `create${W}Pull lists ${created.join(', ')}`);
    const made = [];
    for (const [i, status] of created.entries()) {
      const [source_ref, target_ref] = pairs[i];
      const answer = await c.call(`create${W}Pull`, { token: tokens.ann, params: repo,
        body: { source_repo: remote, source_ref, target_ref, title: `Starts ${status}`, status } });
      if (answer.status !== 201) faults.push(`create${W}Pull ${status}: ${answer.status} ${answer.bytes.toString('utf8').slice(0, 200)}`);
      else made.push(answer.json.number);
    }
    for (const status of wordMembers().get(`update${W}PullStatus status`).words) {
      const answer = await c.call(`update${W}PullStatus`, { token: tokens.ann, params: { ...repo, number: made[0] }, body: { status } });
      if (answer.status !== 200) faults.push(`update${W}PullStatus ${status}: ${answer.status} ${answer.bytes.toString('utf8').slice(0, 200)}`);
    }
  }
  assert.deepEqual(faults, []);
});

test('a query word off the list is refused by the document and the server; each listed one taken by both', async () => {
  const faults = [];
  for (const [key, listed] of wordParams()) {
    const entry = queryCases.get(key);
    if (!entry) continue;
    const { operationId, name, build } = entry;
    const call = async (value, refused) => {
      const step = build({ [name]: value });
      const answer = await c.call(operationId, { token: step.token, params: step.params ?? {}, query: step.query, refusedQuery: refused });
      const ok = operationId === 'tailEvents' ? answer.status === 200 : answer.status < 300;
      if (refused ? answer.status !== 400 && answer.status !== 422 : !ok)
        faults.push(`${key} ${JSON.stringify(value)}: ${answer.status} ${answer.bytes.toString('utf8').slice(0, 200)}`);
    };
    await call('zz-no-word', true);
    for (const word of listed.words) for (const spelled of spellings(word, listed)) await call(spelled, false);
    if (listed.blank) await call(' ', false);
    else if (listed.trimmed) await call(' ', true);
    // An empty value of an exact list: taken by both where it is listed (read as none), refused by both elsewhere.
    else if (!listed.words.includes('')) await call('', true);
    // A listed word in another letter case, or with white space around it where the list is exact, is another
    // word to both.
    const word = listed.words.find((w) => w.toUpperCase() !== w);
    if (!listed.anyCase && word) await call(word.toUpperCase(), true);
    if (!listed.trimmed && word) await call(` ${word}`, true);
  }
  assert.deepEqual(faults, []);
});

test('a slug of 2 to 40 and a username of 2 to 20 letters, digits, _ or - are the rules of the document and the server alike', async () => {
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
  // Usernames: 2 to 20 ASCII letters, digits, '_' or '-', on the accounts staff make and rename.
  const names = [['Ux', false], [`U${'x'.repeat(19)}`, false], ['u', true], [`u${'x'.repeat(20)}`, true], ['u.x', true], ['u x', true], ['\u00fcx', true]];
  for (const [username, refused] of names) {
    const made = await c.call('createUser', { token: tokens.root, body: { username, email: `${fresh('m')}@example.com`, name: 'Named' },
      refusedBody: refused });
    if (refused ? made.status < 400 : made.status !== 201) faults.push(`new username ${JSON.stringify(username)}: ${made.status}`);
    // Another name of the same form for bob, the first being taken now.
    const other = username.replace(/^[Uu]/, (u) => (u === 'U' ? 'W' : 'w'));
    const renamed = await c.call('updateUser', { token: tokens.root, params: { username: 'bob' }, body: { username: other },
      refusedBody: refused });
    if (refused ? renamed.status < 400 : renamed.status !== 200) faults.push(`username ${JSON.stringify(other)} for bob: ${renamed.status}`);
    if (renamed.status === 200)
      await c.call('updateUser', { token: tokens.root, params: { username: other }, body: { username: 'bob' }, expect: 200 });
  }
  assert.deepEqual(faults, []);
});
