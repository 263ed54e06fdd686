#pragma once
// Every action the rate limiter counts, by its key: what a stored rule of that scope governs. Pings and
// activity updates count alike on every face (REST, MCP and the web); the sign-in keys hold under their
// standing rule even while the site's rate limits are off, and a stored enabled rule only sets their numbers.
#include <string_view>

#include "limits/rate_limiter.hpp"

namespace limits {

struct CountedAction {
    std::string_view key;
    std::string_view counts;       // what one count is, in a sentence
    const StandingRule* standing;  // none: counted only while the site switch is on and a rule is enabled
};

inline constexpr CountedAction kCountedActions[] = {
    {"api:ping-user", "Pings of a user, per signed-in caller.", nullptr},
    {"api:update-activity", "Changes of one's activity text, per signed-in caller.", nullptr},
    {kSigninAddressRule.key, "Failed password sign-ins (web and Git) from one client address.", &kSigninAddressRule},
    {kSigninIdentifierRule.key, "Failed password sign-ins (web and Git) naming one account from one client address.",
     &kSigninIdentifierRule},
};

}  // namespace limits
