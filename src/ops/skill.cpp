/*
 * Turns a named owner into an authorized scope, finds skills inside that scope, and creates,
 * replaces or removes them together with an event. The resolve functions look the owner up and
 * pass it to an authorize function, which settles whether the actor may see the scope and whether
 * it may write there. The writes come in two forms: one takes a scope authorized earlier and opens
 * its own unit of work, the other starts from a Caller and does its lookups and its write in a
 * single unit. Both end in write_skill, which runs a store statement given as a lambda.
 */
#include "ops/skill.hpp"

#include <variant>

#include "db/team_member.hpp"
#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"
#include "state/app_state.hpp"

namespace ops::skill {

using models::DbError;

namespace {

OpError skill_not_found() { return OpError::not_found(Reason::SkillMissing, "Skill not found."); }
// The same words for an owner scope that is not there or not the caller's to see, told apart by its reason.
OpError scope_missing() { return OpError::not_found(Reason::SkillScopeMissing, "Skill not found."); }
// Unlike the two refusals above, this one admits that the scope exists; it is used once the owner
// has been found and is active.
OpError access_denied() { return OpError::forbidden(Reason::SkillAccess, "You do not have permission to access this skill scope."); }

// A lookup's NotFound is the scope's NotFound; anything else is the store's failure.
OpError lookup_error(DbError e) {
    if (e.is(DbError::Kind::NotFound)) return scope_missing();
    return OpError::store(std::move(e));
}

// The rest of one unit of work: the store statement, the event, the commit, publication.
template <class Statement>
Task<models::Skill> write_skill(UnitOfWork& uow, const AuthorizedSkillScope& scope, std::string_view event_kind, Statement statement,
                                const FormOnce<models::Skill>& once) {
    // The statement gets this unit's executor, so the row, the noted form value and the event
    // belong to one transaction. Each early return below comes before the commit and leaves the
    // row change uncommitted.
    models::DbResult<models::Skill> stored = co_await statement(uow.db());
    // A NotFound here means the row was gone by the time of the write, even if an earlier lookup
    // had found it, and is answered as a missing skill.
    if (!stored) co_return fail(map_slug_conflict(std::move(stored.error())));
    auto noted = co_await note_form_once(uow, scope.actor, once, *stored);
    if (!noted) co_return fail(std::move(noted.error()));
    auto recorded = co_await record_skill_event(uow, event_kind, scope, *stored);
    if (!recorded) co_return fail(std::move(recorded.error()));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // The row is moved out last because the form note and the event both read it before the
    // commit.
    co_return std::move(*stored);
}

// For a scope that was authorized before any unit of work existed: the unit is begun without a
// Caller, so no token is judged here and the rights are those already held in the scope.
template <class Statement>
Task<models::Skill> write_skill(const core::state::AppState& state, const AuthorizedSkillScope& scope, std::string_view event_kind,
                                Statement statement, const FormOnce<models::Skill>& once) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    co_return co_await write_skill(*uow, scope, event_kind, statement, once);
}

// The write right in a team: staff without a query; otherwise members only, and owners may write.
Task<bool> team_write_right(pg::Executor db, const models::User& actor, const models::Team& team) {
    if (actor.is_staff.value) co_return true;
    auto member = co_await models::team::is_member(db, team, actor.id);
    if (!member) co_return store_fail(std::move(member.error()));
    // A stranger gets an error and not false, because false has its own meaning: a member who may
    // read the team's skills but not change them.
    if (!*member) co_return fail(access_denied());
    auto owner = co_await models::team::is_owner(db, team, actor.id);
    if (!owner) co_return store_fail(std::move(owner.error()));
    co_return *owner;
}

}  // namespace

OpError map_slug_conflict(DbError e) {
    if (e.is(DbError::Kind::NotFound)) return skill_not_found();
    if (e.is(DbError::Kind::Constraint)) {
        const auto& name = e.constraint_name();
        // One name for each kind of owner. A violation of any other constraint is no slug conflict
        // and falls through to the store failure below.
        if (name == "unique_user_skill_slug" || name == "unique_team_skill_slug" || name == "unique_repo_skill_slug")
            return OpError::conflict(Reason::SkillExists, "A skill with this name already exists in this scope.").with_constraint(name);
    }
    return OpError::store(std::move(e));
}

Result<void> write_check(const AuthorizedSkillScope& scope) {
    // Must stay ahead of can_write: authorize_scope clears can_write on an archived repository, so
    // in the other order even its manager would be told of missing permission instead of the
    // archive.
    if (scope.repo_archived) return fail(OpError::archived());
    if (!scope.can_write) return fail(access_denied());
    return {};
}

Result<models::SkillDocument> read_document(std::string_view content) {
    auto document = models::skill::parse_document(content);
    if (!document)
        return fail(OpError::invalid(Reason::SkillDocumentInvalid,
                                     "Invalid skill document: " + std::string(models::skill::message(document.error()))));
    return std::move(*document);
}

Result<AuthorizedSkillScope> authorize_user_scope(models::User actor, models::User target) {
    // Tested before the actor is looked at, so an inactive account's scope is missing for staff
    // and for the account itself too.
    if (!target.is_active.value) return fail(scope_missing());
    if (actor.id != target.id && !actor.is_staff.value) return fail(access_denied());
    // A user scope has no read-only form: whoever gets past the check above may write, and the
    // archived flag is false because only repositories carry it.
    return AuthorizedSkillScope{std::move(actor), SkillScopeTarget{SkillScopeTarget::User{std::move(target)}}, true, false};
}

Task<AuthorizedSkillScope> authorize_team_scope(pg::Executor db, models::User actor, models::Team team) {
    if (!team.is_active) co_return fail(scope_missing());
    auto right = co_await team_write_right(db, actor, team);
    if (!right) co_return fail(std::move(right.error()));
    // A right of false still yields a scope. An ordinary member can list and read with it, and is
    // refused only when write_check sees it.
    co_return AuthorizedSkillScope{std::move(actor), SkillScopeTarget{SkillScopeTarget::Team{std::move(team)}}, *right, false};
}

Task<AuthorizedSkillScope> authorize_scope(pg::Executor db, models::User actor, models::Repo repo) {
    auto creator = co_await models::user::find_by_id(db, repo.created_by_id);
    // Goes through store_fail and not lookup_error, since the creator is not a name the caller
    // gave and its absence is not the scope's.
    if (!creator) co_return store_fail(std::move(creator.error()));
    std::optional<models::Team> team;
    if (repo.team_id) {
        auto found = co_await models::team::find_by_id(db, *repo.team_id);
        if (!found) co_return store_fail(std::move(found.error()));
        // An inactive team takes its repositories' skills with it, and does so before the actor's
        // standing on the repository is decided.
        if (!found->is_active) co_return fail(scope_missing());
        team = std::move(*found);
    }
    // A repository's skills are for its writers; changing them is for who may manage it.
    auto decision = co_await repo_access::decide(db, actor, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    // Gone only to whoever could read it live: a stranger to a private repository is refused as on a live one.
    if (core::access::gone_to(*decision)) co_return fail(scope_missing());
    if (decision->standing == core::access::Standing::None) co_return fail(access_denied());
    // Any standing other than None gets this far, but only Manager may write. For a manager of an
    // archived repository, right is true and archived is true, so the scope carries can_write
    // false and repo_archived true, and write_check answers with the archive refusal.
    bool right = decision->standing == core::access::Standing::Manager;
    bool archived = repo.status == models::RepoStatus::Archived;
    co_return AuthorizedSkillScope{std::move(actor),
                                   SkillScopeTarget{SkillScopeTarget::Repo{std::move(*creator), std::move(team), std::move(repo)}},
                                   right && !archived, archived};
}

Task<AuthorizedSkillScope> resolve_user_scope(pg::Executor db, models::User actor, std::string_view username) {
    if (username == "self") {
        // The actor is needed twice, as actor and as target, so it is copied before the move. The
        // ids then match, and only an inactive account can still be refused.
        models::User self = actor;
        co_return authorize_user_scope(std::move(actor), std::move(self));
    }
    auto target = co_await models::user::find_by_username(db, username);
    if (!target) co_return fail(lookup_error(std::move(target.error())));
    co_return authorize_user_scope(std::move(actor), std::move(*target));
}

Task<AuthorizedSkillScope> resolve_team_scope(pg::Executor db, models::User actor, std::string_view team_slug) {
    auto team = co_await models::team::find_by_slug(db, team_slug);
    if (!team) co_return fail(lookup_error(std::move(team.error())));
    co_return co_await authorize_team_scope(db, std::move(actor), std::move(*team));
}

Task<AuthorizedSkillScope> resolve_user_repo_scope(pg::Executor db, models::User actor, std::string_view username,
                                                   std::string_view repo_slug) {
    auto repo = co_await models::repo::find_by_username(db, username, repo_slug);
    if (!repo) co_return fail(lookup_error(std::move(repo.error())));
    co_return co_await authorize_scope(db, std::move(actor), std::move(*repo));
}

Task<AuthorizedSkillScope> resolve_team_repo_scope(pg::Executor db, models::User actor, std::string_view team_slug,
                                                   std::string_view repo_slug) {
    auto repo = co_await models::repo::find_by_team_slug(db, team_slug, repo_slug);
    if (!repo) co_return fail(lookup_error(std::move(repo.error())));
    co_return co_await authorize_scope(db, std::move(actor), std::move(*repo));
}

Task<models::Skill> find_by_slug(pg::Executor db, const SkillScopeTarget& target, std::string_view slug) {
    // The owner is part of the lookup, so the same slug under another owner is not found and the
    // row needs no scope check afterwards.
    auto skill = co_await models::skill::find_by_slug(db, target.owner(), slug);
    if (!skill) co_return fail(map_slug_conflict(std::move(skill.error())));
    co_return std::move(*skill);
}

Task<models::Skill> find_by_uuid(pg::Executor db, const SkillScopeTarget& target, const pg::Uuid& uuid) {
    auto skill = co_await models::skill::find_by_uuid(db, uuid);
    if (!skill) co_return fail(map_slug_conflict(std::move(skill.error())));
    // The lookup by UUID takes no owner and may return a skill of any scope, so the row's scope is
    // compared here. Without this, a right on one scope would open skills of every other.
    if (!(skill->scope() == target.owner())) co_return fail(skill_not_found());
    co_return std::move(*skill);
}

Task<std::vector<models::Skill>> list(pg::Executor db, const SkillScopeTarget& target, std::int64_t limit, std::int64_t offset) {
    // The limit and the offset go to the store as given, so their bounds are for the caller to
    // set.
    auto rows = co_await models::skill::list(db, target.owner(), limit, offset);
    if (!rows) co_return store_fail(std::move(rows.error()));
    co_return std::move(*rows);
}

Task<models::Skill> create(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::SkillDocument& document) {
    const FormOnce<models::Skill> none;
    co_return co_await create(state, scope, document, none);
}

namespace {

// The hash is computed from the very content stored beside it, so the two agree. The actor's id is
// recorded with the new row, while skill_update carries none.
models::skill::NewSkill new_skill(const AuthorizedSkillScope& scope, const models::SkillDocument& document) {
    return models::skill::NewSkill{
        scope.target.owner(), document.name, document.description, document.content, models::skill::content_sha256(document.content),
        scope.actor.id};
}

// All four fields come from the new document, so a replacement can also change the skill's name,
// and the hash always moves together with the content.
models::SkillUpdate skill_update(const models::SkillDocument& document) {
    return models::SkillUpdate{document.name, document.description, document.content, models::skill::content_sha256(document.content)};
}

// The checks of a change of `current`, the same on every form.
Result<void> change_check(const AuthorizedSkillScope& scope, const models::Skill& current) {
    if (auto allowed = write_check(scope); !allowed) return allowed;
    // The update and remove statements select the row by id alone, so this is what ties `current`
    // to the scope whose right was just checked. Without it, a scope of one owner could change a
    // skill of another.
    if (!(current.scope() == scope.target.owner())) return fail(skill_not_found());
    return {};
}

}  // namespace

Task<models::Skill> create(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::SkillDocument& document,
                           const FormOnce<models::Skill>& once) {
    if (auto allowed = write_check(scope); !allowed) co_return fail(std::move(allowed.error()));
    // Kept in a local because the lambda below holds it by reference and runs only inside the
    // awaited write_skill; this frame outlives that call.
    const auto values = new_skill(scope, document);
    auto statement = [&values](pg::Executor db) { return models::skill::insert(db, values); };
    co_return co_await write_skill(state, scope, "skill-created", statement, once);
}

Task<models::Skill> replace(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current,
                            const models::SkillDocument& document) {
    if (auto allowed = change_check(scope, current); !allowed) co_return fail(std::move(allowed.error()));
    const auto change = skill_update(document);
    // Only the id of `current` enters the statement; its other fields are not compared with the
    // stored row, so the document replaces whatever that row holds by then.
    std::int64_t id = current.id;
    auto statement = [&change, id](pg::Executor db) { return models::skill::update(db, id, change); };
    const FormOnce<models::Skill> none;
    co_return co_await write_skill(state, scope, "skill-updated", statement, none);
}

Task<models::Skill> remove(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current) {
    // The same check as for a replace, so an archived repository's skills cannot be removed
    // either.
    if (auto allowed = change_check(scope, current); !allowed) co_return fail(std::move(allowed.error()));
    std::int64_t id = current.id;
    auto statement = [id](pg::Executor db) { return models::skill::remove(db, id); };
    const FormOnce<models::Skill> none;
    co_return co_await write_skill(state, scope, "skill-deleted", statement, none);
}

namespace {

// "self" in a scope's owner names the caller, who is not known before the token is judged.
bool names_self(const ScopeRef& ref) {
    // For the team kinds "self" is an ordinary slug: Team with "self" is looked up in the store,
    // while User with "self" waits for the actor.
    return ref.owner == "self" && (ref.kind == ScopeRef::Kind::User || ref.kind == ScopeRef::Kind::UserRepo);
}

// The owner a scope names, found by name alone; nothing for one that names the caller.
using Owner = std::variant<std::monostate, models::User, models::Team, models::Repo>;

Task<Owner> find_owner(pg::Executor db, const ScopeRef& ref) {
    // The empty Owner is a success that means "not resolved yet"; authorize_owner recognizes it by
    // none of its three types matching.
    if (names_self(ref)) co_return Owner{};
    switch (ref.kind) {
        case ScopeRef::Kind::User: {
            auto target = co_await models::user::find_by_username(db, ref.owner);
            if (!target) co_return fail(lookup_error(std::move(target.error())));
            co_return Owner{std::move(*target)};
        }
        case ScopeRef::Kind::Team: {
            auto team = co_await models::team::find_by_slug(db, ref.owner);
            if (!team) co_return fail(lookup_error(std::move(team.error())));
            co_return Owner{std::move(*team)};
        }
        case ScopeRef::Kind::UserRepo: {
            auto repo = co_await models::repo::find_by_username(db, ref.owner, ref.repo_slug);
            if (!repo) co_return fail(lookup_error(std::move(repo.error())));
            co_return Owner{std::move(*repo)};
        }
        // Leaves the switch for the lookup below it, so the function also ends in a return after
        // the switch.
        case ScopeRef::Kind::TeamRepo: break;
    }
    auto repo = co_await models::repo::find_by_team_slug(db, ref.owner, ref.repo_slug);
    if (!repo) co_return fail(lookup_error(std::move(repo.error())));
    co_return Owner{std::move(*repo)};
}

// The rule over an owner found by find_owner; a scope that names the caller is resolved now.
Task<AuthorizedSkillScope> authorize_owner(pg::Executor db, models::User actor, const ScopeRef& ref, Owner owner) {
    // The type held by the variant selects the rule, not ref.kind: both repository kinds arrive as
    // models::Repo and share authorize_scope.
    if (auto* user = std::get_if<models::User>(&owner)) co_return authorize_user_scope(std::move(actor), std::move(*user));
    if (auto* team = std::get_if<models::Team>(&owner)) co_return co_await authorize_team_scope(db, std::move(actor), std::move(*team));
    if (auto* repo = std::get_if<models::Repo>(&owner)) co_return co_await authorize_scope(db, std::move(actor), std::move(*repo));
    // Reached only with the empty Owner, so the reference names the caller and resolve_scope can
    // now put the judged actor in place of "self".
    co_return co_await resolve_scope(db, std::move(actor), ref);
}

}  // namespace

Task<AuthorizedSkillScope> resolve_scope(pg::Executor db, models::User actor, const ScopeRef& ref) {
    switch (ref.kind) {
        case ScopeRef::Kind::User: co_return co_await resolve_user_scope(db, std::move(actor), ref.owner);
        case ScopeRef::Kind::Team: co_return co_await resolve_team_scope(db, std::move(actor), ref.owner);
        case ScopeRef::Kind::UserRepo: {
            // "self" names the caller here too; the account cannot exist, the name being reserved.
            const std::string owner = ref.owner == "self" ? actor.username.value : ref.owner;
            // `owner` is a string of its own because the actor is moved away in this same call,
            // while the callee receives the name as a view; a view into the actor's username would
            // not survive the move.
            co_return co_await resolve_user_repo_scope(db, std::move(actor), owner, ref.repo_slug);
        }
        case ScopeRef::Kind::TeamRepo: break;
    }
    co_return co_await resolve_team_repo_scope(db, std::move(actor), ref.owner, ref.repo_slug);
}

namespace {

// A caller's write begun: the token went out with the scope's first read, and is judged before the scope.
struct Begun {
    // Carried along so that the later lookup and the write run in the unit that judged the token,
    // and the caller of begin_for can commit it.
    UnitOfWork uow;
    AuthorizedSkillScope scope;
};

Task<Begun> begin_for(const core::state::AppState& state, Caller& caller, const ScopeRef& ref) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // The token goes out with the owner's lookup by name, and its refusal comes first.
    auto owner = co_await find_owner(uow->db(), ref);
    auto actor = co_await uow->actor();
    if (!actor) co_return fail(std::move(actor.error()));
    // The lookup's failure is held back until here, so a caller whose token is refused does not
    // learn whether the owner exists.
    if (!owner) co_return fail(std::move(owner.error()));
    // The actor is copied out of the unit into the scope, so the scope does not depend on the
    // unit, which is moved on the next step.
    auto scope = co_await authorize_owner(uow->db(), **actor, ref, std::move(*owner));
    if (!scope) co_return fail(std::move(scope.error()));
    co_return Begun{std::move(*uow), std::move(*scope)};
}

Task<models::Skill> current_of(Begun& begun, std::optional<std::string_view> slug) {
    // No slug means the face refused it. The answer comes only after begin_for has succeeded, so
    // refusals of the token and the scope go first.
    if (!slug) co_return fail(argument_refused());
    co_return co_await find_by_slug(begun.uow.db(), begun.scope.target, *slug);
}

Result<models::SkillDocument> document_of(std::optional<std::string_view> content) {
    // Absent and unreadable text are refused differently: none gives the argument refusal, while
    // text that is present but does not parse gives read_document's. Empty text counts as present
    // and is parsed.
    if (!content) return fail(argument_refused());
    return read_document(*content);
}

}  // namespace

Task<models::Skill> create(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                           std::optional<std::string_view> content) {
    auto begun = co_await begin_for(state, caller, ref);
    if (!begun) co_return fail(std::move(begun.error()));
    // Read before the write right is checked, so a member without that right who sends a malformed
    // document is told about the document.
    auto document = document_of(content);
    if (!document) co_return fail(std::move(document.error()));
    const auto& scope = begun->scope;
    if (auto allowed = write_check(scope); !allowed) co_return fail(std::move(allowed.error()));
    const auto values = new_skill(scope, *document);
    auto statement = [&values](pg::Executor db) { return models::skill::insert(db, values); };
    const FormOnce<models::Skill> none;
    // Takes the overload that works on a given unit of work, so the scope's reads and the insert
    // share one transaction and one commit.
    co_return co_await write_skill(begun->uow, scope, "skill-created", statement, none);
}

Task<models::Skill> replace(const core::state::AppState& state, Caller& caller, const ScopeRef& ref, std::optional<std::string_view> slug,
                            std::optional<std::string_view> content) {
    auto begun = co_await begin_for(state, caller, ref);
    if (!begun) co_return fail(std::move(begun.error()));
    // Looked up before the document is read: with an unknown slug and a malformed document
    // together, the answer is the missing skill.
    auto current = co_await current_of(*begun, slug);
    if (!current) co_return fail(std::move(current.error()));
    auto document = document_of(content);
    if (!document) co_return fail(std::move(document.error()));
    const auto& scope = begun->scope;
    // The skill was just found under this scope's owner, so the scope comparison inside already
    // holds; what can refuse here is the archive or the missing write right.
    if (auto allowed = change_check(scope, *current); !allowed) co_return fail(std::move(allowed.error()));
    const auto change = skill_update(*document);
    std::int64_t id = current->id;
    auto statement = [&change, id](pg::Executor db) { return models::skill::update(db, id, change); };
    const FormOnce<models::Skill> none;
    // The slug lookup and this update run in the same unit. A rename onto a slug already taken in
    // the scope comes back from write_skill as the conflict.
    co_return co_await write_skill(begun->uow, scope, "skill-updated", statement, none);
}

Task<models::Skill> remove(const core::state::AppState& state, Caller& caller, const ScopeRef& ref, std::optional<std::string_view> slug) {
    auto begun = co_await begin_for(state, caller, ref);
    if (!begun) co_return fail(std::move(begun.error()));
    auto current = co_await current_of(*begun, slug);
    if (!current) co_return fail(std::move(current.error()));
    const auto& scope = begun->scope;
    // Comes after the lookup, so a reader without the write right who names an unknown slug hears
    // that the skill is missing.
    if (auto allowed = change_check(scope, *current); !allowed) co_return fail(std::move(allowed.error()));
    std::int64_t id = current->id;
    auto statement = [id](pg::Executor db) { return models::skill::remove(db, id); };
    const FormOnce<models::Skill> none;
    // The row the statement returns is what the event describes and what the caller receives, so
    // both show the skill as the removal left it.
    co_return co_await write_skill(begun->uow, scope, "skill-deleted", statement, none);
}

boost::asio::awaitable<Result<void>> record_skill_event(UnitOfWork& uow, std::string_view kind, const AuthorizedSkillScope& scope,
                                                        const models::Skill& skill) {
    // In the change's own transaction, never behind a savepoint: a skill whose event could not be stored is
    // not stored either.
    auto stored = co_await models::event::insert_event(uow.db(), skills::skill_event(kind, scope, skill));
    // The error travels back through write_skill, which returns before its commit; that is how a
    // failed event also stops the skill's change.
    if (!stored) co_return store_fail(std::move(stored.error()));
    // The event handed to the unit is the one the insert returned, not the one built for it, so
    // what is published is the stored row.
    std::vector<models::Event> events{std::move(*stored)};
    uow.add_events(std::move(events));
    co_return Result<void>{};
}

}  // namespace ops::skill
