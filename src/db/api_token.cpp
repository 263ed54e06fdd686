/*
 * Keeps API tokens in a table that holds a digest of each token's text and a short readable hint.
 * Creation returns the full text along with the row, and every lookup by text digests its argument
 * and compares digests. Finding a token does not judge it: the result may be revoked or expired,
 * so it has to go through resolve_user, resolve_staff_user or check_caller before it counts as a
 * login. A token's status moves from active to revoked to deleted, each step guarded by the
 * statement that makes it.
 */
#include "db/api_token.hpp"

#include <openssl/evp.h>

#include "base/hex.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "db/api_token_sql.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::api_token {
namespace {

// A macro, so that it joins the neighbouring literals at compile time. A column added here must
// also be read in read_token, and be added to kFindByToken under its prefix for
// read_token_with_owner.
#define TOKEN_COLUMNS "id, uuid, token, name, user_id, created_at, expires_at, status, hint"

// The user's columns keep their own names; the token's are prefixed so the two never meet.
const std::string kFindByToken =
    std::string(
        "-- $1 - token\n"
        "select api_token.id as token_id, api_token.uuid as token_uuid, api_token.token as token_token,\n"
        "  api_token.name as token_name, api_token.user_id as token_user_id, api_token.created_at as token_created_at,\n"
        "  api_token.expires_at as token_expires_at, api_token.status as token_status, api_token.hint as token_hint,\n  ") +
    std::string(user::kUserColumns) +
    "\nfrom api_token join user_ on user_.id = api_token.user_id\n"
    "left join user_activity on user_activity.user_id = user_.id\n"
    "where api_token.token = $1::text and api_token.status <> 'deleted'";

// The select must name its columns as read_caller asks for them.
constexpr std::string_view kFindCaller = "-- $1 - token\n" VOSKARN_TOKEN_CALLER_SELECT;

// Revoked and expired tokens are found too; only deleted ones are hidden.
constexpr std::string_view kFindByUuid =
    "-- $1 - uuid\n"
    "select " TOKEN_COLUMNS " from api_token where uuid = $1::uuid and status <> 'deleted'";

// $1 is the digest, not the token's text. A null $4 gives one year from the database's clock.
constexpr std::string_view kCreate =
    "-- $1 - token\n"
    "-- $2 - name\n"
    "-- $3 - user_id\n"
    "-- $4 - expires_at (optional)\n"
    "-- $5 - hint\n"
    "insert into api_token (token, name, user_id, expires_at, hint)\n"
    "values ($1::text, $2::text, $3::bigint, coalesce($4::timestamptz, now() + interval '1 year'), $5::text)\n"
    "returning " TOKEN_COLUMNS;

// With no order field the first key puts usable tokens on top, since true sorts before false in
// descending order. A case whose condition fails is null for every row and has no effect, so a
// field that no case knows leaves creation order. The closing `id` gives tokens with equal times a
// fixed order from page to page.
constexpr std::string_view kListForUser =
    "-- $1 - user_id\n"
    "-- $2 - name (optional)\n"
    "-- $3 - order_field (optional)\n"
    "-- $4 - order_direction (optional)\n"
    "-- $5 - limit_plus_one\n"
    "-- $6 - offset\n"
    "select " TOKEN_COLUMNS
    " from api_token\n"
    "where user_id = $1::bigint and status <> 'deleted'\n"
    "  and ($2::text is null or name ilike $2::text)\n"
    "order by\n"
    "  case when $3::text is null then (status = 'active' and (expires_at is null or expires_at > now())) end desc,\n"
    "  case when $3::text = 'created_at' and $4::text = 'asc' then created_at end asc,\n"
    "  case when $3::text = 'created_at' and $4::text = 'desc' then created_at end desc,\n"
    "  case when $3::text = 'expires_at' and $4::text = 'asc' then expires_at end asc,\n"
    "  case when $3::text = 'expires_at' and $4::text = 'desc' then expires_at end desc,\n"
    "  created_at asc,\n"
    "  id asc\n"
    "limit $5::bigint offset $6::bigint";

// The expiry bound includes the present moment, as in check_token; the owner's own standing is not
// considered.
constexpr std::string_view kCountUsable =
    "-- $1 - user_id\n"
    "select count(*)::bigint as n from api_token\n"
    "where user_id = $1::bigint and status = 'active' and expires_at >= now()";

// The status test makes a second revocation match no row, which `revoke` reports as
// ApiTokenInactive.
constexpr std::string_view kRevoke =
    "-- $1 - id\n"
    "update api_token set status = 'revoked' where id = $1::bigint and status = 'active'\n"
    "returning " TOKEN_COLUMNS;

// The row stays in the table under a new status. Only a revoked token matches, so an active one
// must be revoked first.
constexpr std::string_view kDelete =
    "-- $1 - id\n"
    "update api_token set status = 'deleted' where id = $1::bigint and status = 'revoked'\n"
    "returning " TOKEN_COLUMNS;

std::int64_t read_count(const pg::Row& r) { return r.get<std::int64_t>("n"); }

std::expected<ApiToken, pg::Error> read_token(const pg::Row& r) {
    // ApiToken is filled by position, so these reads must follow the order of its members; `token`
    // and `name` share a type, and swapping them would still compile. The nullopt is the owner,
    // which this row does not carry.
    return pg::decode_row(r, [](const pg::Row& row) {
        return ApiToken{row.get<std::int64_t>("id"),
                        row.get<pg::Uuid>("uuid"),
                        row.get<std::string>("token"),
                        row.get<std::string>("name"),
                        row.get<UserId>("user_id"),
                        row.get<CreatedAt>("created_at"),
                        row.get<DateTime>("expires_at"),
                        row.get<ApiTokenStatus>("status"),
                        std::nullopt,
                        row.get<std::optional<std::string>>("hint")};
    });
}

std::expected<ApiToken, pg::Error> read_token_with_owner(const pg::Row& r) {
    auto owner = user::read_user(r);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto token = pg::decode_row(r, [](const pg::Row& row) {
        return ApiToken{row.get<std::int64_t>("token_id"),
                        row.get<pg::Uuid>("token_uuid"),
                        row.get<std::string>("token_token"),
                        row.get<std::string>("token_name"),
                        row.get<UserId>("token_user_id"),
                        row.get<CreatedAt>("token_created_at"),
                        row.get<DateTime>("token_expires_at"),
                        row.get<ApiTokenStatus>("token_status"),
                        std::nullopt,
                        row.get<std::optional<std::string>>("token_hint")};
    });
    // Carrying the owner along saves resolve_user a second query.
    if (token) token->owner = std::move(*owner);
    return token;
}

// One token row, or `missing` when the statement returned none.
Task<ApiToken> one_token(pg::Executor db, std::string_view sql, DbError missing, auto... args) {
    // The result has two layers: the outer one fails when the query does, the inner one is empty
    // when no row came back. The arguments are by value, so copies live in the coroutine; `revoke`
    // and others return this task without awaiting it.
    auto token = co_await fetch::opt(db, sql, read_token, args...);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (!*token) co_return std::unexpected(std::move(missing));
    co_return std::move(**token);
}

}  // namespace

// SHA-256 written in hexadecimal, 64 characters. Stored tokens are matched by this text, so
// another algorithm or spelling would leave existing ones impossible to find.
std::string digest(std::string_view text) {
    // Every authenticated request digests its token. The algorithm is looked up once (a lookup by name at each
    // call costs more than the digest of a token), and each thread keeps one context for its digests.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    // Each digest begins with an init, so nothing carries over from the last one. The function
    // never suspends, so no other coroutine on the thread can use the context midway.
    thread_local const Context context;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (sha256 && context.ctx && EVP_DigestInit_ex2(context.ctx, sha256, nullptr) &&
        EVP_DigestUpdate(context.ctx, text.data(), text.size()) && EVP_DigestFinal_ex(context.ctx, md, &len))
        return base::hex::encode(std::string_view(reinterpret_cast<const char*>(md), len));
    // Reached when the fetch, the context or a digest step failed; the one-shot call uses the same
    // hash, so results still match stored digests.
    len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return base::hex::encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Task<ApiToken> find_by_token(pg::Executor db, std::string_view token_text) {
    auto token = co_await fetch::opt(db, kFindByToken, read_token_with_owner, digest(token_text));
    if (!token) co_return std::unexpected(std::move(token.error()));
    // An unknown text and a deleted token give the same answer.
    if (!*token) co_return std::unexpected(DbError(DbError::Kind::ApiTokenNotFound));
    co_return std::move(**token);
}

std::expected<TokenCaller, pg::Error> read_caller(const pg::Row& r) {
    return pg::decode_row(r, [](const pg::Row& row) {
        return TokenCaller{row.get<ApiTokenStatus>("token_status"), row.get<DateTime>("token_expires_at"), row.get<UserId>("caller_id"),
                           row.get<IsStaff>("caller_is_staff"), row.get<IsActive>("caller_is_active")};
    });
}

DbResult<PendingToken> find_by_token_later(pg::Executor tx, std::string_view token_text) {
    // The text is digested before the return, so the view itself is not kept. Errors in reading
    // the row, and a missing row, appear only in PendingToken::take.
    auto later = tx.later(kFindByToken, digest(token_text));
    if (!later) return db_fail(std::move(later.error()));
    return PendingToken(std::move(*later));
}

DbResult<ApiToken> PendingToken::take() {
    auto result = later_.take();
    if (!result) return db_fail(std::move(result.error()));
    if (result->empty()) return std::unexpected(DbError(DbError::Kind::ApiTokenNotFound));
    auto token = read_token_with_owner((*result)[0]);
    if (!token) return db_fail(std::move(token.error()));
    return std::move(*token);
}

// Reads just the token's standing and the caller's flags, not the whole token and user;
// check_caller can judge the result without another query.
Task<TokenCaller> find_caller(pg::Executor db, std::string_view token_text) {
    auto caller = co_await fetch::opt(db, kFindCaller, read_caller, digest(token_text));
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    if (!*caller) co_return std::unexpected(DbError(DbError::Kind::ApiTokenNotFound));
    co_return std::move(**caller);
}

namespace {

// The one rule of a usable token, in its order: the token's own standing, then its expiry.
DbResult<void> check_token(ApiTokenStatus status, const DateTime& expires_at) {
    // Status comes first, so a revoked token past its expiry reports ApiTokenInactive.
    if (status != ApiTokenStatus::Active) return std::unexpected(DbError(DbError::Kind::ApiTokenInactive));
    // A token still passes at the exact instant of its expiry. The clock is this process's, while
    // kCountUsable uses the database's.
    if (expires_at.value < base::time::now()) return std::unexpected(DbError(DbError::Kind::ApiTokenExpired));
    return {};
}

}  // namespace

DbResult<void> check_caller(const TokenCaller& caller) {
    // Token before owner, the same order as resolve_user, so both paths report the same error for
    // the same state. The staff flag is not looked at here.
    if (auto usable = check_token(caller.status, caller.expires_at); !usable) return usable;
    if (!caller.is_active.value) return std::unexpected(DbError(DbError::Kind::UserInactive));
    return {};
}

Task<ApiToken> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return one_token(db, kFindByUuid, DbError::not_found(), uuid); }

Task<User> resolve_user(pg::Executor db, const ApiToken& token) {
    // `token` is a reference used across the await below, so it must stay alive until the task
    // ends. Checking its standing first spares a query for an unusable token.
    if (auto usable = check_token(token.status, token.expires_at); !usable) co_return std::unexpected(std::move(usable.error()));
    // Tokens from find_by_token carry their owner; those from find_by_uuid or list_for_user do
    // not, and the owner is loaded below.
    std::optional<User> owner = token.owner;
    if (!owner) {
        auto found = co_await user::find_by_id(db, token.user_id);
        if (!found) co_return std::unexpected(std::move(found.error()));
        owner = std::move(*found);
    }
    if (!owner->is_active.value) co_return std::unexpected(DbError(DbError::Kind::UserInactive));
    co_return std::move(*owner);
}

Task<User> resolve_staff_user(pg::Executor db, const ApiToken& token) {
    auto user = co_await resolve_user(db, token);
    if (!user) co_return user;
    // Tested last, so a non-staff owner of an expired token is told of the expiry.
    if (!user->is_staff.value) co_return std::unexpected(DbError(DbError::Kind::UserNotStaff));
    co_return user;
}

Task<NewApiToken> create(pg::Executor db, std::string_view name, UserId owner, std::optional<DateTime> expires_at) {
    // The token is a random version-4 UUID written as 32 hexadecimal digits.
    auto id = base::uuid::new_v4();
    if (!id) co_return std::unexpected(DbError::driver(pg::make_error(pg::ErrorKind::Usage, id.error())));
    std::string text = id->to_simple();
    // The insert receives the digest and the first kHintLength characters, never the full text.
    std::string stored = digest(text), label(name), hint = text.substr(0, kHintLength);
    DbError missing = DbError::not_found();
    auto token = co_await one_token(db, kCreate, missing, stored, label, owner, expires_at, hint);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The full text leaves only here; the `token` member of the row holds the digest, from which
    // the text cannot be read back.
    co_return NewApiToken{std::move(*token), std::move(text)};
}

Task<std::vector<ApiToken>> list_for_user(pg::Executor db, UserId owner, std::optional<std::string> name_filter,
                                          std::optional<Ordering> ordering, const core::paging::Paging& paging) {
    std::optional<std::string> field, direction;
    // Without an ordering both stay null, which selects the usable-first order of kListForUser.
    if (ordering) {
        field = ordering->field;
        direction = ordering->descending ? "desc" : "asc";
    }
    co_return co_await fetch::all(db, kListForUser, read_token, owner, substring_pattern(name_filter), field, direction,
                                  paging.limit_plus_one(), paging.offset());
}

Task<std::int64_t> count_usable(pg::Executor db, UserId owner) { co_return co_await fetch::one(db, kCountUsable, read_count, owner); }

Task<ApiToken> revoke(pg::Executor db, const ApiToken& token) {
    // Only `id` is used, so the row's current status decides, not the possibly stale copy passed
    // in.
    return one_token(db, kRevoke, DbError(DbError::Kind::ApiTokenInactive), token.id);
}

Task<ApiToken> remove(pg::Executor db, const ApiToken& token) {
    // An active token also ends in ApiTokenNotFound, since the statement matches revoked rows
    // only.
    return one_token(db, kDelete, DbError(DbError::Kind::ApiTokenNotFound), token.id);
}

}  // namespace models::api_token
