#pragma once
// The shared builders of the event catalogue and the single-kind emitters several faces call. Whatever face
// records a change, its event carries the same actor, scopes and summary keys. Emitters store into the
// caller's transaction and return the stored event; the caller publishes it after the commit.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/event.hpp"
#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/team.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"

namespace event_emit {

using models::DbResult;
template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// `repo_slug`, `team_slug` (null for a personal repository), `owner_username` (the creator's, null for a team
// repository), `actor_username`: the keys every repository event shares.
void add_repo_keys(boost::json::object& summary, const models::Repo& repo, const std::optional<models::TeamSlug>& team_slug,
                   std::string_view actor_username);
// The repository scope, then its team's scope when it has one.
std::vector<models::EventScope> repo_scopes(const models::Repo& repo);
// Repository, thread and (for a team repository) team scopes.
std::vector<models::EventScope> thread_scopes(const models::Repo& repo, models::RepoThreadId thread);

std::vector<models::EventScope> pull_scopes(const models::Repo& repo, models::RepoPullId pull, models::RepoPullVisibility visibility,
                                            models::UserId actor);
boost::json::object pull_summary(const models::Repo& repo, const models::RepoPull& pull, const std::optional<models::TeamSlug>& team_slug,
                                 std::string_view actor_username);
boost::json::object pull_review_summary(const models::Repo& repo, const models::RepoPull& pull, const models::RepoPullReview& review,
                                        const std::optional<models::TeamSlug>& team_slug, std::string_view actor_username);

// What an upload is attached to, as loaded.
struct AttachmentTarget {
    struct Thread {
        const models::RepoThread* thread;
    };
    struct Reply {
        const models::RepoThreadReply* reply;
        const models::RepoThread* thread;
    };
    struct Pull {
        const models::RepoPull* pull;
    };
    struct Review {
        const models::RepoPullReview* review;
        const models::RepoPull* pull;
    };
    std::variant<Thread, Reply, Pull, Review> value;
};
boost::json::object attachment_summary(const models::Repo& repo, const std::optional<models::TeamSlug>& team_slug,
                                       const AttachmentTarget& target, const models::FileUpload& upload, std::string_view actor_username);

// Empty only for a repository timer whose repository was not passed; the store refuses an empty list.
std::vector<models::EventScope> timer_scopes(const models::Timer& timer, const models::Repo* repo);
boost::json::object timer_fired_summary(const models::Timer& timer, std::string_view actor_username, const models::Repo* repo,
                                        const std::optional<models::TeamSlug>& team_slug, models::DateTime due);

// The kind of one pushed reference update.
std::string_view push_event_kind(std::string_view ref_name, std::string_view old_oid, std::string_view new_oid, bool forced);
// The row of one reference update, by a push or by the server itself (a merge), not stored yet: its kind by
// push_event_kind, the repository's scopes and the actor's; summary ref_name, old_oid, new_oid and the
// repository keys.
models::NewEvent ref_update_event(const models::User& actor, const models::Repo& repo, const std::string& ref_name,
                                  const std::string& old_oid, const std::string& new_oid, bool forced,
                                  const std::optional<models::TeamSlug>& team_slug);

// "thread-created", "thread-updated", "thread-deleted": repository, thread, team and actor scopes; the summary
// names the thread as `thread` reads (after an update, before a delete).
// thread_event is the row of one, not stored yet.
models::NewEvent thread_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoThread& thread,
                              const std::optional<models::TeamSlug>& team_slug);
// Reply events also reach the thread's creator and, for an answer, the author of the reply it answers.
// reply_event is the row of one ("reply-created", "reply-updated" or "reply-deleted"), not stored yet.
models::NewEvent reply_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoThread& thread,
                             const models::RepoThreadReply& reply, const std::optional<models::TeamSlug>& team_slug,
                             std::optional<models::UserId> parent_author);
Task<models::Event> emit_reply_created(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                       const models::RepoThread& thread, const models::RepoThreadReply& reply,
                                       const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author);
Task<models::Event> emit_reply_deleted(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                       const models::RepoThread& thread, const models::RepoThreadReply& reply,
                                       const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author);
Task<models::Event> emit_reply_updated(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                       const models::RepoThread& thread, const models::RepoThreadReply& reply,
                                       const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author);
// "pull-created", "pull-updated", "pull-closed", "pull-reopened": the pull's scopes (pull_scopes) and its
// author's; the summary pull_summary. The row, not stored yet.
models::NewEvent pull_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoPull& pull,
                            const std::optional<models::TeamSlug>& team_slug);
// "pull-review-created", "pull-review-updated", "pull-review-deleted": the pull's scopes, its author's, and for
// a deletion the review author's too. The row, not stored yet.
models::NewEvent pull_review_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoPull& pull,
                                   const models::RepoPullReview& review, const std::optional<models::TeamSlug>& team_slug);
// "repo-branch-pushed" for a branch the server itself moved (a merge): ref_name, old_oid, new_oid and the
// repository keys. The row, not stored yet.
models::NewEvent branch_pushed_event(const models::User& actor, const models::Repo& repo, const std::string& branch,
                                     const std::string& old_oid, const std::string& new_oid,
                                     const std::optional<models::TeamSlug>& team_slug);
// The rows of repository, team and member changes, not stored yet.
// "repo-created", "repo-updated": the repository's scopes and the actor's; summary the repository keys.
models::NewEvent repo_event(std::string kind, const models::User& actor, const models::Repo& repo,
                            const std::optional<models::TeamSlug>& team_slug);
// The same for a writer that wrote `repo` in this transaction and holds the row until its commit (a create or
// an update of it): the event's confinement is given from the row as written, by the one rule of it
// (models::event_confinement), so its insert reads nothing.
models::NewEvent held_repo_event(std::string kind, const models::User& actor, const models::Repo& repo,
                                 const std::optional<models::TeamSlug>& team_slug);
// "thread-created" and "pull-created" for a writer that numbered the new row under the lock of its repository,
// whose standing as locked is `repo`: the lock and the new row are held until the commit, so the event's
// confinement is given from them and its insert reads nothing.
models::NewEvent held_thread_created(const models::User& actor, const models::Repo& repo, const models::RepoStanding& locked,
                                     const models::RepoThread& thread, const std::optional<models::TeamSlug>& team_slug);
models::NewEvent held_pull_created(const models::User& actor, const models::Repo& repo, const models::RepoStanding& locked,
                                   const models::RepoPull& pull, const std::optional<models::TeamSlug>& team_slug);
// For a writer that holds, until its commit, the row of the one repository `event` names (whose standing as
// held is `repo`) and the row of the one pull it names, if any (whose visibility as held is `pull`): the event's
// confinement is given from them by the one rule of it, so its insert reads nothing and holds nothing more.
void give_held_confinement(models::NewEvent& event, const models::RepoStanding& repo,
                           std::optional<models::RepoPullVisibility> pull = std::nullopt);
// "team-created", "team-updated": the team and the actor; summary "team_slug" and "actor_username".
models::NewEvent team_event(std::string kind, const models::User& actor, const models::Team& team);
// "member-added", "member-role-updated", "member-removed". Scopes: the team, the actor, then the member (once
// when they are the same user). Summary: "team_slug", "target_username", "role" (the role given, none for a
// removal) and "actor_username".
models::NewEvent member_event(std::string kind, const models::User& actor, const models::TeamRow& team, const models::User& member,
                              std::optional<models::TeamMemberRole> role);
// Runs one emitter behind a savepoint of the caller's transaction: a failed insert is undone alone, the change
// around it stays, and there is nothing to publish.
boost::asio::awaitable<std::optional<models::Event>> behind_savepoint(pg::Executor tx,
                                                                      std::function<Task<models::Event>(pg::Executor)> emit);

// The rows of account changes, not stored yet. "user-created" has no actor: the account is the subject,
// whoever made it.
models::NewEvent user_created_event(const models::User& user);
models::NewEvent user_updated_event(const models::User& actor, const models::User& target);

}  // namespace event_emit
