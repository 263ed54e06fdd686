#pragma once
// API tokens. The database keeps only the SHA-256 hex digest of a token; the token text exists in the answer
// of the creating request and in the client's hands, never in a list, a lookup or a log.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/paging.hpp"
#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace models {

struct ApiToken {
    std::int64_t id = 0;
    pg::Uuid uuid;
    std::string token;  // the stored digest: 64 lower-case hexadecimal characters
    std::string name;
    UserId user_id;
    CreatedAt created_at;
    DateTime expires_at;
    ApiTokenStatus status = ApiTokenStatus::Active;
    // The token's user as read together with it by find_by_token, so authenticating costs one statement.
    std::optional<User> owner;
    // The first kHintLength characters of the token text, not secret; none for tokens made before hints.
    std::optional<std::string> hint;
};

// What creation answers: the stored record and, once, the token text itself.
struct NewApiToken {
    ApiToken record;
    std::string text;  // 32 lower-case hexadecimal digits
};

namespace api_token {

inline constexpr std::size_t kHintLength = 6;

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// SHA-256 of the UTF-8 bytes, as 64 lower-case hexadecimal characters.
std::string digest(std::string_view token_text);

// A non-deleted token whose digest matches, with its owner; none is ApiTokenNotFound.
Task<ApiToken> find_by_token(pg::Executor db, std::string_view token_text);

// find_by_token sent later on a transaction (pg::Executor::later): the token goes out with the
// transaction's next round, so a write judges its caller beside its first read. On a transaction only.
class PendingToken {
public:
    explicit PendingToken(pg::Later later) : later_(std::move(later)) {}
    // Whether the round it went out in was read.
    bool answered() const { return later_.ready(); }
    // find_by_token's answer, once.
    DbResult<ApiToken> take();

private:
    pg::Later later_;
};
DbResult<PendingToken> find_by_token_later(pg::Executor tx, std::string_view token_text);

// Of a token and its user, only what deciding a request needs: the token's standing and whom it speaks for.
// Reading nothing else keeps the lookup of a request that needs no more of its caller cheap.
struct TokenCaller {
    ApiTokenStatus status = ApiTokenStatus::Active;
    DateTime expires_at;
    UserId user_id;
    IsStaff is_staff;
    IsActive is_active;
};
// find_by_token, as a TokenCaller.
Task<TokenCaller> find_caller(pg::Executor db, std::string_view token_text);
// Decodes the caller columns of VOSKARN_TOKEN_CALLER_SELECT (db/api_token_sql.hpp) by column name.
std::expected<TokenCaller, pg::Error> read_caller(const pg::Row& row);
// resolve_user's refusals, in its order, for a caller read by find_caller.
DbResult<void> check_caller(const TokenCaller& caller);
// A non-deleted token; none is NotFound.
Task<ApiToken> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);

// Status, then expiry (the process clock; equal to now passes), then the user and whether it is active. The
// user is the token's `owner` when it came with the token, else read.
Task<User> resolve_user(pg::Executor db, const ApiToken& token);
// As resolve_user, then UserNotStaff for a user who is not staff.
Task<User> resolve_staff_user(pg::Executor db, const ApiToken& token);

// A fresh random token; without an expiry it lasts one calendar year from the database's now.
Task<NewApiToken> create(pg::Executor db, std::string_view name, UserId owner, std::optional<DateTime> expires_at);

struct Ordering {
    std::string field;  // "created_at" or "expires_at"; any other text orders by creation
    bool descending = false;
};

// Revoked and expired tokens are listed, deleted ones never. Without an ordering, usable tokens come first.
// `name_filter` is a case-insensitive substring pattern in which "%" and "_" keep their wildcard meaning.
Task<std::vector<ApiToken>> list_for_user(pg::Executor db, UserId owner, std::optional<std::string> name_filter,
                                          std::optional<Ordering> ordering, const core::paging::Paging& paging);

// The user's usable tokens: active and not expired (an expiry equal to the database's now still counts).
Task<std::int64_t> count_usable(pg::Executor db, UserId owner);

// Active -> revoked; a token that is not active is ApiTokenInactive.
Task<ApiToken> revoke(pg::Executor db, const ApiToken& token);
// Revoked -> deleted; a token that is not revoked is ApiTokenNotFound.
Task<ApiToken> remove(pg::Executor db, const ApiToken& token);

}  // namespace api_token
}  // namespace models
