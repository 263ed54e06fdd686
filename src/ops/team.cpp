#include "ops/team.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/validation.hpp"
#include "events/event_emit.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user_lookup.hpp"

namespace asio = boost::asio;

namespace ops::team {

namespace {

// A slug outside the one slug rule of repositories and teams, refused in that rule's words before the store.
Result<void> valid_slug(std::string_view slug) {
    if (core::validation::is_valid_slug(slug)) return {};
    return fail(OpError::invalid(Reason::SlugRule, std::string(core::validation::kTeamSlugRule)));
}

// The store's slug refusals in the caller's words, quoting the slug as sent.
OpError slug_error(models::DbError e, std::string_view slug) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& name = e.constraint_name();
        std::optional<std::string> msg;
        if (name == "reserved_team_slug") msg = fmt::format("team slug '{}' is reserved", slug);
        else if (name == "unique_team_slug") msg = fmt::format("team with slug '{}' already exists", slug);
        else if (name == "valid_team_slug") msg = std::string(core::validation::kTeamSlugRule);
        if (msg) return OpError::conflict(Reason::Constraint, std::move(*msg)).with_constraint(name);
    }
    return OpError::store(std::move(e));
}

// A team lookup's absence in the caller's words, quoting the slug as sent.
template <class T>
Result<T> found(models::DbResult<T> team, std::string_view slug) {
    if (team) return std::move(*team);
    if (team.error().is(models::DbError::Kind::NotFound))
        return fail(OpError::not_found(Reason::NotFound, fmt::format("team with slug '{}' not found.", slug)));
    return store_fail(std::move(team.error()));
}

OpError not_a_member(std::string_view username, const models::TeamRow& team) {
    return OpError::not_found(Reason::NotFound, fmt::format("user '{}' is not a member of team '{}'", username, team.slug.value));
}

// The start of every write on a team, on the unit's transaction: the team read beside the caller's token, the
// caller judged, a refusal of the input (`refused`) taken, then the team's absence and the owner gate. A
// change of the team answers the team with its counts; a member write answers none, and reads its team's row
// alone (`TeamRow`), whose cost does not grow with the team's members.
template <class T>
struct OwnedTeam {
    T team;
    const models::User* actor;
};

template <class T>
asio::awaitable<models::DbResult<T>> lookup(pg::Executor db, std::string_view slug) {
    if constexpr (std::is_same_v<T, models::TeamRow>) return models::team::find_row_by_slug(db, slug);
    else return models::team::find_by_slug(db, slug);
}

template <class T>
asio::awaitable<Result<OwnedTeam<T>>> owned_team(UnitOfWork& uow, std::string_view slug, const std::optional<OpError>& refused) {
    auto team = found(co_await lookup<T>(uow.db(), slug), slug);
    auto actor = co_await uow.actor();
    if (!actor) co_return fail(std::move(actor.error()));
    if (refused) co_return fail(*refused);
    if (!team) co_return fail(std::move(team.error()));
    auto owner = co_await require_owner(uow.db(), *team, **actor);
    if (!owner) co_return fail(std::move(owner.error()));
    co_return OwnedTeam<T>{std::move(*team), *actor};
}

// Refuses a change that would take the owner role from `member` when it is the team's last owner. The team
// row stays locked until the unit of work ends, so two owners leaving at once cannot both pass.
asio::awaitable<Result<void>> keep_an_owner(UnitOfWork& uow, const models::TeamRow& team, const models::User& member) {
    auto owners = co_await models::team::lock_owner_count(uow.db(), team.id);
    if (!owners) co_return store_fail(std::move(owners.error()));
    auto membership = co_await models::team::find_member(uow.db(), team.id, member.id);
    if (!membership) co_return store_fail(std::move(membership.error()));
    if (*membership && (*membership)->role == models::TeamMemberRole::Owner && *owners <= 1) co_return fail(last_owner());
    co_return Result<void>{};
}

// A member write under way: its unit of work, its judged actor, the team (owner gate passed) and the member's
// account.
struct MemberWrite {
    UnitOfWork uow;
    const models::User* actor;
    models::TeamRow team;
    models::User member;
};

asio::awaitable<Result<MemberWrite>> open_member_write(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                                       std::string_view username) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    const std::optional<OpError> no_refusal;
    auto team = co_await owned_team<models::TeamRow>(*uow, slug, no_refusal);
    if (!team) co_return fail(std::move(team.error()));
    auto member = co_await find_user(uow->db(), username);
    if (!member) co_return fail(std::move(member.error()));
    uow->in_hand().team(team->team);
    uow->in_hand().user(*member);
    co_return MemberWrite{std::move(*uow), team->actor, std::move(team->team), std::move(*member)};
}

// The end of a member add or role change: its event, sent with the COMMIT, so that the membership written is
// held for the write's round and the COMMIT's alone (every other change of it waits behind them). The answer is
// the row the write returned with the team and the user as the transaction read them; nothing is read back.
// A page form's one-time value, when given, is noted with the membership written.
struct MemberFormNote {
    const models::User& actor;
    const FormOnce<models::TeamMemberDetail>& once;
};

asio::awaitable<Result<models::TeamMemberDetail>> finish_member_write(MemberWrite& w, const models::TeamMember& written,
                                                                      const models::NewEvent& event, const MemberFormNote* note = nullptr) {
    w.uow.event(event);
    auto detail = models::team::member_detail(w.team, w.member, written);
    if (note) {
        auto noted = co_await note_form_once(w.uow, note->actor, note->once, detail);
        if (!noted) co_return fail(std::move(noted.error()));
    }
    auto committed = co_await w.uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return detail;
}

}  // namespace

OpError last_owner() { return OpError::conflict(Reason::LastOwner, "A team must keep at least one owner."); }

asio::awaitable<Result<models::Team>> find(pg::Executor db, std::string_view slug) {
    co_return found(co_await models::team::find_by_slug(db, slug), slug);
}

asio::awaitable<Result<void>> require_member(pg::Executor db, const models::TeamRow& team, const models::User& user) {
    co_return co_await require_member(db, team, core::access::Viewer{user.id.value, user.is_staff.value, user.is_active.value});
}

asio::awaitable<Result<void>> require_member(pg::Executor db, const models::TeamRow& team, const core::access::Viewer& viewer) {
    if (viewer.staff) co_return Result<void>{};
    auto member = co_await models::team::is_member(db, team, models::UserId{viewer.id});
    if (!member) co_return store_fail(std::move(member.error()));
    if (!*member) co_return fail(OpError::forbidden(Reason::TeamMembersOnly, "Only available to team members."));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> require_owner(pg::Executor db, const models::TeamRow& team, const models::User& user) {
    if (manages(user, false)) co_return Result<void>{};
    auto owner = co_await models::team::is_owner(db, team, user.id);
    if (!owner) co_return store_fail(std::move(owner.error()));
    if (!manages(user, *owner)) co_return fail(OpError::forbidden(Reason::TeamOwnerRequired, "Only available to team owners."));
    co_return Result<void>{};
}

namespace {

asio::awaitable<Result<models::Team>> create_for(const core::state::AppState& state, Caller& caller, const CreateInput& input,
                                                 const FormOnce<models::Team>& once) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto judged = co_await uow->actor();
    if (!judged) co_return fail(std::move(judged.error()));
    const models::User& actor = **judged;
    if (auto refused = too_long({{"name", &input.name, core::validation::text_limit::kName}})) co_return fail(std::move(*refused));
    if (auto valid = valid_slug(input.slug); !valid) co_return fail(std::move(valid.error()));
    if (!input.creator_owns && !actor.is_staff.value)
        co_return fail(OpError::forbidden(Reason::StaffOnlyFields, "Only staff create a team without owners."));
    auto team = co_await models::team::create(uow->db(), input.name, input.slug);
    if (!team) co_return fail(slug_error(std::move(team.error()), input.slug));
    if (input.creator_owns) {
        auto owner = co_await models::team::add_member(uow->db(), *team, actor.id, models::TeamMemberRole::Owner);
        if (!owner) co_return store_fail(std::move(owner.error()));
    }
    if (!input.is_active) {
        models::TeamChanges inactive;
        inactive.is_active = false;
        auto changed = co_await models::team::update(uow->db(), *team, inactive);
        if (!changed) co_return store_fail(std::move(changed.error()));
    }
    auto noted = co_await note_form_once(*uow, actor, once, *team);
    if (!noted) co_return fail(std::move(noted.error()));
    uow->in_hand().team(*team);
    uow->event(event_emit::team_event("team-created", actor, *team));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    team->is_active = input.is_active;
    co_return std::move(*team);
}

asio::awaitable<Result<models::TeamMemberDetail>> add_member_for(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                                                 std::string_view username, models::TeamMemberRole role,
                                                                 const FormOnce<models::TeamMemberDetail>& once) {
    auto w = co_await open_member_write(state, caller, slug, username);
    if (!w) co_return fail(std::move(w.error()));
    const models::User& actor = *w->actor;
    auto added = co_await models::team::add_member(w->uow.db(), w->team, w->member.id, role);
    if (!added) {
        if (added.error().is(models::DbError::Kind::Constraint) && added.error().constraint_name() == "unique_team_member")
            co_return fail(OpError::conflict(Reason::Constraint,
                                             fmt::format("user '{}' is already a member of team '{}'", username, w->team.slug.value))
                               .with_constraint("unique_team_member"));
        co_return store_fail(std::move(added.error()));
    }
    const MemberFormNote note{actor, once};
    co_return co_await finish_member_write(*w, *added, event_emit::member_event("member-added", actor, w->team, w->member, role), &note);
}

}  // namespace

asio::awaitable<Result<models::Team>> create(const core::state::AppState& state, Caller& caller, const CreateInput& input) {
    const FormOnce<models::Team> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::Team>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input) {
    Caller caller(actor);
    const FormOnce<models::Team> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::Team>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input,
                                             const FormOnce<models::Team>& once) {
    Caller caller(actor);
    co_return co_await create_for(state, caller, input, once);
}

namespace {

// A team's change the long way: the row written in a round of its own, then "team-updated" naming the row as
// stored, then the commit.
asio::awaitable<Result<models::Team>> write_change(UnitOfWork& uow, const models::User& actor, const models::Team& before,
                                                   const models::TeamChanges& changes) {
    auto updated = co_await models::team::update(uow.db(), before, changes);
    if (!updated) co_return fail(slug_error(std::move(updated.error()), changes.slug.value_or("")));
    uow.in_hand().team(*updated);
    uow.event(event_emit::team_event("team-updated", actor, *updated));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

// The same change sent in one round with its event and the COMMIT, so that the row is held for that round
// alone: every other writer of the team waits behind it. The event and the records published name the row as
// `before` with the change applied, which the store writes only while the row still is as `before` in
// everything they name; none when it no longer is, and then nothing was written. The team answered, with its
// counts, is the one the statement returns.
asio::awaitable<Result<std::optional<models::Team>>> write_in_one_round(UnitOfWork& uow, const models::User& actor,
                                                                        const models::Team& before, const models::TeamChanges& changes) {
    auto pending = models::team::update_later(uow.db(), before, changes);
    if (!pending) co_return fail(slug_error(std::move(pending.error()), changes.slug.value_or("")));
    const models::Team changed = models::team::with_changes(before, changes);
    uow.in_hand().team(changed);
    uow.event(event_emit::team_event("team-updated", actor, changed));
    auto committed = co_await uow.commit();
    // A refusal of the statement is the answer even when the COMMIT failed with it: the COMMIT failed because of it.
    auto updated = pending->take();
    if (!updated) {
        if (updated.error().is(models::DbError::Kind::NotFound)) co_return std::optional<models::Team>{};
        co_return fail(slug_error(std::move(updated.error()), changes.slug.value_or("")));
    }
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::optional<models::Team>(std::move(*updated));
}

}  // namespace

asio::awaitable<Result<models::Team>> update(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                             const models::TeamChanges& changes) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    const auto too_long_name = too_long({{"name", core::validation::text_of(changes.name), core::validation::text_limit::kName}});
    auto owned = co_await owned_team<models::Team>(*uow, slug, too_long_name);
    if (!owned) co_return fail(std::move(owned.error()));
    const models::User& actor = *owned->actor;
    if (changes.slug && !actor.is_staff.value) co_return fail(OpError::forbidden(Reason::StaffOnlyFields, "Team slug cannot be updated."));
    if (changes.slug)
        if (auto valid = valid_slug(*changes.slug); !valid) co_return fail(std::move(valid.error()));
    auto written = co_await write_in_one_round(*uow, actor, owned->team, changes);
    if (!written) co_return fail(std::move(written.error()));
    if (*written) co_return std::move(**written);
    // Renamed or (de)activated between its reading and its locking: the change is made again on the row as it
    // is then, as a change whose row was changed while it waited for it always was. The spent transaction has
    // given its connection back.
    auto again = co_await UnitOfWork::begin(state);
    if (!again) co_return fail(std::move(again.error()));
    co_return co_await write_change(*again, actor, owned->team, changes);
}

asio::awaitable<Result<models::Team>> update(const core::state::AppState& state, const models::User& actor, std::string_view slug,
                                             const models::TeamChanges& changes) {
    Caller caller(actor);
    co_return co_await update(state, caller, slug, changes);
}

asio::awaitable<Result<models::TeamMemberDetail>> add_member(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                                             std::string_view username, models::TeamMemberRole role) {
    const FormOnce<models::TeamMemberDetail> none;
    co_return co_await add_member_for(state, caller, slug, username, role, none);
}

asio::awaitable<Result<models::TeamMemberDetail>> add_member(const core::state::AppState& state, const models::User& actor,
                                                             std::string_view slug, std::string_view username,
                                                             models::TeamMemberRole role) {
    Caller caller(actor);
    const FormOnce<models::TeamMemberDetail> none;
    co_return co_await add_member_for(state, caller, slug, username, role, none);
}

asio::awaitable<Result<models::TeamMemberDetail>> add_member(const core::state::AppState& state, const models::User& actor,
                                                             std::string_view slug, std::string_view username, models::TeamMemberRole role,
                                                             const FormOnce<models::TeamMemberDetail>& once) {
    Caller caller(actor);
    co_return co_await add_member_for(state, caller, slug, username, role, once);
}

asio::awaitable<Result<models::TeamMemberDetail>> set_member_role(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                                                  std::string_view username, models::TeamMemberRole role) {
    auto w = co_await open_member_write(state, caller, slug, username);
    if (!w) co_return fail(std::move(w.error()));
    if (role != models::TeamMemberRole::Owner) {
        auto kept = co_await keep_an_owner(w->uow, w->team, w->member);
        if (!kept) co_return fail(std::move(kept.error()));
    }
    auto changed = co_await models::team::update_member_role(w->uow.db(), w->team.id, w->member.id, role);
    if (!changed) {
        if (changed.error().is(models::DbError::Kind::NotFound)) co_return fail(not_a_member(username, w->team));
        co_return store_fail(std::move(changed.error()));
    }
    co_return co_await finish_member_write(*w, *changed,
                                           event_emit::member_event("member-role-updated", *w->actor, w->team, w->member, role));
}

asio::awaitable<Result<models::TeamMemberDetail>> set_member_role(const core::state::AppState& state, const models::User& actor,
                                                                  std::string_view slug, std::string_view username,
                                                                  models::TeamMemberRole role) {
    Caller caller(actor);
    co_return co_await set_member_role(state, caller, slug, username, role);
}

asio::awaitable<Result<void>> remove_member(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                            std::string_view username) {
    auto w = co_await open_member_write(state, caller, slug, username);
    if (!w) co_return fail(std::move(w.error()));
    auto kept = co_await keep_an_owner(w->uow, w->team, w->member);
    if (!kept) co_return fail(std::move(kept.error()));
    auto removed = co_await models::team::remove_member(w->uow.db(), w->team.id, w->member.id);
    if (!removed) {
        if (removed.error().is(models::DbError::Kind::NotFound)) co_return fail(not_a_member(username, w->team));
        co_return store_fail(std::move(removed.error()));
    }
    w->uow.event(event_emit::member_event("member-removed", *w->actor, w->team, w->member, std::nullopt));
    auto committed = co_await w->uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_member(const core::state::AppState& state, const models::User& actor, std::string_view slug,
                                            std::string_view username) {
    Caller caller(actor);
    co_return co_await remove_member(state, caller, slug, username);
}

}  // namespace ops::team
