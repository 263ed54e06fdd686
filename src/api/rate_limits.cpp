/*
 * Serves the staff endpoints for rate-limit rules, with reads and writes taking different paths.
 * The list and the single read settle the caller through caller.auth(), check for staff here and
 * then query the store. Create, update and delete share `route`, which parses the path and body
 * first, then hands the caller to an ops::rate_limit operation through `run`. Malformed input is
 * answered by the reader's own rejection, and an operation's error by api_error_from_op. A rule
 * that comes back from any of them is written by rule_response.
 */
#include "api/rate_limits.hpp"

#include <optional>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "limits/rate_limiter.hpp"
#include "ops/rate_limit.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace api::rate_limits {

// Also passed to the list page as its row writer, so a member added here shows up in single
// answers and in lists alike.
boost::json::object rule_response(const models::RateLimitSetting& r) {
    boost::json::object o;
    o["uuid"] = r.uuid.to_string();
    o["scope"] = r.scope;
    o["max_requests"] = r.max_requests;
    o["window_seconds"] = r.window_seconds;
    o["is_enabled"] = r.is_enabled;
    o["created_at"] = base::time::format_rfc3339(r.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(r.updated_at.value);
    return o;
}

namespace {

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

// The four members of a rule body; create requires them all.
struct RuleBody {
    std::optional<std::string> scope;
    std::optional<std::int32_t> max_requests;
    std::optional<std::int32_t> window_seconds;
    std::optional<bool> is_enabled;
};

// Null counts as absent, so with `required` set a null member is refused as missing, while an
// update passes it on as an empty optional. All four members are read before presence is judged: a
// member that fails to read is reported ahead of one that is missing.
std::expected<RuleBody, http::Rejection> read_body(const boost::json::object& o, bool required) {
    JsonFields f(o, JsonFields::Null::absent);
    RuleBody b;
    // Each reader returns two layers: the outer expected carries the rejection, the inner optional
    // tells whether the member was given.
    auto scope = f.optional_string("scope");
    if (!scope) return std::unexpected(scope.error());
    auto max = f.optional_i32("max_requests");
    if (!max) return std::unexpected(max.error());
    auto window = f.optional_i32("window_seconds");
    if (!window) return std::unexpected(window.error());
    auto enabled = f.optional_bool("is_enabled");
    if (!enabled) return std::unexpected(enabled.error());
    b = RuleBody{std::move(*scope), *max, *window, *enabled};
    if (required) {
        // The order of the pairs decides which absent member is named. A create body with only
        // `scope` and `is_enabled` is answered "missing field `max_requests`", and
        // `window_seconds` is not mentioned.
        for (auto [key, present] : {std::pair{"scope", b.scope.has_value()},
                                    {"max_requests", b.max_requests.has_value()},
                                    {"window_seconds", b.window_seconds.has_value()},
                                    {"is_enabled", b.is_enabled.has_value()}}) {
            if (!present) return std::unexpected(json_data_rejection("missing field `" + std::string(key) + "`"));
        }
    }
    return b;
}

enum class Op { Create, Get, Update, Delete };

// A read of one rule: the caller judged in full first, as every read of this family is.
asio::awaitable<http::Response> get_route(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    // Parsed between the token and the staff check: a malformed uuid is answered as such even to a
    // caller who is not staff, but not to one whose token failed.
    auto uuid = http::path_uuid(req, "uuid");
    if (!uuid) co_return uuid.error().response();
    auto staff = ops::user::require_staff(auth->user);
    if (!staff) co_return api_error_from_op(staff.error()).into_response();
    pg::Executor db(state.db);
    auto rule = co_await ops::rate_limit::find(db, *uuid);
    if (!rule) co_return api_error_from_op(rule.error()).into_response();
    co_return json_answer(200, rule_response(*rule));
}

// Everything after the readers: one operation, which judges the token in its unit's first round; the limiter is
// told of a change by it.
asio::awaitable<ops::Result<std::optional<models::RateLimitSetting>>> run(http::Request& req, ops::Caller& caller, Op op,
                                                                          const pg::Uuid& uuid, const RuleBody& body) {
    using Result = std::optional<models::RateLimitSetting>;
    const auto& state = core::state::from(req);
    const auto* limiter = req.ext<limits::RateLimiter>();
    // Built for every op, although `remove` takes only the uuid; for a delete its four members are
    // empty.
    const ops::rate_limit::RuleInput input{body.scope, body.max_requests, body.window_seconds, body.is_enabled};
    if (op == Op::Create) {
        auto created = co_await ops::rate_limit::create(state, limiter, caller, input);
        if (!created) co_return ops::fail(std::move(created.error()));
        co_return Result(std::move(*created));
    }
    if (op == Op::Update) {
        auto updated = co_await ops::rate_limit::update(state, limiter, caller, uuid, input);
        if (!updated) co_return ops::fail(std::move(updated.error()));
        co_return Result(std::move(*updated));
    }
    // Any op other than Create or Update ends up here, so a new enumerator passed to `run` needs
    // its own branch above, or it would remove the rule.
    auto removed = co_await ops::rate_limit::remove(state, limiter, caller, uuid);
    if (!removed) co_return ops::fail(std::move(removed.error()));
    // The empty optional is a success without a rule to show; `route` turns it into a 204.
    co_return Result();
}

// A change: the token is judged in its operation's first round.
asio::awaitable<http::Response> route(http::Request& req, auth::RouteCaller& caller, Op op) {
    pg::Uuid uuid;
    // Create has no uuid in its path; the default one goes to `run`, which does not pass it on for
    // that op.
    if (op != Op::Create) {
        auto id = http::path_uuid(req, "uuid");
        if (!id) co_return id.error().response();
        uuid = *id;
    }
    RuleBody body;
    // A delete skips this block: its request body is not read, and `body` stays empty.
    if (op == Op::Create || op == Op::Update) {
        auto json = co_await json_body(req, op == Op::Create ? records::kCreateRateLimitRequest : records::kUpdateRateLimitRequest);
        if (!json) co_return json.error().response();
        auto read = read_body(*json, op == Op::Create);
        if (!read) co_return read.error().response();
        body = std::move(*read);
    }

    // Taken after the path and body are parsed, so a malformed request is answered before the
    // operation judges the token.
    auto& actor = caller.operation();
    auto done = co_await run(req, actor, op, uuid, body);
    // `done` has two layers: `!done` is a failed operation, `!*done` a removal, and `**done` the
    // rule of a create or update. The order of the tests matters, as the inner optional may be
    // looked at only once the outer value is known to exist.
    if (!done) co_return api_error_from_op(done.error()).into_response();
    if (!*done) co_return http::Response::empty(204);
    co_return json_answer(op == Op::Create ? 201 : 200, rule_response(**done));
}

}  // namespace

asio::awaitable<http::Response> list_rate_limits(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    // A bad paging query is refused before the staff check, but after the token.
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    pg::Executor db(state.db);
    auto staff = ops::user::require_staff(auth->user);
    if (!staff) co_return api_error_from_op(staff.error()).into_response();
    // The query is asked for limit_plus_one rows, and `fill` builds the page from whatever came
    // back, so the two belong together: change the limit here and the page is no longer built from
    // the rows it counts on.
    auto rows = co_await models::rate_limit_setting::list(db, paging->limit_plus_one(), paging->offset());
    if (!rows) co_return api_error_from_db(rows.error()).into_response();
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(rule_response));
}

asio::awaitable<http::Response> create_rate_limit(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Op::Create);
}
asio::awaitable<http::Response> get_rate_limit(http::Request& req, auth::RouteCaller& caller) { co_return co_await get_route(req, caller); }
asio::awaitable<http::Response> update_rate_limit(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Op::Update);
}
asio::awaitable<http::Response> delete_rate_limit(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Op::Delete);
}

// The handlers that call caller.auth() are registered with auth::Needs::Actor; the writes go
// without it and take caller.operation() instead. Keep the registration in step with the call the
// handler makes.
http::Router router() {
    http::Router r;
    r.get("/rate-limits", auth::token_route(auth::Needs::Actor, list_rate_limits))
        .post("/rate-limits", auth::token_route(create_rate_limit));
    r.get("/rate-limits/{uuid}", auth::token_route(auth::Needs::Actor, get_rate_limit))
        .put("/rate-limits/{uuid}", auth::token_route(update_rate_limit))
        .del("/rate-limits/{uuid}", auth::token_route(delete_rate_limit));
    return r;
}

}  // namespace api::rate_limits
