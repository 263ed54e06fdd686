/*
 * Decides whether a pull may be opened and how visible it is, checks that its branches exist, and
 * after storing brings up the hidden head of a pull from another repository. The access rule reads
 * the database only when the repository row and the user do not settle the answer. Git work goes
 * through the blocking pool, and what it throws is caught here: the branch check turns it into a
 * refusal, the head sync into a log line. No state is shared between the functions.
 */
#include "ops/pull_create.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "core/repo_dir.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "git/libgit2.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/repo_init.hpp"
#include "runtime/runtime.hpp"

namespace ops::pull_create {

// Goes from the cheapest test to the dearest: repository fields, then the user's own fields, then
// the team tables. A store error in a team lookup is returned as an error, so it is not mistaken
// for a refusal.
boost::asio::awaitable<models::DbResult<PullCreateAccess>> pull_create_access(pg::Executor db, const models::Repo& target,
                                                                              const std::optional<models::User>& user) {
    using P = models::PublicRepoPullPolicy;
    // Tested before anything else, so not even staff or the creator gets past an archived
    // repository.
    if (target.status == models::RepoStatus::Archived) co_return PullCreateAccess::Archived;
    if (target.visibility == models::RepoVisibility::Private) co_return PullCreateAccess::Allowed;
    const P policy = target.public_repo_pull_policy;
    // Without a user there is no membership to look up, so the policy alone picks the answer: Team
    // gives TeamMembersOnly, Owner gives OwnersOnly.
    if (!user) {
        if (policy == P::Any) co_return PullCreateAccess::Allowed;
        co_return policy == P::Team ? PullCreateAccess::TeamMembersOnly : PullCreateAccess::OwnersOnly;
    }
    if (user->is_staff.value || user->id == target.created_by_id || policy == P::Any) co_return PullCreateAccess::Allowed;
    // A personal repository has no team: only its creator and staff pass either policy.
    if (!target.team_id) co_return PullCreateAccess::OwnersOnly;
    auto team = co_await models::team::find_by_id(db, *target.team_id);
    if (!team) co_return std::unexpected(team.error());
    if (policy == P::Owner) {
        auto owner = co_await models::team::is_owner(db, *team, user->id);
        if (!owner) co_return std::unexpected(owner.error());
        co_return *owner ? PullCreateAccess::Allowed : PullCreateAccess::OwnersOnly;
    }
    // Any returned earlier and Owner just above, so this is reached under the Team policy.
    auto member = co_await models::team::is_member(db, *team, user->id);
    if (!member) co_return std::unexpected(member.error());
    co_return *member ? PullCreateAccess::Allowed : PullCreateAccess::TeamMembersOnly;
}

namespace {

bool has_branch(const std::filesystem::path& dir, const std::string& branch) {
    git::ensure_libgit2();
    auto repo = git::open_repo(dir.string());
    return repo && git::utils::branch_exists(repo.get(), branch);
}

}  // namespace

boost::asio::awaitable<PullRefCheck> check_pull_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                           const models::Repo& target, const std::string& source_ref,
                                                           const std::string& target_ref) {
    // These locals live in this coroutine's frame until the awaited call ends, which matters
    // because the callee takes them by reference.
    const std::optional<std::string> source_name(source_ref);
    const std::optional<std::string> target_name(target_ref);
    co_return co_await check_named_refs_exist(repos_dir, source, target, source_name, target_name);
}

boost::asio::awaitable<PullRefCheck> check_named_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                            const models::Repo& target, const std::optional<std::string>& source_ref,
                                                            const std::optional<std::string>& target_ref) {
    auto source_dir = core::repo_dir_path(repos_dir, source.uuid);
    auto target_dir = core::repo_dir_path(repos_dir, target.uuid);
    try {
        // Captures by reference, which holds because the frame stays suspended while the check
        // runs. An unnamed ref short-circuits: with only a target branch given, the source
        // directory is not opened.
        auto check = [&]() -> PullRefCheck {
            if (source_ref && !has_branch(source_dir, *source_ref)) return {PullRefCheck::Kind::SourceMissing, *source_ref};
            if (target_ref && !has_branch(target_dir, *target_ref)) return {PullRefCheck::Kind::TargetMissing, *target_ref};
            return {};
        };
        // A task that throws is answered as SourceMissing with an empty branch name, so callers
        // get a value rather than an exception.
        co_return co_await runtime::run_blocking(std::move(check));
    } catch (const std::exception&) { co_return PullRefCheck{PullRefCheck::Kind::SourceMissing, {}}; }
}

std::optional<models::RepoPullVisibility> pull_visibility(std::optional<models::RepoPullVisibility> requested, const models::Repo& target,
                                                          bool maintainer) {
    using V = models::RepoPullVisibility;
    // For example, a public repository with require_private_pulls set gives true for a maintainer
    // and false for others; with no visibility requested, the former gets Public and the latter
    // Private.
    bool public_allowed = target.visibility == models::RepoVisibility::Public && (!target.require_private_pulls || maintainer);
    if (requested == V::Private) return V::Private;
    if (!requested) return public_allowed ? V::Public : V::Private;
    if (public_allowed) return V::Public;
    return std::nullopt;
}

boost::asio::awaitable<void> sync_created_pull_head(const std::filesystem::path& repos_dir, const models::Repo& target,
                                                    const models::Repo& source, const models::RepoPull& pull) {
    // Within one repository the source branch can be read directly, so no hidden head is written.
    if (source.id == target.id) co_return;
    // Copied before the first suspension, so the task and the log lines below do not depend on the
    // caller's objects staying alive while the sync runs.
    std::filesystem::path dir = repos_dir;
    models::Repo target_copy = target;
    models::Repo source_copy = source;
    std::string source_ref = pull.source_ref;
    std::int32_t number = pull.number;
    std::string repo_uuid = target.uuid.to_string();
    try {
        auto sync = [&] { return git::utils::sync_pull_head_ref(dir, target_copy, source_copy, source_ref, number); };
        auto synced = co_await runtime::run_blocking(std::move(sync));
        if (!synced)
            spdlog::warn("failed to sync hidden pull ref repo_uuid={} pull_number={} source_ref={} error={}", repo_uuid, number, source_ref,
                         git::utils::pull_ref_error_name(synced.error()));
    } catch (const std::exception& e) {
        spdlog::warn("failed to join hidden pull ref sync task repo_uuid={} pull_number={} source_ref={} error={}", repo_uuid, number,
                     source_ref, e.what());
    }
}

}  // namespace ops::pull_create
