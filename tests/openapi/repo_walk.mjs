// The walk through everything that lives in a repository, once for each owner form: repositories, pulls and
// their reviews, branch protections, threads with replies and versions, uploads and upload groups.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Asynchronous on purpose: a client whose event loop stands still through a slow push never sees the server
// end its idle kept-alive connection, and its next request would go out on that closed connection.
async function git(cwd, ...args) {
  return promisify(execFile)('git', args, {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, GIT_TERMINAL_PROMPT: '0', GIT_AUTHOR_NAME: 'Walk', GIT_AUTHOR_EMAIL: 'walk@example.com',
      GIT_COMMITTER_NAME: 'Walk', GIT_COMMITTER_EMAIL: 'walk@example.com' },
  });
}

// Pushes "main" (one commit), "feature" (one more) and "topic" (another one on main) to the repository at
// `remote`.
export async function pushBranches(remote) {
  const dir = mkdtempSync(join(tmpdir(), 'voskarn-walk-git-'));
  try {
    await git(dir, 'init', '-q', '-b', 'main');
    writeFileSync(join(dir, 'README.md'), '# Notes\n');
    await git(dir, 'add', 'README.md');
    await git(dir, 'commit', '-q', '-m', 'Start');
    await git(dir, 'checkout', '-q', '-b', 'feature');
    writeFileSync(join(dir, 'plan.md'), 'The plan.\n');
    await git(dir, 'add', 'plan.md');
    await git(dir, 'commit', '-q', '-m', 'Plan');
    await git(dir, 'checkout', '-q', '-b', 'topic', 'main');
    writeFileSync(join(dir, 'topic.md'), 'A topic.\n');
    await git(dir, 'add', 'topic.md');
    await git(dir, 'commit', '-q', '-m', 'Topic');
    await git(dir, 'push', '-q', remote, 'main', 'feature', 'topic');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// One owner form: `word` is the word of its operation ids ("Team", "User"), `owner` its path parameter,
// `locator` the repository as a pull names its source ("teams/crew/site", "ann/notes").
export async function walkRepository(c, form) {
  const { word: W, owner, slug, token, other, otherUuid, locator, gitRemote } = form;
  const repo = { ...owner, repo_slug: slug };
  // The operations of a team's repository that carry no owner word.
  const approvers = W === 'Team' ? '' : W;
  const versions = W === 'Team' ? '' : W;

  await c.call(`check${W}RepoSlug`, { token, params: owner, query: { slug }, expect: 200 });
  await c.call(`create${W}Repo`, { token, params: owner, body: { name: 'Site', slug, visibility: 'public', default_branch: 'main', description: 'A site.' }, expect: 201 });
  await c.call(`check${W}RepoSlug`, { token, params: owner, query: { slug }, expect: 409 });
  await c.call(`create${W}Repo`, { token, params: owner, body: { name: 'Site again', slug, visibility: 'public', default_branch: 'main' }, expect: 409 });
  await c.call(`list${W}Repos`, { token, params: owner, query: { page: 1, per_page: 10 }, expect: 200 });
  await c.call(`get${W}Repo`, { token, params: repo, expect: 200 });
  await c.call(`update${W}Repo`, { token, params: repo, body: { about: 'About the site.' }, expect: 200 });
  // Only a team's repository takes pulls from its team alone.
  if (W === 'User') await c.call(`update${W}Repo`, { token, params: repo, body: { public_repo_pull_policy: 'team' }, expect: 409, refusedBody: true });
  await pushBranches(gitRemote);

  // Pulls, with reviews by a second user before the merge.
  const pullBody = { source_repo: locator, source_ref: 'feature', target_ref: 'main', title: 'Add the plan', body: 'Please look.' };
  const pull = (await c.call(`create${W}Pull`, { token, params: repo, body: pullBody, expect: 201 })).json;
  // One open pull for a pair of refs.
  await c.call(`create${W}Pull`, { token, params: repo, body: pullBody, expect: 409 });
  const number = pull.number;
  assert.ok(Number.isInteger(number));
  const onePull = { ...repo, number };
  await c.call(`list${W}Pulls`, { token, params: repo, query: { status: 'open', created_by: 'ann', target_ref: 'main', page: 1 }, expect: 200 });
  await c.call(`get${W}Pull`, { token, params: onePull, expect: 200 });
  await c.call(`update${W}Pull`, { token, params: onePull, body: { title: 'Add the plan, first part' }, expect: 200 });
  await c.call(`update${W}PullStatus`, { token, params: onePull, body: { status: 'draft' }, expect: 200 });
  await c.call(`update${W}PullStatus`, { token, params: onePull, body: { status: 'open' }, expect: 200 });
  // Closed, the pull gives way to another of the same refs, and cannot be reopened beside it.
  await c.call(`update${W}PullStatus`, { token, params: onePull, body: { status: 'closed' }, expect: 200 });
  const stand = (await c.call(`create${W}Pull`, { token, params: repo, body: { ...pullBody, title: 'Stand-in' }, expect: 201 })).json;
  await c.call(`update${W}PullStatus`, { token, params: onePull, body: { status: 'open' }, expect: 409 });
  await c.call(`update${W}PullStatus`, { token, params: { ...repo, number: stand.number }, body: { status: 'closed' }, expect: 200 });
  await c.call(`update${W}PullStatus`, { token, params: onePull, body: { status: 'open' }, expect: 200 });
  await c.call(`get${W}PullProtection`, { token, params: onePull, expect: 200 });

  const review = (await c.call(`create${W}PullReview`, { token: other, params: onePull, body: { status: 'open', body: 'Reading.' }, expect: 201 })).json;
  const oneReview = { ...onePull, review_uuid: review.uuid };
  await c.call(`list${W}PullReviews`, { token: other, params: onePull, expect: 200 });
  await c.call(`get${W}PullReview`, { token: other, params: oneReview, expect: 200 });
  await c.call(`update${W}PullReview`, { token: other, params: oneReview, body: { status: 'approved' }, expect: 200 });
  // One review a reviewer: a second is refused.
  await c.call(`create${W}PullReview`, { token: other, params: onePull, body: { status: 'open', body: 'Again.' }, expect: 409 });
  await c.call(`delete${W}PullReview`, { token: other, params: oneReview, expect: 204 });

  // Branch protections and their approvers.
  const ruleBody = { branch_pattern: 'release/*', require_pull: true, require_pull_single_commit: false, require_fastforward: false,
    require_owner_merge: false, allow_owner_bypass: true, require_num_approvals: 1 };
  const rule = (await c.call(`create${W}BranchProtection`, { token, params: repo, body: ruleBody, expect: 201 })).json;
  const oneRule = { ...repo, protection_uuid: rule.uuid };
  await c.call(`create${W}BranchProtection`, { token, params: repo, body: ruleBody, expect: 409 });
  await c.call(`list${W}BranchProtections`, { token, params: repo, expect: 200 });
  await c.call(`get${W}BranchProtection`, { token, params: oneRule, expect: 200 });
  await c.call(`update${W}BranchProtection`, { token, params: oneRule, body: { require_num_approvals: 2 }, expect: 200 });
  const hotfix = (await c.call(`create${W}BranchProtection`, { token, params: repo, body: { ...ruleBody, branch_pattern: 'hotfix/*' }, expect: 201 })).json;
  const oneHotfix = { ...repo, protection_uuid: hotfix.uuid };
  await c.call(`update${W}BranchProtection`, { token, params: oneHotfix, body: { branch_pattern: 'release/*' }, expect: 409 });
  await c.call(`delete${W}BranchProtection`, { token, params: oneHotfix, expect: 204 });
  await c.call(`create${approvers}ProtectionApprover`, { token, params: oneRule, body: { user_uuid: otherUuid }, expect: 201 });
  await c.call(`create${approvers}ProtectionApprover`, { token, params: oneRule, body: { user_uuid: otherUuid }, expect: 409 });
  await c.call(`list${approvers}ProtectionApprovers`, { token, params: oneRule, expect: 200 });
  await c.call(`delete${approvers}ProtectionApprover`, { token, params: { ...oneRule, user_uuid: otherUuid }, expect: 204 });
  await c.call(`delete${W}BranchProtection`, { token, params: oneRule, expect: 204 });

  // A guard that is no commit id is refused, never taken as no guard.
  await c.call(`merge${W}Pull`, { token, params: onePull, body: { expected_target_oid: 'main' }, expect: 400 });
  await c.call(`merge${W}Pull`, { token, params: onePull, body: {}, expect: 200 });
  await c.call(`merge${W}Pull`, { token, params: onePull, body: {}, expect: 409 });

  // Threads, participants, replies and reply versions.
  const thread = (await c.call(`create${W}Thread`, { token, params: repo, body: { title: 'Launch', body: 'When do we launch?', kind: 'task' }, expect: 201 })).json;
  const oneThread = { ...repo, number: thread.number };
  await c.call(`list${W}Threads`, { token, params: repo, query: { status: ['open', 'draft'], kind: 'task', sort: '-created', search: 'launch', page: 1, per_page: 10 }, expect: 200 });
  await c.call(`get${W}Thread`, { token, params: oneThread, expect: 200 });
  await c.call(`patch${W}Thread`, { token, params: oneThread, body: { priority: 'now' }, expect: 200 });
  await c.call(`list${W}ThreadParticipants`, { token, params: oneThread, query: { page: 1 }, expect: 200 });
  const reply = (await c.call(`create${W}ThreadReply`, { token, params: oneThread, body: { kind: 'comment', body: 'Next week.' }, expect: 201 })).json;
  const oneReply = { ...oneThread, reply_number: reply.number };
  await c.call(`list${W}ThreadReplies`, { token, params: oneThread, expect: 200 });
  await c.call(`get${W}ThreadReply`, { token, params: oneReply, expect: 200 });
  await c.call(`patch${W}ThreadReply`, { token, params: oneReply, body: { body: 'Next week, Tuesday.' }, expect: 200 });
  await c.call(`list${versions}ReplyVersions`, { token, params: oneReply, expect: 200 });
  await c.call(`get${versions}ReplyVersion`, { token, params: { ...oneReply, version: 1 }, expect: 200 });
  await c.call(`delete${versions}ReplyVersion`, { token, params: { ...oneReply, version: 1 }, expect: 204 });
  await c.call(`delete${W}ThreadReply`, { token, params: oneReply, expect: 204 });
  // A deleted reply that stands over a live answer takes no edit, no second delete and no new answer.
  const gone = { ...oneThread, reply_number: (await c.call(`create${W}ThreadReply`, { token, params: oneThread, body: { kind: 'comment', body: 'Soon gone.' }, expect: 201 })).json.number };
  const answer = { kind: 'comment', body: 'An answer.', parent_reply_number: gone.reply_number };
  await c.call(`create${W}ThreadReply`, { token, params: oneThread, body: answer, expect: 201 });
  await c.call(`delete${W}ThreadReply`, { token, params: gone, expect: 204 });
  await c.call(`patch${W}ThreadReply`, { token, params: gone, body: { body: 'Too late.' }, expect: 409 });
  await c.call(`delete${W}ThreadReply`, { token, params: gone, expect: 409 });
  await c.call(`create${W}ThreadReply`, { token, params: oneThread, body: answer, expect: 409 });

  // Uploads and upload groups.
  const R = `${W}Repo`;
  const form1 = new FormData();
  form1.append('file', new Blob(['hello, world\n'], { type: 'text/plain' }), 'hello.txt');
  form1.append('description', 'A greeting.');
  const upload = (await c.call(`create${R}Upload`, { token, params: repo, form: form1, expect: 201 })).json;
  const oneUpload = { ...repo, upload_uuid: upload.uuid };
  await c.call(`list${R}Uploads`, { token, params: repo, query: { search: 'hello', sort: '-created', content_type: ['text', 'image'], page: 1 }, expect: 200 });
  await c.call(`get${R}Upload`, { token, params: oneUpload, expect: 200 });
  await c.call(`update${R}Upload`, { token, params: oneUpload, body: { description: 'A warm greeting.' }, expect: 200 });
  const bytes = await c.call(`download${R}UploadContent`, { token, params: { ...oneUpload, filename: 'hello.txt' }, expect: 200 });
  assert.equal(bytes.bytes.toString('utf8'), 'hello, world\n');
  await c.call(`download${R}UploadContentWithoutFilename`, { token, params: oneUpload, expect: 200 });

  const form2 = new FormData();
  form2.append('name', 'Pair');
  form2.append('description', 'Two notes.');
  form2.append('file_description', 'One of the pair.');
  form2.append('file', new Blob(['one\n'], { type: 'text/plain' }), 'one.txt');
  form2.append('file', new Blob(['two\n'], { type: 'text/plain' }), 'two.txt');
  const group = (await c.call(`create${R}UploadGroup`, { token, params: repo, form: form2, expect: 201 })).json;
  const oneGroup = { ...repo, group_uuid: group.uuid };
  await c.call(`list${R}UploadGroups`, { token, params: repo, query: { per_page: 5 }, expect: 200 });
  await c.call(`get${R}UploadGroup`, { token, params: oneGroup, expect: 200 });
  await c.call(`update${R}UploadGroup`, { token, params: oneGroup, body: { name: 'The pair' }, expect: 200 });

  const spare = (await c.call(`create${W}Thread`, { token, params: repo, body: { title: 'Spare', body: 'To delete.' }, expect: 201 })).json;
  await c.call(`delete${W}Thread`, { token, params: { ...repo, number: spare.number }, expect: 204 });
  const form3 = new FormData();
  form3.append('file', new Blob([new Uint8Array([0, 1, 2, 3])]), 'bytes.bin');
  const extra = (await c.call(`create${R}Upload`, { token, params: repo, form: form3, expect: 201 })).json;
  await c.call(`delete${R}Upload`, { token, params: { ...repo, upload_uuid: extra.uuid }, expect: 204 });
  // A file one byte over the server's default upload limit (10 MiB), refused in the operation's own words.
  const over = new Uint8Array(10 * 1024 * 1024 + 1);
  for (const create of [`create${R}Upload`, `create${R}UploadGroup`]) {
    const big = new FormData();
    big.append('file', new Blob([over]), 'big.bin');
    await c.call(create, { token, params: repo, form: big, expect: 413 });
  }

  return { repo, thread, pull, upload, group };
}

// Waits for the clone job of a fork: the fork record leaves "pending" once its repository is ready.
async function untilCloned(c, token, uuid) {
  for (let i = 0; i < 600; i += 1) {
    const fork = (await c.call('getForkByUuid', { token, params: { fork_uuid: uuid }, expect: 200 })).json;
    if (fork.status !== 'pending') {
      assert.equal(fork.status, 'completed');
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`fork ${uuid} is still pending`);
}

// Forks of the two upstreams: `team` is crew/site, `user` is ann/notes; bob forks both into his own space and
// into his team "band", and the crew forks ann's repository.
export async function walkForks(c, { ann, bob }) {
  const teamUp = { team_slug: 'crew', repo_slug: 'site' };
  const userUp = { username: 'ann', repo_slug: 'notes' };
  const byBob = (await c.call('createTeamRepoFork', { token: bob, params: teamUp, body: {}, expect: 201 })).json;
  await c.call('createTeamRepoFork', { token: bob, params: teamUp, body: {}, expect: 409 });
  const byBand = (await c.call('createTeamRepoFork', { token: bob, params: teamUp, body: { owner_team_slug: 'band', slug: 'site-band' }, expect: 201 })).json;
  await c.call('createUserRepoFork', { token: bob, params: userUp, body: { name: 'Notes of Bob' }, expect: 201 });
  await c.call('createUserRepoFork', { token: bob, params: userUp, body: {}, expect: 409 });
  await c.call('createUserRepoFork', { token: ann, params: userUp, body: { owner_team_slug: 'crew', visibility: 'public' }, expect: 201 });
  await c.call('listTeamRepoForks', { token: bob, params: teamUp, query: { page: 1, per_page: 10 }, expect: 200 });
  await c.call('listUserRepoForks', { token: bob, params: userUp, expect: 200 });
  await c.call('getTeamRepoForkByUser', { token: bob, params: { ...teamUp, username: 'bob' }, expect: 200 });
  await c.call('getTeamRepoForkByTeam', { token: bob, params: { ...teamUp, fork_team_slug: 'band' }, expect: 200 });
  await c.call('getUserRepoForkByUser', { token: bob, params: { ...userUp, fork_username: 'bob' }, expect: 200 });
  await c.call('getUserRepoForkByTeam', { token: bob, params: { ...userUp, team_slug: 'crew' }, expect: 200 });
  await c.call('getForkByUuid', { token: bob, params: { fork_uuid: byBob.uuid }, expect: 200 });
  // A fork's repository opens when its clone job is done; the record's own lookups serve it before that.
  for (const fork of [byBob, byBand]) await untilCloned(c, bob, fork.uuid);
  await c.call('getUserRepoFork', { token: bob, params: { username: 'bob', repo_slug: byBob.slug ?? 'site' }, expect: 200 });
  await c.call('getTeamRepoFork', { token: bob, params: { team_slug: 'band', repo_slug: 'site-band' }, expect: 200 });
}
