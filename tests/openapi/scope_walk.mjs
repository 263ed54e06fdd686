// The walks of the families that exist for each owner scope: lock tickets and skill documents.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

// Scopes: { word, params, token } with word "User", "Team", "TeamRepo" or "UserRepo".
export async function walkLocks(c, { word: S, params, token, other, outsider, leaseRunsOut }) {
  const tickets = { ...params, lock_name: 'deploy' };
  // Someone who may not take locks in the scope: not the user, not a member, not a maintainer.
  await c.call(`acquire${S}Lock`, { token: outsider, params: tickets, body: { request_uuid: randomUUID() }, expect: 403 });
  const held = (await c.call(`acquire${S}Lock`, { token, params: tickets, body: { request_uuid: randomUUID(), lease_seconds: 60 }, expect: 201 })).json;
  assert.equal(held.status, 'held');
  // A second caller: refused at once without a wait, queued with one.
  let waiting;
  if (other) {
    await c.call(`acquire${S}Lock`, { token: other, params: tickets, body: { request_uuid: randomUUID(), wait_seconds: 0 }, expect: 409 });
    waiting = await c.call(`acquire${S}Lock`, { token: other, params: tickets, body: { request_uuid: randomUUID(), wait_seconds: 120 }, expect: 202 });
    assert.ok(Number(waiting.headers.get('retry-after')) >= 1);
  }
  const mine = { ...tickets, ticket_uuid: held.uuid };
  await c.call(`get${S}LockTicket`, { token, params: mine, expect: 200 });
  await c.call(`heartbeat${S}LockTicket`, { token, params: mine, body: { lease_seconds: 30 }, expect: 200 });
  await c.call(`release${S}LockTicket`, { token, params: mine, expect: 204 });
  // A lease that has run out cannot be renewed: the lease end is moved into the past in the database.
  const lapsed = (await c.call(`acquire${S}Lock`, { token, params: { ...params, lock_name: 'lapse' }, body: { request_uuid: randomUUID() }, expect: 201 })).json;
  leaseRunsOut(lapsed.uuid);
  await c.call(`heartbeat${S}LockTicket`, { token, params: { ...params, lock_name: 'lapse', ticket_uuid: lapsed.uuid }, body: {}, expect: 410 });
  if (waiting) await c.call(`release${S}LockTicket`, { token: other, params: { ...tickets, ticket_uuid: waiting.json.uuid }, expect: 204 });
}

export async function walkSkills(c, { word: S, params, token }) {
  const content = (description) => `---\nname: deploy\ndescription: ${description}\n---\n\nRun the steps.\n`;
  await c.call(`create${S}Skill`, { token, params, body: { content: content('Ship it') }, expect: 201 });
  await c.call(`list${S}Skills`, { token, params, query: { page: 1, per_page: 10 }, expect: 200 });
  const one = { ...params, skill_slug: 'deploy' };
  await c.call(`get${S}Skill`, { token, params: one, expect: 200 });
  await c.call(`update${S}Skill`, { token, params: one, body: { content: content('Ship it with care') }, expect: 200 });
  await c.call(`delete${S}Skill`, { token, params: one, expect: 204 });
}
