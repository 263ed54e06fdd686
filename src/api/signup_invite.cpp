#include "api/signup_invite.hpp"

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/api_token.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"

namespace asio = boost::asio;

namespace api::signup_invite {

ApiResult<void> ensure_not_deleted(models::SignupInviteStatus status) {
    if (status == models::SignupInviteStatus::Deleted)
        return std::unexpected(ApiError::not_found("signup_invite", "Signup invite not found."));
    return {};
}

namespace {

boost::json::value time_or_null(const std::optional<models::DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value));
}

}  // namespace

boost::json::object invite_response(const models::SignupInviteDetail& d) {
    const auto& i = d.invite;
    boost::json::object o;
    o["uuid"] = i.uuid.to_string();
    o["created_at"] = base::time::format_rfc3339(i.created_at.value);
    o["expires_at"] = base::time::format_rfc3339(i.expires_at.value);
    o["status"] = models::word(i.status);
    o["email"] = i.email ? boost::json::value(*i.email) : boost::json::value(nullptr);
    o["accepted_at"] = time_or_null(i.accepted_at);
    o["created_by_uuid"] = d.created_by_uuid.to_string();
    o["created_by_username"] = d.created_by_username.value;
    o["user_uuid"] = d.user_uuid ? boost::json::value(d.user_uuid->to_string()) : boost::json::value(nullptr);
    o["user_username"] = d.user_username ? boost::json::value(d.user_username->value) : boost::json::value(nullptr);
    return o;
}

namespace {

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

ApiError invite_error(std::string message) { return ApiError::bad_request("signup_invite", std::move(message)); }

asio::awaitable<ApiResult<models::User>> staff_of(pg::Executor db, const auth::ApiAuth& auth) {
    auto staff = co_await models::api_token::resolve_staff_user(db, auth.token);
    if (!staff) co_return std::unexpected(api_error_from_db(staff.error()));
    co_return std::move(*staff);
}

// Trimmed; nothing left means no address. The schema judges what remains.
std::optional<std::string> normalise_email(const std::string& email) {
    auto trimmed = base::unicode::trim(email);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

ApiResult<models::DateTime> expiry_of(const std::string& text) {
    auto parsed = core::validation::parse_expires_at(text);
    if (!parsed) return std::unexpected(invite_error(parsed.error()));
    return models::DateTime{*parsed};
}

ApiError write_error(const models::DbError& e) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        if (c == "valid_signup_invite_email") return api_error_from_model_error(ModelError::conflict("Enter a valid email address or leave it blank."));
        if (c == "unique_signup_invite_email") return api_error_from_model_error(ModelError::conflict("A pending invite for this email address already exists."));
        if (c == "signup_invite_status_accepted_at") return api_error_from_model_error(ModelError::conflict("An accepted invite cannot be withdrawn."));
    }
    return api_error_from_db(e);
}

// The invite of the path unless it is unknown or withdrawn.
asio::awaitable<ApiResult<models::SignupInvite>> live_invite(pg::Executor db, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::find_by_uuid(db, uuid);
    if (!invite) {
        if (invite.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(api_error_from_model_error(ModelError::not_found("Signup invite not found.")));
        co_return std::unexpected(api_error_from_db(invite.error()));
    }
    if (auto live = ensure_not_deleted(invite->status); !live) co_return std::unexpected(live.error());
    co_return std::move(*invite);
}

asio::awaitable<ApiResult<boost::json::object>> detail_of(pg::Executor db, const pg::Uuid& uuid) {
    auto detail = co_await models::signup_invite::find_detail_by_uuid(db, uuid);
    if (!detail) co_return std::unexpected(api_error_from_db(detail.error()));
    co_return invite_response(*detail);
}

struct ListQuery {
    std::optional<std::string> search;
    std::optional<std::string> status;
    std::optional<std::string> sort;
};

asio::awaitable<ApiResult<core::paging::Page<models::SignupInviteDetail>>> list_invites(const core::state::AppState& state,
                                                                                         const auth::ApiAuth& auth, const ListQuery& q,
                                                                                         const core::paging::Paging& paging) {
    pg::Executor db(state.db);
    auto staff = co_await staff_of(db, auth);
    if (!staff) co_return std::unexpected(staff.error());
    models::signup_invite::ListFilter filter;
    if (q.search) {
        auto text = base::unicode::trim(*q.search);
        if (!text.empty()) {
            filter.search_text = std::string(text);
            if (auto uuid = base::uuid::parse(text)) filter.search_uuid = *uuid;
        }
    }
    if (q.status) {
        auto status = base::unicode::trim(*q.status);
        if (status == "pending" || status == "accepted" || status == "expired") filter.status = std::string(status);
        else if (!status.empty() && status != "all") co_return std::unexpected(invite_error("status must be one of: pending, accepted, expired"));
    }
    if (q.sort) {
        auto sort = base::unicode::trim(*q.sort);
        if (!sort.empty()) {
            auto parsed = models::signup_invite::parse_sort(sort);
            if (!parsed)
                co_return std::unexpected(invite_error("sort must be one of: created, -created, accepted, -accepted, expires, -expires"));
            filter.sort = *parsed;
        }
    }
    auto rows = co_await models::signup_invite::list(db, filter, paging);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return paging.fill(std::move(*rows));
}

asio::awaitable<ApiResult<boost::json::object>> create_invite(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                              const std::string& expires_at, const std::optional<std::string>& email) {
    pg::Executor db(state.db);
    auto staff = co_await staff_of(db, auth);
    if (!staff) co_return std::unexpected(staff.error());
    models::NewSignupInvite values;
    values.created_by_id = staff->id;
    if (email) values.email = normalise_email(*email);
    auto expiry = expiry_of(expires_at);
    if (!expiry) co_return std::unexpected(expiry.error());
    values.expires_at = *expiry;
    auto created = co_await models::signup_invite::create(db, values);
    if (!created) co_return std::unexpected(write_error(created.error()));
    co_return co_await detail_of(db, created->uuid);
}

struct UpdateBody {
    std::optional<std::string> expires_at;
    std::optional<std::string> email;
};

asio::awaitable<ApiResult<boost::json::object>> update_invite(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                              const pg::Uuid& uuid, const UpdateBody& body) {
    pg::Executor db(state.db);
    auto staff = co_await staff_of(db, auth);
    if (!staff) co_return std::unexpected(staff.error());
    auto invite = co_await live_invite(db, uuid);
    if (!invite) co_return std::unexpected(invite.error());
    models::SignupInviteChanges changes;
    if (body.email) {
        changes.email_set = true;
        changes.email = normalise_email(*body.email);
    }
    if (body.expires_at) {
        auto expiry = expiry_of(*body.expires_at);
        if (!expiry) co_return std::unexpected(expiry.error());
        changes.expires_at = *expiry;
    }
    auto updated = co_await models::signup_invite::update(db, invite->id, changes);
    if (!updated) co_return std::unexpected(write_error(updated.error()));
    co_return co_await detail_of(db, uuid);
}

enum class Op { Get, Delete };

asio::awaitable<ApiResult<std::optional<boost::json::object>>> read_or_delete(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                              const pg::Uuid& uuid, Op op) {
    pg::Executor db(state.db);
    auto staff = co_await staff_of(db, auth);
    if (!staff) co_return std::unexpected(staff.error());
    auto invite = co_await live_invite(db, uuid);
    if (!invite) co_return std::unexpected(invite.error());
    if (op == Op::Delete) {
        auto withdrawn = co_await models::signup_invite::set_status(db, invite->id, models::SignupInviteStatus::Deleted);
        if (!withdrawn) co_return std::unexpected(write_error(withdrawn.error()));
        co_return std::optional<boost::json::object>();
    }
    auto detail = co_await detail_of(db, uuid);
    if (!detail) co_return std::unexpected(detail.error());
    co_return std::optional<boost::json::object>(std::move(*detail));
}

asio::awaitable<http::Response> one_invite_route(http::Request& req, Op op) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto uuid = http::path_uuid(req, "uuid");
    if (!uuid) co_return uuid.error().response();

    auto done = co_await read_or_delete(state, *auth, *uuid, op);
    if (!done) co_return done.error().into_response();
    if (!*done) co_return http::Response::empty(204);
    co_return json_answer(200, **done);
}

}  // namespace

asio::awaitable<http::Response> list_signup_invites(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    ListQuery q;
    for (auto [key, out] : {std::pair{"search", &q.search}, {"status", &q.status}, {"sort", &q.sort}}) {
        auto v = query->one(key);
        if (!v) co_return v.error().response();
        *out = std::move(*v);
    }
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto page = co_await list_invites(state, *auth, q, *paging);
    if (!page) co_return page.error().into_response();
    co_return json_answer(200, page->to_json(invite_response));
}

asio::awaitable<http::Response> create_signup_invite(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto json = co_await json_body(req, records::kSignupInviteCreateRequest);
    if (!json) co_return json.error().response();
    auto expires_at = JsonFields(*json).required_string("expires_at");
    if (!expires_at) co_return expires_at.error().response();
    auto email = JsonFields(*json, JsonFields::Null::absent).optional_string("email");
    if (!email) co_return email.error().response();

    auto created = co_await create_invite(state, *auth, *expires_at, *email);
    if (!created) co_return created.error().into_response();
    co_return json_answer(201, *created);
}

asio::awaitable<http::Response> get_signup_invite(http::Request& req) { co_return co_await one_invite_route(req, Op::Get); }

asio::awaitable<http::Response> update_signup_invite(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto uuid = http::path_uuid(req, "uuid");
    if (!uuid) co_return uuid.error().response();
    auto json = co_await json_body(req, records::kSignupInviteUpdateRequest);
    if (!json) co_return json.error().response();
    JsonFields fields(*json, JsonFields::Null::absent);
    UpdateBody body;
    auto expires_at = fields.optional_string("expires_at");
    if (!expires_at) co_return expires_at.error().response();
    auto email = fields.optional_string("email");
    if (!email) co_return email.error().response();
    body.expires_at = std::move(*expires_at);
    body.email = std::move(*email);

    auto updated = co_await update_invite(state, *auth, *uuid, body);
    if (!updated) co_return updated.error().into_response();
    co_return json_answer(200, *updated);
}

asio::awaitable<http::Response> delete_signup_invite(http::Request& req) { co_return co_await one_invite_route(req, Op::Delete); }

http::Router router() {
    http::Router r;
    r.get("/signup-invites", list_signup_invites).post("/signup-invites", create_signup_invite);
    r.get("/signup-invites/{uuid}", get_signup_invite).put("/signup-invites/{uuid}", update_signup_invite).del("/signup-invites/{uuid}", delete_signup_invite);
    return r;
}

}  // namespace api::signup_invite
