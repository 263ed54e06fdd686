#include "repo_access/decide.hpp"

#include "db/team_member.hpp"

namespace repo_access {

namespace ca = core::access;

ca::Repository record_of(const models::Repo& repo) {
    ca::Repository r;
    r.creator_id = repo.created_by_id.value;
    r.team_owned = repo.team_id.has_value();
    r.visibility = repo.visibility == models::RepoVisibility::Public ? ca::Visibility::Public : ca::Visibility::Private;
    switch (repo.status) {
        case models::RepoStatus::Active: r.status = ca::Status::Active; break;
        case models::RepoStatus::Archived: r.status = ca::Status::Archived; break;
        case models::RepoStatus::Deleted: r.status = ca::Status::Deleted; break;
    }
    r.active = repo.is_active;
    return r;
}

ca::Viewer viewer_of(const models::User& user) {
    return ca::Viewer{user.id.value, user.is_staff.value, user.is_active.value};
}

DecisionTask decide(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& repo) {
    std::optional<ca::Viewer> who;
    if (viewer) who = viewer_of(*viewer);
    std::optional<ca::TeamRole> role;
    // Staff stand above every role and nobody holds one, so only the others' membership is read.
    if (who && who->active && !who->staff && repo.team_id) {
        auto member = co_await models::team::find_member(db, *repo.team_id, viewer->id);
        if (!member) co_return std::unexpected(std::move(member.error()));
        if (*member) role = (*member)->role == models::TeamMemberRole::Owner ? ca::TeamRole::Owner : ca::TeamRole::Member;
    }
    co_return ca::decide(who, record_of(repo), role);
}

DecisionTask decide(pg::Executor db, const models::User& viewer, const models::Repo& repo) {
    std::optional<models::User> who(viewer);
    co_return co_await decide(db, who, repo);
}

}  // namespace repo_access
