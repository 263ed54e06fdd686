// Reply routes of the thread API: the reply tree of a thread, one reply, replying, editing (a new version
// every time), deleting, and the version history of a reply.

#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "api/thread.hpp"
#include "base/json.hpp"
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/reply.hpp"

namespace asio = boost::asio;

namespace api::thread {
namespace {

using repo::Gate;
using repo::RepoPathScope;

http::Response reject(const ApiError& e) { return e.into_response(); }

// write_reply yields the finished text, so no JSON value is built here; the list below needs
// values it can put in an array and uses serialize_reply.
http::Response reply_response(const models::RepoThreadReply& reply, int status) {
    return http::Response::json(status, models::repo_thread::write_reply(reply));
}

// Writes a bare array without paging, in the order the query gave. No replies gives "[]" with
// status 200, so a caller for whom an empty result means "not found" has to test for it first, as
// list_reply_versions does.
http::Response replies_response(const std::vector<models::RepoThreadReply>& replies) {
    boost::json::array a;
    a.reserve(replies.size());
    for (const auto& r : replies) a.push_back(models::repo_thread::serialize_reply(r));
    return http::Response::json(200, base::json::write(a));
}

// The create path dereferences the result of models::from_word without a test, so each word in
// these two lists must be one that from_word knows. Adding a word here alone would break that.
constexpr std::string_view kReplyKinds[] = {"comment", "proposal", "review", "decision", "implementation"};
constexpr std::string_view kReplyStatuses[] = {"open", "accepted", "rejected"};

// What a reply route names below its thread.
struct ReplyPath {
    // A zero in the numbers below means that the route has no such part, not that the path said 0;
    // only operations whose route goes that deep may use them.
    RepoPathScope scope;
    std::int32_t thread = 0;
    std::int32_t reply = 0;
    std::int32_t version = 0;
};

// Reads the thread and reply path; `with_reply` and `with_version` say how deep the route goes.
std::expected<ReplyPath, http::Rejection> read_reply_path(const http::Request& req, bool team_form, bool with_reply, bool with_version) {
    // Reads from the outside in and returns the first rejection.
    // ".../threads/7/replies/3/versions/2" gives thread 7, reply 3, version 2, while the list
    // route on ".../threads/7/replies" gives 7, 0, 0. The flags must fit the route's pattern,
    // because a parameter the pattern lacks cannot be read.
    auto scope = scope_from_path(req, team_form);
    if (!scope) return std::unexpected(scope.error());
    ReplyPath p{std::move(*scope)};
    auto thread = http::path_integer<std::int32_t>(req, "number");
    if (!thread) return std::unexpected(thread.error());
    p.thread = *thread;
    if (with_reply) {
        auto reply = http::path_integer<std::int32_t>(req, "reply_number");
        if (!reply) return std::unexpected(reply.error());
        p.reply = *reply;
    }
    if (with_version) {
        auto version = http::path_integer<std::int32_t>(req, "version");
        if (!version) return std::unexpected(version.error());
        p.version = *version;
    }
    return p;
}

// A read on one pooled connection: caller, repository through the upstream-tolerant gate (which opens
// nothing through an upstream), thread.
struct ReadOpening {
    // Kept with the thread so that the caller's further queries run on the connection the gate ran
    // on, and so that the connection stays taken until the opening is dropped.
    pg::Session session;
    models::RepoThread thread;
};

// The common start of every read here. A failure at any step returns at once, and the session goes
// with the frame. Writes do not come through here; their operations take the scope and the numbers
// and do their own lookups.
asio::awaitable<ApiResult<ReadOpening>> open_for_read(const core::state::AppState& state, auth::RouteCaller& caller,
                                                      const ReplyPath& path) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    auto opened = co_await open_for_viewer(*session, caller, path.scope, Gate::ReadOrUpstream);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto thread = co_await fetch_thread(pg::Executor(*session), opened->id, path.thread);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    // The session moves out only after the last query on it has finished. Callers make a new
    // executor from opened->session, since one built on the local session would refer to a
    // moved-from object.
    co_return ReadOpening{std::move(*session), std::move(*thread)};
}

// ---- list

std::optional<models::ThreadListSort> reply_sort(const std::optional<std::string>& text) {
    // No sort parameter means oldest creation first, the same as "created"; a leading "-" turns
    // the order round. Matching is exact, so an empty value or "Created" gives no result, which
    // the route answers with a 400. A new word must also be added to that route's message.
    if (!text) return models::ThreadListSort::Created;
    if (*text == "activity") return models::ThreadListSort::Activity;
    if (*text == "-activity") return models::ThreadListSort::ActivityDesc;
    if (*text == "created") return models::ThreadListSort::Created;
    if (*text == "-created") return models::ThreadListSort::CreatedDesc;
    return std::nullopt;
}

asio::awaitable<http::Response> list_replies_route(http::Request& req, auth::RouteCaller& caller, bool team_form) {
    const auto& state = core::state::from(req);
    // Neither flag is set because this path ends at the thread, and the reply and version numbers
    // stay 0.
    auto path = read_reply_path(req, team_form, false, false);
    if (!path) co_return path.error().response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto sort_text = query->one("sort");
    if (!sort_text) co_return sort_text.error().response();
    // Checked before anything is looked up.
    auto sort = reply_sort(*sort_text);
    if (!sort) co_return reject(ApiError::bad_request("invalid_query", "sort must be one of: activity, -activity, created, -created"));

    auto opened = co_await open_for_read(state, caller, *path);
    if (!opened) co_return reject(opened.error());
    pg::Executor db(opened->session);
    // Uses the thread's row id from the opening, so the replies can only be those of a thread that
    // was found in the gated repository.
    auto replies = co_await models::repo_thread::list_replies_sorted(db, opened->thread.id, *sort);
    if (!replies) co_return reject(api_error_from_db(replies.error()));
    co_return replies_response(*replies);
}

// ---- one reply

asio::awaitable<ApiResult<models::RepoThreadReply>> get_reply(const core::state::AppState& state, auth::RouteCaller& caller,
                                                              const ReplyPath& path) {
    auto opened = co_await open_for_read(state, caller, path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    pg::Executor db(opened->session);
    // Deleted replies are fetched as well, which is what makes the choice below possible.
    auto reply = co_await fetch_reply(db, opened->thread.id, path.reply);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A live reply returns here, so the second query is spent only on deleted ones.
    if (!reply->is_deleted) co_return std::move(*reply);
    // A deleted reply reads exactly when the reply list still shows it: as a placeholder over live answers.
    auto below = co_await models::repo_thread::has_descendants(db, opened->thread.id, path.reply);
    if (!below) co_return std::unexpected(api_error_from_db(below.error()));
    // With reply 3 deleted and reply 5 answering it, 3 is returned with its deleted flag set;
    // without any answer below it, the caller gets the 404.
    if (!*below) co_return std::unexpected(reply_gone(path.reply));
    co_return std::move(*reply);
}

// ---- create

struct ReplyCreate {
    // Empty when the body names no parent_reply_number. Whether a given number exists in the
    // thread is not checked while reading the body.
    std::optional<std::int32_t> parent;
    models::ReplyContent content;
};

// A null pointer stands for links that were not sent and becomes an empty JSON array, so a new
// reply always carries valid JSON text. An update must not rely on this; see read_reply_update.
std::string links_text(const boost::json::value* links) {
    if (!links) return "[]";
    return boost::json::serialize(*links);
}

// Kind and body are required, the rest is optional. The order of the checks is the order in which
// errors surface: a body lacking both kind and body is refused for its kind.
std::expected<ReplyCreate, http::Rejection> read_reply_create(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    auto parent = f.optional_i32("parent_reply_number");
    if (!parent) return std::unexpected(parent.error());
    auto kind = f.required_word("kind", kReplyKinds);
    if (!kind) return std::unexpected(kind.error());
    auto body = f.required_string("body");
    if (!body) return std::unexpected(body.error());
    auto status = f.optional_word("status", kReplyStatuses);
    if (!status) return std::unexpected(status.error());
    auto links = f.optional_value("links");
    if (!links) return std::unexpected(links.error());
    // The outer value is a pointer that is null when links were not sent, hence the test before
    // the double dereference. Links are checked here because optional_value hands over the raw
    // JSON value without judging its content.
    if (auto bad = *links ? core::validation::reply_links_problem(**links) : std::nullopt)
        return std::unexpected(json_data_rejection(*bad));
    ReplyCreate c;
    c.parent = *parent;
    // The dereference holds because required_word has already refused everything outside
    // kReplyKinds.
    c.content.kind = *models::from_word<models::RepoThreadReplyKind>(*kind);
    // A reply sent without a status starts as Open.
    c.content.status = *status ? *models::from_word<models::RepoThreadReplyStatus>(**status) : models::RepoThreadReplyStatus::Open;
    c.content.body = std::move(*body);
    // The links are serialized into text of their own, so the input keeps no pointer into the
    // parsed request body.
    c.content.links = pg::Json{links_text(*links)};
    return c;
}

asio::awaitable<http::Response> create_reply_route(http::Request& req, auth::RouteCaller& caller, bool team_form) {
    const auto& state = core::state::from(req);
    // The token is judged in the write's own first round.
    auto path = read_reply_path(req, team_form, false, false);
    if (!path) co_return path.error().response();
    auto json = co_await json_body(req, records::kThreadReplyCreate);
    if (!json) co_return json.error().response();
    auto body = read_reply_create(*json);
    if (!body) co_return body.error().response();
    auto& actor = caller.operation();
    // Parent and content are given by position. The parent is passed on as sent, and the operation
    // answers for one that does not fit the thread.
    const ops::reply::CreateInput input{body->parent, body->content};
    auto created = co_await ops::reply::create(state, actor, path->scope, path->thread, input);
    if (!created) co_return reject(api_error_from_op(created.error()));
    co_return reply_response(*created, 201);
}

// ---- update

using ReplyUpdate = ops::reply::UpdateInput;

// Every member is optional, and one that was not sent stays unset, so {"status": "accepted"}
// yields an input with the status alone. Nothing is filled in with a default as it is on create,
// because that would overwrite what the reply already has.
std::expected<ReplyUpdate, http::Rejection> read_reply_update(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    auto kind = f.optional_word("kind", kReplyKinds);
    if (!kind) return std::unexpected(kind.error());
    auto status = f.optional_word("status", kReplyStatuses);
    if (!status) return std::unexpected(status.error());
    auto body = f.optional_string("body");
    if (!body) return std::unexpected(body.error());
    auto links = f.optional_value("links");
    if (!links) return std::unexpected(links.error());
    if (auto bad = *links ? core::validation::reply_links_problem(**links) : std::nullopt)
        return std::unexpected(json_data_rejection(*bad));
    ReplyUpdate u;
    if (*kind) u.kind = models::from_word<models::RepoThreadReplyKind>(**kind);
    if (*status) u.status = models::from_word<models::RepoThreadReplyStatus>(**status);
    u.body = std::move(*body);
    // Links are set only when they were sent. Calling links_text regardless would turn their
    // absence into "[]", and an edit of the body alone would look like a request to clear the
    // links.
    if (*links) u.links = pg::Json{links_text(*links)};
    return u;
}

// The writes below judge the token in their unit of work's first round (ops/caller.hpp).
asio::awaitable<ApiResult<models::RepoThreadReply>> update_reply(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                 const ReplyPath& path, const ReplyUpdate& body) {
    // What comes back is the version the edit produced, and the route returns it with 200 rather
    // than 201.
    auto& actor = caller.operation();
    auto version = co_await ops::reply::update(state, actor, path.scope, path.thread, path.reply, body);
    if (!version) co_return std::unexpected(api_error_from_op(version.error()));
    co_return std::move(*version);
}

// ---- delete

asio::awaitable<ApiResult<void>> delete_reply(const core::state::AppState& state, auth::RouteCaller& caller, const ReplyPath& path) {
    // Removes the reply as a whole, naming it by the numbers of the path; delete_reply_version
    // below removes a single version of it.
    auto& actor = caller.operation();
    auto removed = co_await ops::reply::remove(state, actor, path.scope, path.thread, path.reply);
    if (!removed) co_return std::unexpected(api_error_from_op(removed.error()));
    co_return ApiResult<void>{};
}

// ---- versions

asio::awaitable<ApiResult<std::vector<models::RepoThreadReply>>> list_reply_versions(const core::state::AppState& state,
                                                                                     auth::RouteCaller& caller, const ReplyPath& path) {
    auto opened = co_await open_for_read(state, caller, path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    pg::Executor db(opened->session);
    auto versions = co_await models::repo_thread::list_reply_versions(db, opened->thread.id, path.reply);
    if (!versions) co_return std::unexpected(api_error_from_db(versions.error()));
    // A query without rows is no error to the database layer, so the empty list is turned into a
    // 404 here. Without this an unknown reply number would answer 200 with "[]". Unlike get_reply,
    // nothing here tests is_deleted or looks for answers below.
    if (versions->empty()) co_return std::unexpected(reply_gone(path.reply));
    co_return std::move(*versions);
}

asio::awaitable<ApiResult<models::RepoThreadReply>> get_reply_version(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                      const ReplyPath& path) {
    auto opened = co_await open_for_read(state, caller, path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    pg::Executor db(opened->session);
    // The version is looked up by thread id, reply number and version number together, so a
    // version number that exists only under another reply does not match. A miss arrives as the
    // query's error and needs no separate test.
    auto version = co_await models::repo_thread::find_reply_version(db, opened->thread.id, path.reply, path.version);
    if (!version) co_return std::unexpected(api_error_from_db(version.error()));
    co_return std::move(*version);
}

asio::awaitable<ApiResult<void>> delete_reply_version(const core::state::AppState& state, auth::RouteCaller& caller,
                                                      const ReplyPath& path) {
    // All three numbers go to the operation, so this must be reached only through a path read with
    // `with_version`; otherwise the version would be 0.
    auto& actor = caller.operation();
    auto removed = co_await ops::reply::remove_version(state, actor, path.scope, path.thread, path.reply, path.version);
    if (!removed) co_return std::unexpected(api_error_from_op(removed.error()));
    co_return ApiResult<void>{};
}

// ---- routes

enum class Op { Get, Patch, Delete, Versions, GetVersion, DeleteVersion };

asio::awaitable<http::Response> reply_route(http::Request& req, auth::RouteCaller& caller, bool team_form, Op op) {
    const auto& state = core::state::from(req);
    // Reads judge the token with their first read, writes in their unit of work's first round.
    const bool with_version = op == Op::GetVersion || op == Op::DeleteVersion;
    // The reply number is always read, as every Op names one reply; the version is read only for
    // the two that name one.
    auto path = read_reply_path(req, team_form, true, with_version);
    if (!path) co_return path.error().response();

    // DeleteVersion is the one case that breaks out, and the code after the switch is its body. A
    // new Op without a returning case would run into that deletion, so give each one its own
    // return.
    switch (op) {
        case Op::Get: {
            auto reply = co_await get_reply(state, caller, *path);
            if (!reply) co_return reject(reply.error());
            co_return reply_response(*reply, 200);
        }
        case Op::Patch: {
            // Body errors are answered before update_reply runs, so they come ahead of any answer
            // about the token, the repository or the reply.
            auto json = co_await json_body(req, records::kRepoThreadReplyVersionUpdate);
            if (!json) co_return json.error().response();
            auto body = read_reply_update(*json);
            if (!body) co_return body.error().response();
            auto version = co_await update_reply(state, caller, *path, *body);
            if (!version) co_return reject(version.error());
            co_return reply_response(*version, 200);
        }
        case Op::Delete: {
            auto done = co_await delete_reply(state, caller, *path);
            if (!done) co_return reject(done.error());
            co_return http::Response::empty(204);
        }
        case Op::Versions: {
            auto versions = co_await list_reply_versions(state, caller, *path);
            if (!versions) co_return reject(versions.error());
            co_return replies_response(*versions);
        }
        case Op::GetVersion: {
            auto version = co_await get_reply_version(state, caller, *path);
            if (!version) co_return reject(version.error());
            co_return reply_response(*version, 200);
        }
        case Op::DeleteVersion: break;
    }
    auto done = co_await delete_reply_version(state, caller, *path);
    if (!done) co_return reject(done.error());
    co_return http::Response::empty(204);
}

}  // namespace

http::Router reply_router() {
    http::Router r;
    for (const bool team_form : {true, false}) {
        // The placeholder names are what scope_from_path and read_reply_path ask for. "{number}"
        // is the thread and "{reply_number}" the reply, so the two must not be swapped or renamed
        // here alone.
        const std::string replies = team_form ? "/teams/{team_slug}/repos/{repo_slug}/threads/{number}/replies"
                                              : "/users/{username}/repos/{repo_slug}/threads/{number}/replies";
        const std::string one = replies + "/{reply_number}";
        const auto on_one = [team_form](Op op) {
            // team_form and op are captured by value, because the stored handler is called long
            // after this loop has ended.
            return auth::token_route(
                [team_form, op](http::Request& req, auth::RouteCaller& caller) { return reply_route(req, caller, team_form, op); });
        };
        // Listing and creating share the collection path but have handlers of their own, since
        // neither names a reply and reply_route always reads a reply number.
        r.get(replies, auth::token_route([team_form](http::Request& req, auth::RouteCaller& caller) {
                  return list_replies_route(req, caller, team_form);
              }))
            .post(replies, auth::token_route([team_form](http::Request& req, auth::RouteCaller& caller) {
                      return create_reply_route(req, caller, team_form);
                  }));
        r.get(one, on_one(Op::Get)).patch(one, on_one(Op::Patch)).del(one, on_one(Op::Delete));
        r.get(one + "/versions", on_one(Op::Versions));
        // A single version can be read and deleted but not patched: an edit goes to the reply
        // itself and makes a new version.
        r.get(one + "/versions/{version}", on_one(Op::GetVersion)).del(one + "/versions/{version}", on_one(Op::DeleteVersion));
    }
    return r;
}

}  // namespace api::thread
