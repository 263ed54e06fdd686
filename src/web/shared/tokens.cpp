/*
 * Turns stored API tokens into display rows and then into JSON for the pages that list them.
 * load_user_tokens reads the rows, has token_row mask and date each one, and wraps them in a page
 * that token_rows serializes.
 */
#include "web/shared/tokens.hpp"

#include <boost/json/object.hpp>

namespace web::shared::tokens {

namespace {
constexpr std::size_t kTokenTextLength = 32;
}  // namespace

std::string mask_token(const std::optional<std::string>& hint) {
    // A hint "abcdef" gives those six characters and 26 asterisks. Cutting the hint to its fixed
    // length also keeps the unsigned subtraction on the next line from wrapping when a stored hint
    // is longer than a whole token text.
    std::string out = hint ? hint->substr(0, models::api_token::kHintLength) : std::string();
    out.append(kTokenTextLength - out.size(), '*');
    return out;
}

TokenRow token_row(const models::ApiToken& token, base::time::Timestamp now) {
    TokenRow r;
    r.uuid = token.uuid;
    r.name = token.name;
    r.token_display = mask_token(token.hint);
    r.created_at = token.created_at.value;
    r.expires_at = token.expires_at.value;
    r.is_active = token.status == models::ApiTokenStatus::Active;
    r.is_revoked = token.status == models::ApiTokenStatus::Revoked;
    // Expiry comes from the clock and not from the status, so a row can be active and expired at
    // once. A token whose expiry equals `now` does not count as expired yet.
    r.is_expired = token.expires_at.value < now;
    return r;
}

boost::asio::awaitable<std::expected<TokenPage, WebError>> load_user_tokens(pg::Executor db, models::UserId user,
                                                                            std::optional<std::string> name_filter,
                                                                            std::optional<models::api_token::Ordering> ordering,
                                                                            core::paging::Paging paging) {
    auto rows = co_await models::api_token::list_for_user(db, user, std::move(name_filter), std::move(ordering), paging);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    // Taken once for the whole page, so two tokens with the same expiry cannot differ in
    // is_expired.
    const auto now = base::time::now();
    std::vector<TokenRow> out;
    out.reserve(rows->size());
    for (const auto& t : *rows) out.push_back(token_row(t, now));
    co_return paging.fill(std::move(out));
}

boost::json::value token_rows(const TokenPage& page) {
    // TokenRow has no digest member, so only the masked text can reach the JSON.
    return page.to_json([](const TokenRow& r) {
        boost::json::object o;
        o["uuid"] = r.uuid.to_string();
        o["name"] = r.name;
        o["token_display"] = r.token_display;
        o["created_at"] = base::time::format_rfc3339(r.created_at);
        o["expires_at"] = base::time::format_rfc3339(r.expires_at);
        o["is_active"] = r.is_active;
        o["is_revoked"] = r.is_revoked;
        o["is_expired"] = r.is_expired;
        return boost::json::value(std::move(o));
    });
}

}  // namespace web::shared::tokens
