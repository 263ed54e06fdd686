/*
 * Creates, changes, withdraws and looks up sign-up invites, with one unit of work for each write.
 * Staff writes start in begin_for_staff or begin_staff_change; a user's writes to their own
 * invites start in begin_own, which reads the site settings first. Creations of both kinds end in
 * insert and updates in change, while removals set the deleted status and commit by themselves.
 * The row a decision rests on (the invite, or the user when their daily count matters) is locked
 * before that decision is taken. The commit comes last, so an error met on the way returns before
 * it.
 */
#include "ops/signup_invite.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "core/validation.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user.hpp"

#include <fmt/format.h>

#include <chrono>

namespace asio = boost::asio;

namespace ops::signup_invite {

namespace {

// One text, two reasons. Staff paths and find give Reason::NotFound for an unknown UUID and
// Reason::InviteMissing for a withdrawn invite; a user's own paths give InviteMissing for both.
OpError not_found(Reason reason) { return OpError::not_found(reason, "Signup invite not found."); }

std::optional<std::string> normalise_email(const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    auto trimmed = base::unicode::trim(*email);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Used for staff input, which carries the expiry as text. A user's own input arrives with a ready
// DateTime and does not pass through here.
Result<models::DateTime> expiry_of(const std::string& text) {
    auto parsed = core::validation::parse_expires_at(text);
    if (!parsed) return fail(OpError::invalid(Reason::InviteInvalid, parsed.error()));
    return models::DateTime{*parsed};
}

// Turns a failed insert or update into the answer for the user. The two names compared below must
// match the constraint names in the database: a renamed constraint would fall through to the plain
// store error, and the helpful wording would be lost.
OpError write_error(models::DbError e) {
    if (e.is(models::DbError::Kind::Constraint)) {
        // A reference into `e`, so it has to be used before `e` is moved into the store error at
        // the end.
        const auto& c = e.constraint_name();
        if (c == "valid_signup_invite_email")
            return OpError::conflict(Reason::Constraint, "Enter a valid email address or leave it blank.").with_constraint(c);
        if (c == "unique_signup_invite_email")
            return OpError::conflict(Reason::Constraint, "A pending invite for this email address already exists.").with_constraint(c);
    }
    return OpError::store(std::move(e));
}

// The invite to change, locked until the unit of work ends: neither withdrawn nor accepted, then or meanwhile.
asio::awaitable<Result<models::SignupInvite>> changeable(UnitOfWork& uow, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::lock_by_uuid(uow.db(), uuid);
    if (!invite) {
        if (invite.error().is(models::DbError::Kind::NotFound)) co_return fail(not_found(Reason::NotFound));
        co_return store_fail(std::move(invite.error()));
    }
    if (invite->status == models::SignupInviteStatus::Deleted) co_return fail(not_found(Reason::InviteMissing));
    if (invite->status == models::SignupInviteStatus::Accepted)
        co_return fail(OpError::conflict(Reason::InviteAccepted, "Accepted signup invites cannot be changed."));
    co_return std::move(*invite);
}

// The invite as it is answered to the caller. A missing row is not given the "not found" wording
// here but goes through store_fail, because callers come with an invite they have just found,
// locked or written.
asio::awaitable<Result<models::SignupInviteDetail>> detail(pg::Executor db, const pg::Uuid& uuid) {
    auto found = co_await models::signup_invite::find_detail_by_uuid(db, uuid);
    if (!found) co_return store_fail(std::move(found.error()));
    co_return std::move(*found);
}

// The minimum account ages the site settings name, with the words the refusal uses. Any other text sets none.
struct MinimumAge {
    // Compared exactly with signup_invite_min_account_age, so "1D" or "1 d" would match no entry.
    std::string_view setting;
    // Fixed lengths, not calendar ones: a month is 30 days (30 * 86400 = 2592000) and a year 365
    // days.
    std::int64_t seconds;
    // Completes the sentence "Your account must be at least {} old to create invites.", so it must
    // read well in that place.
    std::string_view label;
};
constexpr MinimumAge kMinimumAges[] = {
    {"1h", 3600, "1 hour"},      {"1d", 86400, "1 day"},       {"3d", 259200, "3 days"},   {"1w", 604800, "1 week"},
    {"1mo", 2592000, "1 month"}, {"3mo", 7776000, "3 months"}, {"1y", 31536000, "1 year"},
};

OpError closed() { return OpError::forbidden(Reason::InvitesClosed, "Invites are not open to users."); }

// The actor's own invite, locked, neither withdrawn nor accepted; anyone else's reads as absent.
asio::awaitable<Result<models::SignupInvite>> own_changeable(UnitOfWork& uow, const models::User& actor, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::lock_by_uuid(uow.db(), uuid);
    if (!invite) {
        if (invite.error().is(models::DbError::Kind::NotFound)) co_return fail(not_found(Reason::InviteMissing));
        co_return store_fail(std::move(invite.error()));
    }
    // Ownership is tested before the accepted status. In the other order, a user trying another
    // person's UUID would get the "accepted" conflict and so learn that the invite exists.
    if (invite->created_by_id != actor.id || invite->status == models::SignupInviteStatus::Deleted)
        co_return fail(not_found(Reason::InviteMissing));
    if (invite->status == models::SignupInviteStatus::Accepted)
        co_return fail(OpError::conflict(Reason::InviteAccepted, "Accepted signup invites cannot be changed."));
    co_return std::move(*invite);
}

// The unit of work of a change to one's own invites, begun only while the site lets users invite.
struct OwnWrite {
    // Callers work through a pointer to this member, so the OwnWrite must stay where it is until
    // they are done.
    UnitOfWork uow;
    // The settings that begin_own judged, kept so that own_limit applies the same values without
    // reading them again.
    models::SiteSettings settings;
};

asio::awaitable<Result<OwnWrite>> begin_own(const core::state::AppState& state) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto settings = co_await models::site_settings::get(uow->db());
    if (!settings) co_return store_fail(std::move(settings.error()));
    // Judged inside the unit and ahead of any invite lookup, so while invites are closed a user
    // cannot change or withdraw those they already have either.
    if (!open_to_users(*settings)) co_return fail(closed());
    co_return OwnWrite{std::move(*uow), std::move(*settings)};
}

// The end of a creation: the row, the invite as answered, the form's note, the commit.
asio::awaitable<Result<models::SignupInviteDetail>> insert(UnitOfWork& uow, const models::User& actor,
                                                           const models::NewSignupInvite& values,
                                                           const FormOnce<models::SignupInviteDetail>& once) {
    // Judged before the insert, so an overlong address gets the length refusal and not a database
    // error.
    if (auto refused = too_long({{"email", core::validation::text_of(values.email), core::validation::text_limit::kEmail}}))
        co_return fail(std::move(*refused));
    auto created = co_await models::signup_invite::create(uow.db(), values);
    if (!created) co_return fail(write_error(std::move(created.error())));
    // Read through the unit itself, since the new row is not yet committed and other connections
    // would not see it.
    auto shown = co_await detail(uow.db(), created->uuid);
    if (!shown) co_return fail(std::move(shown.error()));
    // Comes after the read, because the note takes the answer, and before the commit, so that the
    // invite and its note are kept together or not at all.
    auto noted = co_await note_form_once(uow, actor, once, *shown);
    if (!noted) co_return fail(std::move(noted.error()));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*shown);
}

// The end of a change: the row, the invite as answered, the commit.
asio::awaitable<Result<models::SignupInviteDetail>> change(UnitOfWork& uow, const models::SignupInvite& invite,
                                                           const models::SignupInviteChanges& changes) {
    if (auto refused = too_long({{"email", core::validation::text_of(changes.email), core::validation::text_limit::kEmail}}))
        co_return fail(std::move(*refused));
    auto updated = co_await models::signup_invite::update(uow.db(), invite.id, changes);
    if (!updated) co_return fail(write_error(std::move(updated.error())));
    auto shown = co_await detail(uow.db(), invite.uuid);
    if (!shown) co_return fail(std::move(shown.error()));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*shown);
}

}  // namespace

// All three settings must hold. With sign-ups open to everyone, for example,
// signups_require_invite is false and users get no invites to make.
bool open_to_users(const models::SiteSettings& settings) {
    return settings.signups_enabled && settings.signups_require_invite && settings.signup_invite_creators == "anyone";
}

// The result has two layers: an error means the count could not be read, while a text inside a
// success is the refusal. A caller has to test both. To be exact against simultaneous creations it
// needs the actor's row locked first, as create_own does.
asio::awaitable<Result<std::optional<std::string>>> own_limit(pg::Executor db, const models::User& actor,
                                                              const models::SiteSettings& settings) {
    if (actor.is_staff.value) co_return std::optional<std::string>();
    for (const auto& age : kMinimumAges) {
        if (age.setting != settings.signup_invite_min_account_age) continue;
        // The limit itself passes: with "3d", an account made on the 1st at 12:00 is refused at
        // 11:59:59 on the 4th and accepted from 12:00.
        if (base::time::now() < actor.created_at.value + std::chrono::seconds(age.seconds))
            co_return std::optional<std::string>(fmt::format("Your account must be at least {} old to create invites.", age.label));
    }
    // Zero or less means no daily maximum, and the count is then not queried.
    if (settings.signup_invite_max_per_24h > 0) {
        auto count = co_await models::signup_invite::count_created_last_24h(db, actor.id);
        if (!count) co_return store_fail(std::move(count.error()));
        // The count is taken before the new invite exists, hence >=: with a maximum of 5, a user
        // with 4 may make a fifth, and one with 5 is refused.
        if (*count >= settings.signup_invite_max_per_24h)
            co_return std::optional<std::string>("You have reached the maximum number of invites per day.");
    }
    co_return std::optional<std::string>();
}

asio::awaitable<Result<models::SignupInviteDetail>> create_own(const core::state::AppState& state, const models::User& actor,
                                                               const OwnInput& input) {
    const FormOnce<models::SignupInviteDetail> none;
    co_return co_await create_own(state, actor, input, none);
}

asio::awaitable<Result<models::SignupInviteDetail>> create_own(const core::state::AppState& state, const models::User& actor,
                                                               const OwnInput& input, const FormOnce<models::SignupInviteDetail>& once) {
    auto w = co_await begin_own(state);
    if (!w) co_return fail(std::move(w.error()));
    UnitOfWork* uow = &w->uow;
    // The lock must precede the count. With a maximum of 5 and 4 invites made, two requests at
    // once would otherwise both count 4 and both insert; with it, the second waits for the first
    // unit to end and then counts 5.
    auto locked = co_await models::user::lock_by_id(uow->db(), actor.id);
    if (!locked) co_return store_fail(std::move(locked.error()));
    auto limit = co_await own_limit(uow->db(), actor, w->settings);
    if (!limit) co_return fail(std::move(limit.error()));
    if (*limit) co_return fail(OpError::forbidden(Reason::InviteLimit, std::move(**limit)));
    const models::NewSignupInvite values{actor.id, input.expires_at, normalise_email(input.email)};
    co_return co_await insert(*uow, actor, values, once);
}

asio::awaitable<Result<models::SignupInviteDetail>> update_own(const core::state::AppState& state, const models::User& actor,
                                                               const pg::Uuid& uuid, const OwnInput& input) {
    auto w = co_await begin_own(state);
    if (!w) co_return fail(std::move(w.error()));
    UnitOfWork* uow = &w->uow;
    auto invite = co_await own_changeable(*uow, actor, uuid);
    if (!invite) co_return fail(std::move(invite.error()));
    models::SignupInviteChanges changes;
    changes.expires_at = input.expires_at;
    // Set unconditionally, unlike in the staff update, so a user's change states the whole invite
    // and cannot leave the address as it was by omitting it.
    changes.email_set = true;
    changes.email = normalise_email(input.email);
    co_return co_await change(*uow, *invite, changes);
}

asio::awaitable<Result<void>> remove_own(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid) {
    auto w = co_await begin_own(state);
    if (!w) co_return fail(std::move(w.error()));
    UnitOfWork* uow = &w->uow;
    auto invite = co_await own_changeable(*uow, actor, uuid);
    if (!invite) co_return fail(std::move(invite.error()));
    // Withdrawing changes the status and keeps the row, which is why lookups test for Deleted
    // themselves.
    auto withdrawn = co_await models::signup_invite::set_status(uow->db(), invite->id, models::SignupInviteStatus::Deleted);
    if (!withdrawn) co_return store_fail(std::move(withdrawn.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

// Takes no lock, so the answer is a reading of the moment and no ground for a later write. The
// status is tested on the plain invite first, then the detail is fetched by a second query.
asio::awaitable<Result<models::SignupInviteDetail>> find(pg::Executor db, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::find_by_uuid(db, uuid);
    if (!invite) {
        if (invite.error().is(models::DbError::Kind::NotFound)) co_return fail(not_found(Reason::NotFound));
        co_return store_fail(std::move(invite.error()));
    }
    if (invite->status == models::SignupInviteStatus::Deleted) co_return fail(not_found(Reason::InviteMissing));
    co_return co_await detail(db, uuid);
}

namespace {

// The unit of a staff write, begun with the caller's token and the caller judged staff before anything is
// written.
asio::awaitable<Result<std::pair<UnitOfWork, const models::User*>>> begin_for_staff(const core::state::AppState& state, Caller& caller) {
    // The token travels with the unit, and staff_actor gives the verdict on it, so nothing may be
    // written between the two calls.
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto actor = co_await user::staff_actor(*uow);
    if (!actor) co_return fail(std::move(actor.error()));
    co_return std::pair{std::move(*uow), *actor};
}

// A staff change of one invite: the invite locked beside the caller's token (a refused caller's unit ends with
// that round and frees it), the caller judged staff, then the invite's own refusals.
struct StaffChange {
    UnitOfWork uow;
    models::SignupInvite invite;
};

// Without a UUID (the face refused it), the caller alone is judged before that refusal.
asio::awaitable<Result<StaffChange>> begin_staff_change(const core::state::AppState& state, Caller& caller,
                                                        const std::optional<pg::Uuid>& uuid) {
    if (!uuid) {
        auto w = co_await begin_for_staff(state, caller);
        if (!w) co_return fail(std::move(w.error()));
        co_return fail(argument_refused());
    }
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto invite = co_await changeable(*uow, *uuid);
    // The invite's result is deliberately left unread until the caller is judged. Returning its
    // error first would tell someone who is not staff whether a UUID is unknown, withdrawn or
    // accepted.
    auto actor = co_await user::staff_actor(*uow);
    if (!actor) co_return fail(std::move(actor.error()));
    if (!invite) co_return fail(std::move(invite.error()));
    co_return StaffChange{std::move(*uow), std::move(*invite)};
}

asio::awaitable<Result<models::SignupInviteDetail>> create_for(const core::state::AppState& state, Caller& caller,
                                                               const std::optional<CreateInput>& input,
                                                               const FormOnce<models::SignupInviteDetail>& once) {
    auto w = co_await begin_for_staff(state, caller);
    if (!w) co_return fail(std::move(w.error()));
    // Tested after the staff rule, so a caller who is not staff gets the same refusal whether or
    // not the arguments could be read.
    if (!input) co_return fail(argument_refused());
    const models::User& actor = *w->second;
    const auto email = normalise_email(input->email);
    auto expiry = expiry_of(input->expires_at);
    // A bad expiry ends the creation here, before anything is inserted.
    if (!expiry) co_return fail(std::move(expiry.error()));
    const models::NewSignupInvite values{actor.id, *expiry, email};
    co_return co_await insert(w->first, actor, values, once);
}

}  // namespace

asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, Caller& caller,
                                                           const std::optional<CreateInput>& input) {
    const FormOnce<models::SignupInviteDetail> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, const models::User& actor,
                                                           const CreateInput& input) {
    // The Caller and the empty note are locals of this coroutine, and create_for takes them by
    // reference. Awaiting it here keeps them alive until it finishes, as it does the temporary
    // optional made from `input`.
    Caller caller(actor);
    const FormOnce<models::SignupInviteDetail> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, const models::User& actor,
                                                           const CreateInput& input, const FormOnce<models::SignupInviteDetail>& once) {
    Caller caller(actor);
    co_return co_await create_for(state, caller, input, once);
}

asio::awaitable<Result<models::SignupInviteDetail>> update(const core::state::AppState& state, Caller& caller,
                                                           const std::optional<pg::Uuid>& uuid, const UpdateInput& input) {
    auto w = co_await begin_staff_change(state, caller, uuid);
    if (!w) co_return fail(std::move(w.error()));
    models::SignupInviteChanges changes;
    // Without email_set the address is left out of the change. With it, a blank or absent email
    // still sets the flag, and that is what removes the address.
    if (input.email_set) {
        changes.email_set = true;
        changes.email = normalise_email(input.email);
    }
    // An absent expiry leaves the current one standing; a present one must parse, or the whole
    // update is refused, the address change included.
    if (input.expires_at) {
        auto expiry = expiry_of(*input.expires_at);
        if (!expiry) co_return fail(std::move(expiry.error()));
        changes.expires_at = *expiry;
    }
    co_return co_await change(w->uow, w->invite, changes);
}

asio::awaitable<Result<models::SignupInviteDetail>> update(const core::state::AppState& state, const models::User& actor,
                                                           const pg::Uuid& uuid, const UpdateInput& input) {
    Caller caller(actor);
    co_return co_await update(state, caller, uuid, input);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const std::optional<pg::Uuid>& uuid) {
    auto w = co_await begin_staff_change(state, caller, uuid);
    if (!w) co_return fail(std::move(w.error()));
    // The row is still locked from begin_staff_change, so the invite cannot have been accepted
    // between that check and this write.
    auto withdrawn = co_await models::signup_invite::set_status(w->uow.db(), w->invite.id, models::SignupInviteStatus::Deleted);
    if (!withdrawn) co_return store_fail(std::move(withdrawn.error()));
    auto committed = co_await w->uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid) {
    Caller caller(actor);
    co_return co_await remove(state, caller, uuid);
}

}  // namespace ops::signup_invite
