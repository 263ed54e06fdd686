/*
 * Serves the sign-up invite routes: a handler turns path, query or body into typed input, passes
 * it to the operation or model layer, and renders the result through face::signup_invite_view. The
 * two reads take the judged caller from caller.auth() and check for staff here, before they touch
 * an invite. The three writes hand caller.operation() to the operation, and their input is read
 * before that call. Failures travel as std::expected values, either http::Rejection for unreadable
 * input or an API error, and end the handler with an early return.
 */
#include "api/signup_invite.hpp"

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "face/paging_request.hpp"
#include "face/signup_invite_view.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/signup_invite.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace api::signup_invite {

namespace {

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

// Wraps a message as an operation error and maps it the usual way, so a filter refused in
// list_invites has the same form as a refusal from the operations.
ApiError invite_error(std::string message) {
    return api_error_from_op(ops::OpError::invalid(ops::Reason::InviteInvalid, std::move(message)));
}

// An address the pattern refuses is answered in words; any other refused row by the constraint it broke.
ApiError write_error(const ops::OpError& e) {
    // An error that carries no constraint takes the general mapping below as well. The emptiness
    // check has to stand before the dereference.
    if (const auto constraint = e.constraint(); constraint && *constraint != ops::Constraint::InviteEmailShape)
        return ApiError::conflict(e.constraint_name(), "Constraint violation.");
    return api_error_from_op(e);
}

// The raw texts of the query, empty where the key was not given. Trimming and checking are left to
// list_invites.
struct ListQuery {
    std::optional<std::string> search;
    std::optional<std::string> status;
    std::optional<std::string> sort;
};

// Checks for staff, turns the raw query into a filter and reads one page. The staff check comes
// first, so another caller is refused the same way whatever the filters hold.
asio::awaitable<ApiResult<core::paging::Page<models::SignupInviteDetail>>> list_invites(const core::state::AppState& state,
                                                                                        const auth::ApiAuth& auth, const ListQuery& q,
                                                                                        const core::paging::Paging& paging) {
    auto staff = ops::user::require_staff(auth.user);
    if (!staff) co_return std::unexpected(api_error_from_op(staff.error()));
    pg::Executor db(state.db);
    models::signup_invite::ListFilter filter;
    filter.match_account_emails = true;  // staff only beyond this point
    if (q.search) {
        auto text = base::unicode::trim(*q.search);
        // A search of blanks alone counts as no search and leaves the filter unset.
        if (!text.empty()) {
            filter.search_text = std::string(text);
            // Text that parses as a UUID sets both fields, so the text search is kept beside it;
            // other text leaves search_uuid unset.
            if (auto uuid = base::uuid::parse(text)) filter.search_uuid = *uuid;
        }
    }
    if (q.status) {
        // The match is exact after trimming: " pending " filters by pending, while "all", a blank
        // value or a missing key sets no filter. Another word, "deleted" included, is refused
        // instead of yielding an unfiltered list.
        auto status = base::unicode::trim(*q.status);
        if (status == "pending" || status == "accepted" || status == "expired") filter.status = std::string(status);
        else if (!status.empty() && status != "all")
            co_return std::unexpected(invite_error("status must be one of: pending, accepted, expired"));
    }
    if (q.sort) {
        auto sort = base::unicode::trim(*q.sort);
        // A blank sort keeps the filter's default order; an unknown one is refused, not ignored.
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

// Selects the branch of one_invite_route, shared by the two item routes that read no body.
enum class Op { Get, Delete };

// A read judges the caller in full first; the withdrawal judges the token in its unit of work's first round.
asio::awaitable<http::Response> one_invite_route(http::Request& req, auth::RouteCaller& caller, Op op) {
    const auto& state = core::state::from(req);
    auto uuid = http::path_uuid(req, "uuid");
    // A malformed uuid is refused ahead of any work on the token here; the frame around the route
    // still lets a bad token's refusal win.
    if (!uuid) co_return uuid.error().response();
    // This branch returns before caller.auth(), so the token is not judged once here and again by
    // the operation.
    if (op == Op::Delete) {
        auto& actor = caller.operation();
        auto removed = co_await ops::signup_invite::remove(state, actor, *uuid);
        if (!removed) co_return api_error_from_op(removed.error()).into_response();
        co_return http::Response::empty(204);
    }
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    // Stands before the lookup, so a caller who is not staff gets the same refusal whether or not
    // the invite exists.
    auto staff = ops::user::require_staff(auth->user);
    if (!staff) co_return api_error_from_op(staff.error()).into_response();
    pg::Executor db(state.db);
    auto found = co_await ops::signup_invite::find(db, *uuid);
    if (!found) co_return api_error_from_op(found.error()).into_response();
    co_return json_answer(200, face::signup_invite_view(*found));
}

// Reads the body of a create. The expiry must be present and is passed on as text, not interpreted
// here.
asio::awaitable<std::expected<ops::signup_invite::CreateInput, http::Rejection>> read_create(http::Request& req) {
    auto json = co_await json_body(req, records::kSignupInviteCreateRequest);
    if (!json) co_return std::unexpected(std::move(json.error()));
    auto expires_at = JsonFields(*json).required_string("expires_at");
    if (!expires_at) co_return std::unexpected(std::move(expires_at.error()));
    // The null mode covers the address alone: {"email": null} reads like a body without the key,
    // while expires_at above is read with the default mode.
    auto email = JsonFields(*json, JsonFields::Null::absent).optional_string("email");
    if (!email) co_return std::unexpected(std::move(email.error()));
    co_return ops::signup_invite::CreateInput{std::move(*expires_at), std::move(*email)};
}

// The path's uuid and the body's changes together, so update_signup_invite has a single result to
// check.
struct UpdateRequest {
    pg::Uuid uuid;
    ops::signup_invite::UpdateInput input;
};

// Reads the path before the body, so a malformed uuid is refused without waiting for the body.
asio::awaitable<std::expected<UpdateRequest, http::Rejection>> read_update(http::Request& req) {
    auto uuid = http::path_uuid(req, "uuid");
    if (!uuid) co_return std::unexpected(std::move(uuid.error()));
    auto json = co_await json_body(req, records::kSignupInviteUpdateRequest);
    if (!json) co_return std::unexpected(std::move(json.error()));
    // Both fields are optional in an update, and null counts as absent for both, unlike in
    // read_create where the expiry is required.
    JsonFields fields(*json, JsonFields::Null::absent);
    auto expires_at = fields.optional_string("expires_at");
    if (!expires_at) co_return std::unexpected(std::move(expires_at.error()));
    auto email = fields.optional_string("email");
    if (!email) co_return std::unexpected(std::move(email.error()));
    // A null address, like an absent one, keeps the stored address.
    const bool email_set = email->has_value();
    co_return UpdateRequest{*uuid, ops::signup_invite::UpdateInput{std::move(*expires_at), email_set, std::move(*email)}};
}

}  // namespace

// Judges the caller before it looks at the query, then reads filters and paging, and leaves the
// staff check to list_invites. A malformed query is therefore answered ahead of the staff refusal.
asio::awaitable<http::Response> list_signup_invites(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    ListQuery q;
    // Pairs each query key with the field it fills; a new filter needs an entry here and a field
    // in ListQuery. The first entry spells out std::pair because the list's type is deduced from
    // it.
    for (auto [key, out] : {std::pair{"search", &q.search}, {"status", &q.status}, {"sort", &q.sort}}) {
        auto v = query->one(key);
        if (!v) co_return v.error().response();
        *out = std::move(*v);
    }
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto page = co_await list_invites(state, *auth, q, *paging);
    if (!page) co_return page.error().into_response();
    // The view function is applied to the page's rows, so a listed invite looks the same as one
    // read singly.
    co_return json_answer(200, page->to_json(face::signup_invite_view));
}

// The writes judge the token in their unit of work's first round.
asio::awaitable<http::Response> create_signup_invite(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // The body is read before the operation starts, so unreadable input never opens a unit of
    // work.
    auto input = co_await read_create(req);
    if (!input) co_return input.error().response();
    auto& actor = caller.operation();
    auto created = co_await ops::signup_invite::create(state, actor, *input);
    // Create and update go through write_error because the row they write can break a constraint;
    // the withdrawal uses the general mapping.
    if (!created) co_return write_error(created.error()).into_response();
    co_return json_answer(201, face::signup_invite_view(*created));
}

asio::awaitable<http::Response> get_signup_invite(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await one_invite_route(req, caller, Op::Get);
}

// Takes the uuid and changes from read_update as one value. Both stay in this coroutine's frame
// while the operation is awaited.
asio::awaitable<http::Response> update_signup_invite(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto request = co_await read_update(req);
    if (!request) co_return request.error().response();
    auto& actor = caller.operation();
    auto updated = co_await ops::signup_invite::update(state, actor, request->uuid, request->input);
    if (!updated) co_return write_error(updated.error()).into_response();
    co_return json_answer(200, face::signup_invite_view(*updated));
}

asio::awaitable<http::Response> delete_signup_invite(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await one_invite_route(req, caller, Op::Delete);
}

http::Router router() {
    http::Router r;
    // The reads ask for Needs::Actor; the writes use the one-argument token_route, which means
    // Needs::Viewer.
    r.get("/signup-invites", auth::token_route(auth::Needs::Actor, list_signup_invites))
        .post("/signup-invites", auth::token_route(create_signup_invite));
    r.get("/signup-invites/{uuid}", auth::token_route(auth::Needs::Actor, get_signup_invite))
        .put("/signup-invites/{uuid}", auth::token_route(update_signup_invite))
        .del("/signup-invites/{uuid}", auth::token_route(delete_signup_invite));
    return r;
}

}  // namespace api::signup_invite
