#pragma once
// One page of a user's API tokens as display rows, the same on the user's own token page and the staff page
// of one user's tokens. Only the digest of a token is stored; the masked text is the token's hint (its first six
// characters, kept at creation) followed by one "*" for each further character of a token text (32). A token
// made before hints were kept shows asterisks only. No character of the digest is ever shown.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "core/paging.hpp"
#include "db/api_token.hpp"
#include "pg/pool.hpp"
#include "web/error.hpp"

namespace web::shared::tokens {

struct TokenRow {
    pg::Uuid uuid;
    std::string name;
    std::string token_display;
    base::time::Timestamp created_at;
    base::time::Timestamp expires_at;
    bool is_active = false;
    bool is_revoked = false;
    bool is_expired = false;  // expires_at before the moment the row was built, whatever the status
};

using TokenPage = core::paging::Page<TokenRow>;

std::string mask_token(const std::optional<std::string>& hint);
TokenRow token_row(const models::ApiToken& token, base::time::Timestamp now);

boost::asio::awaitable<std::expected<TokenPage, WebError>> load_user_tokens(pg::Executor db, models::UserId user,
                                                                            std::optional<std::string> name_filter,
                                                                            std::optional<models::api_token::Ordering> ordering,
                                                                            core::paging::Paging paging);

// {next, previous, results: [{uuid, name, token_display, created_at, expires_at, is_active, is_revoked,
// is_expired}]}, times as RFC 3339 UTC text.
boost::json::value token_rows(const TokenPage& page);

}  // namespace web::shared::tokens
