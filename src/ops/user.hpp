#pragma once
// Where an account is created, changed, deactivated and given a new password, for every face. Staff create
// accounts; a user changes their own account and staff any account; only staff set the username and the
// staff flag. The last active staff user keeps their staff flag and their account active.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/user.hpp"
#include "ops/error.hpp"

namespace core::state {
struct AppState;
}

namespace ops::user {

// Forbidden "staff_or_self" "Only available to the user themselves." unless the actor is staff or
// `username` is the actor's own (as written).
Result<void> require_staff_or_self(const models::User& actor, std::string_view username);

struct CreateInput {
    std::string username;
    std::string email;
    std::string name;
    bool is_staff = false;
};

// Staff only (Forbidden "staff_only" "Only available to staff.").
boost::asio::awaitable<Result<models::User>> create(const core::state::AppState& state, const models::User& actor,
                                                    const CreateInput& input);

// Absent fields keep their value. A user-updated event is stored when something changed.
boost::asio::awaitable<Result<models::User>> update(const core::state::AppState& state, const models::User& actor,
                                                    std::string_view username, const models::UserUpdate& changes);

// The account made inactive (also when it already was).
boost::asio::awaitable<Result<models::User>> deactivate(const core::state::AppState& state, const models::User& actor,
                                                        std::string_view username);

struct PasswordInput {
    // Asked of a user changing their own password; staff setting another user's give none.
    std::optional<std::string> current;
    std::string password;
};

// A wrong current password is Invalid "password" "Invalid password.".
boost::asio::awaitable<Result<void>> set_password(const core::state::AppState& state, const models::User& actor,
                                                  std::string_view username, const PasswordInput& input);

// Conflict "last_staff" "At least one active staff user must remain.".
OpError last_staff();

}  // namespace ops::user
