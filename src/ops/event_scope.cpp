/*
 * Decides whether a viewer may follow one event scope, by the kind of the scope. Repository,
 * thread and pull scopes go to the visibility rule of stored events, team scopes to the membership
 * check, and user scopes are compared with the viewer here. A failure to read the store is passed
 * on as it is, apart from the refusals.
 */
#include "ops/event_scope.hpp"

#include "db/team.hpp"
#include "ops/event_visibility.hpp"
#include "ops/team.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace ops::event_scope {

asio::awaitable<Result<void>> require_followable(pg::Executor db, const models::EventScope& scope,
                                                 const std::optional<core::access::Viewer>& viewer) {
    using K = models::EventScope::Kind;
    switch (scope.kind()) {
        case K::Repo:
        case K::Thread:
        case K::Pull: {
            // Refused, the scope reads as the absence of its repository.
            auto seen = co_await ops::event_visibility::may_see(db, scope, viewer);
            // may_see reports a repository or pull that is not stored as a store error, so that
            // case leaves here and not as "Repo not found.".
            if (!seen) co_return fail(std::move(seen.error()));
            if (!*seen) co_return fail(OpError::not_found(Reason::RepoAccess, "Repo not found."));
            co_return Result<void>{};
        }
        case K::Team: {
            auto team = co_await models::team::find_by_id(db, scope.team_id());
            if (!team) co_return store_fail(std::move(team.error()));
            // One refusal serves visitors and non-members alike, so neither learns from it that
            // the team exists.
            const auto hidden = OpError::not_found(Reason::TeamScopeMissing, "Team not found.");
            if (!viewer) co_return fail(hidden);
            auto member = co_await team::require_member(db, *team, *viewer);
            // Only Forbidden is reworded; success and other failures go back unchanged below.
            if (!member && member.error().is(OpError::Kind::Forbidden)) co_return fail(hidden);
            co_return member;
        }
        case K::User: {
            auto user = co_await models::user::find_by_id(db, scope.user_id());
            // Looked up before the viewer is considered: an unknown user id is a store error even
            // for a visitor.
            if (!user) co_return store_fail(std::move(user.error()));
            if (!viewer) co_return fail(OpError::not_found(Reason::UserScopeMissing, "User not found."));
            if (viewer->staff || viewer->id == user->id.value) co_return Result<void>{};
            co_return fail(OpError::forbidden(Reason::SelfOnly, "Only available to the user themselves."));
        }
    }
    // Reached only by a kind outside the enum's cases above; it is refused, not let through.
    co_return store_fail(models::DbError::not_found());
}

asio::awaitable<Result<void>> require_followable(pg::Executor db, const models::EventScope& scope,
                                                 const std::optional<models::User>& viewer) {
    const auto who = repo_access::viewer_of(viewer);
    co_return co_await require_followable(db, scope, who);
}

}  // namespace ops::event_scope
