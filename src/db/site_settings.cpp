/*
 * Reads and changes the one row of site-wide settings, which both queries address as id 1. Each
 * returns the full row through the same reader, so an update hands back the settings as they now
 * stand.
 */
#include "db/site_settings.hpp"

#include "core/validation.hpp"
#include "db/fetch.hpp"

namespace models::site_settings {
namespace {

#define SETTINGS_COLUMNS                                                                            \
    "signups_enabled, signups_require_invite, rate_limits_enabled, signup_invite_min_account_age, " \
    "signup_invite_max_per_24h, signup_invite_creators, updated_at"

constexpr std::string_view kGet =
    "-- no parameters\n"
    "select " SETTINGS_COLUMNS " from site_settings where id = 1";

// Null keeps a column as it is, so no setting can be set to null through here. The case lists each
// of the six parameters: one added to the set list but not to it would, when given alone, leave
// updated_at behind.
constexpr std::string_view kUpdate =
    "-- $1 - signups_enabled (optional)\n"
    "-- $2 - signups_require_invite (optional)\n"
    "-- $3 - rate_limits_enabled (optional)\n"
    "-- $4 - signup_invite_min_account_age (optional)\n"
    "-- $5 - signup_invite_max_per_24h (optional)\n"
    "-- $6 - signup_invite_creators (optional)\n"
    "update site_settings set\n"
    "  signups_enabled = coalesce($1::boolean, signups_enabled),\n"
    "  signups_require_invite = coalesce($2::boolean, signups_require_invite),\n"
    "  rate_limits_enabled = coalesce($3::boolean, rate_limits_enabled),\n"
    "  signup_invite_min_account_age = coalesce($4::text, signup_invite_min_account_age),\n"
    "  signup_invite_max_per_24h = coalesce($5::integer, signup_invite_max_per_24h),\n"
    "  signup_invite_creators = coalesce($6::text, signup_invite_creators),\n"
    "  updated_at = case when $1::boolean is null and $2::boolean is null and $3::boolean is null\n"
    "                      and $4::text is null and $5::integer is null and $6::text is null\n"
    "                    then updated_at else now() end\n"
    "where id = 1\n"
    "returning " SETTINGS_COLUMNS;

// Fills SiteSettings by position; the three leading flags share a type, so a swap among them would
// compile unnoticed.
SiteSettings read_settings(const pg::Row& row) {
    return SiteSettings{row.get<bool>("signups_enabled"),
                        row.get<bool>("signups_require_invite"),
                        row.get<bool>("rate_limits_enabled"),
                        row.get<std::string>("signup_invite_min_account_age"),
                        row.get<std::int32_t>("signup_invite_max_per_24h"),
                        row.get<std::string>("signup_invite_creators"),
                        row.get<DateTime>("updated_at")};
}

}  // namespace

Task<SiteSettings> get(pg::Executor db) { return fetch::one(db, kGet, read_settings); }

// The arguments follow $1 to $6. With all of them absent the row is still written, but with its
// own values.
Task<SiteSettings> update(pg::Executor db, const SiteSettingsUpdate& c) {
    return fetch::one(db, kUpdate, read_settings, c.signups_enabled, c.signups_require_invite, c.rate_limits_enabled,
                      c.signup_invite_min_account_age, c.signup_invite_max_per_24h, c.signup_invite_creators);
}

// Not called by update, so a caller has to check the text before storing it.
bool is_valid_min_account_age(std::string_view text) { return core::validation::is_valid_min_account_age(text); }

}  // namespace models::site_settings
