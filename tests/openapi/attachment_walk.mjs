// Attaching uploads to a thread, a reply, a pull and a pull review of one repository, and detaching them:
// the successes and the errors the document lists (403 without write access to the target, 404 for an
// upload or attachment that is not there, 409 for an upload attached twice or a target that is read-only).
import { randomUUID } from 'node:crypto';

async function upload(c, W, repo, token, name) {
  const form = new FormData();
  form.append('file', new Blob([`${name}\n`], { type: 'text/plain' }), `${name}.txt`);
  return (await c.call(`create${W}RepoUpload`, { token, params: repo, form, expect: 201 })).json;
}

async function group(c, W, repo, token) {
  const form = new FormData();
  for (const name of ['left', 'right']) form.append('file', new Blob([`${name}\n`], { type: 'text/plain' }), `${name}.txt`);
  return (await c.call(`create${W}RepoUploadGroup`, { token, params: repo, form, expect: 201 })).json;
}

// `author` wrote every target; `outsider` may read the repository but change none of them.
export async function walkAttachments(c, { word: W, repo, author, reviewer, outsider, mergedPull }) {
  const thread = (await c.call(`create${W}Thread`, { token: author, params: repo, body: { title: 'Files', body: 'Files go here.' }, expect: 201 })).json;
  const reply = (await c.call(`create${W}ThreadReply`, { token: author, params: { ...repo, number: thread.number }, body: { kind: 'comment', body: 'Mine too.' }, expect: 201 })).json;
  const pull = (await c.call(`create${W}Pull`, { token: author, params: repo,
    body: { source_repo: repo.team_slug ? `teams/${repo.team_slug}/${repo.repo_slug}` : `${repo.username}/${repo.repo_slug}`, source_ref: 'topic', target_ref: 'main', title: 'Topic' }, expect: 201 })).json;
  const review = (await c.call(`create${W}PullReview`, { token: reviewer, params: { ...repo, number: pull.number }, body: { status: 'open', body: 'Notes.' }, expect: 201 })).json;
  const targets = [
    { T: 'Thread', params: { ...repo, number: thread.number }, token: author },
    { T: 'Reply', params: { ...repo, number: thread.number, reply_number: reply.number }, token: author },
    { T: 'Pull', params: { ...repo, number: pull.number }, token: author },
    { T: 'PullReview', params: { ...repo, number: pull.number, review_uuid: review.uuid }, token: reviewer },
  ];
  for (const { T, params, token } of targets) {
    const attach = `attach${W}Repo${T}Upload`;
    const detach = `detach${W}Repo${T}Upload`;
    // The repository's writer uploads; the target's author attaches.
    const one = await upload(c, W, repo, author, `for-${T}`);
    const made = (await c.call(attach, { token, params, body: { upload_uuid: one.uuid }, expect: 201 })).json;
    if (made.uuid !== one.uuid) throw new Error(`${attach} answered another upload`);
    await c.call(attach, { token, params, body: { upload_uuid: one.uuid }, expect: 409 });
    await c.call(attach, { token, params, body: { upload_uuid: randomUUID() }, expect: 404 });
    await c.call(attach, { token: outsider, params, body: { upload_uuid: one.uuid }, expect: 403 });
    const pair = await group(c, W, repo, author);
    await c.call(attach, { token, params, body: { group_uuid: pair.uuid }, expect: 201 });
    await c.call(detach, { token: outsider, params: { ...params, upload_uuid: one.uuid }, expect: 403 });
    await c.call(detach, { token, params: { ...params, upload_uuid: one.uuid }, expect: 204 });
    await c.call(detach, { token, params: { ...params, upload_uuid: one.uuid }, expect: 404 });
  }
  // A merged pull is read-only.
  const late = await upload(c, W, repo, author, 'late');
  await c.call(`attach${W}RepoPullUpload`, { token: author, params: { ...repo, number: mergedPull }, body: { upload_uuid: late.uuid }, expect: 409 });
}
