/*
 * Checks a request for an event stream and opens the stream once everything in it holds. The route
 * parses the query, then tail_events settles the resume cursor, authorises the scopes and cleans
 * the kind filter before it hands all of them to face::event_stream::open. These checks come
 * before the opening, so a refusal is still an ordinary error response. The table of kinds serves
 * both the filter check and the public list of kinds.
 */
#include "api/tail_events.hpp"

#include <algorithm>

#include "api/auth.hpp"
#include "api/route_frame.hpp"
#include "api/error.hpp"
#include "api/event_scope.hpp"
#include "repo_access/decide.hpp"
#include "face/event_stream.hpp"
#include "base/unicode.hpp"
#include "face/state.hpp"

namespace asio = boost::asio;

namespace api::tail_events {

namespace {

// The filter matches these words exactly, case included. An event kind missing here cannot be
// filtered on: naming it is answered with 400.
constexpr std::string_view kStreamEventKinds[] = {"thread-created",      "thread-updated",        "thread-deleted",
                                                  "reply-created",       "reply-updated",         "reply-deleted",
                                                  "pull-created",        "pull-updated",          "pull-merged",
                                                  "pull-closed",         "pull-reopened",         "pull-review-created",
                                                  "pull-review-updated", "repo-created",          "repo-updated",
                                                  "repo-branch-created", "repo-branch-deleted",   "repo-branch-force-pushed",
                                                  "repo-branch-pushed",  "repo-tag-created",      "repo-tag-deleted",
                                                  "fork-created",        "fork-completed",        "fork-failed",
                                                  "team-created",        "team-updated",          "member-added",
                                                  "member-removed",      "member-role-updated",   "user-created",
                                                  "user-updated",        "user-activity-updated", "skill-created",
                                                  "skill-updated",       "skill-deleted",         "user-mention",
                                                  "team-mention",        "timer-fired",           "lock-expired"};

// A signed decimal: optional sign, at least one digit, nothing else.
std::optional<std::int64_t> read_signed(std::string_view text) {
    // The parser's own error is dropped so that the caller can answer with its Last-Event-ID
    // message.
    auto r = http::Params::parse_int<std::int64_t>(text);
    if (!r) return std::nullopt;
    return *r;
}

asio::awaitable<ApiResult<http::Response>> tail_events(const core::state::AppState& state, const models::User& viewer,
                                                       const TailEventsQuery& query, const http::Headers& headers,
                                                       std::stop_token client_gone) {
    // No scope is an error and not a wish for everything.
    if (query.scope.empty()) co_return std::unexpected(ApiError::bad_request("scope", "At least one scope is required."));
    std::optional<std::int64_t> requested;
    // The header wins over the query. A browser that reconnects sends the last id it received in
    // the header while its URL still carries the first one: with `last_event_id=10` in the URL and
    // 57 in the header, the stream resumes from 57. A header that does not parse is refused, with
    // no fallback to the query.
    if (auto header = headers.get("last-event-id")) {
        auto n = read_signed(*header);
        if (!n) co_return std::unexpected(ApiError::bad_request("last_event_id", "Invalid Last-Event-ID header."));
        requested = *n;
    } else {
        requested = query.last_event_id;
    }
    // One range check for both sources: "-5" parses as a number and is refused here, 0 passes.
    // Without a cursor the value stays empty and is handed on that way.
    if (requested) {
        auto valid = validate_last_event_id(*requested);
        if (!valid) co_return std::unexpected(valid.error());
    }

    // Declared outside the block below so that they outlive the connection it holds. A stream
    // lasts long, and keeping the connection for it would take one from the pool for each open
    // client.
    std::vector<models::EventScope> scopes;
    std::vector<std::string> kinds;
    {
        // One held connection for every authorisation lookup, given back before the stream opens.
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
        pg::Executor held(*session);
        const std::optional<core::access::Viewer> caller = repo_access::viewer_of(viewer);
        auto authorized = co_await event::authorize_scopes(held, query.scope, caller);
        if (!authorized) co_return std::unexpected(authorized.error());
        scopes = std::move(*authorized);
        // Runs after the scopes are authorised, so a refused scope is reported before a bad kind.
        // Blank entries are skipped, which means `kind=` alone leaves the filter empty.
        for (const auto& k : query.kind) {
            auto t = base::unicode::trim(k);
            if (t.empty()) continue;
            if (!is_stream_event_kind(t))
                co_return std::unexpected(ApiError::bad_request("kind", "Invalid kind '" + std::string(t) + "'."));
            kinds.emplace_back(t);
        }
        // std::unique drops only neighbouring equals, so the sort has to come first: user-created,
        // team-created, user-created becomes team-created, user-created.
        std::sort(kinds.begin(), kinds.end());
        kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    }

    face::event_stream::StreamOptions options{.scopes = std::move(scopes),
                                              .kinds = std::move(kinds),
                                              .cursor = requested,
                                              .html = query.html,
                                              .client_gone = std::move(client_gone)};
    // `scopes` and `kinds` have been moved into the options and must not be read from here on.
    auto res = co_await face::event_stream::open(state, viewer, options);
    co_return res;
}

asio::awaitable<http::Response> tail_events_route(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto query = read_query(req.query());
    if (!query) co_return query.error().response();
    // The request's stop token goes along so that the stream can learn that its client has left.
    auto res = co_await tail_events(state, caller.user(), *query, req.headers(), req.client_gone());
    if (!res) co_return res.error().into_response();
    co_return std::move(*res);
}

}  // namespace

std::span<const std::string_view> stream_event_kinds() { return kStreamEventKinds; }

bool is_stream_event_kind(std::string_view kind) {
    return std::find(std::begin(kStreamEventKinds), std::end(kStreamEventKinds), kind) != std::end(kStreamEventKinds);
}

std::expected<TailEventsQuery, http::Rejection> read_query(std::string_view raw) { return face::event_stream::read_query(raw, true); }

// Returns the id unchanged, so the result serves as a check or as a value; tail_events uses it
// only as a check.
ApiResult<std::int64_t> validate_last_event_id(std::int64_t id) {
    if (id < 0) return std::unexpected(ApiError::bad_request("last_event_id", "last_event_id must be a non-negative integer."));
    return id;
}

http::Router router() {
    http::Router r;
    r.get("/tail-events", auth::token_route(auth::Needs::SessionOrToken, tail_events_route));
    return r;
}

}  // namespace api::tail_events
