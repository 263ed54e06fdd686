#pragma once
// Skill documents of a user, a team or a repository, for every face: the owner scope a face names resolved
// and the caller's rights on it decided, lookups within it, and the three writes (create, replace, remove),
// each in one unit of work with its skill event (no skill without it), published after the commit.
//
// Refusals, as every face words them: NotFound "skill" "Skill not found." (a scope, Reason::SkillScopeMissing,
// or a skill that is not there or not the caller's to see), Forbidden "skill_access" "You do not have permission to access this
// skill scope.", Archived (a repository's skills while it is archived), Conflict "skill_slug" "A skill with
// this name already exists in this scope.", Invalid "skill_document" "Invalid skill document: <why>"; a
// store failure as every operation's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/repo.hpp"
#include "db/skill.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "pg/pool.hpp"
#include "skills/skills.hpp"

namespace core::state {
struct AppState;
}

namespace ops {
class UnitOfWork;
}

namespace ops::skill {

using skills::AuthorizedSkillScope;
using skills::SkillScopeTarget;

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// "self" names the actor without a query; any other name is found whatever its letter case.
Task<AuthorizedSkillScope> resolve_user_scope(pg::Executor db, models::User actor, std::string_view username);
Task<AuthorizedSkillScope> resolve_team_scope(pg::Executor db, models::User actor, std::string_view team_slug);
Task<AuthorizedSkillScope> resolve_user_repo_scope(pg::Executor db, models::User actor, std::string_view username,
                                                   std::string_view repo_slug);
Task<AuthorizedSkillScope> resolve_team_repo_scope(pg::Executor db, models::User actor, std::string_view team_slug,
                                                   std::string_view repo_slug);

// For callers that hold the owner's record already (the web pages read it from their own paths).
Result<AuthorizedSkillScope> authorize_user_scope(models::User actor, models::User target);
Task<AuthorizedSkillScope> authorize_team_scope(pg::Executor db, models::User actor, models::Team team);
Task<AuthorizedSkillScope> authorize_scope(pg::Executor db, models::User actor, models::Repo repo);

// The write right of a scope, the one every write applies and the pages show: Archived first (a reader of
// an archived repository is told it is read-only), then Forbidden "skill_access".
Result<void> write_check(const AuthorizedSkillScope& scope);

// The document a face was given, or Invalid "skill_document" "Invalid skill document: <why>".
Result<models::SkillDocument> read_document(std::string_view content);

Task<models::Skill> find_by_slug(pg::Executor db, const SkillScopeTarget& target, std::string_view slug);
// A skill of another owner is NotFound, like a missing one.
Task<models::Skill> find_by_uuid(pg::Executor db, const SkillScopeTarget& target, const pg::Uuid& uuid);
Task<std::vector<models::Skill>> list(pg::Executor db, const SkillScopeTarget& target, std::int64_t limit, std::int64_t offset);

// The faces resolve the scope, read the document and find the current skill first, so a caller who may only
// read hears of a bad document or a missing skill before the write check refuses.
Task<models::Skill> create(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::SkillDocument& document);
// The same, for a page form: its one-time value is noted with the skill.
Task<models::Skill> create(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::SkillDocument& document,
                           const FormOnce<models::Skill>& once);
Task<models::Skill> replace(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current,
                            const models::SkillDocument& document);
// The row returned carries status deleted.
Task<models::Skill> remove(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current);

// An owner scope as a face names it, resolved once its caller is judged: a user ("self" names the caller), a
// team, or a repository of a user ("self" again) or of a team.
struct ScopeRef {
    enum class Kind { User, Team, UserRepo, TeamRepo };
    Kind kind = Kind::User;
    std::string owner;
    std::string repo_slug;
};
Task<AuthorizedSkillScope> resolve_scope(pg::Executor db, models::User actor, const ScopeRef& ref);

// The three writes for a caller whose token the write's unit of work judges in its first round, refused in
// the order the faces refuse: the scope (a scope not there is NotFound Reason::SkillScopeMissing, "skill"
// "Skill not found."), the skill the slug names, the document, the write right. The slug and the document's
// text come as the face read them; one the face refused in its own words is passed as none and answered in
// its turn as Invalid Reason::ArgumentRefused, for the face to answer its own refusal there. The text is read
// as `read_document` reads it, its refusal answered in the document's turn.
Task<models::Skill> create(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                           std::optional<std::string_view> content);
Task<models::Skill> replace(const core::state::AppState& state, Caller& caller, const ScopeRef& ref, std::optional<std::string_view> slug,
                            std::optional<std::string_view> content);
Task<models::Skill> remove(const core::state::AppState& state, Caller& caller, const ScopeRef& ref, std::optional<std::string_view> slug);

// Stores the write's event in the unit of work's transaction, published with its commit; a failure to store
// it fails the write.
boost::asio::awaitable<Result<void>> record_skill_event(UnitOfWork& uow, std::string_view kind, const AuthorizedSkillScope& scope,
                                                        const models::Skill& skill);

// A store NotFound: NotFound "skill"; a same-owner slug index violation: Conflict "skill_slug"; anything
// else: the store failure.
OpError map_slug_conflict(models::DbError e);

}  // namespace ops::skill
