#pragma once
// Where a sign-up invite is created, changed and withdrawn, for every face. Staff manage invites; an
// accepted or withdrawn invite is never changed.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/signup_invite.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::signup_invite {

// Forbidden "staff_only" "Only available to staff." for anyone but staff.
Result<void> require_staff(const models::User& actor);

// An invite that is not withdrawn: an unknown UUID is NotFound "not_found", a withdrawn invite NotFound
// "signup_invite", both "Signup invite not found.".
boost::asio::awaitable<Result<models::SignupInviteDetail>> find(pg::Executor db, const pg::Uuid& uuid);

struct CreateInput {
    std::string expires_at;            // as written; Invalid "signup_invite" with the parser's words
    std::optional<std::string> email;  // trimmed; blank is no address
};

boost::asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, const models::User& actor,
                                                                  const CreateInput& input);

struct UpdateInput {
    std::optional<std::string> expires_at;
    bool email_set = false;            // replace the address with `email` (none or blank: remove it)
    std::optional<std::string> email;
};

// An accepted invite is Conflict "signup_invite_accepted" "Accepted signup invites cannot be changed.".
boost::asio::awaitable<Result<models::SignupInviteDetail>> update(const core::state::AppState& state, const models::User& actor,
                                                                  const pg::Uuid& uuid, const UpdateInput& input);
// Withdraws the invite (status "deleted"); an accepted invite is refused as by update.
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid);

}  // namespace ops::signup_invite
