#pragma once
// The signed-in user's API tokens: the list (where a new token's text is shown once), the creation form and
// the revoke and delete buttons.
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "web/page.hpp"

namespace web::profile {

// The most usable tokens a user holds through these pages.
inline constexpr std::int64_t kTokenLimit = 5;

// "1h", "1d", "3d", "1w", "1m" (also for a blank text) or "1y" after trimming, from now; any other text is
// "Expiration must be one of the preset durations.".
std::expected<base::time::Timestamp, std::string> token_expires_at(std::string_view expires_in);

PageTask tokens_page(http::Request& req);
PageTask token_new(http::Request& req);
PageTask token_create(http::Request& req);
PageTask token_revoke(http::Request& req);
PageTask token_delete(http::Request& req);

}  // namespace web::profile
