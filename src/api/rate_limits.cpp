#include "api/rate_limits.hpp"

#include <optional>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "db/api_token.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "limits/extract.hpp"

namespace asio = boost::asio;

namespace api::rate_limits {

ApiError validation_error(std::string message) { return ApiError::bad_request("rate_limit_setting", std::move(message)); }

ApiResult<std::string> validate(const std::string& scope, std::int32_t max_requests, std::int32_t window_seconds) {
    auto trimmed = base::unicode::trim(scope);
    if (trimmed.empty()) return std::unexpected(validation_error("Scope is required."));
    if (max_requests < 1) return std::unexpected(validation_error("Maximum requests must be a positive integer."));
    if (window_seconds < 1) return std::unexpected(validation_error("Window seconds must be a positive integer."));
    return std::string(trimmed);
}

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

ApiError rule_not_found() { return api_error_from_model_error(ModelError::not_found("Rate limit not found.")); }

ApiError write_error(const models::DbError& e) {
    if (e.is(models::DbError::Kind::NotFound)) return rule_not_found();
    if (e.is(models::DbError::Kind::Constraint) && e.constraint_name() == "rate_limit_setting_scope_key")
        return api_error_from_model_error(ModelError::conflict("A rate limit for that scope already exists."));
    return api_error_from_db(e);
}

asio::awaitable<ApiResult<void>> ensure_staff(pg::Executor db, const auth::ApiAuth& auth) {
    auto staff = co_await models::api_token::resolve_staff_user(db, auth.token);
    if (!staff) co_return std::unexpected(api_error_from_db(staff.error()));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<models::RateLimitSetting>> find_rule(pg::Executor db, const pg::Uuid& uuid) {
    auto rule = co_await models::rate_limit_setting::find_by_uuid(db, uuid);
    if (!rule) co_return std::unexpected(write_error(rule.error()));
    co_return std::move(*rule);
}

// The four members of a rule body; create requires them all.
struct RuleBody {
    std::optional<std::string> scope;
    std::optional<std::int32_t> max_requests;
    std::optional<std::int32_t> window_seconds;
    std::optional<bool> is_enabled;
};

std::expected<RuleBody, http::Rejection> read_body(const boost::json::object& o, bool required) {
    JsonFields f(o, JsonFields::Null::absent);
    RuleBody b;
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
        for (auto [key, present] : {std::pair{"scope", b.scope.has_value()}, {"max_requests", b.max_requests.has_value()},
                                    {"window_seconds", b.window_seconds.has_value()}, {"is_enabled", b.is_enabled.has_value()}}) {
            if (!present) return std::unexpected(json_data_rejection("missing field `" + std::string(key) + "`"));
        }
    }
    return b;
}

enum class Op { Create, Get, Update, Delete };

// Everything after the readers: the staff check, the rule, the write, and the limiter told of a change.
asio::awaitable<ApiResult<std::optional<models::RateLimitSetting>>> run(http::Request& req, const auth::ApiAuth& auth, Op op,
                                                                        const pg::Uuid& uuid, const RuleBody& body) {
    using Result = std::optional<models::RateLimitSetting>;
    const auto& state = core::state::from(req);
    pg::Executor db(state.db);
    auto staff = co_await ensure_staff(db, auth);
    if (!staff) co_return std::unexpected(staff.error());
    models::DbResult<models::RateLimitSetting> written = std::unexpected(models::DbError::not_found());
    if (op == Op::Create) {
        auto scope = validate(*body.scope, *body.max_requests, *body.window_seconds);
        if (!scope) co_return std::unexpected(scope.error());
        written = co_await models::rate_limit_setting::create(db, *scope, *body.max_requests, *body.window_seconds, *body.is_enabled);
    } else {
        auto rule = co_await find_rule(db, uuid);
        if (!rule || op == Op::Get) {
            if (!rule) co_return std::unexpected(rule.error());
            co_return Result(std::move(*rule));
        }
        if (op == Op::Update) {
            auto scope = validate(body.scope.value_or(rule->scope), body.max_requests.value_or(rule->max_requests),
                                  body.window_seconds.value_or(rule->window_seconds));
            if (!scope) co_return std::unexpected(scope.error());
            written = co_await models::rate_limit_setting::update(db, rule->id, *scope, body.max_requests.value_or(rule->max_requests),
                                                                  body.window_seconds.value_or(rule->window_seconds),
                                                                  body.is_enabled.value_or(rule->is_enabled));
        } else {
            written = co_await models::rate_limit_setting::remove(db, rule->id);
        }
    }
    if (!written) co_return std::unexpected(write_error(written.error()));
    limits::notify_rules_changed(req);
    if (op == Op::Delete) co_return Result();
    co_return Result(std::move(*written));
}

asio::awaitable<http::Response> route(http::Request& req, Op op) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    pg::Uuid uuid;
    if (op != Op::Create) {
        auto id = http::path_uuid(req, "uuid");
        if (!id) co_return id.error().response();
        uuid = *id;
    }
    RuleBody body;
    if (op == Op::Create || op == Op::Update) {
        auto json = co_await json_body(req, op == Op::Create ? records::kCreateRateLimitRequest : records::kUpdateRateLimitRequest);
        if (!json) co_return json.error().response();
        auto read = read_body(*json, op == Op::Create);
        if (!read) co_return read.error().response();
        body = std::move(*read);
    }

    auto done = co_await run(req, *auth, op, uuid, body);
    if (!done) co_return done.error().into_response();
    if (!*done) co_return http::Response::empty(204);
    co_return json_answer(op == Op::Create ? 201 : 200, rule_response(**done));
}

}  // namespace

asio::awaitable<http::Response> list_rate_limits(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    pg::Executor db(state.db);
    auto staff = co_await ensure_staff(db, *auth);
    if (!staff) co_return staff.error().into_response();
    auto rows = co_await models::rate_limit_setting::list(db, paging->limit_plus_one(), paging->offset());
    if (!rows) co_return api_error_from_db(rows.error()).into_response();
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(rule_response));
}

asio::awaitable<http::Response> create_rate_limit(http::Request& req) { co_return co_await route(req, Op::Create); }
asio::awaitable<http::Response> get_rate_limit(http::Request& req) { co_return co_await route(req, Op::Get); }
asio::awaitable<http::Response> update_rate_limit(http::Request& req) { co_return co_await route(req, Op::Update); }
asio::awaitable<http::Response> delete_rate_limit(http::Request& req) { co_return co_await route(req, Op::Delete); }

http::Router router() {
    http::Router r;
    r.get("/rate-limits", list_rate_limits).post("/rate-limits", create_rate_limit);
    r.get("/rate-limits/{uuid}", get_rate_limit).put("/rate-limits/{uuid}", update_rate_limit).del("/rate-limits/{uuid}", delete_rate_limit);
    return r;
}

}  // namespace api::rate_limits
