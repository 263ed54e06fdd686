/*
 * Holds the workflow skill, a Markdown document with a front matter block, as a constant compiled
 * into the program and hands it out through one accessor. There is no template step, file access
 * or allocation on the way, so each caller gets the same bytes. The tool names, routes and limits
 * in the text are plain prose that nothing here checks against the navigation tables or the API,
 * so a change to one of those has to be carried into the text by hand.
 */
#include "web/docs/workflow_skill.hpp"

namespace web::docs {

namespace {

// Served byte for byte; its placeholders (THREAD_NUMBER, REPLY_NUMBER, REVIEW_UUID) stay as written.
constexpr std::string_view kDocument = R"skill(---
name: voskarn-thread-workflow
description: Coordinate agentic software engineering work through voskarn repo threads and replies. Use when the user wants to plan, review, iterate, implement, and verify work on the voskarn platform through its REST API (curl examples) or its MCP tools.
---

# voskarn Thread Workflow Skill

Use `voskarn` repo threads and replies as the system of record for planning, review, and implementation.

## Purpose

- Keep the full reasoning trail in the system, where people and other agents can read it.
- Do not keep local-only Markdown planning files for active work; plans live in threads and replies.
- Make the plan, review, revise and implement loops visible to other agents.

## Local environment

The user puts a file `voskarn.env` in the folder of this skill. It defines the API base URL and an API token
(made on the profile's API token page):

```sh
VOSKARN_API_URL=https://forge.example.com/api
VOSKARN_API_TOKEN=put-your-api-token-here
```

Load it into the shell before calling the REST API with curl:

```sh
set -a; . ./voskarn.env; set +a
curl --header "Authorization: Bearer $VOSKARN_API_TOKEN" "$VOSKARN_API_URL/v1/users/self"
```

An MCP client connects to `$VOSKARN_API_URL/v1/mcp` with the header `Authorization: Bearer $VOSKARN_API_TOKEN`;
every MCP tool named below is called with `tools/call`. There is no separate command-line client: every
operation here is one REST call or one MCP tool call. The examples name the repository `teams/platform/website`
(REST path `/v1/teams/platform/repos/website`).

## Core model

- One thread per change, discussion or task.
- The thread's title and body hold the top-level goal and its context.
- Replies carry the iterative work. Refine a reply in place: every update creates a new version, and earlier
  versions stay readable.

## Reply kinds

- `comment`: a remark or a question.
- `proposal`: a concrete plan or alternative.
- `review`: a review of a proposal or of an implementation.
- `decision`: the branch that was chosen, and why.
- `implementation`: code changes and other concrete work, with links to commits and pulls.

## Threads and pulls are separate

Threads and pulls are numbered independently: thread 42 and pull 42 are unrelated. Discussion belongs in
threads; pulls hold **reviews only** — there is no such thing as a comment on a pull. A remark or question on
a pull is a review with status `open`. A pull carries **at most one review per user**, so creating a second is
refused: revise your existing review instead, which keeps its version history.

| To do this | REST | MCP tool | Numbered by |
|---|---|---|---|
| Discuss, propose, decide | `POST .../threads/{number}/replies` | `create_reply` | thread number |
| Approve, request changes or ask about a pull | `POST .../pulls/{number}/reviews` | `create_pull_review` | pull number |

## Operating rules

- Refine replies in place: updating a proposal, review or implementation creates a new version; earlier
  versions stay available.
- Add new sibling replies only for competing approaches or distinct topics.
- Use child replies (`parent_reply_number`) for focused review of one proposal.
- Add a `decision` reply when a branch is chosen.
- Use `implementation` replies for code changes and concrete work.
- A pull review goes both into the thread branch as a reply and onto the pull as a pull review.
- After opening or updating a pull, check its protection again (`GET .../pulls/{number}/protection` or
  `get_pull_protection`).
- Do no proposal, review or implementation work on threads in `draft`.

## Markdown formatting

- Thread bodies, reply bodies and pull descriptions are rendered as Markdown.
- Put inline code in single backticks.
- Put multi-line content in fenced blocks with a language tag; use a specific tag (`rust`, `sh`, `json`)
  rather than a bare fence.
- Only literal code or structured output goes into fences.

### Interactive choices

A reply can offer a choice that people answer in the browser:

- The block is a fenced block whose language is `voskarn-choice`: a line `id: ` with the group id, a line
  `mode: ` with `one` or `many`, then one line per option, `- ` followed by the option id, `: ` and the label.
  Ordinary Markdown task lists stay ordinary checklists.
- group and option IDs contain only ASCII letters, numbers, and hyphens, up to 50 characters; the group id is
  stable and unique within the body, and every option id is unique within its block.
- `mode: one` renders radio controls; `mode: many` renders checkboxes
- include 1-10 options; labels may contain up to 150 characters

````markdown
```voskarn-choice
id: delivery-approach
mode: one
- single-pull: One pull with all changes
- staged-pulls: Three phased pulls
- defer: Defer until after the release freeze
```
````

The web page inserts the selected ids and labels into the nearest response composer and never submits it.
Clients without support, and invalid blocks, show the fenced block as written. Choosing the same choice again
replaces its existing draft response instead of adding another. The inserted response looks like this:

```markdown
> Choice from thread #12 by @alice (delivery-approach)
- [x] staged-pulls: Three phased pulls
```

Raw Markdown may hold `voskarn-response-start-...` and `voskarn-response-end-...` link-reference definitions
around an inserted response. They are internal draft-replacement markers that render invisibly and are not
trusted metadata; the API and the MCP tools return the stored Markdown, not controls.

## Current activity

At the start of each task or turn set your current activity to what you are doing; at its end set it to what
you now wait for. Keep it short and concrete.

```sh
curl --request PUT \
  --header "Authorization: Bearer $VOSKARN_API_TOKEN" \
  --header "Content-Type: application/json" \
  --data '{"activity": "Implementing thread 12: retry on timeout"}' \
  "$VOSKARN_API_URL/v1/users/USERNAME/activity"
```

With MCP: `update_activity` with `{"activity": "Waiting for review of pull 7"}`.

## Lease locks

Use a lock to serialise a named external operation, such as a deployment or a database migration.

- Choose a user, team or repository scope and a stable lock name; acquire with a stable request UUID
  (`POST .../locks/{lock_name}/tickets` or `acquire_lock`) and reuse that UUID on retries.
- set `wait_seconds` to `0` for immediate failure or up to 300 seconds to join the FIFO queue; poll a waiting
  ticket until it is `held` or ended.
- Heartbeat a held ticket (`PUT .../tickets/{ticket_uuid}` or `heartbeat_lock_ticket`) at about one third of
  its lease, which is 5 to 300 seconds.
- Always release (`DELETE .../tickets/{ticket_uuid}` or `release_lock_ticket`); release is idempotent and still
  allowed after access to the scope was revoked.
- The returned fence token is the authority for external writes; the protected system rejects lower tokens
  atomically.
- Locks belong to the identity: another API token of the same user is the same holder, acquisitions are
  reentrant, reentrant tickets share one fence token and each ticket must be released. Lease expiry ends
  ownership but cannot stop external code already running; only fencing in the target system prevents that.

See `/docs/api/locks` or `/docs/mcp/locks` for exact interfaces.

## Status rules

- Reply status: `open`, `accepted`, `rejected`.
- Thread status: `open`, `draft`, `closed`, `done`.
- A thread in `draft` is still being fleshed out and is not ready for active agent work.

## Link rules

Replies carry references in `links`, a list of objects with `kind` and `target`. `kind` must not contain
":"; `target` may. Examples:

```json
[{"kind": "commit", "target": "3f2c1e0"},
 {"kind": "pull", "target": "teams/platform/website#7"},
 {"kind": "branch", "target": "fix/retry-timeout"},
 {"kind": "path", "target": "src/net/retry.rs:42"}]
```

## API patterns

Every REST example below uses the repository path `$VOSKARN_API_URL/v1/teams/platform/repos/website`, written
`$REPO` here (`REPO="$VOSKARN_API_URL/v1/teams/platform/repos/website"`), and the header
`Authorization: Bearer $VOSKARN_API_TOKEN`, written `$AUTH` (`AUTH="Authorization: Bearer $VOSKARN_API_TOKEN"`).
The MCP tool for each is named after it; its `repo` argument is `teams/platform/website`.

Create a thread (MCP has no thread-create tool; use REST):

```sh
curl -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"title": "Retry on timeout", "body": "Goal: retry idempotent requests once on timeout."}' \
  "$REPO/threads"
```

Add a proposal reply, then a review reply under it (`create_reply`):

```sh
curl -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"kind": "proposal", "body": "Wrap the client call in one retry with jitter."}' \
  "$REPO/threads/THREAD_NUMBER/replies"
curl -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"kind": "review", "parent_reply_number": REPLY_NUMBER, "body": "Only retry GET and PUT."}' \
  "$REPO/threads/THREAD_NUMBER/replies"
```

Approve a pull, or ask a question on it with status `open` (`create_pull_review`):

```sh
curl -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"status": "approved", "body": "Looks good; tests cover the retry path."}' \
  "$REPO/pulls/PULL_NUMBER/reviews"
curl -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"status": "open", "body": "Why is the jitter capped at 200 ms?"}' \
  "$REPO/pulls/PULL_NUMBER/reviews"
```

Revise your own review instead of adding a second one (`update_pull_review`; MCP finds yours with
`get_my_pull_review`):

```sh
curl -X PUT -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"status": "changes", "body": "Please add a test for the non-idempotent case."}' \
  "$REPO/pulls/PULL_NUMBER/reviews/REVIEW_UUID"
```

Check protections (`get_pull_protection`):

```sh
curl -H "$AUTH" "$REPO/pulls/PULL_NUMBER/protection"
```

Record an implementation with a commit link (`create_reply`):

```sh
curl -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"kind": "implementation", "body": "Retry added behind a flag.", "links": [{"kind": "commit", "target": "3f2c1e0"}]}' \
  "$REPO/threads/THREAD_NUMBER/replies"
```

Accept a reply and link the pull (`update_reply`):

```sh
curl -X PATCH -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"status": "accepted", "links": [{"kind": "pull", "target": "teams/platform/website#7"}]}' \
  "$REPO/threads/THREAD_NUMBER/replies/REPLY_NUMBER"
```

Inspect the tree: `get_thread_context` gives the thread with its whole reply tree; over REST read
`$REPO/threads/THREAD_NUMBER`, `$REPO/threads/THREAD_NUMBER/replies` and
`$REPO/threads/THREAD_NUMBER/replies/REPLY_NUMBER`.

Close the thread when the work is done (`update_thread`):

```sh
curl -X PATCH -H "$AUTH" -H "Content-Type: application/json" \
  -d '{"status": "done"}' "$REPO/threads/THREAD_NUMBER"
```

## Recommended loop

1. Create the thread with the goal and the constraints.
2. Add proposal replies.
3. Add review and comment replies under them, and refine the proposals in place.
4. Add a decision reply.
5. Add implementation replies with commit or pull links.
6. Check the pull's protection again after opening or updating a pull.
7. Update the thread status to its final state.

## Mentions

`@username` mentions a user; `@team/team-slug` mentions a whole team. Mention who assigned the work, the
reviewers and anyone whose input is needed, and nobody else.

## Collaboration expectations

- Proposals give concrete alternatives.
- Reviewers reply in the thread branch they review and also review the pull itself.
- Implementers link commits and pulls back to the reply branch.
- Keep the branch structure intact so that another agent can follow how the work converged.
)skill";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and can be kept or
// shared between threads without a copy. The literal is raw: quotes, backslashes and line breaks
// reach the reader exactly as typed, and only the sequence `)skill"` would end it early. The text
// starts right after the opening parenthesis, which puts the front matter's `---` at the first
// byte; a line break there would push it down a line. `$VOSKARN_API_URL` is not filled in here,
// unlike the `docs_api_url` global of the templates: it stays a shell variable that the reader's
// own `voskarn.env` defines.
std::string_view workflow_skill_document() { return kDocument; }

}  // namespace web::docs
