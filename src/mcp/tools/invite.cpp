#include "mcp/tools/invite.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "db/signup_invite.hpp"
#include "face/signup_invite_view.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/dispatch.hpp"
#include "mcp/tools/paging.hpp"
#include "mcp/tools/result.hpp"
#include "ops/signup_invite.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace mcp::tools::signup_invite {

namespace {

ToolResult staff_only() { return error_result("Only available to staff."); }

ArgResult<base::uuid::Uuid> uuid_argument(const boost::json::value* args) {
    const auto* v = member(args, "uuid");
    if (!v || !v->is_string()) return std::unexpected(missing_parameter("uuid"));
    auto parsed = base::uuid::parse(std::string_view(v->get_string()));
    if (!parsed) return std::unexpected(error_result("Invalid uuid: " + parsed.error()));
    return *parsed;
}

// A refusal of the schema names its constraint to agents; the faces for people word it. A UUID no invite has
// is "Not found." (a withdrawn one keeps the operation's own words), and every other store failure, a failed
// commit included, is one fixed text.
ToolResult invite_failure(const ::ops::OpError& error, std::string_view action) {
    if (const auto& constraint = error.constraint()) return error_result("Constraint violation: " + *constraint);
    if (error.reason() == ::ops::Reason::NotFound) return error_result("Not found.");
    constexpr std::string_view kStoreFailure = "An internal error occurred.";
    return op_error_result(error, action, kStoreFailure, kStoreFailure);
}

ToolResult invite_result(const models::SignupInviteDetail& detail) {
    return text_result(base::json::write(face::signup_invite_view(detail)));
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
    auto t = base::unicode::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A refusal of the arguments before the unit of work begins: the caller's token is judged alone first, so a
// bad token, then a caller who is not staff, are still refused ahead of the arguments. A refused token is
// answered by the endpoint, whatever this result says.
asio::awaitable<ToolResult> refuse_arguments(const core::state::AppState& state, ::ops::Caller& caller, ToolResult refusal) {
    auto judged = co_await caller_now(state.db, caller);
    if (!judged) co_return std::move(judged.error());
    if (!::ops::user::require_staff(**judged)) co_return staff_only();
    co_return refusal;
}

}  // namespace

asio::awaitable<ToolResult> list_signup_invites(const boost::json::value* args, const core::state::AppState& state,
                                                const models::User& user) {
    if (!::ops::user::require_staff(user)) co_return staff_only();
    auto paged = page_args(args, 100);
    if (!paged) co_return std::move(paged.error());
    const PageArgs paging = *paged;
    models::signup_invite::ListFilter filter;
    filter.match_account_emails = true;  // staff only beyond this point
    if (const auto* v = member(args, "search"); v && v->is_string()) {
        if (auto text = trimmed_or_none(std::string_view(v->get_string()))) {
            if (auto uuid = base::uuid::parse(*text)) filter.search_uuid = *uuid;
            filter.search_text = std::move(*text);
        }
    }
    if (const auto* v = member(args, "status"); v && v->is_string()) {
        auto status = base::unicode::trim(std::string_view(v->get_string()));
        if (status == "pending" || status == "accepted" || status == "expired") filter.status = std::string(status);
        else if (!status.empty() && status != "all") co_return error_result("status must be one of: pending, accepted, expired");
    }
    if (const auto* v = member(args, "sort"); v && v->is_string()) {
        auto sort = base::unicode::trim(std::string_view(v->get_string()));
        if (!sort.empty()) {
            auto parsed = models::signup_invite::parse_sort(sort);
            if (!parsed) co_return error_result("sort must be one of: created, -created, accepted, -accepted, expires, -expires");
            filter.sort = *parsed;
        }
    }
    core::paging::Paging pages;
    pages.page_num = paging.page;
    pages.per_page = paging.per_page;
    auto rows = co_await models::signup_invite::list(pg::Executor(state.db), filter, pages);
    if (!rows) co_return db_error_result(rows.error());
    boost::json::array results;
    for (std::size_t i = 0; i < rows->size() && i < paging.per_page; ++i) results.push_back(face::signup_invite_view((*rows)[i]));
    boost::json::object o;
    o["page"] = paging.page;
    o["per_page"] = paging.per_page;
    o["results"] = std::move(results);
    co_return text_result(base::json::write(o));
}

asio::awaitable<ToolResult> get_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                              const models::User& user) {
    if (!::ops::user::require_staff(user)) co_return staff_only();
    if (!args) co_return error_result("Missing arguments.");
    auto uuid = uuid_argument(args);
    if (!uuid) co_return std::move(uuid.error());
    pg::Executor db(state.db);
    auto found = co_await ::ops::signup_invite::find(db, *uuid);
    if (!found) co_return invite_failure(found.error(), "get_signup_invite");
    co_return invite_result(*found);
}

// The writes judge the caller's token in their unit of work, ahead of the staff rule.
asio::awaitable<ToolResult> create_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    if (!args) {
        auto refusal = error_result("Missing arguments.");
        co_return co_await refuse_arguments(state, caller, std::move(refusal));
    }
    auto expires_text = required_str(args, "expires_at");
    if (!expires_text) {
        auto refusal = error_result("Missing required parameter 'expires_at'.");
        co_return co_await refuse_arguments(state, caller, std::move(refusal));
    }
    ::ops::signup_invite::CreateInput input{std::string(*expires_text), std::nullopt};
    if (const auto* v = member(args, "email"); v && v->is_string()) input.email = std::string(v->get_string());
    auto created = co_await ::ops::signup_invite::create(state, caller, input);
    if (!created) co_return invite_failure(created.error(), "create_signup_invite");
    co_return invite_result(*created);
}

asio::awaitable<ToolResult> update_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    if (!args) {
        auto refusal = error_result("Missing arguments.");
        co_return co_await refuse_arguments(state, caller, std::move(refusal));
    }
    auto uuid = uuid_argument(args);
    if (!uuid) co_return co_await refuse_arguments(state, caller, std::move(uuid.error()));
    ::ops::signup_invite::UpdateInput input;
    // Present at all, the e-mail is replaced: a blank text, null or any other value clears it.
    if (const auto* v = member(args, "email")) {
        input.email_set = true;
        if (v->is_string()) input.email = std::string(v->get_string());
    }
    if (const auto* v = member(args, "expires_at"); v && v->is_string()) input.expires_at = std::string(v->get_string());
    auto updated = co_await ::ops::signup_invite::update(state, caller, *uuid, input);
    if (!updated) co_return invite_failure(updated.error(), "update_signup_invite");
    co_return invite_result(*updated);
}

asio::awaitable<ToolResult> delete_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    if (!args) {
        auto refusal = error_result("Missing arguments.");
        co_return co_await refuse_arguments(state, caller, std::move(refusal));
    }
    auto uuid = uuid_argument(args);
    if (!uuid) co_return co_await refuse_arguments(state, caller, std::move(uuid.error()));
    auto deleted = co_await ::ops::signup_invite::remove(state, caller, *uuid);
    if (!deleted) co_return invite_failure(deleted.error(), "delete_signup_invite");
    co_return text_result("Deleted signup invite.");
}

}  // namespace mcp::tools::signup_invite
