// The walks of the families that exist for each owner scope: lock tickets, skill documents and timers.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

// Scopes: { word, params, token } with word "User", "Team", "TeamRepo" or "UserRepo".
export async function walkLocks(c, { word: S, params, token, other, outsider, leaseRunsOut }) {
  const tickets = { ...params, lock_name: 'deploy' };
  // Someone who may not take locks in the scope: not the user, not a member, not a maintainer.
  await c.call(`acquire${S}Lock`, { token: outsider, params: tickets, body: { request_uuid: randomUUID() }, expect: 403 });
  const heldRequest = randomUUID();
  const held = (await c.call(`acquire${S}Lock`, { token, params: tickets, body: { request_uuid: heldRequest, lease_seconds: 60 }, expect: 201 })).json;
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
  // The same request again names the ticket it made, released by now.
  assert.equal((await c.call(`acquire${S}Lock`, { token, params: tickets, body: { request_uuid: heldRequest, lease_seconds: 60 }, expect: 200 })).json.uuid, held.uuid);
  // A lease that has run out cannot be renewed: the lease end is moved into the past in the database.
  const lapsed = (await c.call(`acquire${S}Lock`, { token, params: { ...params, lock_name: 'lapse' }, body: { request_uuid: randomUUID() }, expect: 201 })).json;
  leaseRunsOut(lapsed.uuid);
  await c.call(`heartbeat${S}LockTicket`, { token, params: { ...params, lock_name: 'lapse', ticket_uuid: lapsed.uuid }, body: {}, expect: 410 });
  if (waiting) await c.call(`release${S}LockTicket`, { token: other, params: { ...tickets, ticket_uuid: waiting.json.uuid }, expect: 204 });
}

export async function walkSkills(c, { word: S, params, token }) {
  const content = (description) => `---\nname: deploy\ndescription: ${description}\n---\n\nRun the steps.\n`;
  await c.call(`create${S}Skill`, { token, params, body: { content: content('Ship it') }, expect: 201 });
  await c.call(`create${S}Skill`, { token, params, body: { content: content('Ship it twice') }, expect: 409 });
  await c.call(`list${S}Skills`, { token, params, query: { page: 1, per_page: 10 }, expect: 200 });
  const one = { ...params, skill_slug: 'deploy' };
  await c.call(`get${S}Skill`, { token, params: one, expect: 200 });
  await c.call(`update${S}Skill`, { token, params: one, body: { content: content('Ship it with care') }, expect: 200 });
  // A skill is named by its document: renamed onto another skill's name, it is refused.
  const other = `---\nname: review\ndescription: Read it\n---\n\nRead the change.\n`;
  await c.call(`create${S}Skill`, { token, params, body: { content: other }, expect: 201 });
  await c.call(`update${S}Skill`, { token, params: { ...params, skill_slug: 'review' }, body: { content: content('Now a second deploy') }, expect: 409 });
  await c.call(`delete${S}Skill`, { token, params: { ...params, skill_slug: 'review' }, expect: 204 });
  await c.call(`delete${S}Skill`, { token, params: one, expect: 204 });
}

// Timers: `scope` is the word the timer view names its owner with; `refused` a caller (with, for a user's
// timers, the path of another user) the scope turns away, from reading as from writing.
export async function walkTimers(c, { word: S, params, scope, token, refused }) {
  const once = (await c.call(`create${S}Timer`, { token, params, body: { message: ' Stand-up ', run_in: '1h' }, expect: 201 })).json;
  assert.equal(once.message, 'Stand-up');
  assert.equal(once.scope, scope);
  assert.equal(once.schedule_kind, 'once');
  assert.equal(once.next_run_at, once.run_at);
  const every = (await c.call(`create${S}Timer`, { token, params, body: { message: 'Poll', every_seconds: 5400, status: 'paused' }, expect: 201 })).json;
  assert.equal(every.schedule, 'Every 90 minutes');
  await c.call(`create${S}Timer`, { token, params, body: { message: 'Never', every_seconds: 0 }, refusedBody: true, expect: 400 });

  // One status, one timer a page: the active timer alone; both timers need a second page.
  const active = (await c.call(`list${S}Timers`, { token, params, query: { status: 'active', per_page: 1 }, expect: 200 })).json;
  assert.deepEqual(active.results.map((t) => t.uuid), [once.uuid]);
  assert.equal(active.next, null);
  assert.ok((await c.call(`list${S}Timers`, { token, params, query: { page: 1, per_page: 1 }, expect: 200 })).json.next);
  await c.call(`list${S}Timers`, { token, params, query: { status: 'asleep' }, expect: 400, refusedQuery: true });

  const one = { ...params, timer_uuid: once.uuid };
  assert.equal((await c.call(`get${S}Timer`, { token, params: one, expect: 200 })).json.uuid, once.uuid);
  const weekly = (await c.call(`update${S}Timer`, { token, params: one,
    body: { message: 'Stand-up, three days', time_of_day: '09:30', days_of_week: ['mon', 'wed', 'fri'] }, expect: 200 })).json;
  assert.equal(weekly.schedule, 'Mon, Wed, Fri at 09:30 (UTC)');
  assert.deepEqual(weekly.days_of_week, ['Mon', 'Wed', 'Fri']);
  assert.equal(weekly.run_at, null);
  await c.call(`update${S}Timer`, { token, params: one, body: { status: 'completed' }, refusedBody: true, expect: 400 });

  const away = { ...params, ...refused.params };
  const awayOne = { ...away, timer_uuid: once.uuid };
  await c.call(`list${S}Timers`, { token: refused.token, params: away, expect: 403 });
  await c.call(`create${S}Timer`, { token: refused.token, params: away, body: { message: 'Mine now', run_in: '5m' }, expect: 403 });
  await c.call(`get${S}Timer`, { token: refused.token, params: awayOne, expect: 403 });
  await c.call(`update${S}Timer`, { token: refused.token, params: awayOne, body: { status: 'cancelled' }, expect: 403 });
  await c.call(`delete${S}Timer`, { token: refused.token, params: awayOne, expect: 403 });

  for (const timer of [once, every]) await c.call(`delete${S}Timer`, { token, params: { ...params, timer_uuid: timer.uuid }, expect: 204 });
  await c.call(`get${S}Timer`, { token, params: one, expect: 404 });
  assert.deepEqual((await c.call(`list${S}Timers`, { token, params, expect: 200 })).json.results, []);
}
