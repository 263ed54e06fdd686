/*
 * Resolves whose timers a call means, judges the actor against that scope, and reads or writes
 * timers inside it. A ScopeRef passes through find_named, which looks up what is given by slug,
 * and judge_named, which applies the owner, team or repository rule and yields a Judged. Changes
 * come in two shapes: with a scope already opened, the input is checked before a unit of work
 * begins; with a Caller, open_for_change begins the unit of work first and the input is judged
 * after the scope. Both end in the same write_create, write_update or write_remove, which commit
 * as their last step, so a refusal on the way returns without a commit.
 */
#include "ops/timers/operations.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "ops/open_repo.hpp"
#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace ops::timer {

namespace timer_ops = ops::timer_ops;

// The one rule for team timers, shared by reading and changing. team_scope asks it twice: first
// with `team_owner` false, to learn whether staff standing alone is enough, then with the
// membership it has read. A staff member who names the team by slug and does not own it gets false
// both times.
bool manages_team_timers(const models::User& actor, bool team_owner, TeamNamed named) {
    return team_owner || (named == TeamNamed::ByRow && actor.is_staff.value);
}

namespace {

constexpr const char* kTimerNotFound = "Timer not found.";

// A lookup that found no row is the refusal `message` names it by (the faces that word every missing row alike
// still can); any other failure is the store's.
OpError missing_or_store(models::DbError error, std::string message) {
    // The store's error travels inside the refusal, so a caller can still see that a missing row
    // was behind it. A connection or statement failure must not take this branch, or an outage
    // would read as "not found".
    if (error.is(models::DbError::Kind::NotFound)) return OpError::missing(Reason::NotFound, std::move(message), std::move(error));
    return OpError::store(std::move(error));
}

// The schedule rules' refusals are the request's: 400 "validation_error" with their text.
OpError refused(timer_ops::Refusal text) { return OpError::invalid(Reason::Validation, std::move(text)); }

// A scope with the refusal a change of it would meet (none when it may be changed).
struct Judged {
    // For a team or the actor's own timers `change_refused` stays empty, because reading and
    // changing follow one rule there; repo_scope is what fills it.
    Scope scope;
    std::optional<OpError> change_refused;
};

// Reading needs the read right; a change the write right, worded by the write refusal. The write refusal of a
// repository the actor cannot even read keeps the read refusal, so a face that hides such repositories can.
asio::awaitable<Result<Judged>> repo_scope(pg::Executor db, const models::User& actor, const models::Repo& repo, Need need,
                                           bool standing_to_read = false) {
    // One decision answers both the read and the write question, so the two refusals below come
    // from the same look at the actor's rights.
    auto decision = co_await repo_access::decide(db, actor, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    using R = core::access::Refusal;
    // Judged before the write refusal is worked out, so a reader without standing hears
    // "Maintainer access required." for an archived repository too, not that it is archived. An
    // actor who cannot read at all passes by here and meets the read refusal further down.
    if (standing_to_read && decision->read && decision->standing == core::access::Standing::None)
        co_return fail(OpError::access(R::NoWriteAccess, Reason::MaintainerRequired, "Maintainer access required."));
    // Worked out even when the caller just reads, since open_scope_view hands it on beside the
    // scope.
    std::optional<OpError> refused;
    // One who may not read a private repository is not told it is archived.
    if (const auto write = write_as_heard(*decision); !write) {
        // Two refusals are at play: `refusal` picks the reason and the text, `kept` is what the
        // error carries as its access refusal. For an actor who can read but not write they are
        // the same; for one who cannot read, the text speaks of the change while `kept` holds the
        // read refusal.
        const auto refusal = *write.refusal;
        const auto kept = decision->read ? refusal : *decision->read.refusal;
        if (refusal == R::NotFound) refused = OpError::access(kept, Reason::RepoNotFound, "Repo not found.");
        else if (refusal == R::Archived) refused = OpError::access(kept, Reason::Archived, "Archived repos are read-only.");
        else refused = OpError::access(kept, Reason::MaintainerRequired, "Maintainer access required.");
    }
    // The order of these two checks matters. A change of an unreadable repository is answered
    // here, in the change's words; a read of it falls through to the next check and gets "You do
    // not have access to this repo.". Swapped, both would get the read wording.
    if (need == Need::Manage && refused) co_return fail(std::move(*refused));
    if (!decision->read)
        co_return fail(OpError::access(*decision->read.refusal, Reason::RepoAccess, "You do not have access to this repo."));
    // std::in_place builds an empty Judged inside the result, which the next lines fill, so the
    // success value is never assembled from a half-made scope.
    Result<Judged> out(std::in_place);
    out->scope.emplace<models::Repo>(repo);
    out->change_refused = std::move(refused);
    co_return out;
}

// Takes no Need, as a team owner's right to read and to change are one and the same.
asio::awaitable<Result<Judged>> team_scope(pg::Executor db, const models::User& actor, const models::Team& team, TeamNamed named) {
    // Staff on the pages need no membership row; anyone else is judged on theirs.
    if (!manages_team_timers(actor, false, named)) {
        // Reached when staff standing did not settle the matter, so a staff actor on a team named
        // by its row costs no membership query.
        auto member = co_await models::team::find_member(db, team.id, actor.id);
        if (!member) co_return store_fail(std::move(member.error()));
        // An actor with no membership row counts as a non-owner, the same as a member with another
        // role.
        const bool owner = *member && (*member)->role == models::TeamMemberRole::Owner;
        if (!manages_team_timers(actor, owner, named))
            co_return fail(OpError::forbidden(Reason::TimerManageRequired, "Only a team owner can manage team timers."));
    }
    Result<Judged> out(std::in_place);
    out->scope.emplace<models::Team>(team);
    co_return out;
}

// What a scope names by name alone, found before its rule needs the actor: a team, or a live repository.
struct Named {
    // At most one of the two is set. Both stay empty when the reference is the actor's own scope
    // or carries a row already read.
    std::optional<models::Team> team;
    std::optional<models::Repo> repo;
};

// Takes no actor on purpose: open_for_change sends this lookup before it knows who is calling.
// Nothing found here may reach the caller until judge_named has applied the rule for the actor.
asio::awaitable<Result<Named>> find_named(pg::Executor db, const ScopeRef& ref) {
    Result<Named> out(std::in_place);
    if (const auto* team_ref = std::get_if<ScopeRef::Team>(&ref.value)) {
        auto team = co_await models::team::find_by_slug(db, team_ref->slug);
        if (!team) co_return fail(missing_or_store(std::move(team.error()), "Team '" + team_ref->slug + "' not found."));
        out->team = std::move(*team);
    } else if (const auto* locator = std::get_if<RepoLocator>(&ref.value)) {
        // In any state: what the caller may hear of it is judged with the caller.
        auto repo = co_await locate_repo_any_state(db, *locator);
        if (!repo) co_return fail(std::move(repo.error()));
        out->repo = std::move(*repo);
    }
    co_return out;
}

// `named` must come from find_named on the same `ref`. The last branch relies on it: once own,
// team and row references are dealt with, what is left is a RepoLocator, and `named.repo` is
// dereferenced without a check.
asio::awaitable<Result<Judged>> judge_named(pg::Executor db, const models::User& actor, const ScopeRef& ref, const Named& named,
                                            Need need) {
    if (const auto* own = std::get_if<ScopeRef::Own>(&ref.value)) {
        // A reference without a username means the actor and passes. With one, both sides are
        // lowered first, so "Ana" addresses the timers of "ana"; another name is refused without
        // looking up whether such a user exists.
        if (own->username && base::unicode::to_lower(actor.username.value) != base::unicode::to_lower(*own->username))
            co_return fail(OpError::forbidden(Reason::TimerManageRequired, "You can only manage your own timers."));
        // The scope is left at the variant's default alternative, which has to be the actor's own
        // timers, as in_scope and list read it. Reordering the alternatives of the scope type
        // would change what this returns.
        Result<Judged> own_scope(std::in_place);
        co_return own_scope;
    }
    if (named.team) co_return co_await team_scope(db, actor, *named.team, TeamNamed::BySlug);
    if (const auto* row = std::get_if<ScopeRef::TeamRow>(&ref.value)) co_return co_await team_scope(db, actor, row->team, TeamNamed::ByRow);
    const std::optional<core::access::Viewer> viewer = repo_access::viewer_of(actor);
    if (const auto* row = std::get_if<ScopeRef::RepoRow>(&ref.value)) {
        // A row the face has read may belong to a deleted or inactive repository, so that is
        // settled before any right is judged. The located repository below gets the same
        // treatment, as it was found in any state.
        auto kept = co_await require_not_gone(db, viewer, row->repo, row->repo.slug);
        if (!kept) co_return fail(std::move(kept.error()));
        co_return co_await repo_scope(db, actor, row->repo, need, row->standing_to_read);
    }
    auto kept = co_await require_not_gone(db, viewer, *named.repo, std::get<RepoLocator>(ref.value).repo_slug());
    if (!kept) co_return fail(std::move(kept.error()));
    co_return co_await repo_scope(db, actor, *named.repo, need);
}

// A statement of the scope's that the store failed, named for a face that words it apart from the timer's own.
OpError scope_failure(OpError e) {
    // Just the store's statement failures get the subject. Refusals, and store errors of another
    // stage, pass through unchanged, so a face can trust the subject to mean that the scope's own
    // query failed.
    if (e.is(OpError::Kind::Store) && e.stage() == OpError::Stage::Statement) return std::move(e).with_subject(std::string(kScopeLookup));
    return e;
}

// Lookup and rule in one go, for callers that already hold the actor. open_for_change runs the
// same two halves itself because it has to fetch the actor between them.
asio::awaitable<Result<Judged>> judge(pg::Executor db, const models::User& actor, const ScopeRef& ref, Need need) {
    auto named = co_await find_named(db, ref);
    if (!named) co_return fail(scope_failure(std::move(named.error())));
    auto judged = co_await judge_named(db, actor, ref, *named, need);
    if (!judged) co_return fail(scope_failure(std::move(judged.error())));
    co_return judged;
}

// Decides membership from the row's own columns. A timer the actor created for a team is not in
// the actor's own scope, and a row with both team 4 and repository 9 belongs to repository 9, not
// to team 4. An empty optional compares unequal to an id, so a timer without a team matches no
// team.
bool in_scope(const models::Timer& t, const Scope& scope, const models::User& actor) {
    if (std::holds_alternative<timer_ops::UserTimer>(scope)) return !t.team_id && !t.repo_id && t.created_by_id == actor.id;
    if (const auto* team = std::get_if<models::Team>(&scope)) return t.team_id == team->id && !t.repo_id;
    return t.repo_id == std::get<models::Repo>(scope).id;
}

// The timer a lookup by uuid found, when it is one of the scope's; else the one refusal of a timer not there.
Result<models::Timer> found_in_scope(models::DbResult<models::Timer> timer, const Scope& scope, const models::User& actor) {
    if (!timer) {
        auto e = missing_or_store(std::move(timer.error()), kTimerNotFound);
        // The lookup's own failure, named for a face that cannot tell it from a timer not there.
        if (e.is(OpError::Kind::Store)) e = std::move(e).with_subject(std::string(kTimerLookup));
        return fail(std::move(e));
    }
    // Reason and text match those of a timer that is not stored, so the message does not tell a
    // caller that the uuid exists in another scope; what differs is the error's kind.
    if (!in_scope(*timer, scope, actor)) return fail(OpError::not_found(Reason::NotFound, kTimerNotFound));
    return std::move(*timer);
}

Result<timer_ops::ScheduleFields> build_schedule(const timer_ops::ScheduleInput& input) {
    // The clock is read once per call and handed down, so a relative `run_in` and the check that a
    // run lies in the future are measured from the same instant.
    auto fields = timer_ops::schedule_from_input(input, models::DateTime{base::time::now()});
    if (!fields) return fail(refused(std::move(fields.error())));
    return std::move(*fields);
}

// Tests presence, not value: `every_seconds` of 0 counts as given, goes to the schedule builder
// and is refused there. A new schedule member has to be added here as well, or an update that
// carries it alone would leave the schedule untouched.
bool schedule_given(const timer_ops::ScheduleInput& in) {
    return in.schedule_kind || in.run_at || in.run_in || in.every_seconds || in.time_of_day || in.days_of_week || in.timezone;
}

}  // namespace

asio::awaitable<Result<Scope>> open_scope(pg::Executor db, const models::User& actor, const ScopeRef& ref, Need need) {
    auto judged = co_await judge(db, actor, ref, need);
    if (!judged) co_return fail(std::move(judged.error()));
    // repo_scope already fails a Manage request it would refuse, so this holds the rule for any
    // scope that just records its refusal instead of failing.
    if (need == Need::Manage && judged->change_refused) co_return fail(std::move(*judged->change_refused));
    co_return std::move(judged->scope);
}

asio::awaitable<Result<ScopeView>> open_scope_view(pg::Executor db, const models::User& actor, const ScopeRef& ref) {
    // Judged with Need::Read, so a reader who may not change the timers still gets the scope, with
    // the refusal beside it rather than in its place.
    auto judged = co_await judge(db, actor, ref, Need::Read);
    if (!judged) co_return fail(std::move(judged.error()));
    co_return ScopeView{std::move(judged->scope), std::move(judged->change_refused)};
}

asio::awaitable<Result<std::vector<models::Timer>>> list(pg::Executor db, const models::User& actor, const Scope& scope,
                                                         const std::optional<std::string>& status, std::uint32_t page,
                                                         std::uint32_t per_page) {
    models::TimerListFilter filter;
    if (status) {
        // The word is matched after trimming, while the refusal quotes the status as it was sent.
        auto word = models::from_word<models::TimerStatus>(base::unicode::trim(*status));
        if (!word) co_return fail(OpError::invalid(Reason::Validation, fmt::format("'{}' is not a valid timer status.", *status)));
        filter.status = *word;
    }
    // Each filter has to agree with in_scope, or a listed timer could not be found by its uuid.
    // For the actor's own timers the creator alone is not enough: timers the actor made for a team
    // or repository would show up too, hence `user_scoped_only`.
    if (std::holds_alternative<timer_ops::UserTimer>(scope)) {
        filter.created_by_id = actor.id;
        filter.user_scoped_only = true;
    } else if (const auto* team = std::get_if<models::Team>(&scope)) {
        filter.team_id = team->id;
    } else {
        filter.repo_id = std::get<models::Repo>(scope).id;
    }
    auto rows = co_await models::timer::list(db, filter, page, per_page);
    if (!rows) co_return store_fail(std::move(rows.error()));
    co_return std::move(*rows);
}

asio::awaitable<Result<models::Timer>> find(pg::Executor db, const models::User& actor, const Scope& scope,
                                            const Read<models::TimerUuid>& uuid) {
    // A uuid the face could not read is refused before any query. The scope is taken as already
    // judged; no right is checked here.
    if (!uuid) co_return fail(refused(uuid.error()));
    co_return found_in_scope(co_await models::timer::find_by_uuid(db, *uuid), scope, actor);
}

asio::awaitable<Result<models::Timer>> create(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                              const CreateInput& input) {
    // An empty one-time value: the shared path below still runs its noting step, with nothing from
    // a form to note.
    const FormOnce<models::Timer> none;
    co_return co_await create(state, actor, scope, input, none);
}

namespace {

// A create's input, checked.
struct CheckedCreate {
    std::string message;
    models::TimerStatus status = models::TimerStatus::Active;
    timer_ops::ScheduleFields schedule;
};

// Needs neither a connection nor the actor, which lets one caller run it before the transaction
// and the other after the scope. The checks return at the first failure, so their sequence decides
// which refusal a caller with several mistakes hears.
Result<CheckedCreate> check_create(const CreateInput& input) {
    if (!input.message) return fail(refused(input.message.error()));
    auto message = timer_ops::validate_timer_message(*input.message);
    if (!message) return fail(refused(std::move(message.error())));
    CheckedCreate out;
    // The trimmed text is what gets stored, not the text as sent.
    out.message = std::move(*message);
    if (input.status) {
        auto parsed = timer_ops::parse_timer_status(*input.status);
        if (!parsed) return fail(refused(std::move(parsed.error())));
        out.status = *parsed;
    }
    if (!input.schedule) return fail(refused(input.schedule.error()));
    auto schedule = build_schedule(*input.schedule);
    if (!schedule) return fail(std::move(schedule.error()));
    out.schedule = std::move(*schedule);
    return out;
}

asio::awaitable<Result<models::Timer>> write_create(UnitOfWork& uow, const models::User& actor, const Scope& scope,
                                                    const CheckedCreate& checked, const FormOnce<models::Timer>& once) {
    auto created = co_await timer_ops::create_timer(uow.db(), scope, actor, checked.message, checked.schedule, checked.status);
    if (!created) co_return fail(std::move(created.error()));
    // Noted before the commit and on the same unit of work, so the timer and the form's one-time
    // value are stored together or not at all. Committed separately, a failure between the two
    // could leave a timer whose form can be sent again.
    auto noted = co_await note_form_once(uow, actor, once, *created);
    if (!noted) co_return fail(std::move(noted.error()));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<models::Timer>> write_update(UnitOfWork& uow, const models::User& actor, const Scope& scope,
                                                    const UpdateInput& input) {
    // Repeated here for the Caller overload, which arrives without having looked at the uuid; the
    // overload with an opened scope has refused it before taking a connection.
    if (!input.uuid) co_return fail(refused(input.uuid.error()));
    // Found and locked in one round: the rule is judged on the row as locked, since the scheduler may have
    // finished the timer since the caller read it, and the row is held from here to the commit either way.
    auto timer = found_in_scope(co_await models::timer::lock_by_uuid(uow.db(), *input.uuid), scope, actor);
    if (!timer) co_return fail(std::move(timer.error()));
    // Message and status are judged before the schedule's reading, and all of them after the
    // lookup, so a wrong uuid is reported ahead of a wrong value.
    auto changes = timer_ops::check_timer_changes(input.message, input.status);
    if (!changes) co_return fail(refused(std::move(changes.error())));
    if (!input.schedule) co_return fail(refused(input.schedule.error()));
    // A schedule is replaced whole: members the call leaves out take the builder's defaults, never the stored
    // values, since the two schedule shapes cannot be mixed.
    std::optional<timer_ops::ScheduleFields> schedule;
    // With no schedule member given, `schedule` stays empty and the update is applied without a
    // new one; an empty optional is not the same as a schedule with default members.
    if (schedule_given(*input.schedule)) {
        auto built = build_schedule(*input.schedule);
        if (!built) co_return fail(std::move(built.error()));
        schedule = std::move(*built);
    }
    auto updated = co_await timer_ops::apply_timer_update(uow.db(), *timer, std::move(*changes), schedule);
    if (!updated) co_return fail(std::move(updated.error()));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

asio::awaitable<Result<models::Timer>> write_remove(UnitOfWork& uow, const models::User& actor, const Scope& scope,
                                                    const Read<models::TimerUuid>& uuid) {
    // This lookup takes no lock, unlike the one in write_update, so the row can vanish before the
    // delete below.
    auto timer = co_await find(uow.db(), actor, scope, uuid);
    if (!timer) co_return fail(std::move(timer.error()));
    auto removed = co_await models::timer::remove(uow.db(), timer->id);
    // A missing row at this point means that another call deleted the timer after it was found.
    // The text stays that of any missing timer, and the subject tells the two apart.
    if (!removed) {
        auto e = missing_or_store(std::move(removed.error()), kTimerNotFound);
        if (e.is_missing_row()) e = std::move(e).with_subject(std::string(kTimerGoneBeforeDelete));
        co_return fail(std::move(e));
    }
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // The row as read before the delete, so the caller can still show what was removed.
    co_return std::move(*timer);
}

// The unit of work of a caller's change, its actor judged from the first round and its scope opened for a
// change on the same transaction.
struct Opened {
    UnitOfWork uow;
    // Not owned. The user must outlive this struct, and the pointer must stay good after the unit
    // of work has been moved in.
    const models::User* actor;
    Scope scope;
};

asio::awaitable<Result<Opened>> open_for_change(const core::state::AppState& state, Caller& caller, const ScopeRef& ref) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // The token goes out with the scope's lookup by name, and its refusal comes first.
    auto named = co_await find_named(uow->db(), ref);
    // A failed lookup is held in `named` rather than returned at once: a caller with a bad token
    // must hear about the token, not whether the team or repository exists.
    auto actor = co_await uow->actor();
    if (!actor) co_return fail(std::move(actor.error()));
    if (!named) co_return fail(scope_failure(std::move(named.error())));
    auto judged = co_await judge_named(uow->db(), **actor, ref, *named, Need::Manage);
    if (!judged) co_return fail(scope_failure(std::move(judged.error())));
    if (judged->change_refused) co_return fail(std::move(*judged->change_refused));
    co_return Opened{std::move(*uow), *actor, std::move(judged->scope)};
}

}  // namespace

asio::awaitable<Result<models::Timer>> create(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                              const CreateInput& input, const FormOnce<models::Timer>& once) {
    // Checked ahead of begin, so a refused input costs no connection.
    auto checked = check_create(input);
    if (!checked) co_return fail(std::move(checked.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    co_return co_await write_create(*uow, actor, scope, *checked, once);
}

asio::awaitable<Result<models::Timer>> update(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                              const UpdateInput& input) {
    if (!input.uuid) co_return fail(refused(input.uuid.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    co_return co_await write_update(*uow, actor, scope, input);
}

asio::awaitable<Result<models::Timer>> remove(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                              const Read<models::TimerUuid>& uuid) {
    // write_remove would refuse it too, through find, but by then a unit of work would be open.
    if (!uuid) co_return fail(refused(uuid.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    co_return co_await write_remove(*uow, actor, scope, uuid);
}

asio::awaitable<Result<models::Timer>> create(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                                              const CreateInput& input) {
    auto opened = co_await open_for_change(state, caller, ref);
    if (!opened) co_return fail(std::move(opened.error()));
    // The input waits until the scope is open, so a caller without rights hears that refusal and
    // not a remark on the message. A refusal from here on drops the unit of work uncommitted.
    auto checked = check_create(input);
    if (!checked) co_return fail(std::move(checked.error()));
    const FormOnce<models::Timer> none;
    co_return co_await write_create(opened->uow, *opened->actor, opened->scope, *checked, none);
}

asio::awaitable<Result<models::Timer>> update(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                                              const UpdateInput& input) {
    auto opened = co_await open_for_change(state, caller, ref);
    if (!opened) co_return fail(std::move(opened.error()));
    // The uuid, the values and the schedule are all judged inside write_update, after the scope.
    co_return co_await write_update(opened->uow, *opened->actor, opened->scope, input);
}

asio::awaitable<Result<models::Timer>> remove(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                                              const Read<models::TimerUuid>& uuid) {
    auto opened = co_await open_for_change(state, caller, ref);
    if (!opened) co_return fail(std::move(opened.error()));
    co_return co_await write_remove(opened->uow, *opened->actor, opened->scope, uuid);
}

}  // namespace ops::timer
