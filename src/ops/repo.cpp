#include "ops/repo.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/repo_dir.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "events/event_emit.hpp"
#include "ops/event_confinement_pass.hpp"
#include "git/utils/repo_init.hpp"
#include "ops/repo_head.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_marks.hpp"
#include "base/log.hpp"
#include "base/test_hold.hpp"

namespace asio = boost::asio;

namespace ops::repo {

namespace {

// The owning team a write names, read before its caller is judged so that both go in one round; none for a
// personal repository.
asio::awaitable<Result<std::optional<models::Team>>> owning_team(pg::Executor db, const Owner& owner) {
    const auto* t = std::get_if<Owner::Team>(&owner.value);
    if (!t) co_return std::optional<models::Team>{};
    auto team = co_await models::team::find_by_slug(db, t->team_slug);
    if (!team) {
        if (team.error().is(models::DbError::Kind::NotFound))
            co_return fail(OpError::not_found(Reason::NotFound, fmt::format("team with slug '{}' not found.", t->team_slug)));
        co_return store_fail(std::move(team.error()));
    }
    co_return std::optional<models::Team>(std::move(*team));
}

// The owner's side of the gate, before the repository itself is looked at: staff, or a member of the team
// (`team`, as owning_team read it), or the user themselves.
asio::awaitable<Result<std::optional<models::Team>>> require_owner_side(pg::Executor db, const models::User& actor, const Owner& owner,
                                                                        Result<std::optional<models::Team>> team) {
    if (!team) co_return fail(std::move(team.error()));
    if (*team) {
        if (!actor.is_staff.value) {
            auto member = co_await models::team::is_member(db, **team, actor.id);
            if (!member) co_return store_fail(std::move(member.error()));
            if (!*member) co_return fail(OpError::forbidden(Reason::TeamMembersOnly, "Only available to team members."));
        }
        co_return std::move(*team);
    }
    const auto& username = std::get<Owner::User>(owner.value).username;
    if (!actor.is_staff.value && actor.username.value != username)
        co_return fail(OpError::forbidden(Reason::SelfOnly, "Only available to the user themselves."));
    co_return std::optional<models::Team>{};
}

Owner owner_of(const RepoLocator& locator) {
    if (const auto* t = std::get_if<RepoLocator::Team>(&locator.value)) return Owner{Owner::Team{t->team_slug}};
    return Owner{Owner::User{std::get<RepoLocator::User>(locator.value).username}};
}

Result<void> check_branch(std::string_view name) {
    if (git::utils::validate_branch_name(name)) return {};
    return fail(OpError::invalid(Reason::DefaultBranchInvalid, "Default branch is not a valid Git branch name."));
}

OpError team_policy_refused() {
    return OpError::conflict(Reason::PublicPullPolicyTeamOnly, "The `team` public pull policy is only available for team repos.");
}

// The store's refusals of a slug or value in words a caller can act on, naming the constraint for the faces
// that word it their own way; `slug` as sent.
OpError repo_store_error(models::DbError e, const std::string& slug, bool team_owned) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        std::optional<std::string> msg;
        if (c == "reserved_repo_slug") msg = fmt::format("repo slug '{}' is reserved", slug);
        else if (c == "unique_team_repo_slug" && team_owned) msg = fmt::format("team repo with slug '{}' already exists", slug);
        else if (c == "unique_created_by_repo_slug" && !team_owned) msg = fmt::format("personal repo with slug '{}' already exists", slug);
        else if (c == "valid_repo_visibility") msg = "visibility should be 'public' or 'private'";
        else if (c == "valid_public_repo_pull_policy") msg = "public_repo_pull_policy should be 'any', 'team', or 'owner'";
        if (msg) return OpError::conflict(Reason::Constraint, *msg).with_constraint(c);
    }
    return OpError::store(std::move(e));
}

// Judged on the unit of work's own connection, so a membership or status change that commits first is seen.
asio::awaitable<Result<void>> require_manager(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                              const models::RepoChanges& changes) {
    auto decision = co_await repo_access::decide(db, actor, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    co_return manage_right(*decision, repo, changes.status.has_value());
}

std::optional<OpError> too_long_text(const std::string* name, const std::string* description, const std::string* about) {
    namespace limit = core::validation::text_limit;
    return too_long({{"name", name, limit::kName}, {"description", description, limit::kDescription}, {"about", about, limit::kBody}});
}

std::optional<OpError> too_long_text(const std::string& name, const std::string& description, const std::string& about) {
    return too_long_text(&name, &description, &about);
}

}  // namespace

Result<void> manage_right(const core::access::Decision& decision, const models::Repo& repo, bool status_change) {
    auto right = require(decision.manage, repo, OpError::forbidden(Reason::OwnerRequired, "Only the repo's owners may change it."));
    if (!right) return fail(std::move(right.error()));
    if (repo.status == models::RepoStatus::Archived && !status_change) return fail(OpError::archived());
    return {};
}

Result<void> check_slug(std::string_view slug) {
    if (core::validation::is_valid_slug(slug)) return {};
    return fail(OpError::invalid(Reason::SlugRule, std::string(core::validation::kRepoSlugRule)));
}

namespace {

// Removes a new repository's directory whose row did not become visible.
asio::awaitable<void> remove_repo_dir(const std::string& dir) {
    co_await runtime::run_blocking([&dir] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
}

asio::awaitable<Result<models::Repo>> create_for(const core::state::AppState& state, Caller& caller, const Owner& owner,
                                                 models::NewRepo values, const FormOnce<models::Repo>& once) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // The owner's record rides with the caller's token; both are judged in their turn below.
    auto owning = co_await owning_team(uow->db(), owner);
    std::optional<models::DbResult<models::User>> named;
    if (const auto* personal = std::get_if<Owner::User>(&owner.value))
        named = co_await models::user::find_by_username(uow->db(), personal->username);
    auto judged = co_await uow->actor();
    if (!judged) co_return fail(std::move(judged.error()));
    const models::User& actor = **judged;
    auto team = co_await require_owner_side(uow->db(), actor, owner, std::move(owning));
    if (!team) co_return fail(std::move(team.error()));
    std::optional<models::TeamSlug> team_slug;
    if (*team) {
        values.created_by_id = actor.id;
        values.team_id = (*team)->id;
        team_slug = models::TeamSlug{std::get<Owner::Team>(owner.value).team_slug};
    } else {
        const auto& username = std::get<Owner::User>(owner.value).username;
        if (!*named) {
            if (named->error().is(models::DbError::Kind::NotFound))
                co_return fail(OpError::not_found(Reason::NotFound, fmt::format("user with username '{}' not found.", username)));
            co_return store_fail(std::move(named->error()));
        }
        if (values.public_repo_pull_policy == models::PublicRepoPullPolicy::Team) co_return fail(team_policy_refused());
        values.created_by_id = (*named)->id;
        values.team_id.reset();
    }
    // The fields are judged once the owner is known and the caller may create there: who may not, or names
    // no owner, hears that whatever the body holds.
    if (auto refused = too_long_text(values.name, values.description, values.about)) co_return fail(std::move(*refused));
    auto branch = check_branch(values.default_branch);
    if (!branch) co_return fail(std::move(branch.error()));
    // The slug is judged where the store takes it, beside its reserved names.
    auto slug = check_slug(values.slug);
    if (!slug) co_return fail(std::move(slug.error()));

    auto repo = co_await models::repo::create(uow->db(), values);
    if (!repo) co_return fail(repo_store_error(std::move(repo.error()), values.slug, team_slug.has_value()));
    // Noted before the directory is made: a send that lost to another leaves nothing on disk.
    auto noted = co_await note_form_once(*uow, actor, once, *repo);
    if (!noted) co_return fail(std::move(noted.error()));

    const std::string dir = core::repo_dir_path(state.repos_dir, repo->uuid).string();
    const std::string default_branch = repo->default_branch;
    // A task that ends without a result made no repository anyone may count on: answered as a failed one.
    std::optional<std::expected<git::utils::HeadUpdate, git::utils::RepoInitError>> init;
    try {
        init =
            co_await runtime::run_blocking([&dir, &default_branch]() -> std::expected<git::utils::HeadUpdate, git::utils::RepoInitError> {
                // The directory is this server's work: none is made once its lease may lapse, judged where it would be
                // made (HEAD's move judges it again).
                if (!runtime::server_marks::usable())
                    return std::unexpected(git::utils::RepoInitError{git::utils::RepoInitError::Kind::CreateRepoDirectory,
                                                                     "this server's lease in the database is not renewed", true});
                auto made = git::utils::init_bare_repo(dir, default_branch);
                base::test_hold::at("repo-init");
                return made;
            });
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join repository init task repo_uuid={} error={}", repo->uuid.to_string(), e.what());
    }
    if (!init || !*init) {
        // The row is rolled back, so no directory may outlive it; the task has ended, whatever it left.
        co_await remove_repo_dir(dir);
        if (init && init->error().unleased) co_return fail(OpError::not_leased());
        co_return fail(OpError::internal(Reason::RepoInitFailed, "An internal error occurred."));
    }

    const models::Repo& created = *repo;
    uow->in_hand().repo(created, team_slug);
    uow->event(event_emit::held_repo_event("repo-created", actor, created, team_slug));
    auto committed = co_await uow->commit();
    if (!committed) {
        // The row never became visible, so the directory must not outlive it.
        co_await remove_repo_dir(dir);
        co_return fail(std::move(committed.error()));
    }
    co_return std::move(*repo);
}

}  // namespace

asio::awaitable<Result<models::Repo>> create(const core::state::AppState& state, Caller& caller, const Owner& owner,
                                             models::NewRepo values) {
    const FormOnce<models::Repo> none;
    co_return co_await create_for(state, caller, owner, std::move(values), none);
}

asio::awaitable<Result<models::Repo>> create(const core::state::AppState& state, const models::User& actor, const Owner& owner,
                                             models::NewRepo values) {
    Caller caller(actor);
    const FormOnce<models::Repo> none;
    co_return co_await create_for(state, caller, owner, std::move(values), none);
}

asio::awaitable<Result<models::Repo>> create(const core::state::AppState& state, const models::User& actor, const Owner& owner,
                                             models::NewRepo values, const FormOnce<models::Repo>& once) {
    Caller caller(actor);
    co_return co_await create_for(state, caller, owner, std::move(values), once);
}

namespace {

// The values of a change checked before anything is written.
Result<void> check_change(const models::RepoChanges& changes, const std::optional<models::TeamSlug>& team_slug) {
    using core::validation::text_of;
    if (auto refused = too_long_text(text_of(changes.name), text_of(changes.description), text_of(changes.about)))
        return fail(std::move(*refused));
    if (!team_slug && changes.public_repo_pull_policy == models::PublicRepoPullPolicy::Team) return fail(team_policy_refused());
    if (changes.default_branch) {
        auto branch = check_branch(*changes.default_branch);
        if (!branch) return fail(std::move(branch.error()));
    }
    if (changes.slug) {
        auto slug = check_slug(*changes.slug);
        if (!slug) return fail(std::move(slug.error()));
    }
    return {};
}

// A refused store write in words a caller can act on, keeping its constraint's name for the faces that word it.
OpError write_refused(models::DbError e, const models::RepoChanges& changes, const std::optional<models::TeamSlug>& team_slug) {
    std::optional<std::string> constraint;
    if (e.is(models::DbError::Kind::Constraint)) constraint = e.constraint_name();
    auto refused = repo_store_error(std::move(e), changes.slug.value_or(""), team_slug.has_value());
    if (constraint) return std::move(refused).with_constraint(*constraint);
    return refused;
}

// What every change of a repository does once it is admitted: the values checked, the row written, HEAD moved
// after the row and before the commit, "repo-updated" stored, the commit; a failed commit moves HEAD back to
// the stored default branch.
asio::awaitable<Result<models::Repo>> write_change(const core::state::AppState& state, UnitOfWork& uow, const models::User& actor,
                                                   const models::Repo& before, const models::RepoChanges& changes,
                                                   const std::optional<models::TeamSlug>& team_slug) {
    if (auto checked = check_change(changes, team_slug); !checked) co_return fail(std::move(checked.error()));
    auto updated = co_await models::repo::update(uow.db(), before, changes);
    if (!updated) co_return fail(write_refused(std::move(updated.error()), changes, team_slug));
    if (changes.default_branch) {
        std::optional<std::expected<void, git::utils::HeadSyncError>> moved;
        try {
            moved = co_await ops::repo_head::sync_head(state, *updated);
        } catch (const std::exception& e) {
            VOSKARN_ERROR("failed to join repository HEAD task repo_uuid={} error={}", before.uuid.to_string(), e.what());
        }
        if (!moved) {
            // The task ended without a result, perhaps once HEAD had moved: HEAD goes back to the stored branch,
            // which the row keeps.
            std::optional<std::expected<void, git::utils::HeadSyncError>> restored;
            try {
                restored = co_await ops::repo_head::sync_head(state, before);
            } catch (const std::exception&) {}
            if (!restored || !*restored)
                VOSKARN_ERROR("failed to restore repository HEAD after its task failed error={} repo_uuid={}",
                              restored ? git::utils::debug_text(restored->error()) : std::string("the task ended without a result"),
                              before.uuid.to_string());
            co_return fail(OpError::internal(Reason::RepoHeadSyncFailed, "An internal error occurred."));
        }
        const auto& head = *moved;
        if (!head) {
            // Answered as an internal error and not logged here: only a HEAD that cannot be put back is.
            if (head.error().kind == git::utils::HeadSyncError::Kind::InvalidDefaultBranch)
                co_return fail(OpError::internal(Reason::RepoDefaultBranchUnreadable, "An internal error occurred."));
            // HEAD stayed where it was: this server moves nothing while its lease is not renewed.
            if (head.error().unleased) co_return fail(OpError::not_leased());
            co_return fail(OpError::internal(Reason::RepoHeadSyncFailed, "An internal error occurred."));
        }
    }
    const models::Repo& changed = *updated;
    uow.in_hand().user_once(actor);
    uow.in_hand().repo(changed, team_slug);
    uow.event(event_emit::held_repo_event("repo-updated", actor, changed, team_slug));
    auto committed = co_await uow.commit();
    if (!committed) {
        // The stored default branch did not change, so HEAD goes back to it.
        if (changes.default_branch) {
            if (auto restored = co_await ops::repo_head::sync_head(state, before); !restored)
                VOSKARN_ERROR("failed to restore repository HEAD after database commit failure error={} repo_uuid={}",
                              git::utils::debug_text(restored.error()), before.uuid.to_string());
        }
        co_return fail(std::move(committed.error()));
    }
    // A change of who may see the repository noted its events to be judged again: they are, before the answer,
    // with the row already given back.
    if (updated->visibility != before.visibility || updated->status != before.status || updated->is_active != before.is_active)
        co_await event_confinement_pass::judge_after_change(state, updated->id);
    co_return std::move(*updated);
}

// Whether a change may be written in the commit's round: no HEAD to move between the row and the commit, and
// who may see the repository left as `before` has it.
bool fits_one_round(const models::Repo& before, const models::RepoChanges& c) {
    return !c.default_branch && c.visibility.value_or(before.visibility) == before.visibility &&
           c.status.value_or(before.status) == before.status && c.is_active.value_or(before.is_active) == before.is_active;
}

// The same change sent in one round with its event and the COMMIT, so that the row is held for that round
// alone: every writer of a busy repository waits behind it. The event and the records published name the row
// as `before` with the change applied, which the store writes only while the row still is as `before` in
// everything they name; none when it no longer is, and then nothing was written.
asio::awaitable<Result<std::optional<models::Repo>>> write_in_one_round(UnitOfWork& uow, const models::User& actor,
                                                                        const models::Repo& before, const models::RepoChanges& changes,
                                                                        const std::optional<models::TeamSlug>& team_slug) {
    if (auto checked = check_change(changes, team_slug); !checked) co_return fail(std::move(checked.error()));
    models::RepoChanges settings = changes;
    settings.visibility.reset();
    settings.status.reset();
    settings.is_active.reset();
    auto pending = models::repo::update_settings_later(uow.db(), before, settings);
    if (!pending) co_return fail(write_refused(std::move(pending.error()), changes, team_slug));
    const models::Repo changed = models::repo::with_changes(before, settings);
    uow.in_hand().user_once(actor);
    uow.in_hand().repo(changed, team_slug);
    uow.event(event_emit::held_repo_event("repo-updated", actor, changed, team_slug));
    auto committed = co_await uow.commit();
    auto updated = pending->take();
    if (!updated) {
        if (updated.error().is(models::DbError::Kind::NotFound)) co_return std::optional<models::Repo>{};
        co_return fail(write_refused(std::move(updated.error()), changes, team_slug));
    }
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::optional<models::Repo>(std::move(*updated));
}

// The members only staff may send; their presence alone counts, so the same value as the stored one is
// refused too, and the slug is told first.
Result<void> staff_only_fields(const models::User& actor, bool slug, bool max_disk_bytes) {
    if (actor.is_staff.value) return {};
    if (slug) return fail(OpError::forbidden(Reason::StaffOnlyFields, "Repo slug cannot be updated."));
    if (max_disk_bytes) return fail(OpError::forbidden(Reason::StaffOnlyFields, "Repo max_disk_bytes cannot be updated."));
    return {};
}

}  // namespace

asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                             const ChangeRequest& request, Gate gate, ReadCheck read) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // The caller's token rides with the first read, the repository: in any state where it is read first, else
    // as the change finds it; each is judged in its turn below.
    std::optional<Result<models::Repo>> found;
    std::optional<Result<models::Repo>> before;
    if (read == ReadCheck::First) found = co_await locate_repo_any_state(uow->db(), locator);
    else before = co_await locate_repo_any_state(uow->db(), locator);
    auto judged = co_await uow->actor();
    if (!judged) co_return fail(std::move(judged.error()));
    const models::User& actor = **judged;
    if (found) {
        if (!*found) co_return fail(std::move(found->error()));
        auto decision = co_await repo_access::decide(uow->db(), actor, **found);
        if (!decision) co_return store_fail(std::move(decision.error()));
        if (!decision->read) co_return fail(OpError::access(*decision->read.refusal, Reason::RepoNotFound, "Repo not found."));
    }
    const Owner owner = owner_of(locator);
    auto owning = co_await owning_team(uow->db(), owner);
    auto team = co_await require_owner_side(uow->db(), actor, owner, std::move(owning));
    if (!team) co_return fail(std::move(team.error()));
    if (auto staff = staff_only_fields(actor, request.names_slug, request.names_max_disk_bytes); !staff)
        co_return fail(std::move(staff.error()));
    auto values = request.values();
    if (!values) co_return fail(std::move(values.error()));
    const models::RepoChanges& changes = *values;
    if (!before) before = co_await locate_repo_any_state(uow->db(), locator);
    *before = co_await as_heard(uow->db(), repo_access::viewer_of(actor), std::move(*before), locator);
    if (!*before) co_return fail(std::move(before->error()));
    if (gate == Gate::Manage) {
        auto managed = co_await require_manager(uow->db(), actor, **before, changes);
        if (!managed) co_return fail(std::move(managed.error()));
    }
    if (request.keeps_stored_slug && core::validation::is_reserved_repo_slug((*before)->slug))
        co_return fail(OpError::conflict(Reason::RepoSlugReserved, fmt::format("repo slug '{}' is reserved", (*before)->slug)));
    const auto team_slug = locator.team_slug();
    if (!fits_one_round(**before, changes)) co_return co_await write_change(state, *uow, actor, **before, changes, team_slug);
    auto written = co_await write_in_one_round(*uow, actor, **before, changes, team_slug);
    if (!written) co_return fail(std::move(written.error()));
    if (*written) co_return std::move(**written);
    // Renamed or hidden between its reading and its locking: the change is made again on the row as it is then,
    // as a change whose row was changed while it waited for it always was. The spent transaction has given
    // its connection back.
    auto again = co_await UnitOfWork::begin(state);
    if (!again) co_return fail(std::move(again.error()));
    co_return co_await write_change(state, *again, actor, **before, changes, team_slug);
}

asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                             const models::RepoChanges& changes, Gate gate, ReadCheck read) {
    const ChangeRequest request{changes.slug.has_value(), changes.max_disk_bytes.has_value(),
                                [&changes] { return Result<models::RepoChanges>(changes); }};
    co_return co_await update(state, caller, locator, request, gate, read);
}

asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                             const ChangeRequest& request, Gate gate) {
    Caller caller(actor);
    co_return co_await update(state, caller, locator, request, gate, ReadCheck::None);
}

asio::awaitable<Result<models::Repo>> update(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                             const models::RepoChanges& changes, Gate gate, ReadCheck read) {
    Caller caller(actor);
    co_return co_await update(state, caller, locator, changes, gate, read);
}

Result<void> staff_change_admitted(StaffChange asked, const models::Repo& locked, const models::RepoChanges& changes) {
    const bool deleted = locked.status == models::RepoStatus::Deleted;
    switch (asked) {
        case StaffChange::Settings:
            if (locked.status == models::RepoStatus::Archived)
                return fail(OpError::forbidden(Reason::Archived, "Archived repos are read-only."));
            if (deleted) return fail(OpError::forbidden(Reason::RepoDeleted, "Deleted repos are read-only."));
            return {};
        case StaffChange::Status:
            if (deleted) return fail(OpError::conflict(Reason::RepoDeleted, "Deleted repositories cannot be restored."));
            if (changes.status == locked.status)
                return fail(OpError::conflict(Reason::RepoStatusUnchanged, "Repository status is unchanged."));
            return {};
        case StaffChange::Delete:
            if (deleted) return fail(OpError::conflict(Reason::RepoDeleted, "Repository is already deleted."));
            return {};
    }
    return {};
}

asio::awaitable<Result<models::Repo>> update_by_uuid(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid,
                                                     const models::RepoChanges& changes, StaffChange asked) {
    if (auto staff = user::require_staff(actor); !staff) co_return fail(std::move(staff.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto locked = co_await models::repo::lock_by_uuid(uow->db(), uuid);
    if (!locked) {
        if (locked.error().is(models::DbError::Kind::NotFound))
            co_return fail(OpError::not_found(Reason::NotFound, fmt::format("repo with uuid '{}' not found", uuid.to_string())));
        co_return store_fail(std::move(locked.error()));
    }
    auto before = co_await models::repo::find_by_uuid(uow->db(), uuid);
    if (!before) co_return store_fail(std::move(before.error()));
    auto admitted = staff_change_admitted(asked, *before, changes);
    if (!admitted) co_return fail(std::move(admitted.error()));

    std::optional<models::TeamSlug> team_slug;
    if (before->team_id) {
        auto team = co_await models::team::find_by_id(uow->db(), *before->team_id);
        if (!team) co_return store_fail(std::move(team.error()));
        team_slug = team->slug;
    }
    co_return co_await write_change(state, *uow, actor, *before, changes, team_slug);
}

}  // namespace ops::repo
