/*
 * Serves the thread endpoints: a route function turns the request into a repository scope and
 * typed input, calls the database or an operation, and writes the result as JSON. Reads take one
 * pooled session, pass the repository gate on it and run their queries on that same session.
 * Writes open no session here; they hand the scope, the input and caller.operation() to
 * ops::thread. Unreadable requests travel as http::Rejection and everything later as ApiError, and
 * both become a response only in the route functions. The helpers outside the unnamed namespace
 * also open the reply routes' reads, and router() joins both sets of routes under the team and the
 * user paths.
 */
#include "api/thread.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "db/api_token.hpp"
#include "pg/batch.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "ops/thread_list.hpp"
#include "ops/reply.hpp"
#include "ops/thread.hpp"

namespace asio = boost::asio;

namespace api::thread {

using auth::token_route;

using repo::Gate;
using repo::RepoPathScope;

// The owner is read before the repository slug, so when both are bad the owner's rejection is the
// one returned. The parameter names must match the placeholders in the patterns of router() and
// reply_router(): "team_slug" or "username", then "repo_slug".
std::expected<RepoPathScope, http::Rejection> scope_from_path(const http::Request& req, bool team_form) {
    auto owner = http::path_param(req, team_form ? "team_slug" : "username");
    if (!owner) return std::unexpected(owner.error());
    auto slug = http::path_param(req, "repo_slug");
    if (!slug) return std::unexpected(slug.error());
    if (team_form) return RepoPathScope{RepoPathScope::Team{std::move(*owner), std::move(*slug)}};
    return RepoPathScope{RepoPathScope::User{std::move(*owner), std::move(*slug)}};
}

// The batch lives only inside this call, so the session is free for the caller's next queries once
// it returns. Of what the gate yields only the repository is passed on; its id is what the later
// lookups are bound to.
asio::awaitable<ApiResult<models::Repo>> open_for_viewer(pg::Session& session, auth::RouteCaller& caller, const RepoPathScope& scope,
                                                         Gate gate) {
    pg::Batch batch(session);
    auto gated = co_await repo::gated_for_viewer(batch, caller, scope, gate);
    if (!gated) co_return std::unexpected(std::move(gated.error()));
    co_return std::move(gated->repo);
}

// Thread numbers are looked up within one repository, so `repo` has to be the id that
// open_for_viewer returned. An id from elsewhere would read a thread past the gate.
asio::awaitable<ApiResult<models::RepoThread>> fetch_thread(pg::Executor db, models::RepoId repo, std::int32_t number) {
    auto thread = co_await models::repo_thread::find_by_number(db, repo, number);
    if (!thread) co_return std::unexpected(api_error_from_db(thread.error()));
    co_return std::move(*thread);
}

// `thread` is the row id of a thread already fetched, not the number in the path; `number` is the
// reply's number within that thread. A deleted reply comes back as a success, so a caller that
// must hide it has to test is_deleted itself.
asio::awaitable<ApiResult<models::RepoThreadReply>> fetch_reply(pg::Executor db, models::RepoThreadId thread, std::int32_t number) {
    auto reply = co_await models::repo_thread::find_reply(db, thread, number);
    if (!reply) co_return std::unexpected(api_error_from_db(reply.error()));
    co_return std::move(*reply);
}

// Built from the operation's own error, so a read that finds a reply gone and a write that does
// answer in the same words.
ApiError reply_gone(std::int32_t number) { return api_error_from_op(ops::reply::gone(number)); }

namespace {

http::Response reject(const ApiError& e) { return e.into_response(); }

// The status is a parameter because creating answers 201 while reading and patching answer 200
// with the same body.
http::Response thread_response(const models::RepoThread& thread, int status) {
    return http::Response::json(status, base::json::write(models::repo_thread::serialize_thread(thread)));
}

// These lists decide which words a body may carry, and enum_of then maps the accepted word to its
// enumerator. A word added here must also be known to models::from_word, because enum_of has no
// way to report one that is not.
constexpr std::string_view kKinds[] = {"discussion", "change", "task"};
constexpr std::string_view kStatuses[] = {"open", "draft", "closed", "done"};
constexpr std::string_view kPriorities[] = {"now", "later"};
constexpr std::string_view kSizes[] = {"small", "large"};

// No text gives no value, so a member that was not sent stays distinguishable from any enumerator.
// Call it only on text that optional_word has already checked against its list.
template <class E>
std::optional<E> enum_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return models::from_word<E>(*text);
}

// The members of a thread body; each enumeration null or absent alike.
struct ThreadFields {
    // Both are set whenever the fields were read for a create; after a patch either may be empty.
    std::optional<std::string> title, body;
    std::optional<models::RepoThreadKind> kind;
    std::optional<models::RepoThreadStatus> status;
    std::optional<models::RepoThreadPriority> priority;
    std::optional<models::RepoThreadSize> size;
};

// `create` changes only title and body, from required to optional; the four enumerations are
// optional both ways. Members are checked in a fixed order and the first bad one is returned: a
// create body of {"title": "A", "kind": "other"} is refused for its missing body, and the unknown
// kind is never reached.
std::expected<ThreadFields, http::Rejection> read_thread_fields(const boost::json::object& o, bool create) {
    JsonFields f(o, JsonFields::Null::absent);
    ThreadFields out;
    if (create) {
        auto title = f.required_string("title");
        if (!title) return std::unexpected(title.error());
        auto body = f.required_string("body");
        if (!body) return std::unexpected(body.error());
        out.title = std::move(*title);
        out.body = std::move(*body);
    } else {
        auto title = f.optional_string("title");
        if (!title) return std::unexpected(title.error());
        auto body = f.optional_string("body");
        if (!body) return std::unexpected(body.error());
        out.title = std::move(*title);
        out.body = std::move(*body);
    }
    auto kind = f.optional_word("kind", kKinds);
    if (!kind) return std::unexpected(kind.error());
    auto status = f.optional_word("status", kStatuses);
    if (!status) return std::unexpected(status.error());
    auto priority = f.optional_word("priority", kPriorities);
    if (!priority) return std::unexpected(priority.error());
    auto size = f.optional_word("size", kSizes);
    if (!size) return std::unexpected(size.error());
    out.kind = enum_of<models::RepoThreadKind>(*kind);
    out.status = enum_of<models::RepoThreadStatus>(*status);
    out.priority = enum_of<models::RepoThreadPriority>(*priority);
    out.size = enum_of<models::RepoThreadSize>(*size);
    return out;
}

// ---- list

asio::awaitable<ApiResult<core::paging::Page<models::RepoThreadListRow>>> list_threads(const core::state::AppState& state,
                                                                                       auth::RouteCaller& caller,
                                                                                       const RepoPathScope& scope,
                                                                                       const ops::thread_list::ThreadListQuery& query,
                                                                                       const core::paging::Paging& paging) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Executor db(*session);
    // The gate comes before the filters are parsed, so a caller who may not read the repository
    // gets the gate's error even when the filters are wrong too. Only a caller who passes it sees
    // "invalid_query".
    auto opened = co_await open_for_viewer(*session, caller, scope, Gate::ReadOrUpstream);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // NumberDesc is the sort handed in as the default for a query that names none.
    auto params = ops::thread_list::parse_thread_list_params(query, models::ThreadListSort::NumberDesc);
    if (!params) co_return std::unexpected(ApiError::bad_request("invalid_query", params.error()));
    auto rows = co_await models::repo_thread::list(db, opened->id, params->filter(), params->sort, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return paging.fill(std::move(*rows));
}

asio::awaitable<http::Response> list_route(http::Request& req, auth::RouteCaller& caller, bool team_form) {
    const auto& state = core::state::from(req);
    auto scope = scope_from_path(req, team_form);
    if (!scope) co_return scope.error().response();
    // Refuses unreadable text; the filters themselves keep every occurrence of a key.
    auto raw = http::query(req);
    // `raw` is used for this check alone; the filters below are built from req.query() directly.
    if (!raw) co_return raw.error().response();
    auto query = ops::thread_list::ThreadListQuery::from_query(req.query());
    // Paging is settled before list_threads takes a session, so a bad page request costs no
    // connection.
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto page = co_await list_threads(state, caller, *scope, query, *paging);
    if (!page) co_return reject(page.error());
    // Only row.thread is written out; whatever else the list row carries stays out of the
    // response.
    auto body = page->to_json([](const models::RepoThreadListRow& row) { return models::repo_thread::serialize_thread(row.thread); });
    co_return http::Response::json(200, base::json::write(body));
}

// ---- create

ops::thread::CreateInput create_input(const ThreadFields& body) {
    // Title and body are dereferenced unchecked, which holds only for fields read with `create`
    // true. Passing the fields of a patch without a title would be undefined behaviour.
    ops::thread::CreateInput input{.title = *body.title, .body = *body.body};
    // An enumeration that was not sent is left alone, so CreateInput's own default stands. A body
    // with just title, body and "size": "small" overrides the size and nothing else.
    if (body.kind) input.kind = *body.kind;
    if (body.status) input.status = *body.status;
    if (body.priority) input.priority = *body.priority;
    if (body.size) input.size = *body.size;
    return input;
}

// The writes judge the token in their unit of work's first round (ops/caller.hpp).
asio::awaitable<http::Response> create_route(http::Request& req, auth::RouteCaller& caller, bool team_form) {
    const auto& state = core::state::from(req);
    auto scope = scope_from_path(req, team_form);
    if (!scope) co_return scope.error().response();
    // The body is read and checked before the operation starts, so a malformed one is answered
    // without touching the repository, whatever rights the caller has.
    auto json = co_await json_body(req, records::kThreadCreate);
    if (!json) co_return json.error().response();
    auto body = read_thread_fields(*json, true);
    if (!body) co_return body.error().response();
    auto& actor = caller.operation();
    const auto input = create_input(*body);
    auto created = co_await ops::thread::create(state, actor, *scope, input);
    if (!created) co_return reject(api_error_from_op(created.error()));
    co_return thread_response(*created, 201);
}

// ---- get

asio::awaitable<ApiResult<models::RepoThread>> get_thread(const core::state::AppState& state, auth::RouteCaller& caller,
                                                          const RepoPathScope& scope, std::int32_t number) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    auto opened = co_await open_for_viewer(*session, caller, scope, Gate::ReadOrUpstream);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The fetch is awaited here rather than handed on, because the executor works on `session`,
    // which lives in this coroutine's frame and ends with it.
    co_return co_await fetch_thread(pg::Executor(*session), opened->id, number);
}

// ---- patch

asio::awaitable<ApiResult<models::RepoThread>> update_thread(const core::state::AppState& state, auth::RouteCaller& caller,
                                                             const RepoPathScope& scope, std::int32_t number, const ThreadFields& body) {
    auto& actor = caller.operation();
    // The members are given by position, so their order must follow RepoThreadUpdate. Members not
    // sent stay empty: {"status": "closed"} fills the fourth and leaves the other five unset,
    // which tells the operation what the caller named.
    const models::RepoThreadUpdate change{body.title, body.body, body.kind, body.status, body.priority, body.size};
    auto after = co_await ops::thread::update(state, actor, scope, number, change);
    if (!after) co_return std::unexpected(api_error_from_op(after.error()));
    co_return std::move(*after);
}

// ---- delete

asio::awaitable<ApiResult<void>> delete_thread(const core::state::AppState& state, auth::RouteCaller& caller, const RepoPathScope& scope,
                                               std::int32_t number) {
    // There is no row to return after a removal, so the result carries only success or the
    // operation's error.
    auto& actor = caller.operation();
    auto removed = co_await ops::thread::remove(state, actor, scope, number);
    if (!removed) co_return std::unexpected(api_error_from_op(removed.error()));
    co_return ApiResult<void>{};
}

// ---- participants

asio::awaitable<ApiResult<core::paging::Page<models::ThreadParticipantRow>>> list_participants(const core::state::AppState& state,
                                                                                               auth::RouteCaller& caller,
                                                                                               const RepoPathScope& scope,
                                                                                               std::int32_t number,
                                                                                               const core::paging::Paging& paging) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Executor db(*session);
    // The plain gate: who took part in a thread is not read through another repository.
    auto opened = co_await open_for_viewer(*session, caller, scope, Gate::Read);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The thread is resolved first, so an unknown number ends in the fetch's error and not in an
    // empty page. It also turns the number of the path into the row id that the participant query
    // needs.
    auto thread = co_await fetch_thread(db, opened->id, number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    // One row more than the page holds is asked for: a page size of 20 reads up to 21 rows, and
    // fill receives the extra one with the rest. Asking for the bare limit would leave fill
    // nothing to tell a last page from a full one.
    auto rows = co_await models::repo_thread::list_participants(db, thread->id, paging.limit_plus_one(), paging.offset());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return paging.fill(std::move(*rows));
}

// Passed as a plain function to the page's to_json, which applies it to the rows. The keys are
// part of the response format and are set apart from the row's member names, so renaming a member
// need not change the API.
boost::json::object participant_view(const models::ThreadParticipantRow& row) {
    boost::json::object o;
    o["participant_username"] = row.participant_username;
    o["participant_rank"] = row.participant_rank;
    o["participant_count"] = row.participant_count;
    return o;
}

// ---- routes over one thread

enum class Op { Get, Patch, Delete, Participants };

// Reads judge the token with their first read, writes in their unit of work's first round.
asio::awaitable<http::Response> thread_route(http::Request& req, auth::RouteCaller& caller, bool team_form, Op op) {
    const auto& state = core::state::from(req);
    auto scope = scope_from_path(req, team_form);
    if (!scope) co_return scope.error().response();
    // The number is parsed before `op` is looked at, so a bad one gets the same rejection from all
    // four operations, and a patch is refused before its body is read.
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();

    // Every case returns except Participants, which breaks out to the code below the switch. A new
    // Op without a returning case would therefore end up listing participants.
    switch (op) {
        case Op::Get: {
            auto thread = co_await get_thread(state, caller, *scope, *number);
            if (!thread) co_return reject(thread.error());
            co_return thread_response(*thread, 200);
        }
        case Op::Patch: {
            auto json = co_await json_body(req, records::kRepoThreadUpdate);
            if (!json) co_return json.error().response();
            // False makes title and body optional; a body naming none of the members is still
            // passed on, and the operation decides what an empty change means.
            auto body = read_thread_fields(*json, false);
            if (!body) co_return body.error().response();
            auto thread = co_await update_thread(state, caller, *scope, *number, *body);
            if (!thread) co_return reject(thread.error());
            co_return thread_response(*thread, 200);
        }
        case Op::Delete: {
            auto done = co_await delete_thread(state, caller, *scope, *number);
            if (!done) co_return reject(done.error());
            co_return http::Response::empty(204);
        }
        case Op::Participants: break;
    }
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto page = co_await list_participants(state, caller, *scope, *number, *paging);
    if (!page) co_return reject(page.error());
    co_return http::Response::json(200, base::json::write(page->to_json(participant_view)));
}

}  // namespace

http::Router router() {
    http::Router r;
    // Both owner forms get the same set of routes. For one thread the patterns become
    // "/teams/{team_slug}/repos/{repo_slug}/threads/{number}" and
    // "/users/{username}/repos/{repo_slug}/threads/{number}".
    for (const bool team_form : {true, false}) {
        const std::string threads =
            team_form ? "/teams/{team_slug}/repos/{repo_slug}/threads" : "/users/{username}/repos/{repo_slug}/threads";
        const std::string one = threads + "/{number}";
        const auto on_one = [team_form](Op op) {
            // The captures are copies, since the handler outlives both the loop and router(). The
            // handler is no coroutine itself: it passes team_form and op by value to thread_route,
            // whose frame then holds its own copies and does not depend on the lambda.
            return token_route(
                [team_form, op](http::Request& req, auth::RouteCaller& caller) { return thread_route(req, caller, team_form, op); });
        };
        r.get(threads,
              token_route([team_form](http::Request& req, auth::RouteCaller& caller) { return list_route(req, caller, team_form); }))
            .post(threads,
                  token_route([team_form](http::Request& req, auth::RouteCaller& caller) { return create_route(req, caller, team_form); }));
        r.get(one, on_one(Op::Get)).patch(one, on_one(Op::Patch)).del(one, on_one(Op::Delete));
        r.get(one + "/participants", on_one(Op::Participants));
    }
    // The reply routes carry their full paths already, so they are merged without a prefix.
    r.merge(reply_router());
    return r;
}

}  // namespace api::thread
