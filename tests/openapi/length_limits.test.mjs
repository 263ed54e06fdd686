// The document's length limits are the server's: for every text member of a request body that declares a
// `maxLength`, a value of exactly that many characters is one the document accepts and the server takes, and
// one character more is one the document refuses and the server refuses (400 or 422). Free texts are sent in
// a two-byte character, so a server that counted bytes where the document counts characters would refuse the
// first. Every such member of the document has its case below, and every case names such a member.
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

// A value of exactly `n` characters for `field`: an address or a media type where the member takes only
// those, a run of "é" (two bytes each in UTF-8) everywhere else.
function text(field, n) {
  if (field === 'email') {
    const mark = fresh('m');
    return `${mark}${'a'.repeat(n - mark.length - '@example.com'.length)}@example.com`;
  }
  if (field === 'content_type') return `application/x-${'a'.repeat(n - 'application/x-'.length)}`;
  if (field === 'branch_pattern' || field === 'scope') {
    const mark = fresh('p');
    return `${mark}${'é'.repeat(n - mark.length)}`;
  }
  return 'é'.repeat(n);
}

const resolve = (schema) => (schema?.$ref ? doc.components.schemas[schema.$ref.split('/').pop()] : schema);

// Every member of a request body with a `maxLength`: "operationId member" -> the limit and the media type.
function limitedMembers() {
  const out = new Map();
  for (const item of Object.values(doc.paths)) {
    for (const op of Object.values(item)) {
      for (const [media, { schema }] of Object.entries(op.requestBody?.content ?? {})) {
        for (const [name, member] of Object.entries(resolve(schema).properties ?? {})) {
          if (member.maxLength !== undefined) out.set(`${op.operationId} ${name}`, { max: member.maxLength, media });
        }
      }
    }
  }
  return out;
}

// What each operation is sent: its path parameters, a body (JSON) or form (multipart) around the member, the
// token, the status of a success, and what to do after a success so that the next one can succeed too.
const cases = new Map();
function add(operationId, members, build) {
  for (const member of members) cases.set(`${operationId} ${member}`, { operationId, member, build });
}

// A form of `files` small text files (a group takes two at least), then the given fields: a `content_type`
// field after the file is the one the server takes.
function form(fields, files = 1) {
  const f = new FormData();
  for (let i = 0; i < files; i += 1) f.append('file', new Blob([`text ${i}\n`], { type: 'text/plain' }), `note${i}.txt`);
  for (const [k, v] of Object.entries(fields)) f.append(k, v);
  return f;
}

before(async () => {
  server = await startServer('lengths');
  doc = await (await fetch(`${server.api}/openapi.json`)).json();
  c = new Contract(doc, server.api);
  const root = await server.signUp({ username: 'rosa', name: 'Rosa', email: 'rosa@example.com' });
  server.makeFirstStaff('rosa');
  tokens.root = await root.createToken('lengths');
  for (const name of ['ann', 'bob']) {
    await c.call('createUser', { token: tokens.root, body: { username: name, email: `${name}@example.com`, name }, expect: 201 });
    tokens[name] = (await c.call('createApiToken', { token: tokens.root, body: { name, username: name }, expect: 201 })).json.token;
  }
  const { root: staff, ann, bob } = tokens;
  await c.call('createTeam', { token: ann, body: { name: 'Crew', slug: 'crew' }, expect: 201 });
  // A member of a common team takes pings from the others.
  await c.call('createTeamMember', { token: ann, params: { team_slug: 'crew' }, body: { username: 'bob', role: 'member' }, expect: 201 });
  const host = new URL(server.origin).host;
  const forms = { Team: { owner: { team_slug: 'crew' }, slug: 'site', remote: `teams/crew/site` },
    User: { owner: { username: 'ann' }, slug: 'notes', remote: `ann/notes` } };
  for (const [W, f] of Object.entries(forms)) {
    const repo = { ...f.owner, repo_slug: f.slug };
    await c.call(`create${W}Repo`, { token: ann, params: f.owner, body: { name: f.slug, slug: f.slug, visibility: 'public', default_branch: 'main' }, expect: 201 });
    await pushBranches(`http://ann:${ann}@${host}/${f.remote}`);
    const pull = (await c.call(`create${W}Pull`, { token: ann, params: repo,
      body: { source_repo: f.remote, source_ref: 'feature', target_ref: 'main', title: 'Plan', body: 'Plan.' }, expect: 201 })).json;
    const merged = (await c.call(`create${W}Pull`, { token: ann, params: repo,
      body: { source_repo: f.remote, source_ref: 'topic', target_ref: 'main', title: 'Topic', body: 'Topic.' }, expect: 201 })).json;
    const onePull = { ...repo, number: pull.number };
    const review = (await c.call(`create${W}PullReview`, { token: bob, params: onePull, body: { status: 'open', body: 'Reading.' }, expect: 201 })).json;
    const rule = (await c.call(`create${W}BranchProtection`, { token: ann, params: repo, body: { branch_pattern: 'release/*', require_pull: true,
      require_pull_single_commit: false, require_fastforward: false, require_owner_merge: false, allow_owner_bypass: true, require_num_approvals: 0 }, expect: 201 })).json;
    const thread = (await c.call(`create${W}Thread`, { token: ann, params: repo, body: { title: 'Launch', body: 'When?' }, expect: 201 })).json;
    const oneThread = { ...repo, number: thread.number };
    const reply = (await c.call(`create${W}ThreadReply`, { token: ann, params: oneThread, body: { kind: 'comment', body: 'Soon.' }, expect: 201 })).json;
    const R = `${W}Repo`;
    const upload = (await c.call(`create${R}Upload`, { token: ann, params: repo, form: form({ description: 'A note.' }), expect: 201 })).json;
    const group = (await c.call(`create${R}UploadGroup`, { token: ann, params: repo, form: form({ name: 'Pair' }, 2), expect: 201 })).json;

    add(`create${W}Repo`, ['name', 'description', 'about'], (member, value) => ({ token: ann, params: f.owner,
      body: { name: 'Repo', slug: fresh('r'), visibility: 'public', default_branch: 'main', [member]: value }, expect: 201 }));
    add(`update${W}Repo`, ['name', 'description', 'about'], (member, value) => ({ token: ann, params: repo, body: { [member]: value }, expect: 200 }));
    add(`create${W}RepoFork`, ['name'], (member, value) => ({ token: bob, params: repo, body: { slug: fresh('f'), [member]: value }, expect: 201 }));
    add(`create${W}Pull`, ['title', 'body'], (member, value) => ({ token: ann, params: repo,
      body: { source_repo: f.remote, source_ref: 'feature', target_ref: 'topic', title: 'Pull', body: 'Pull.', [member]: value }, expect: 201,
      // One open pull for a pair of refs: each one made is closed again.
      after: async (made) => c.call(`update${W}PullStatus`, { token: ann, params: { ...repo, number: made.number }, body: { status: 'closed' }, expect: 200 }) }));
    add(`update${W}Pull`, ['title', 'body'], (member, value) => ({ token: ann, params: onePull, body: { [member]: value }, expect: 200 }));
    // The merge comes last of its pull's cases: the value one character too long first, then the merge.
    add(`merge${W}Pull`, ['message'], (member, value) => ({ token: ann, params: { ...repo, number: merged.number }, body: { [member]: value }, expect: 200 }));
    add(`create${W}PullReview`, ['body'], (member, value) => ({ token: staff, params: onePull, body: { status: 'open', [member]: value }, expect: 201,
      // One review a reviewer: each one made is deleted again.
      after: async (made) => c.call(`delete${W}PullReview`, { token: staff, params: { ...onePull, review_uuid: made.uuid }, expect: 204 }) }));
    add(`update${W}PullReview`, ['body'], (member, value) => ({ token: bob, params: { ...onePull, review_uuid: review.uuid }, body: { [member]: value }, expect: 200 }));
    const ruleBody = { require_pull: true, require_pull_single_commit: false, require_fastforward: false, require_owner_merge: false,
      allow_owner_bypass: true, require_num_approvals: 0 };
    add(`create${W}BranchProtection`, ['branch_pattern'], (member, value) => ({ token: ann, params: repo, body: { ...ruleBody, [member]: value }, expect: 201 }));
    add(`update${W}BranchProtection`, ['branch_pattern'], (member, value) => ({ token: ann, params: { ...repo, protection_uuid: rule.uuid },
      body: { [member]: value }, expect: 200 }));
    add(`create${W}Thread`, ['title', 'body'], (member, value) => ({ token: ann, params: repo, body: { title: 'T', body: 'B', [member]: value }, expect: 201 }));
    add(`patch${W}Thread`, ['title', 'body'], (member, value) => ({ token: ann, params: oneThread, body: { [member]: value }, expect: 200 }));
    add(`create${W}ThreadReply`, ['body'], (member, value) => ({ token: ann, params: oneThread, body: { kind: 'comment', [member]: value }, expect: 201 }));
    add(`patch${W}ThreadReply`, ['body'], (member, value) => ({ token: ann, params: { ...oneThread, reply_number: reply.number }, body: { [member]: value }, expect: 200 }));
    add(`create${R}Upload`, ['description', 'content_type'], (member, value) => ({ token: ann, params: repo, form: { [member]: value }, expect: 201 }));
    add(`update${R}Upload`, ['description'], (member, value) => ({ token: ann, params: { ...repo, upload_uuid: upload.uuid }, body: { [member]: value }, expect: 200 }));
    add(`create${R}UploadGroup`, ['name', 'description', 'file_description'], (member, value) => ({ token: ann, params: repo, form: { [member]: value }, files: 2, expect: 201 }));
    add(`update${R}UploadGroup`, ['name', 'description'], (member, value) => ({ token: ann, params: { ...repo, group_uuid: group.uuid }, body: { [member]: value }, expect: 200 }));
  }

  add('createUser', ['email', 'name'], (member, value) => ({ token: staff, body: { username: fresh('u'), email: text('email', 30), name: 'U', [member]: value }, expect: 201 }));
  add('updateUser', ['email', 'name'], (member, value) => ({ token: staff, params: { username: 'bob' }, body: { [member]: value }, expect: 200 }));
  add('updateUserActivity', ['activity'], (member, value) => ({ token: ann, params: { username: 'ann' }, body: { [member]: value }, expect: 200 }));
  add('pingUser', ['body'], (member, value) => ({ token: ann, params: { username: 'bob' }, body: { [member]: value }, expect: 201 }));
  add('createTeam', ['name'], (member, value) => ({ token: ann, body: { slug: fresh('t'), [member]: value }, expect: 201 }));
  add('updateTeam', ['name'], (member, value) => ({ token: ann, params: { team_slug: 'crew' }, body: { [member]: value }, expect: 200 }));
  add('createApiToken', ['name'], (member, value) => ({ token: ann, body: { [member]: value }, expect: 201 }));
  add('createRateLimit', ['scope'], (member, value) => ({ token: staff, body: { max_requests: 5, window_seconds: 60, is_enabled: false, [member]: value }, expect: 201 }));
  const rule = (await c.call('createRateLimit', { token: staff, body: { scope: 'api:lengths', max_requests: 5, window_seconds: 60, is_enabled: false }, expect: 201 })).json;
  add('updateRateLimit', ['scope'], (member, value) => ({ token: staff, params: { uuid: rule.uuid }, body: { [member]: value }, expect: 200 }));
  const expires = new Date(Date.now() + 7 * 24 * 3600 * 1000).toISOString();
  add('createSignupInvite', ['email'], (member, value) => ({ token: staff, body: { expires_at: expires, [member]: value }, expect: 201 }));
  const invite = (await c.call('createSignupInvite', { token: staff, body: { email: 'carol@example.com', expires_at: expires }, expect: 201 })).json;
  add('updateSignupInvite', ['email'], (member, value) => ({ token: staff, params: { uuid: invite.uuid }, body: { [member]: value }, expect: 200 }));
});

after(async () => {
  if (server) await server.stop();
});

test('every member the document bounds has its case, and every case a bounded member', () => {
  const members = limitedMembers();
  assert.ok(members.size > 60, `only ${members.size} bounded members`);
  assert.deepEqual([...members.keys()].filter((key) => !cases.has(key)).sort(), [], 'bounded members without a case');
  assert.deepEqual([...cases.keys()].filter((key) => !members.has(key)).sort(), [], 'cases of members the document does not bound');
});

test('a text at the limit is taken and one character more is refused, by the document and by the server alike', async () => {
  const members = limitedMembers();
  const faults = [];
  for (const [key, { max, media }] of members) {
    const entry = cases.get(key);
    if (!entry) continue;
    const { operationId, member, build } = entry;
    for (const [length, refused] of [[max + 1, true], [max, false]]) {
      const value = text(member, length);
      assert.equal([...value].length, length);
      const step = build(member, value);
      const request = { token: step.token, params: step.params ?? {} };
      let sent;
      if (media === 'multipart/form-data') {
        // The contract judges a form by its field names; its texts are judged here against the schema.
        request.form = form(step.form, step.files);
        const schema = doc.paths[c.ops.get(operationId).path][c.ops.get(operationId).method].requestBody.content[media].schema;
        sent = [...value].length <= schema.properties[member].maxLength;
        assert.equal(sent, !refused, `${key}: the document judged ${length} characters wrongly`);
      } else {
        request.body = step.body;
        request.refusedBody = refused;
      }
      const answer = await c.call(operationId, request);
      const ok = refused ? answer.status === 400 || answer.status === 422 : answer.status === step.expect;
      if (!ok) faults.push(`${key} with ${length} characters (limit ${max}): ${answer.status} ${answer.bytes.toString('utf8', 0, 200)}`);
      else if (!refused && step.after) await step.after(answer.json);
    }
  }
  assert.deepEqual(faults, []);
});
