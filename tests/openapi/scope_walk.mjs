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
// timers, the path of another user) the scope turns away, from reading as from writing. The document lists no
// timer operation, so this walk sends its requests to the timer routes themselves and checks what they answer.
export async function walkTimers(api, { params, scope, token, refused }) {
  const base = (p) => `${p.team_slug ? `/teams/${p.team_slug}` : `/users/${p.username}`}${p.repo_slug ? `/repos/${p.repo_slug}` : ''}/timers`;
  const call = async (method, path, { token: as, query = {}, body, expect }) => {
    const qs = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)])).toString();
    const init = { method, headers: { authorization: `Bearer ${as}` } };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(`${api}${path}${qs ? `?${qs}` : ''}`, init);
    const text = await res.text();
    assert.equal(res.status, expect, `${method} ${path} answered ${res.status}: ${text.slice(0, 300)}`);
    if (res.status === 204) assert.equal(text, '');
    else assert.match(res.headers.get('content-type') ?? '', /^application\/json/);
    return text ? JSON.parse(text) : undefined;
  };
  const timers = base(params);
  const once = await call('POST', timers, { token, body: { message: ' Stand-up ', run_in: '1h' }, expect: 201 });
  assert.equal(once.message, 'Stand-up');
  assert.equal(once.scope, scope);
  assert.equal(once.schedule_kind, 'once');
  assert.equal(once.next_run_at, once.run_at);
  const every = await call('POST', timers, { token, body: { message: 'Poll', every_seconds: 5400, status: 'paused' }, expect: 201 });
  assert.equal(every.schedule, 'Every 90 minutes');
  await call('POST', timers, { token, body: { message: 'Never', every_seconds: 0 }, expect: 400 });

  // One status, one timer a page: the active timer alone; both timers need a second page.
  const active = await call('GET', timers, { token, query: { status: 'active', per_page: 1 }, expect: 200 });
  assert.deepEqual(active.results.map((t) => t.uuid), [once.uuid]);
  assert.equal(active.next, null);
  assert.ok((await call('GET', timers, { token, query: { page: 1, per_page: 1 }, expect: 200 })).next);
  await call('GET', timers, { token, query: { status: 'asleep' }, expect: 400 });

  const one = `${timers}/${once.uuid}`;
  assert.equal((await call('GET', one, { token, expect: 200 })).uuid, once.uuid);
  const weekly = await call('PUT', one, { token,
    body: { message: 'Stand-up, three days', time_of_day: '09:30', days_of_week: ['mon', 'wed', 'fri'] }, expect: 200 });
  assert.equal(weekly.schedule, 'Mon, Wed, Fri at 09:30 (UTC)');
  assert.deepEqual(weekly.days_of_week, ['Mon', 'Wed', 'Fri']);
  assert.equal(weekly.run_at, null);
  await call('PUT', one, { token, body: { status: 'completed' }, expect: 400 });

  const away = base({ ...params, ...refused.params });
  const awayOne = `${away}/${once.uuid}`;
  await call('GET', away, { token: refused.token, expect: 403 });
  await call('POST', away, { token: refused.token, body: { message: 'Mine now', run_in: '5m' }, expect: 403 });
  await call('GET', awayOne, { token: refused.token, expect: 403 });
  await call('PUT', awayOne, { token: refused.token, body: { status: 'cancelled' }, expect: 403 });
  await call('DELETE', awayOne, { token: refused.token, expect: 403 });

  for (const timer of [once, every]) await call('DELETE', `${timers}/${timer.uuid}`, { token, expect: 204 });
  await call('GET', one, { token, expect: 404 });
  assert.deepEqual((await call('GET', timers, { token, expect: 200 })).results, []);
}
