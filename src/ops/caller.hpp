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
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace ops {

class UnitOfWork;

class Caller {
public:
    // Judged already: every operation that took a user.
    explicit Caller(const models::User& user) : user_(&user) {}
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

private:
    friend class UnitOfWork;
    explicit Caller(std::string text) : token_(std::move(text)) {}
    // The judgement of a token read by find_by_token (or its failure), kept for the face.
    boost::asio::awaitable<Result<const models::User*>> judge(pg::Executor db, models::DbResult<models::ApiToken> token);

    std::optional<std::string> token_;
    const models::User* user_ = nullptr;
    std::optional<models::User> judged_;
    std::optional<models::api_token::PendingToken> pending_;
    std::optional<models::DbError> refused_;
};

}  // namespace ops
