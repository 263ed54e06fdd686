#include "mcp/tools/invite.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "api/signup_invite.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/state.hpp"
#include "core/validation.hpp"
#include "db/signup_invite.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/paging.hpp"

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

// The invite the UUID names; a deleted one is gone for these tools.
asio::awaitable<ArgResult<models::SignupInvite>> load_invite(pg::Executor db, const base::uuid::Uuid& uuid) {
    auto invite = co_await models::signup_invite::find_by_uuid(db, uuid);
    if (!invite) co_return std::unexpected(db_error_result(invite.error()));
    if (invite->status == models::SignupInviteStatus::Deleted) co_return std::unexpected(error_result("Signup invite not found."));
    co_return std::move(*invite);
}

asio::awaitable<ToolResult> detail_result(pg::Executor db, const pg::Uuid& uuid) {
    auto detail = co_await models::signup_invite::find_detail_by_uuid(db, uuid);
    if (!detail) co_return db_error_result(detail.error());
    co_return text_result(base::json::write(api::signup_invite::invite_response(*detail)));
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
    auto t = base::unicode::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

asio::awaitable<ToolResult> list_signup_invites(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!user.is_staff.value) co_return staff_only();
    auto paged = page_args(args, 100);
    if (!paged) co_return std::move(paged.error());
    const PageArgs paging = *paged;
    models::signup_invite::ListFilter filter;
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
    for (std::size_t i = 0; i < rows->size() && i < paging.per_page; ++i) results.push_back(api::signup_invite::invite_response((*rows)[i]));
    boost::json::object o;
    o["page"] = paging.page;
    o["per_page"] = paging.per_page;
    o["results"] = std::move(results);
    co_return text_result(base::json::write(o));
}

asio::awaitable<ToolResult> get_signup_invite(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!user.is_staff.value) co_return staff_only();
    if (!args) co_return error_result("Missing arguments.");
    auto uuid = uuid_argument(args);
    if (!uuid) co_return std::move(uuid.error());
    pg::Executor db(state.db);
    auto invite = co_await load_invite(db, *uuid);
    if (!invite) co_return std::move(invite.error());
    co_return co_await detail_result(db, invite->uuid);
}

asio::awaitable<ToolResult> create_signup_invite(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!user.is_staff.value) co_return staff_only();
    if (!args) co_return error_result("Missing arguments.");
    auto expires_text = required_str(args, "expires_at");
    if (!expires_text) co_return error_result("Missing required parameter 'expires_at'.");
    auto expires = core::validation::parse_expires_at(*expires_text);
    if (!expires) co_return error_result(expires.error());
    models::NewSignupInvite values{user.id, models::DateTime{*expires}, std::nullopt};
    if (const auto* v = member(args, "email"); v && v->is_string()) values.email = trimmed_or_none(std::string_view(v->get_string()));
    pg::Executor db(state.db);
    auto created = co_await models::signup_invite::create(db, values);
    if (!created) co_return db_error_result(created.error());
    co_return co_await detail_result(db, created->uuid);
}

asio::awaitable<ToolResult> update_signup_invite(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!user.is_staff.value) co_return staff_only();
    if (!args) co_return error_result("Missing arguments.");
    auto uuid = uuid_argument(args);
    if (!uuid) co_return std::move(uuid.error());
    pg::Executor db(state.db);
    auto invite = co_await load_invite(db, *uuid);
    if (!invite) co_return std::move(invite.error());
    models::SignupInviteChanges changes;
    // Present at all, the e-mail is replaced: a blank text, null or any other value clears it.
    if (const auto* v = member(args, "email")) {
        changes.email_set = true;
        if (v->is_string()) changes.email = trimmed_or_none(std::string_view(v->get_string()));
    }
    if (const auto* v = member(args, "expires_at"); v && v->is_string()) {
        auto expires = core::validation::parse_expires_at(std::string_view(v->get_string()));
        if (!expires) co_return error_result(expires.error());
        changes.expires_at = models::DateTime{*expires};
    }
    auto updated = co_await models::signup_invite::update(db, invite->id, changes);
    if (!updated) co_return db_error_result(updated.error());
    co_return co_await detail_result(db, updated->uuid);
}

asio::awaitable<ToolResult> delete_signup_invite(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!user.is_staff.value) co_return staff_only();
    if (!args) co_return error_result("Missing arguments.");
    auto uuid = uuid_argument(args);
    if (!uuid) co_return std::move(uuid.error());
    pg::Executor db(state.db);
    auto invite = co_await load_invite(db, *uuid);
    if (!invite) co_return std::move(invite.error());
    auto deleted = co_await models::signup_invite::set_status(db, invite->id, models::SignupInviteStatus::Deleted);
    if (!deleted) co_return db_error_result(deleted.error());
    co_return text_result("Deleted signup invite.");
}

}  // namespace mcp::tools::signup_invite
