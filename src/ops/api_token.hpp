#pragma once
// Where an API token is created, revoked and deleted, for every face. A token is its owner's or staff's to
// see and change; only staff make a token for another user. The token text is answered once, by create.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/time.hpp"
#include "db/api_token.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::api_token {

// A token that is not deleted, as its owner or staff may see it: NotFound "not_found" "api token with uuid
// '<uuid>' not found.", Forbidden "staff_or_token_owner" for anyone else.
boost::asio::awaitable<Result<models::ApiToken>> find(pg::Executor db, const models::User& actor, const pg::Uuid& uuid);

struct CreateInput {
    std::string name;
    std::optional<std::string> username;              // another user's token: staff only
    std::optional<base::time::Timestamp> expires_at;  // none: thirty days from now
};

// The Caller forms judge a token in the unit's first round, ahead of every other refusal.
boost::asio::awaitable<Result<models::NewApiToken>> create(const core::state::AppState& state, Caller& caller, const CreateInput& input);
boost::asio::awaitable<Result<models::NewApiToken>> create(const core::state::AppState& state, const models::User& actor,
                                                           const CreateInput& input);
// The same, for a page form: its one-time value is noted with the token.
boost::asio::awaitable<Result<models::NewApiToken>> create(const core::state::AppState& state, const models::User& actor,
                                                           const CreateInput& input, const FormOnce<models::NewApiToken>& once);
// Active -> revoked; anything else is Conflict "api_token_not_active".
boost::asio::awaitable<Result<models::ApiToken>> revoke(const core::state::AppState& state, Caller& caller, const pg::Uuid& uuid);
boost::asio::awaitable<Result<models::ApiToken>> revoke(const core::state::AppState& state, const models::User& actor,
                                                        const pg::Uuid& uuid);
// Revoked -> deleted; anything else is Conflict "api_token_not_revoked".
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const pg::Uuid& uuid);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid);

}  // namespace ops::api_token
