#pragma once
// Where an account is created, changed, deactivated and given a new password, for every face. Staff create
// accounts; a user changes their own account and staff any account; only staff set the username and the
// staff flag. The last active staff user keeps their staff flag and their account active.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "ops/sign_in.hpp"

namespace core::state {
struct AppState;
}

namespace ops::user {

// Forbidden "staff_only" "Only available to staff." for anyone but staff: the rule of every staff-only write.
Result<void> require_staff(const models::User& actor);
// The unit's caller (UnitOfWork::actor), refused by require_staff unless staff.
boost::asio::awaitable<Result<const models::User*>> staff_actor(UnitOfWork& uow);

// Who acts for a user on what is theirs (their tokens and lists, their private repositories): staff and the
// user themself, `username` being the actor's own as written.
inline bool staff_or_self(const models::User& actor, std::string_view username) {
    return actor.is_staff.value || actor.username.value == username;
}
// Forbidden "staff_or_self" "Only available to the user themselves." unless `staff_or_self`.
Result<void> require_staff_or_self(const models::User& actor, std::string_view username);

// What is too long of an account's e-mail address and name (both with limits that fit their indexes), in
// the words every face shows, or nothing; an absent field is not looked at.
std::optional<std::string> account_text_problem(const std::string* email, const std::string* name);

struct CreateInput {
    std::string username;
    std::string email;
    std::string name;
    bool is_staff = false;
};

// Staff only (Forbidden "staff_only" "Only available to staff."). The Caller forms of this file judge a token
// in the unit's first round, ahead of every other refusal; the User forms are the judged caller's.
boost::asio::awaitable<Result<models::User>> create(const core::state::AppState& state, Caller& caller, const CreateInput& input);
boost::asio::awaitable<Result<models::User>> create(const core::state::AppState& state, const models::User& actor,
                                                    const CreateInput& input);
// The same, for a page form: its one-time value is noted with the account.
boost::asio::awaitable<Result<models::User>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input,
                                                    const FormOnce<models::User>& once);

struct SignUpInput {
    std::string username;
    std::string email;
    std::string name;
    std::string password;
    // The invite the account is made from, accepted in the same unit of work; none for open sign-up.
    std::optional<std::int64_t> invite_id;
};

// The account of a person signing up, for both sign-up forms: never staff, no event. The password is hashed
// before the unit of work begins. A field over its length is Invalid "validation_error"; a refusal of the
// account rules keeps its constraint (`OpError::constraint()`); an invite accepted or withdrawn meanwhile
// is NotFound "signup_invite" "Signup invite not found." and nothing is created.
boost::asio::awaitable<Result<models::User>> sign_up(const core::state::AppState& state, const SignUpInput& input);

// Absent fields keep their value. A user-updated event is stored when something changed.
boost::asio::awaitable<Result<models::User>> update(const core::state::AppState& state, Caller& caller, std::string_view username,
                                                    const models::UserUpdate& changes);
boost::asio::awaitable<Result<models::User>> update(const core::state::AppState& state, const models::User& actor,
                                                    std::string_view username, const models::UserUpdate& changes);

// As `update`, with the activity text saved in the same unit of work (its events and mentions before
// "user-updated"); a text over the limit is Invalid "valid_user_activity".
boost::asio::awaitable<Result<models::User>> update_with_activity(const core::state::AppState& state, const models::User& actor,
                                                                  std::string_view username, const models::UserUpdate& changes,
                                                                  const std::string& activity);

// The account made inactive (also when it already was).
boost::asio::awaitable<Result<models::User>> deactivate(const core::state::AppState& state, Caller& caller, std::string_view username);
boost::asio::awaitable<Result<models::User>> deactivate(const core::state::AppState& state, const models::User& actor,
                                                        std::string_view username);

struct PasswordInput {
    // Asked of a user changing their own password; staff setting a password from the staff pages (anyone's,
    // their own included) give none.
    std::optional<std::string> current;
    std::string password;
    // Where the current password was typed: its check counts under the sign-in throttle (ops/sign_in.hpp).
    sign_in::Client client;
};

// A wrong current password is Invalid "password" "Invalid password."; one typed over the sign-in limits is
// `sign_in::throttled`, unchecked.
boost::asio::awaitable<Result<void>> set_password(const core::state::AppState& state, const models::User& actor, std::string_view username,
                                                  const PasswordInput& input);

// What a user changes of their own account on its page: everything but the username and the staff flag,
// the activity text included, in one unit of work.
struct ProfileInput {
    std::string email;
    std::string name;
    std::string activity;
    bool ping_mentions_enabled = true;
    bool ping_mentions_team_only = true;
    bool browser_notifications_enabled = false;
    // Asked when the e-mail address changes: none is Invalid "current_password", a wrong one Invalid
    // "password" "Invalid password.", one over the sign-in limits `sign_in::throttled`.
    std::optional<std::string> current_password;
    sign_in::Client client;
};

// The actor's own account saved with its activity text; the activity events come before "user-updated",
// which is stored only when an account field changed. The account rules refuse as Conflict or Invalid whose
// code is the rule's constraint name ("unique_user_email", "valid_user_activity", ...).
boost::asio::awaitable<Result<models::User>> update_profile(const core::state::AppState& state, const models::User& actor,
                                                            const ProfileInput& input);

// Conflict "last_staff" "At least one active staff user must remain.".
OpError last_staff();

}  // namespace ops::user
