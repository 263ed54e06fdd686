#pragma once
// Where a pull is opened, edited, closed or reopened, and where a merge is let in, for every face. A private
// pull is seen by its author and whoever stands as writer or manager of the repository
// (core::access::pull_read); it is changed by its author or a writer (core::access::pull_author_write); a
// merged pull no longer changes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "ops/pull_merge.hpp"
#include "ops/form_attachments.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "ops/open_repo.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::pull {

// 404 "not_found" "repo pull number '<n>' not found for repo '<slug>'.": no pull of that number.
OpError missing(std::int64_t number, const models::Repo& repo);
// The one visibility rule of pulls, for every face (core::access::pull_read): whether `viewer` sees `pull`
// of the opened repository. The refusal is `absent`, the caller's own answer for a number with no pull: a
// hidden pull must not tell that it exists.
Result<void> require_visible(const OpenRepo& opened, const models::RepoPull& pull, const std::optional<models::User>& viewer,
                             const OpError& absent);
// The same, for a face that holds the repository row already; a store failure is the store's.
boost::asio::awaitable<Result<void>> require_visible(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& repo,
                                                     const models::RepoPull& pull, const OpError& absent);
// The same for a caller judged as a viewer only.
boost::asio::awaitable<Result<void>> require_visible_to_viewer(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                               const models::Repo& repo, const models::RepoPull& pull,
                                                               const OpError& absent);
// Whether `viewer` sees every private pull of `repo` (a list filters the others out).
boost::asio::awaitable<Result<bool>> sees_private_pulls(pg::Executor db, const std::optional<models::User>& viewer,
                                                        const models::Repo& repo);
boost::asio::awaitable<Result<bool>> viewer_sees_private_pulls(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                               const models::Repo& repo);

// The rules every face applies when a pull is opened: who may open one in the target repository, whether the
// two branches exist, whether the pull may be public, and the hidden head a pull from another repository
// gets once it is stored. They decide; `create` and the pages that offer its form word the refusals.
enum class PullCreateAccess {
    Allowed,
    TeamMembersOnly,  // public repository whose pull policy admits team members, owners and staff
    OwnersOnly,       // public repository whose pull policy admits owners and staff
    Archived,
};

// The pull policy governs public repositories only: a private one admits whoever passed the read gate.
boost::asio::awaitable<Result<PullCreateAccess>> pull_create_access(pg::Executor db, const models::Repo& target,
                                                                    const std::optional<models::User>& user);

struct PullRefCheck {
    enum class Kind { Present, SourceMissing, TargetMissing };
    Kind kind = Kind::Present;
    std::string branch;  // the missing one
};

// Both branches, the source first; a repository that does not open or a name that is not a branch name
// counts as missing. Runs on the blocking pool.
boost::asio::awaitable<PullRefCheck> check_pull_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                           const models::Repo& target, const std::string& source_ref,
                                                           const std::string& target_ref);

// The same for an edit: only the branches named, each in its own repository (a ref not named is not looked
// at, so a pull whose branch is gone can still be retitled).
boost::asio::awaitable<PullRefCheck> check_named_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                            const models::Repo& target, const std::optional<std::string>& source_ref,
                                                            const std::optional<std::string>& target_ref);

// The visibility of a new pull, public where core::access::public_pull_allowed lets it be. Absent when a
// public pull was asked for and is not allowed.
std::optional<models::RepoPullVisibility> pull_visibility(std::optional<models::RepoPullVisibility> requested, const models::Repo& target,
                                                          const core::access::Decision& decision);

// After the creating transaction committed: points the hidden head of a pull from another repository at its
// source branch. Failures are logged only; the next push or the merge writes the head again.
boost::asio::awaitable<void> sync_created_pull_head(const std::filesystem::path& repos_dir, const models::Repo& target,
                                                    const models::Repo& source, const models::RepoPull& pull);

struct CreateInput {
    std::optional<RepoLocator> source;  // none: a pull between two branches of the target repository
    std::string source_ref;
    std::optional<std::string> target_ref;  // none: the target repository's default branch
    std::string title;
    std::string body;
    models::RepoPullStatus status = models::RepoPullStatus::Open;
    std::optional<models::RepoPullVisibility> visibility;  // none: public where a public pull is allowed
    // The face read a source in a form no repository can have: Invalid "source_repo" "Source repo is required.",
    // refused once the target repository's own checks pass, so that a missing or closed target answers first.
    bool source_unreadable = false;
};

// A refusal of a branch a pull names: missing, or no branch name (a form shows the operation's words for it).
constexpr bool is_ref_refusal(Reason r) {
    return r == Reason::SourceRefMissing || r == Reason::TargetRefMissing || r == Reason::SourceRefInvalid || r == Reason::TargetRefInvalid;
}

struct Created {
    models::RepoPull pull;
    models::Repo target;
    models::Repo source;
};

// A new pull, with its event and mentions; after the commit, the hidden head of a pull from another
// repository. Refusals: the pull policy (403 "repo_pull_policy"), a missing branch (400
// "source_ref_not_found" / "target_ref_not_found"), a status other than open or draft (400 "invalid_status"),
// a public pull not allowed (409 "private_repo_pull_visibility" in a private repository, else
// "require_private_pulls"). A pull from a private repository other than the target is private, whatever was
// asked. Each write has a form for a caller whose token its (first) unit of work judges (ops/caller.hpp) and
// one for a user judged already.
boost::asio::awaitable<Result<Created>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& target,
                                               const CreateInput& input);
boost::asio::awaitable<Result<Created>> create(const core::state::AppState& state, const models::User& actor, const RepoLocator& target,
                                               const CreateInput& input);
// The same, with what the form attaches to the new pull linked in its unit of work (their events follow the
// pull's own and its mentions).
boost::asio::awaitable<Result<Created>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                const RepoLocator& target, const CreateInput& input,
                                                                const Attachments& attachments);
// The same, for a page form: its one-time value is noted with the pull.
boost::asio::awaitable<Result<Created>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                const RepoLocator& target, const CreateInput& input,
                                                                const Attachments& attachments, const FormOnce<models::RepoPull>& once);

// Each member absent keeps the pull's value. Refs are changed by the pull's author or staff only (403
// "repo_pull_ref_write_access"), and a ref changed must name a branch that exists (400
// "source_ref_not_found" / "target_ref_not_found"); a pull from a private repository other than the target is
// never made public (409 "private_repo_pull_visibility"); after the commit, approvals of the old source branch
// go back to open.
boost::asio::awaitable<Result<models::RepoPull>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                        std::int64_t number, const models::RepoPullUpdate& change);
boost::asio::awaitable<Result<models::RepoPull>> update(const core::state::AppState& state, const models::User& actor,
                                                        const RepoLocator& locator, std::int64_t number,
                                                        const models::RepoPullUpdate& change);

// An edit form's change: the content and refs of `update` and a status among open, draft and closed, in one
// unit of work. "pull-updated" is stored unless nothing of the content was touched (no ref named, the title
// as stored, a body sent and as stored); a status change stores "pull-closed" or, from closed to open,
// "pull-reopened", and no event of its own otherwise.
struct EditInput {
    models::RepoPullUpdate change;
    std::optional<models::RepoPullStatus> status;  // none: kept
};
boost::asio::awaitable<Result<models::RepoPull>> edit(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                      std::int64_t number, const EditInput& input);
boost::asio::awaitable<Result<models::RepoPull>> edit(const core::state::AppState& state, const models::User& actor,
                                                      const RepoLocator& locator, std::int64_t number, const EditInput& input);

// Open, draft or closed; merging is `merge`. The event says closed, reopened (closed to open) or updated.
boost::asio::awaitable<Result<models::RepoPull>> set_status(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                            std::int64_t number, models::RepoPullStatus status);
boost::asio::awaitable<Result<models::RepoPull>> set_status(const core::state::AppState& state, const models::User& actor,
                                                            const RepoLocator& locator, std::int64_t number, models::RepoPullStatus status);

struct MergeInput {
    std::optional<std::string> expected_target_oid;
    std::optional<std::string> expected_source_oid;
    std::optional<std::string> message;
    ops::pull_merge::CommitFailureLog commit_failure_log = ops::pull_merge::CommitFailureLog::Warning;
};

// A guard that is not 40 hexadecimal digits: 400 "validation_error". Gates the merge (readable repository,
// then write access: 403 "repo_maintainer_access" "Maintainer access required."), then hands it to the shared
// merge (ops/pull_merge.hpp), which takes its own unit of work and answers its own refusals.
boost::asio::awaitable<Result<ops::pull_merge::MergedPull>> merge(const core::state::AppState& state, Caller& caller,
                                                                  const RepoLocator& locator, std::int64_t number, const MergeInput& input);
boost::asio::awaitable<Result<ops::pull_merge::MergedPull>> merge(const core::state::AppState& state, const models::User& actor,
                                                                  const RepoLocator& locator, std::int64_t number, const MergeInput& input);
// `merge` on a repository the face has opened already (its lookup, its refusals and the caller's decision on
// the row as the face read it, none of which the merge needs held; the merge judges them again where the
// branch moves). `held`, when given, receives the pull as the merge last read it under its row lock, and
// stays as it was for a refusal that came before the lock.
boost::asio::awaitable<Result<ops::pull_merge::MergedPull>> merge(const core::state::AppState& state, Caller& caller,
                                                                  const OpenRepo& opened, std::int64_t number, const MergeInput& input,
                                                                  std::optional<models::RepoPull>* held = nullptr);

}  // namespace ops::pull
