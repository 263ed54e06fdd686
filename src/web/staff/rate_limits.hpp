#pragma once
// The rate-limit rules of the site and its switch, for staff (/staff/rate-limits): the list with the switch
// and every action the limiter counts, a new rule, one rule's page, and their changes. Every write is the
// rate-limit or site-settings operation's, which tells the limiter once it is committed, so a change governs
// the very next request.
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/rate_limit_setting.hpp"
#include "ops/rate_limit.hpp"
#include "web/page.hpp"

namespace web::staff::rate_limits {

// The rule form as posted: texts, the checkbox present (any value) or absent.
struct RateLimitForm {
    std::string scope, max_requests, window_seconds;
    std::optional<std::string> is_enabled;
    std::string csrf_token;
    std::string form_once;  // the new-rule form's one-time value (web/form_once.hpp)
};

// A form that passed: the scope trimmed, both counts from 1 to 2147483647.
struct RateLimitInput {
    std::string scope;
    std::int32_t max_requests = 0;
    std::int32_t window_seconds = 0;
    bool is_enabled = false;
};

// The text trimmed, then a signed 32-bit decimal above zero; else `message`.
std::expected<std::int32_t, std::string> parse_positive_int(std::string_view text, std::string_view message);
// A refused rule form: the field it is about ("max_requests", "window_seconds" or "scope") and the text.
struct RateLimitRefusal {
    std::string field;
    std::string message;
};

// The first failing check: the maximum, the window, then the scope.
std::expected<RateLimitInput, RateLimitRefusal> validate_rate_limit_form(const RateLimitForm& form);
boost::json::object rate_limit_form_value(const RateLimitForm& form);
RateLimitForm rate_limit_form_from_setting(const models::RateLimitSetting& setting, std::string token);
// uuid, scope, max_requests, window_seconds, is_enabled, updated_at.
boost::json::object rate_limit_value(const models::RateLimitSetting& setting);

PageTask rate_limits_page(http::Request& req);
PageTask save_rate_limit_settings(http::Request& req);
PageTask new_rate_limit_page(http::Request& req);
PageTask create_rate_limit(http::Request& req);
PageTask rate_limit_page(http::Request& req);
PageTask update_rate_limit(http::Request& req);
PageTask delete_rate_limit(http::Request& req);

}  // namespace web::staff::rate_limits
