#include "api/api_token.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/error.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "api/user_lookup.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/api_token.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace api::api_token {

boost::json::object token_view(const models::ApiToken& t) {
    boost::json::object o;
    o["uuid"] = t.uuid.to_string();
    o["name"] = t.name;
    o["status"] = models::word(t.status);
    o["created_at"] = base::time::format_rfc3339(t.created_at.value);
    o["expires_at"] = base::time::format_rfc3339(t.expires_at.value);
    return o;
}

namespace {

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

// "created_at", "expires_at", each with a leading "-" for the descending order.
ApiResult<models::api_token::Ordering> parse_ordering(std::string_view text) {
    models::api_token::Ordering o;
    if (!text.empty() && text.front() == '-') {
        o.descending = true;
        text.remove_prefix(1);
    }
    if (text != "created_at" && text != "expires_at")
        return std::unexpected(api_error_from_op(
            ops::OpError::invalid(ops::Reason::Validation, "ordering must be one of: created_at, -created_at, expires_at, -expires_at.")));
    o.field = std::string(text);
    return o;
}

struct ListQuery {
    std::optional<std::string> username;
    std::optional<std::string> name;
    std::optional<models::api_token::Ordering> ordering;
};

// Empty values count as absent.
std::expected<std::optional<std::string>, http::Rejection> non_empty(const http::Params& q, std::string_view key) {
    auto v = q.one(key);
    if (!v) return std::unexpected(v.error());
    if (*v && (*v)->empty()) return std::optional<std::string>();
    return std::move(*v);
}

asio::awaitable<ApiResult<core::paging::Page<models::ApiToken>>> list_tokens(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                             const ListQuery& q, const core::paging::Paging& paging) {
    pg::Executor db(state.db);
    const models::User& caller = auth.user;
    models::UserId owner = caller.id;
    if (q.username) {
        if (auto self = ops::user::require_staff_or_self(caller, *q.username); !self)
            co_return std::unexpected(api_error_from_op(self.error()));
        auto target = co_await user_lookup::find_user(db, *q.username);
        if (!target) co_return std::unexpected(target.error());
        owner = target->id;
    }
    auto rows = co_await models::api_token::list_for_user(db, owner, q.name, q.ordering, paging);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return paging.fill(std::move(*rows));
}

asio::awaitable<std::expected<ops::api_token::CreateInput, http::Rejection>> read_create(http::Request& req) {
    auto json = co_await json_body(req, records::kCreateApiTokenForm);
    if (!json) co_return std::unexpected(std::move(json.error()));
    auto name = JsonFields(*json).required_string("name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    JsonFields optional(*json, JsonFields::Null::absent);
    auto username = optional.optional_string("username");
    if (!username) co_return std::unexpected(std::move(username.error()));
    auto expires_at = optional.optional_time("expires_at");
    if (!expires_at) co_return std::unexpected(std::move(expires_at.error()));
    co_return ops::api_token::CreateInput{std::move(*name), std::move(*username), *expires_at};
}

enum class Op { Get, Revoke, Delete };

// A read judges the caller in full first; a change judges the token in its unit of work's first round.
asio::awaitable<http::Response> one_token_route(http::Request& req, auth::RouteCaller& caller, Op op) {
    const auto& state = core::state::from(req);
    auto uuid = http::path_uuid(req, "uuid");
    if (!uuid) co_return uuid.error().response();
    if (op == Op::Get) {
        auto auth = co_await caller.auth();
        if (!auth) co_return auth.error().into_response();
        pg::Executor db(state.db);
        auto token = co_await ops::api_token::find(db, auth->user, *uuid);
        if (!token) co_return api_error_from_op(token.error()).into_response();
        co_return json_answer(200, token_view(*token));
    }
    auto& actor = caller.operation();
    if (op == Op::Revoke) {
        auto revoked = co_await ops::api_token::revoke(state, actor, *uuid);
        if (!revoked) co_return api_error_from_op(revoked.error()).into_response();
        co_return json_answer(200, token_view(*revoked));
    }
    auto removed = co_await ops::api_token::remove(state, actor, *uuid);
    if (!removed) co_return api_error_from_op(removed.error()).into_response();
    co_return http::Response::empty(204);
}

}  // namespace

asio::awaitable<http::Response> list_api_tokens(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    ListQuery q;
    auto username = non_empty(*query, "username");
    if (!username) co_return username.error().response();
    auto name = non_empty(*query, "name");
    if (!name) co_return name.error().response();
    auto ordering = non_empty(*query, "ordering");
    if (!ordering) co_return ordering.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    q.username = std::move(*username);
    q.name = std::move(*name);
    if (*ordering) {
        auto parsed = parse_ordering(**ordering);
        if (!parsed) co_return parsed.error().into_response();
        q.ordering = std::move(*parsed);
    }

    auto page = co_await list_tokens(state, *auth, q, *paging);
    if (!page) co_return page.error().into_response();
    co_return json_answer(200, page->to_json(token_view));
}

// The token is judged in the write's first round.
asio::awaitable<http::Response> create_api_token(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto input = co_await read_create(req);
    if (!input) co_return input.error().response();
    auto& actor = caller.operation();
    auto created = co_await ops::api_token::create(state, actor, *input);
    if (!created) co_return api_error_from_op(created.error()).into_response();
    auto o = token_view(created->record);
    o["token"] = created->text;
    co_return json_answer(201, o);
}

asio::awaitable<http::Response> get_api_token_self(http::Request& req, auth::RouteCaller& caller) {
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    co_return json_answer(200, token_view(auth->token));
}

asio::awaitable<http::Response> get_api_token(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await one_token_route(req, caller, Op::Get);
}
asio::awaitable<http::Response> revoke_api_token(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await one_token_route(req, caller, Op::Revoke);
}
asio::awaitable<http::Response> delete_api_token(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await one_token_route(req, caller, Op::Delete);
}

http::Router router() {
    http::Router r;
    r.get("/api-tokens", auth::token_route(auth::Needs::Actor, list_api_tokens)).post("/api-tokens", auth::token_route(create_api_token));
    r.get("/api-tokens/self", auth::token_route(auth::Needs::Actor, get_api_token_self));
    r.get("/api-tokens/{uuid}", auth::token_route(auth::Needs::Actor, get_api_token))
        .del("/api-tokens/{uuid}", auth::token_route(delete_api_token));
    r.put("/api-tokens/{uuid}/revoke", auth::token_route(revoke_api_token));
    return r;
}

}  // namespace api::api_token
