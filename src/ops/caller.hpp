#pragma once
// Who acts in a write: a user the face has judged already, or the API token a face read from its request,
// judged inside the write's unit of work. The token's lookup then goes out in the unit's first round, beside
// the operation's first read, on the connection the write keeps: no pooled connection and no round of its own
// before the write. The operation asks the unit for its actor before it judges or writes anything. An input
// refused before the unit begins leaves the token unjudged (neither `user` nor `refused`): the face's frame,
// which orders a bad token before the input, judges it alone then (`judge_alone`).
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/api_token.hpp"
#include "db/held_caller.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace ops {

class UnitOfWork;

// What a signed-in page's session says of its sign-in: the account's session generation it was made under and
// its id. The user it names was judged by the page already.
struct SessionStamp {
    std::int64_t generation = 0;
    std::optional<pg::Uuid> session_id;
};

class Caller {
public:
    // Judged already: every operation that took a user.
    explicit Caller(const models::User& user) : user_(&user) {}
    // Judged already by the page, from the session of `stamp`.
    Caller(const models::User& user, SessionStamp stamp) : user_(&user), stamp_(std::move(stamp)) {}
    static Caller token(std::string text) { return Caller(std::move(text)); }

    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // The user once judged; null before.
    const models::User* user() const { return user_; }
    // Why the token's judgement failed, once it did: the store's ApiTokenNotFound, ApiTokenInactive,
    // ApiTokenExpired or UserInactive, or the failure of the statement that read the token. A face answers it
    // in its own words for a refused caller, ahead of whatever the operation then answered.
    const std::optional<models::DbError>& refused() const { return refused_; }

    // Judges a token not judged yet with a statement of its own on `db`: for a refusal that comes before the
    // unit of work's first round. Answers the judgement's failure as OpError::store.
    boost::asio::awaitable<Result<const models::User*>> judge_alone(pg::Executor db);

    // The caller judged again as the request came, on `tx`, its rows held until `tx` ends (db/held_caller.hpp)
    // so that a change to them waits for the act: the token judged once (revoked, expired or deleted since,
    // its user inactive), the page's session (ended by a sign-out, or its account's generation moved on by a
    // password change or a deactivation); with the user's role in `team`. A refusal is kept as `refused`
    // (UserInactive for a session no longer current) and answered as OpError::store. A user given as judged
    // comes back as the row now stands, for the operation to judge (inactive: no more than a visitor). Only
    // for a caller judged already.
    boost::asio::awaitable<Result<models::held_caller::HeldCaller>> hold(pg::Executor tx, std::optional<models::TeamId> team);

private:
    friend class UnitOfWork;
    explicit Caller(std::string text) : token_(std::move(text)) {}
    // The judgement of a token read by find_by_token (or its failure), kept for the face.
    boost::asio::awaitable<Result<const models::User*>> judge(pg::Executor db, models::DbResult<models::ApiToken> token);

    std::optional<std::string> token_;
    std::optional<std::int64_t> token_id_;  // the row of the token once judged
    const models::User* user_ = nullptr;
    std::optional<SessionStamp> stamp_;
    std::optional<models::User> judged_;
    std::optional<models::api_token::PendingToken> pending_;
    std::optional<models::DbError> refused_;
};

}  // namespace ops
