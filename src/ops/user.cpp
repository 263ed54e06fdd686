/*
 * Creates, signs up, changes and deactivates accounts and sets passwords, with the account writes
 * made inside a UnitOfWork that takes effect at its commit. The Caller and User overloads meet in
 * shared coroutines, create_for and update_account, so both kinds of caller get the same checks in
 * the same order. The usual path is to begin the unit, judge the actor, check the input, write
 * through models::user, hand events to the unit and commit. Password hashing and the check of a
 * typed password come before the unit begins. Database refusals become an OpError through
 * account_write_error or, for the user's own page, profile_write_error.
 */
#include "ops/user.hpp"

#include <fmt/format.h>

#include <utility>

#include "state/app_state.hpp"
#include "db/signup_invite.hpp"
#include "runtime/runtime.hpp"
#include "base/unicode.hpp"
#include "events/event_emit.hpp"
#include "events/user_activity.hpp"
#include "ops/ping.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user_lookup.hpp"

namespace asio = boost::asio;

namespace ops::user {

namespace {

// The refusals of the account rules that users cause, in the caller's words; `username` and `email` as sent.
OpError account_write_error(models::DbError e, std::string_view username, std::string_view email) {
    // Only a constraint refusal can be the user's doing. Other kinds of error, and constraints not
    // named below, drop through to the store error at the end.
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        // Stays empty unless one of the four constraints below matches, so the return after the
        // chain is skipped for the rest. Those four share one reason and are told apart by the
        // constraint name attached to the error.
        std::optional<std::string> msg;
        if (c == "valid_user_username")
            msg = fmt::format("username '{}' must be 2-20 characters of letters, numbers, '_' or '-'", username);
        else if (c == "reserved_user_username") msg = fmt::format("username '{}' is reserved", username);
        else if (c == "unique_user_username") msg = fmt::format("user with username '{}' already exists", username);
        else if (c == "unique_user_email") msg = fmt::format("user with email '{}' already exists", email);
        if (msg) return OpError::conflict(Reason::Constraint, std::move(*msg)).with_constraint(c);
        if (c == "valid_user_email") return OpError::conflict(Reason::EmailInvalid, "Constraint violation.").with_constraint(c);
        if (c == "valid_user_activity")
            return OpError::invalid(Reason::ActivityTooLong, fmt::format("Activity must be {} characters or fewer.", activity::kMaxChars))
                .with_constraint(c);
    }
    // The error is moved only here, after the last use of the constraint name read from it.
    return OpError::store(std::move(e));
}

// Compares values, so a request that sends a field with the value it already had counts as no
// change. The ping switches and the activity text are not looked at; callers compare the switches
// themselves.
bool changed(const models::User& before, const models::User& after) {
    return before.username.value != after.username.value || before.email.value != after.email.value || before.name != after.name ||
           before.is_staff.value != after.is_staff.value || before.is_active.value != after.is_active.value;
}

// Refuses a change that takes staff or activity from the last active staff user. The active staff rows stay
// locked until the unit of work ends, so two such changes at once cannot both pass.
asio::awaitable<Result<void>> keep_a_staff_user(UnitOfWork& uow, const models::User& target, bool loses_staff) {
    // Leaves without taking the lock when the count of active staff cannot fall: the change takes
    // nothing away, or the target is not both staff and active already.
    if (!loses_staff || !target.is_staff.value || !target.is_active.value) co_return Result<void>{};
    auto staff = co_await models::user::lock_active_staff_count(uow.db());
    if (!staff) co_return store_fail(std::move(staff.error()));
    // The target is still one of the counted rows, so this must run before the write. With 2
    // active staff the change passes and leaves 1; with 1 it would leave none and is refused.
    if (*staff <= 1) co_return fail(last_staff());
    co_return Result<void>{};
}

OpError staff_only() { return OpError::forbidden(Reason::StaffOnly, "Only available to staff."); }

// The account rules a user meets on their own account page, each refused under its constraint's name.
OpError profile_write_error(models::DbError e) {
    // Differs from account_write_error in more than wording: the texts do not quote the input, the
    // taken names have reasons of their own, and a malformed username or e-mail address is Invalid
    // here where the other answers Conflict.
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        if (c == "unique_user_email") return OpError::conflict(Reason::EmailTaken, "That email is already in use.");
        if (c == "unique_user_username") return OpError::conflict(Reason::UsernameTaken, "That username is already in use.");
        if (c == "reserved_user_username") return OpError::conflict(Reason::UsernameReserved, "That username is reserved.");
        if (c == "valid_user_username")
            return OpError::invalid(Reason::UsernameInvalid, "Usernames must be 2-20 characters of letters, numbers, '_' or '-'.");
        if (c == "valid_user_email") return OpError::invalid(Reason::EmailInvalid, "Enter a valid email address.");
        if (c == "valid_user_activity")
            return OpError::invalid(Reason::ActivityTooLong, fmt::format("Activity must be {} characters or fewer.", activity::kMaxChars));
    }
    return OpError::store(std::move(e));
}

OpError wrong_password() { return OpError::invalid(Reason::PasswordWrong, "Invalid password."); }

// The user's own password, typed again to confirm a change, through the sign-in throttle: `missing` when
// none was typed, Invalid "password" when it is not the password. The throttle counts on connections of its
// own, so this runs before the unit of work begins.
asio::awaitable<Result<void>> confirm_password(const core::state::AppState& state, const sign_in::Client& client, const models::User& user,
                                               const std::optional<std::string>& typed, const OpError& missing) {
    // An empty string counts as nothing typed, and the throttled check is not reached for it.
    if (!typed || typed->empty()) co_return fail(missing);
    auto checked = co_await sign_in::confirm_password(state, client, user, *typed);
    // Only a plain refusal is reworded as a wrong password. Other failures, such as being over the
    // sign-in limits, go back unchanged so that the user is not told that the password was wrong
    // when it was not checked.
    if (!checked && checked.error().reason() == Reason::SignInRefused) co_return fail(wrong_password());
    co_return checked;
}

}  // namespace

OpError last_staff() { return OpError::conflict(Reason::LastStaff, "At least one active staff user must remain."); }

Result<void> require_staff(const models::User& actor) {
    if (actor.is_staff.value) return {};
    return fail(OpError::forbidden(Reason::StaffOnly, "Only available to staff."));
}

// Hands on the pointer that the unit's actor() gave and makes no copy of the user. A failure to
// judge the caller is returned before the staff rule is looked at.
asio::awaitable<Result<const models::User*>> staff_actor(UnitOfWork& uow) {
    auto actor = co_await uow.actor();
    if (!actor) co_return fail(std::move(actor.error()));
    auto staff = require_staff(**actor);
    if (!staff) co_return fail(std::move(staff.error()));
    co_return *actor;
}

// The name is compared exactly, letter case included, so a user who is not staff must give their
// own username as it is stored. Staff pass with any name, even one that belongs to nobody; finding
// the account is a separate step.
Result<void> require_staff_or_self(const models::User& actor, std::string_view username) {
    if (staff_or_self(actor, username)) return {};
    return fail(OpError::forbidden(Reason::SelfOnly, "Only available to the user themselves."));
}

std::optional<std::string> account_text_problem(const std::string* email, const std::string* name) {
    namespace limit = core::validation::text_limit;
    // Pointers let a caller leave a field out: update_account passes what text_of gives for its
    // optional fields, while create_for, sign_up and update_profile pass the addresses of strings
    // that are there.
    return core::validation::first_too_long({{"email", email, limit::kEmail}, {"name", name, limit::kName}});
}

namespace {

asio::awaitable<Result<models::User>> create_for(const core::state::AppState& state, Caller& caller, const CreateInput& input,
                                                 const FormOnce<models::User>& once) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // Judged before the input is looked at, so a caller who may not create accounts learns that
    // and nothing about the fields they sent.
    auto judged = co_await uow->actor();
    if (!judged) co_return fail(std::move(judged.error()));
    const models::User& actor = **judged;
    if (!actor.is_staff.value) co_return fail(staff_only());
    if (auto problem = account_text_problem(&input.email, &input.name))
        co_return fail(OpError::invalid(Reason::Validation, std::move(*problem)));
    // The rules on the username, uniqueness and the form of the e-mail address are left to the
    // database. Two requests for one name are thus settled by its constraint, with no earlier
    // lookup that could go stale.
    auto created = co_await models::user::create(uow->db(), input.username, input.email, input.name, input.is_staff);
    if (!created) co_return fail(account_write_error(std::move(created.error()), input.username, input.email));
    // Given the same unit as the insert, so the form's one-time value and the account are
    // committed together or not at all.
    auto noted = co_await note_form_once(*uow, actor, once, *created);
    if (!noted) co_return fail(std::move(noted.error()));
    uow->event(event_emit::user_created_event(*created));
    // The account is returned only once the commit has succeeded; until then the row in `created`
    // is provisional.
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*created);
}

}  // namespace

asio::awaitable<Result<models::User>> create(const core::state::AppState& state, Caller& caller, const CreateInput& input) {
    // A named local, because create_for takes it by reference and is a coroutine. Awaiting here
    // keeps this frame, and so the reference, alive until create_for ends; handing its awaitable
    // back unawaited would leave the reference dangling.
    const FormOnce<models::User> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::User>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input) {
    Caller caller(actor);
    const FormOnce<models::User> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::User>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input,
                                             const FormOnce<models::User>& once) {
    // Lives in this coroutine's frame for the whole of the awaited call, which holds it by
    // reference.
    Caller caller(actor);
    co_return co_await create_for(state, caller, input, once);
}

asio::awaitable<Result<models::User>> sign_up(const core::state::AppState& state, const SignUpInput& input) {
    // Checked first, so a field that is too long does not cost a password hash or a connection.
    if (auto problem = account_text_problem(&input.email, &input.name))
        co_return fail(OpError::invalid(Reason::Validation, std::move(*problem)));
    std::optional<std::string> phc;
    // Argon2 costs tens of milliseconds of CPU and 19 MiB: on the blocking pool, and before any connection is held.
    auto hash = [&] { phc = models::user::hash_password(input.password); };
    // The lambda writes to `phc` and reads `input` by reference. The await holds this frame until
    // the work is done, so both outlive it and `phc` may be read on the next line.
    co_await runtime::run_blocking(hash);
    // An empty result means that hashing failed, which is reported as a store error and not as
    // something the user typed.
    if (!phc) co_return fail(OpError::store(models::DbError(models::DbError::Kind::Password)));
    // Begun without a caller, since a person signing up has no account to judge yet.
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto created = co_await models::user::create(uow->db(), input.username, input.email, input.name, false);
    if (!created) co_return fail(account_write_error(std::move(created.error()), input.username, input.email));
    // The insert takes no password, so the hash is a second statement on the new row. Both are in
    // one unit, and no account is committed without its password.
    auto stored = co_await models::user::store_password_hash(uow->db(), *created, *phc);
    if (!stored) co_return store_fail(std::move(stored.error()));
    // Comes after the insert because the invite is accepted for the new account's id.
    if (input.invite_id) {
        auto accepted = co_await models::signup_invite::accept(uow->db(), *input.invite_id, created->id);
        if (!accepted) {
            // Only this kind means that the invite can no longer be accepted; other errors are
            // store failures. Both leave before the commit, so the inserted account does not
            // remain.
            if (accepted.error().is(models::DbError::Kind::NotFound))
                co_return fail(OpError::not_found(Reason::InviteMissing, "Signup invite not found."));
            co_return store_fail(std::move(accepted.error()));
        }
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*created);
}

namespace {

// An account change, with the activity text when one is given: the activity events and mentions come before
// "user-updated", which is stored only when an account field changed. The account is read beside the caller's
// token and judged after the caller's refusals.
asio::awaitable<Result<models::User>> update_account(const core::state::AppState& state, Caller& caller, std::string_view username,
                                                     const models::UserUpdate& changes, const std::optional<std::string>& activity) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // A failed lookup is kept, not returned, until the caller's rights are settled below. A user
    // who is not staff and names somebody else therefore gets the same refusal whether or not that
    // account exists.
    auto target = co_await find_user(uow->db(), username);
    auto judged = co_await uow->actor();
    if (!judged) co_return fail(std::move(judged.error()));
    const models::User& actor = **judged;
    // It is the presence of the field that is refused, not a new value: a user who sends their own
    // unchanged username is still turned away. is_active is not in this list, so users may switch
    // off their own account through here.
    if (!actor.is_staff.value) {
        if (changes.is_staff) co_return fail(OpError::forbidden(Reason::StaffOnlyFields, "These fields cannot be updated."));
        if (changes.username) co_return fail(OpError::forbidden(Reason::StaffOnlyFields, "Username cannot be updated."));
    }
    auto self = require_staff_or_self(actor, username);
    if (!self) co_return fail(std::move(self.error()));
    // Counts Unicode scalars, not bytes: an "é" stored as one scalar counts 1 although it takes
    // two bytes in UTF-8. The constraint error is built by hand so that this refusal reads the
    // same as the database's own. That branch uses neither name nor address, hence the empty
    // strings.
    if (activity && base::unicode::scalar_count(*activity) > activity::kMaxChars)
        co_return fail(account_write_error(models::DbError::constraint("valid_user_activity"), "", ""));
    using core::validation::text_of;
    if (auto problem = account_text_problem(text_of(changes.email), text_of(changes.name)))
        co_return fail(OpError::invalid(Reason::Validation, std::move(*problem)));
    if (!target) co_return fail(std::move(target.error()));
    // Comparing with false tells an absent field from one set to false. Absent gives false, true
    // gives false, and only a field set to false counts as a loss; a plain negation would take an
    // absent field for one.
    const bool loses_staff = changes.is_staff == false || changes.is_active == false;
    auto kept = co_await keep_a_staff_user(*uow, *target, loses_staff);
    if (!kept) co_return fail(std::move(kept.error()));
    // The new row goes into `updated` while `target` keeps the old one, which the comparison for
    // the event below relies on.
    auto updated = co_await models::user::update(uow->db(), *target, changes);
    if (!updated)
        co_return fail(account_write_error(std::move(updated.error()), changes.username.value_or(""), changes.email.value_or("")));
    if (activity) {
        // The events gather in a list of their own and are added here, ahead of the user-updated
        // event below. `updated` then takes the row returned by the activity write, so what
        // follows sees the new text.
        std::vector<models::Event> activity_events;
        auto with_activity =
            co_await events_server::user_activity::update_user_activity(uow->db(), activity_events, actor, *updated, *activity);
        if (!with_activity) co_return fail(account_write_error(std::move(with_activity.error()), "", ""));
        uow->add_events(std::move(activity_events));
        *updated = std::move(*with_activity);
    }
    const bool switches_changed = target->ping_mentions_enabled != updated->ping_mentions_enabled ||
                                  target->ping_mentions_team_only != updated->ping_mentions_team_only;
    uow->in_hand().user(*updated);
    // A request that alters only the activity text stores its activity events but no user-updated
    // event, as neither changed() nor the switches look at that text.
    if (changed(*target, *updated) || switches_changed) { uow->event(event_emit::user_updated_event(actor, *updated)); }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

}  // namespace

asio::awaitable<Result<models::User>> update(const core::state::AppState& state, Caller& caller, std::string_view username,
                                             const models::UserUpdate& changes) {
    // No value means that the activity is left alone. That differs from an empty text, which
    // update_with_activity passes on as a value and which is saved like any other.
    const std::optional<std::string> no_activity;
    co_return co_await update_account(state, caller, username, changes, no_activity);
}

asio::awaitable<Result<models::User>> update(const core::state::AppState& state, const models::User& actor, std::string_view username,
                                             const models::UserUpdate& changes) {
    Caller caller(actor);
    const std::optional<std::string> no_activity;
    co_return co_await update_account(state, caller, username, changes, no_activity);
}

asio::awaitable<Result<models::User>> update_with_activity(const core::state::AppState& state, const models::User& actor,
                                                           std::string_view username, const models::UserUpdate& changes,
                                                           const std::string& activity) {
    Caller caller(actor);
    // Wraps the text in an optional that has a value even for "", so update_account enters its
    // activity branch. The local also outlives the awaited call that refers to it.
    const std::optional<std::string> text = activity;
    co_return co_await update_account(state, caller, username, changes, text);
}

asio::awaitable<Result<models::User>> deactivate(const core::state::AppState& state, Caller& caller, std::string_view username) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // As in update_account, a missing account is reported only after the caller has been judged.
    auto target = co_await find_user(uow->db(), username);
    auto actor = co_await uow->actor();
    if (!actor) co_return fail(std::move(actor.error()));
    auto self = require_staff_or_self(**actor, username);
    if (!self) co_return fail(std::move(self.error()));
    if (!target) co_return fail(std::move(target.error()));
    // Always asked as a loss of staff. For a target that is not staff, or is already inactive, the
    // check returns at once, so deactivating an inactive account again goes through.
    auto kept = co_await keep_a_staff_user(*uow, *target, true);
    if (!kept) co_return fail(std::move(kept.error()));
    auto done = co_await models::user::deactivate(uow->db(), target->id);
    if (!done) co_return store_fail(std::move(done.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*done);
}

asio::awaitable<Result<models::User>> deactivate(const core::state::AppState& state, const models::User& actor, std::string_view username) {
    Caller caller(actor);
    co_return co_await deactivate(state, caller, username);
}

asio::awaitable<Result<models::User>> update_profile(const core::state::AppState& state, const models::User& actor,
                                                     const ProfileInput& input) {
    // The checks that need no database come before the password is asked for, so a text that is
    // too long does not use up one of the throttled attempts.
    if (base::unicode::scalar_count(input.activity) > activity::kMaxChars)
        co_return fail(
            OpError::invalid(Reason::ActivityTooLong, fmt::format("Activity must be {} characters or fewer.", activity::kMaxChars)));
    if (auto problem = account_text_problem(&input.email, &input.name))
        co_return fail(OpError::invalid(Reason::Validation, std::move(*problem)));
    // A changed e-mail address is a way into the account, so it asks for the password as a new password does.
    const OpError missing = OpError::invalid(Reason::CurrentPasswordRequired, "Enter your current password to change your email address.");
    // Compared exactly with the actor as read earlier, so a change of letter case alone also asks
    // for the password.
    const bool new_email = input.email != actor.email.value;
    if (new_email) {
        auto confirmed = co_await confirm_password(state, input.client, actor, input.current_password, missing);
        if (!confirmed) co_return fail(std::move(confirmed.error()));
    }
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    // Read again inside the unit, and by id, because the actor's copy may be out of date and the
    // username may have changed since.
    auto target = co_await models::user::find_by_id(uow->db(), actor.id);
    if (!target) co_return store_fail(std::move(target.error()));
    // The address changed since the actor was read: what was confirmed, if anything, was another change.
    if (!new_email && input.email != target->email.value) co_return fail(missing);
    // The username, staff flag and active flag are left absent and so keep their values. That is
    // why this path needs no check for the last active staff user.
    models::UserUpdate changes;
    changes.email = input.email;
    changes.name = input.name;
    changes.ping_mentions_enabled = input.ping_mentions_enabled;
    changes.ping_mentions_team_only = input.ping_mentions_team_only;
    changes.browser_notifications_enabled = input.browser_notifications_enabled;
    // The fields above are set whether or not they differ, so a stored event depends on comparing
    // the rows and not on which fields were sent.
    auto updated = co_await models::user::update(uow->db(), *target, changes);
    if (!updated) co_return fail(profile_write_error(std::move(updated.error())));
    std::vector<models::Event> activity_events;
    auto with_activity =
        co_await events_server::user_activity::update_user_activity(uow->db(), activity_events, actor, *updated, input.activity);
    if (!with_activity) co_return fail(profile_write_error(std::move(with_activity.error())));
    uow->add_events(std::move(activity_events));
    // Adds the browser notification switch to the two ping switches, since this page saves all
    // three and changed() covers none of them.
    const bool switches_changed = target->ping_mentions_enabled != updated->ping_mentions_enabled ||
                                  target->ping_mentions_team_only != updated->ping_mentions_team_only ||
                                  target->browser_notifications_enabled != updated->browser_notifications_enabled;
    if (changed(*target, *updated) || switches_changed) { uow->event(event_emit::user_updated_event(actor, *updated)); }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // The row from the activity write is returned, because `updated` was read before the new text
    // was saved.
    co_return std::move(*with_activity);
}

asio::awaitable<Result<void>> set_password(const core::state::AppState& state, const models::User& actor, std::string_view username,
                                           const PasswordInput& input) {
    // Needs only the actor and the name, so a user who may not touch this account is refused
    // before any password check, lookup or hash.
    auto self = require_staff_or_self(actor, username);
    if (!self) co_return fail(std::move(self.error()));
    // One's own password asks for the current one, checked before the unit of work begins; staff setting a
    // password from the staff pages give none, whoever's it is, their own included.
    const bool staff_setting = actor.is_staff.value && !input.current;
    const bool own = username == actor.username.value;
    if (own && !staff_setting) {
        // The answer for nothing typed is the same as for a wrong password here, unlike on the
        // profile page, which has a message of its own.
        auto confirmed = co_await confirm_password(state, input.client, actor, input.current, wrong_password());
        if (!confirmed) co_return fail(std::move(confirmed.error()));
    }
    // The account is found on a pooled statement of its own, so a name that names nobody costs no hash and the
    // hash below runs with no connection held: the server's pool may be a single connection that every other
    // request waits for while it is out.
    auto target = co_await find_user(pg::Executor(state.db), username);
    if (!target) co_return fail(std::move(target.error()));
    // One's own account named in other letters was not confirmed above.
    if (target->id == actor.id && !own && !staff_setting) co_return fail(wrong_password());
    std::optional<std::string> phc;
    auto hash = [&] { phc = models::user::hash_password(input.password); };
    co_await runtime::run_blocking(hash);
    if (!phc) co_return fail(wrong_password());
    // Begun only now, so the unit covers just the store of the hash and its commit.
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto stored = co_await models::user::store_password_hash(uow->db(), *target, *phc);
    if (!stored) {
        // The account was found before this unit began and may have gone during the hashing. That
        // case gets the not-found answer for the name as it was sent; other errors are store
        // failures.
        if (stored.error().is(models::DbError::Kind::NotFound))
            co_return fail(OpError::not_found(Reason::NotFound, fmt::format("user with username '{}' not found.", username)));
        co_return store_fail(std::move(stored.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

}  // namespace ops::user
