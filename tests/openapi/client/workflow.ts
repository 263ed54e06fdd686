// A client as an outside developer would write one: the types come from the served document alone
// (openapi-typescript), the calls go through openapi-fetch, and the compiler is the first reviewer
// (`tsc --strict`). It works one repository through: accounts, the repository, a push, a pull with a review
// and its merge, a thread with a reply, an upload and its bytes, a lock, and the events all that left.
import createClient from 'openapi-fetch';
import type { components, paths } from './schema.js';

type ErrorBody = components['schemas']['ErrorBody'];

export interface Setup {
  // The API base ("http://127.0.0.1:<port>/api/v1"); the fetch every request goes through.
  baseUrl: string;
  fetch: (request: Request) => Promise<Response>;
  // A staff token to make the accounts with.
  staffToken: string;
  // Pushes the branches "main" and "feature" to the repository at the remote URL given.
  push: (remote: string) => Promise<void>;
  // The Git URL of a repository with credentials in it, for a user's repository.
  gitRemote: (username: string, token: string, repoSlug: string) => string;
}

export interface Outcome {
  steps: string[];
}

class StepFailed extends Error {}

// The data of an answer that must be a success; the error body otherwise, in the failure's message.
function must<T>(step: string, result: { data?: T; error?: unknown; response: Response }): T {
  if (result.data === undefined) {
    throw new StepFailed(`${step}: ${result.response.status} ${JSON.stringify(result.error)}`);
  }
  return result.data;
}

export async function runWorkflow(setup: Setup): Promise<Outcome> {
  const steps: string[] = [];
  const as = (token: string) =>
    createClient<paths>({ baseUrl: setup.baseUrl, fetch: setup.fetch, headers: { authorization: `Bearer ${token}` } });
  const staff = as(setup.staffToken);

  // Two accounts, each with a token of its own.
  const tokens: Record<string, string> = {};
  for (const username of ['tsa', 'tsb']) {
    const user = must('create user', await staff.POST('/users', { body: { username, email: `${username}@example.com`, name: username.toUpperCase() } }));
    steps.push(`user ${user.username ?? username}`);
    const made = must('create token', await staff.POST('/api-tokens', { body: { name: `${username} client`, username } }));
    tokens[username] = String(made.token);
  }
  const author = as(tokens.tsa);
  const reviewer = as(tokens.tsb);

  // The repository, and its branches pushed with git.
  const owner = { username: 'tsa' };
  const repo = { username: 'tsa', repo_slug: 'typed_client' };
  const created = must('create repository', await author.POST('/users/{username}/repos', {
    params: { path: owner },
    body: { name: 'Typed client', slug: repo.repo_slug, visibility: 'public', default_branch: 'main' },
  }));
  steps.push(`repository ${String(created.slug)}`);
  await setup.push(setup.gitRemote('tsa', tokens.tsa, repo.repo_slug));
  steps.push('pushed');

  // A pull from the feature branch, reviewed by the other user, then merged.
  const pull = must('create pull', await author.POST('/users/{username}/repos/{repo_slug}/pulls', {
    params: { path: repo },
    body: { source_repo: `tsa/${repo.repo_slug}`, source_ref: 'feature', target_ref: 'main', title: 'Add the plan' },
  }));
  const number = Number(pull.number);
  const review = must('review', await reviewer.POST('/users/{username}/repos/{repo_slug}/pulls/{number}/reviews', {
    params: { path: { ...repo, number } },
    body: { status: 'approved', body: 'Fine by me.' },
  }));
  steps.push(`review ${String(review.status)}`);
  // A malformed guard is refused before anything is merged.
  const guarded = await author.POST('/users/{username}/repos/{repo_slug}/pulls/{number}/merge', {
    params: { path: { ...repo, number } },
    body: { expected_source_oid: 'not-an-id' },
  });
  if (guarded.response.status !== 400) throw new StepFailed(`merge with a malformed guard: ${guarded.response.status}`);
  const merged = must('merge', await author.POST('/users/{username}/repos/{repo_slug}/pulls/{number}/merge', {
    params: { path: { ...repo, number } },
    body: {},
  }));
  steps.push(`merged ${String(merged.merge_mode)}`);

  // A thread and a reply that links to the pull.
  const thread = must('create thread', await author.POST('/users/{username}/repos/{repo_slug}/threads', {
    params: { path: repo },
    body: { title: 'Release', body: 'When do we release?', kind: 'task' },
  }));
  const threadNumber = Number(thread.number);
  const reply = must('reply', await reviewer.POST('/users/{username}/repos/{repo_slug}/threads/{number}/replies', {
    params: { path: { ...repo, number: threadNumber } },
    body: { kind: 'comment', body: 'After the merge.', links: [{ kind: 'pull', target: String(number) }] },
  }));
  steps.push(`reply ${String(reply.number)}`);

  // An upload sent as a form, and its bytes read back.
  const text = 'typed bytes\n';
  const upload = must('upload', await author.POST('/users/{username}/repos/{repo_slug}/uploads', {
    params: { path: repo },
    body: { file: text, description: 'From the typed client.' },
    bodySerializer: (body) => {
      const form = new FormData();
      form.append('file', new Blob([body.file], { type: 'text/plain' }), 'typed.txt');
      if (body.description !== undefined) form.append('description', body.description);
      return form;
    },
  }));
  const uploadUuid = String(upload.uuid);
  const download = await author.GET('/users/{username}/repos/{repo_slug}/uploads/{upload_uuid}/content/{filename}', {
    params: { path: { ...repo, upload_uuid: uploadUuid, filename: 'typed.txt' } },
    parseAs: 'text',
  });
  if (download.data !== text) throw new StepFailed(`download: ${download.response.status} ${String(download.data)}`);
  steps.push(`downloaded ${download.response.headers.get('content-type') ?? ''}`);

  // A lock held and released in the repository.
  const lockPath = { ...repo, lock_name: 'release' };
  const ticket = must('acquire', await author.POST('/users/{username}/repos/{repo_slug}/locks/{lock_name}/tickets', {
    params: { path: lockPath },
    body: { request_uuid: crypto.randomUUID(), lease_seconds: 30, wait_seconds: 0 },
  }));
  steps.push(`lock ${ticket.status}`);
  const released = await author.DELETE('/users/{username}/repos/{repo_slug}/locks/{lock_name}/tickets/{ticket_uuid}', {
    params: { path: { ...lockPath, ticket_uuid: ticket.uuid } },
  });
  if (released.response.status !== 204) throw new StepFailed(`release: ${released.response.status}`);

  // The events of the repository's author, newest first, and one of them by its id.
  const events = must('events', await author.GET('/events', { params: { query: { scope: ['user:tsa'], per_page: 50 } } }));
  const kinds = events.results.map((event) => String(event.kind));
  for (const kind of ['repo-created', 'pull-merged']) {
    if (!kinds.includes(kind)) throw new StepFailed(`events: no ${kind} among ${kinds.join(', ')}`);
  }
  const first = events.results[0];
  const older = must('older events', await author.GET('/events', {
    params: { query: { scope: ['user:tsa'], before_id: Number(first.id), per_page: 5 } },
  }));
  steps.push(`events ${kinds.length}, older ${older.results.length}`);

  // An error answer arrives as the document's error body.
  const missing = await author.GET('/users/{username}/repos/{repo_slug}', { params: { path: { username: 'tsa', repo_slug: 'no_such_repo' } } });
  // Refusals of the request readers are plain text; everything after them is the error body.
  const answered = missing.error;
  if (missing.response.status !== 404 || answered === undefined || typeof answered === 'string') {
    throw new StepFailed(`missing repository: ${missing.response.status} ${String(answered)}`);
  }
  const problem: ErrorBody = answered;
  steps.push(`error ${problem.error}`);
  return { steps };
}
