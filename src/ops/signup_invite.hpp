#pragma once
// Where a sign-up invite is created, changed and withdrawn, for every face. Staff manage invites; an
// accepted or withdrawn invite is never changed.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/signup_invite.hpp"
#include "db/site_settings.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::signup_invite {

// An invite that is not withdrawn: an unknown UUID is NotFound "not_found", a withdrawn invite NotFound
// "signup_invite", both "Signup invite not found.".
boost::asio::awaitable<Result<models::SignupInviteDetail>> find(pg::Executor db, const pg::Uuid& uuid);

struct CreateInput {
    std::string expires_at;            // as written; Invalid "signup_invite" with the parser's words
    std::optional<std::string> email;  // trimmed; blank is no address
};

// The Caller forms of the staff writes judge a token in the unit's first round, ahead of the staff rule, and
// take what the face read: no input (or no UUID) is the face's own refusal of its arguments, given back as
// `argument_refused` once the caller is judged staff. The User forms are the judged caller's.
boost::asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, Caller& caller,
                                                                  const std::optional<CreateInput>& input);
boost::asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, const models::User& actor,
                                                                  const CreateInput& input);
// The same, for a page form: its one-time value is noted with the invite.
boost::asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, const models::User& actor,
                                                                  const CreateInput& input,
                                                                  const FormOnce<models::SignupInviteDetail>& once);

struct UpdateInput {
    std::optional<std::string> expires_at;
    bool email_set = false;  // replace the address with `email` (none or blank: remove it)
    std::optional<std::string> email;
};

// An accepted invite is Conflict "signup_invite_accepted" "Accepted signup invites cannot be changed.".
boost::asio::awaitable<Result<models::SignupInviteDetail>> update(const core::state::AppState& state, Caller& caller,
                                                                  const std::optional<pg::Uuid>& uuid, const UpdateInput& input);
boost::asio::awaitable<Result<models::SignupInviteDetail>> update(const core::state::AppState& state, const models::User& actor,
                                                                  const pg::Uuid& uuid, const UpdateInput& input);
// Withdraws the invite (status "deleted"); an accepted invite is refused as by update.
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const std::optional<pg::Uuid>& uuid);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid);

// ---- a user's own invites -------------------------------------------------------------------------------
// While the site lets anyone invite (sign-ups on, by invite only, creators "anyone"), a user makes, changes
// and withdraws invites of their own; nobody reaches another person's invite this way, staff included.

bool open_to_users(const models::SiteSettings& settings);

// Why the user may not create an invite now, as the page says it; none when they may. Staff have no limits;
// others wait out the minimum account age and stay under the daily maximum.
boost::asio::awaitable<Result<std::optional<std::string>>> own_limit(pg::Executor db, const models::User& actor,
                                                                     const models::SiteSettings& settings);

struct OwnInput {
    models::DateTime expires_at;
    std::optional<std::string> email;  // blank is no address
};

// Forbidden "profile_invites" while invites are closed to users; a limit is Forbidden "signup_invite_limit"
// with own_limit's text, counted with the user's row locked so two creations at once cannot both pass.
boost::asio::awaitable<Result<models::SignupInviteDetail>> create_own(const core::state::AppState& state, const models::User& actor,
                                                                      const OwnInput& input);
// The same, for a page form: its one-time value is noted with the invite.
boost::asio::awaitable<Result<models::SignupInviteDetail>> create_own(const core::state::AppState& state, const models::User& actor,
                                                                      const OwnInput& input,
                                                                      const FormOnce<models::SignupInviteDetail>& once);
// The actor's own invite: any other, and a withdrawn one, is NotFound "signup_invite"; an accepted one is
// refused as by update. The address is replaced (cleared when blank) and the expiry set.
boost::asio::awaitable<Result<models::SignupInviteDetail>> update_own(const core::state::AppState& state, const models::User& actor,
                                                                      const pg::Uuid& uuid, const OwnInput& input);
boost::asio::awaitable<Result<void>> remove_own(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid);

}  // namespace ops::signup_invite
