/*
 * Reads and changes the site settings over two routes that share one answer form. The read takes
 * the judged caller from caller.auth() and passes its user to the operation. The update first
 * turns the JSON body into a typed set of changes, then hands it to the operation together with
 * the caller and the request's rate limiter.
 */
#include "api/site_settings.hpp"

#include <utility>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "face/state.hpp"
#include "face/site_settings_view.hpp"
#include "ops/site_settings.hpp"
#include "limits/rate_limiter.hpp"

namespace asio = boost::asio;

namespace api::site_settings {

namespace {

// Used by both routes, so an update answers with the full settings its operation returned, not
// just the changed ones.
http::Response settings_answer(const models::SiteSettings& s) {
    return http::Response::json(200, base::json::write(face::settings_view(s)));
}

// Collects the changes field by field. A missing or null key reads as absent, so
// {"signups_enabled": false} carries one change and is distinct from {}. The first field that
// fails ends the reading, so a body with two bad fields is refused for the earlier one in this
// order.
std::expected<models::SiteSettingsUpdate, http::Rejection> read_body(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    models::SiteSettingsUpdate c;
    // Pairs each switch's key with the member it fills. The members must share one type, since the
    // list is deduced from its first entry.
    for (auto [key, out] : {std::pair{"signups_enabled", &c.signups_enabled},
                            {"signups_require_invite", &c.signups_require_invite},
                            {"rate_limits_enabled", &c.rate_limits_enabled}}) {
        auto v = f.optional_bool(key);
        if (!v) return std::unexpected(v.error());
        *out = *v;
    }
    auto age = f.optional_string("signup_invite_min_account_age");
    if (!age) return std::unexpected(age.error());
    auto max = f.optional_i32("signup_invite_max_per_24h");
    if (!max) return std::unexpected(max.error());
    auto creators = f.optional_string("signup_invite_creators");
    if (!creators) return std::unexpected(creators.error());
    // Reached only when all fields have been read, so the dereferences hold a value.
    c.signup_invite_min_account_age = std::move(*age);
    c.signup_invite_max_per_24h = *max;
    c.signup_invite_creators = std::move(*creators);
    return c;
}

// Turns the operation's error into an API error; the user goes along because the operation reads
// on that user's behalf.
asio::awaitable<ApiResult<models::SiteSettings>> read_settings(const core::state::AppState& state, const auth::ApiAuth& auth) {
    pg::Executor db(state.db);
    auto settings = co_await ops::site_settings::read_for_staff(db, auth.user);
    if (!settings) co_return std::unexpected(api_error_from_op(settings.error()));
    co_return std::move(*settings);
}

}  // namespace

asio::awaitable<http::Response> get_site_settings(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    auto settings = co_await read_settings(state, *auth);
    if (!settings) co_return settings.error().into_response();
    co_return settings_answer(*settings);
}

// The token is judged in the write's first round.
asio::awaitable<http::Response> update_site_settings(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // The body is parsed and checked before caller.operation(), so bad input reaches no write.
    auto json = co_await json_body(req, records::kUpdateSiteSettingsRequest);
    if (!json) co_return json.error().response();
    auto changes = read_body(*json);
    if (!changes) co_return changes.error().response();

    auto& actor = caller.operation();
    // Taken from the request, not from the state, and given to the update so that the operation
    // can reach the limiter in use.
    const auto* limiter = req.ext<limits::RateLimiter>();
    auto settings = co_await ops::site_settings::update(state, limiter, actor, *changes);
    if (!settings) co_return api_error_from_op(settings.error()).into_response();
    co_return settings_answer(*settings);
}

http::Router router() {
    http::Router r;
    r.get("/site-settings", auth::token_route(auth::Needs::Actor, get_site_settings))
        .put("/site-settings", auth::token_route(update_site_settings));
    return r;
}

}  // namespace api::site_settings
