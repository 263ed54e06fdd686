#include "mcp/tools/site_settings.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "db/site_settings.hpp"
#include "face/site_settings_view.hpp"
#include "ops/site_settings.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/result.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace mcp::tools::site_settings {

namespace {

// A refusal of the caller's token or account read where the update judged it, not a failure of the store.
bool is_callers_standing(const ::ops::OpError& e) {
    using K = models::DbError::Kind;
    const auto* db = e.db() ? &*e.db() : nullptr;
    return db && e.stage() == ::ops::OpError::Stage::Statement &&
           (db->is(K::ApiTokenNotFound) || db->is(K::ApiTokenInactive) || db->is(K::ApiTokenExpired) || db->is(K::UserInactive) ||
            db->is(K::UserNotStaff) || db->is(K::Password));
}

ToolResult settings_result(const models::SiteSettings& s) {
    boost::json::object o = face::settings_view(s);
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return text_result(base::json::write(o));
}

}  // namespace

asio::awaitable<ToolResult> get_site_settings(const boost::json::value*, const core::state::AppState& state, const models::User& user) {
    pg::Executor db(state.db);
    auto settings = co_await ops::site_settings::read_for_staff(db, user);
    if (!settings) {
        // The staff-only refusal in its own words. The settings row is there from the schema's creation, so any
        // failure to read it, a missing row included, is the server's fault.
        const auto& e = settings.error();
        if (!e.db()) co_return op_error_result(e, "get_site_settings", "Failed to load site settings.");
        VOSKARN_ERROR("get_site_settings failed: {}", e.db()->message());
        co_return error_result("Failed to load site settings.");
    }
    co_return settings_result(*settings);
}

namespace {

// The changes the arguments ask, or the tool's refusal of them.
ArgResult<models::SiteSettingsUpdate> read_changes(const boost::json::value* args) {
    models::SiteSettingsUpdate changes;
    if (const auto* v = member(args, "signup_invite_min_account_age"); v && v->is_string())
        changes.signup_invite_min_account_age = std::string(v->get_string());
    // Refused rather than cut down: a number outside the column's range is no count of invites.
    if (const auto* v = member(args, "signup_invite_max_per_24h"); v && (v->is_int64() || v->is_uint64())) {
        if (v->is_uint64() || v->get_int64() > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(error_result("signup_invite_max_per_24h must be at most 2147483647."));
        // Any negative count is refused by the operation, in its turn among the other values.
        changes.signup_invite_max_per_24h = static_cast<std::int32_t>(std::max<std::int64_t>(v->get_int64(), -1));
    }
    if (const auto* v = member(args, "signup_invite_creators"); v && v->is_string())
        changes.signup_invite_creators = std::string(v->get_string());
    if (const auto* v = member(args, "signups_enabled"); v && v->is_bool()) changes.signups_enabled = v->get_bool();
    if (const auto* v = member(args, "signups_require_invite"); v && v->is_bool()) changes.signups_require_invite = v->get_bool();
    return changes;
}

}  // namespace

asio::awaitable<ToolResult> update_site_settings(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    // A refused count is answered by the operation in its turn, after the token and the staff rule.
    const auto read = read_changes(args);
    // The switch of the rate limits is no argument of this tool, so the limiter has nothing to hear.
    auto updated = co_await ::ops::site_settings::update(state, nullptr, caller, read_or_none(read));
    if (!updated) {
        const auto reason = updated.error().reason();
        if (reason == ::ops::Reason::ArgumentRefused) co_return read.error();
        // Agents read the age refusal without the closing full stop that the REST face gives it.
        if (reason == ::ops::Reason::MinAccountAgeChoice)
            co_return error_result("signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y");
        // Every store failure of the update, a missing row included, is one warning in the tool's words; the
        // caller's own standing (a token revoked or run out meanwhile, an account no longer staff) is answered as
        // the caller's matter.
        if (const auto& e = updated.error(); e.is(::ops::OpError::Kind::Store) && !is_callers_standing(e)) {
            VOSKARN_WARN("update_site_settings failed: {}", e.db() ? e.db()->message() : e.message());
            co_return error_result("Failed to update site settings.");
        }
        co_return op_error_result(updated.error(), "update_site_settings", "Failed to update site settings.");
    }
    co_return settings_result(*updated);
}

}  // namespace mcp::tools::site_settings
