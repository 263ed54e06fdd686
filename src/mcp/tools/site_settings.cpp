#include "mcp/tools/site_settings.hpp"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include <limits>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/state.hpp"
#include "db/site_settings.hpp"
#include "http_shared/site_settings.hpp"
#include "mcp/tools/args.hpp"

namespace asio = boost::asio;

namespace mcp::tools::site_settings {

namespace {

ToolResult settings_result(const models::SiteSettings& s) {
    boost::json::object o = http_shared::site_settings::settings_view(s);
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return text_result(base::json::write(o));
}

}  // namespace

asio::awaitable<ToolResult> get_site_settings(const boost::json::value*, const core::state::AppState& state, const models::User& user) {
    pg::Executor db(state.db);
    auto settings = co_await http_shared::site_settings::read_for_staff(db, user);
    if (!settings) {
        if (settings.error().is(models::DbError::Kind::UserNotStaff)) co_return error_result("Only available to staff.");
        spdlog::error("get_site_settings failed: {}", settings.error().message());
        co_return error_result("Failed to load site settings.");
    }
    co_return settings_result(*settings);
}

asio::awaitable<ToolResult> update_site_settings(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!user.is_staff.value) co_return error_result("Only available to staff.");
    models::SiteSettingsUpdate changes;
    if (const auto* v = member(args, "signup_invite_min_account_age"); v && v->is_string()) {
        std::string age(v->get_string());
        if (!models::site_settings::is_valid_min_account_age(age))
            co_return error_result("signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y");
        changes.signup_invite_min_account_age = std::move(age);
    }
    // Refused rather than cut down: a number outside the column's range is no count of invites.
    if (const auto* v = member(args, "signup_invite_max_per_24h"); v && (v->is_int64() || v->is_uint64())) {
        if (v->is_int64() && v->get_int64() < 0) co_return error_result("signup_invite_max_per_24h must be a non-negative integer.");
        if (v->is_uint64() || v->get_int64() > std::numeric_limits<std::int32_t>::max())
            co_return error_result("signup_invite_max_per_24h must be at most 2147483647.");
        changes.signup_invite_max_per_24h = static_cast<std::int32_t>(v->get_int64());
    }
    if (const auto* v = member(args, "signup_invite_creators"); v && v->is_string()) {
        std::string creators(v->get_string());
        if (creators != "staff" && creators != "anyone") co_return error_result("signup_invite_creators must be one of: staff, anyone.");
        changes.signup_invite_creators = std::move(creators);
    }
    if (const auto* v = member(args, "signups_enabled"); v && v->is_bool()) changes.signups_enabled = v->get_bool();
    if (const auto* v = member(args, "signups_require_invite"); v && v->is_bool()) changes.signups_require_invite = v->get_bool();
    auto updated = co_await models::site_settings::update(pg::Executor(state.db), changes);
    if (!updated) {
        spdlog::warn("update_site_settings failed: {}", updated.error().message());
        co_return error_result("Failed to update site settings.");
    }
    co_return settings_result(*updated);
}

}  // namespace mcp::tools::site_settings
