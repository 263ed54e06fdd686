#pragma once
// Where a repository is created and its settings changed (its status too: archiving, deleting and bringing it
// back are changes of `status`), for every face. Both are open to staff and, on the owner's side, to the user
// themselves (a personal repository) or a member of the owning team. A new default branch moves HEAD with
// the row; every change stores a "repo-updated" event, so open event streams judge the repository anew.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "ops/open_repo.hpp"

namespace core::state {
struct AppState;
}

namespace ops::repo {

// Who a new repository belongs to, as the face spells it.
struct Owner {
    struct Team {
        std::string team_slug;
    };
    struct User {
        std::string username;
    };
    std::variant<Team, User> value;
};

// 400 "slug" with the slug rule's text unless `slug` follows the one slug rule of repositories and teams.
Result<void> check_slug(std::string_view slug);

// The bare repository is made on the blocking pool inside the creating transaction and removed again when
// the row does not commit. Refusals: 404 "not_found" for an unknown team or user, 403 "staff_or_member" /
// "staff_or_self", 409 "public_repo_pull_policy" (the team policy on a personal repository), 400
// "default_branch", 400 "slug" (`check_slug`), 409 "constraint_violation" for a reserved or taken slug.
// The Caller forms judge a token in the unit's first round, ahead of every other refusal; the User forms are the
// judged caller's.
boost::asio::awaitable<Result<models::Repo>> create(const core::state::AppState& state, Caller& caller, const Owner& owner,
                                                    models::NewRepo values);
boost::asio::awaitable<Result<models::Repo>> create(const core::state::AppState& state, const models::User& actor, const Owner& owner,
                                                    models::NewRepo values);
// The same, for a page form: its one-time value is noted with the repository.
boost::asio::awaitable<Result<models::Repo>> create(const core::state::AppState& state, const models::User& actor, const Owner& owner,
                                                    models::NewRepo values, const FormOnce<models::Repo>& once);

// Who may change a repository: the owner's side (staff, the user themselves, any member of the owning team),
// or, where a face asks for it, only those who may manage it (staff, the creator of a personal repository, a
// team owner: Forbidden "repo_owner" for anyone else), and then an archived repository takes nothing but a
// change of its status (Archived "repo_archived").
enum class Gate { OwnerSide, Manage };

// The right `Gate::Manage` asks of a change, on a decision already made: those who may manage the repository
// ("repo_owner" for anyone else), and while it is archived a change of its status alone ("repo_archived").
// The faces that ask this gate show their settings controls and refuse their forms by it.
Result<void> manage_right(const core::access::Decision& decision, const models::Repo& repo, bool status_change);

// Refusals as for `create`, and 403 "staff_only_fields" for a slug or a quota changed by anyone but staff
// (their presence alone counts). HEAD follows a new default branch before the commit and goes back when the
// commit fails.
// With `ReadCheck::First` the actor must first be able to read the repository, whatever its state (a refusal
// of the access decision, a repository not stored as for `locate_repo_any_state`), checked in the same unit
// of work as the change.
enum class ReadCheck { None, First };
boost::asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                    const models::RepoChanges& changes, Gate gate, ReadCheck read);
// The same for a face that reads the values only once the caller may send them: the staff-only members the
// request names (present at all, whatever their values) are judged with the rights, then `values` reads the
// changes, and its refusal is the answer.
// `keeps_stored_slug`: the face shows the stored slug and sends it back unchanged (its owners cannot rename),
// so a stored slug that has since become reserved takes no change until staff rename the repository
// (Conflict Reason::RepoSlugReserved), as the store refuses a reserved slug given to it unchanged.
struct ChangeRequest {
    bool names_slug = false;
    bool names_max_disk_bytes = false;
    std::function<Result<models::RepoChanges>()> values;
    bool keeps_stored_slug = false;
};
boost::asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                    const ChangeRequest& request, Gate gate, ReadCheck read);
boost::asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, const models::User& actor,
                                                    const RepoLocator& locator, const ChangeRequest& request, Gate gate);
boost::asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, const models::User& actor,
                                                    const RepoLocator& locator, const models::RepoChanges& changes,
                                                    Gate gate = Gate::OwnerSide, ReadCheck read = ReadCheck::None);

// Which staff change is asked, and so the statuses it may start from:
enum class StaffChange {
    // The settings: not of an archived repository (Forbidden Reason::Archived "Archived repos are read-only.")
    // nor of a deleted one (Forbidden Reason::RepoDeleted "Deleted repos are read-only.").
    Settings,
    // Archiving or unarchiving to `changes.status`: not of a deleted repository (Conflict Reason::RepoDeleted
    // "Deleted repositories cannot be restored."), nor to the status it has (Conflict
    // Reason::RepoStatusUnchanged "Repository status is unchanged.").
    Status,
    // Deleting: not of a deleted repository (Conflict Reason::RepoDeleted "Repository is already deleted.").
    Delete,
};
// Whether the change asked may start from the repository's status, refused as listed above: the operation
// asks it of the row it locks, a page of the row it shows, for its form's controls.
Result<void> staff_change_admitted(StaffChange asked, const models::Repo& repo, const models::RepoChanges& changes);

// Staff change a repository named by its UUID, whoever owns it and whatever its status. The row is locked and
// read again inside the unit of work and the change asked is judged on it before anything is written, so a
// change decided on an older reading (a page shown before another staff user deleted the repository) cannot
// undo a later one. Refusals as for `update`, with NotFound "not_found" for no such row; a refused slug keeps
// its constraint's name. HEAD follows `changes.default_branch` as in `update`.
boost::asio::awaitable<Result<models::Repo>> update_by_uuid(const core::state::AppState& state, const models::User& actor,
                                                            const pg::Uuid& uuid, const models::RepoChanges& changes, StaffChange asked);

}  // namespace ops::repo
