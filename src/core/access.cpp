#include "core/access.hpp"

#include "core/branch_pattern.hpp"

namespace core::access {

namespace {

Standing standing_of(const Viewer& v, const Repository& repo, std::optional<TeamRole> role) {
    if (v.staff) return Standing::Manager;
    if (!repo.team_owned) return v.id == repo.creator_id ? Standing::Manager : Standing::None;
    if (!role) return Standing::None;
    return *role == TeamRole::Owner ? Standing::Manager : Standing::Writer;
}

Right refused(Refusal r) { return Right{r}; }

}  // namespace

Decision decide(const std::optional<Viewer>& viewer, const Repository& repo, std::optional<TeamRole> role) {
    Decision d;
    bool signed_in = viewer && viewer->active;
    if (signed_in) {
        d.standing = standing_of(*viewer, repo, role);
        d.owns = standing_of(Viewer{viewer->id, false, true}, repo, role) == Standing::Manager;
        d.created = viewer->id == repo.creator_id;
    }
    d.live = repo.status != Status::Deleted && repo.active;
    bool manager = d.standing == Standing::Manager;
    bool writer = d.standing != Standing::None;
    // Who may read a private repository in no state at all learns nothing of its state: a deleted or inactive
    // one is refused to them as a live one is, so the refusal does not tell them it is gone.
    bool stranger = repo.visibility == Visibility::Private && !writer;

    // Out of sight for everyone but those who may manage it, and staff (who manage everything).
    if (!d.live && !manager && !stranger) {
        d.read = d.write = d.manage = refused(Refusal::NotFound);
        return d;
    }

    if (!stranger) d.read = {};  // not live: a manager here
    else d.read = refused(signed_in ? Refusal::NoReadAccess : Refusal::SignInRequired);

    if (!d.live && !stranger) d.write = refused(Refusal::NotFound);
    else if (repo.status == Status::Archived) d.write = refused(Refusal::Archived);
    else if (!signed_in) d.write = refused(Refusal::SignInRequired);
    else if (!writer) d.write = refused(Refusal::NoWriteAccess);

    if (!signed_in) d.manage = refused(Refusal::SignInRequired);
    else if (!manager) d.manage = refused(Refusal::NoManageAccess);
    return d;
}

Right author_write(const Decision& d, bool is_author) {
    // The repository's own state and being signed in come before any question of who the viewer is.
    if (!is_author || d.write.refusal != Refusal::NoWriteAccess) return d.write;
    if (!d.read) return refused(Refusal::NotFound);
    return {};
}

Right pull_author_write(const Decision& d, bool is_author) { return author_write(d, is_author); }

Right thread_write(const Decision& d, const ThreadActor& actor, bool text) {
    if (actor.is_author) return author_write(d, true);
    if (!d.write && d.write.refusal != Refusal::NoWriteAccess) return d.write;
    if (actor.staff) return d.write;
    if (text || !actor.team_repo) return refused(Refusal::NoWriteAccess);
    return d.write;
}

namespace {

// What a deletion asks of the repository itself: readable and live, and an account; its archived state is
// not asked.
Right removable(const Decision& d) {
    if (!d.read) return d.read;
    if (!d.live) return refused(Refusal::NotFound);
    if (d.manage.refusal == Refusal::SignInRequired) return d.manage;
    return {};
}

}  // namespace

Right thread_delete(const Decision& d, const ThreadActor& actor) {
    auto open = removable(d);
    if (!open) return open;
    if (actor.is_author || actor.staff) return {};
    if (actor.team_repo && d.standing != Standing::None) return {};
    return refused(Refusal::NoWriteAccess);
}

Right own_content_delete(const Decision& d, bool is_author, bool staff) {
    auto open = removable(d);
    if (!open) return open;
    if (is_author || staff) return {};
    return refused(Refusal::NoWriteAccess);
}

Right contribute(const Decision& d) {
    if (!d.read) return d.read;
    if (!d.live) return refused(Refusal::NotFound);
    // Archived first, then an account: nobody adds to an archived repository, signed in or not.
    if (d.write.refusal == Refusal::Archived || d.write.refusal == Refusal::SignInRequired) return d.write;
    return {};
}

Right own_content_write(const Decision& d, bool is_author, bool staff) {
    auto open = contribute(d);
    if (!open) return open;
    if (is_author || staff) return {};
    return refused(Refusal::NoWriteAccess);
}

Right pull_read(const Decision& d, bool pull_public, bool is_author) {
    if (!d.read) return d.read;
    // A private pull is for its author and the repository's writers; an archived or deleted repository has
    // none, so there even staff and the team see only their own.
    if (pull_public || is_author || d.write) return {};
    return refused(Refusal::NotFound);
}

bool owner_side(const Decision& d) { return d.standing != Standing::None; }

bool upload_write(const Decision& d) { return owner_side(d); }

bool push_owner(const Decision& d) { return d.standing == Standing::Manager; }

bool merge_owner(const Decision& d) { return d.created || d.owns; }

Right may_merge(const Decision& d) { return d.write; }

bool may_merge(const Decision& d, bool pull_open) { return may_merge(d).allowed() && pull_open; }

bool protection_binds(const ProtectionRule& rule, std::string_view branch, bool owner) {
    if (owner && rule.allow_owner_bypass) return false;
    return core::branch_pattern::matches(rule.pattern, branch);
}

}  // namespace core::access
