/*
 * Turns stored user and repository rows into the plain values core::access works on, adds the
 * viewer's role in the owning team and leaves the verdict to ca::decide. The team is looked up
 * only for an active viewer and a repository that has one. The single, batch and known-role forms
 * share that test, and a failed lookup ends the task with its error before anything is decided.
 */
#include "repo_access/decide.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "db/team_member.hpp"

namespace repo_access {

namespace ca = core::access;

ca::Repository record_of(const models::Repo& repo) {
    ca::Repository r;
    r.creator_id = repo.created_by_id.value;
    r.team_owned = repo.team_id.has_value();
    // Whatever is not Public counts as Private, so a further visibility value would be treated as
    // closed, not open.
    r.visibility = repo.visibility == models::RepoVisibility::Public ? ca::Visibility::Public : ca::Visibility::Private;
    switch (repo.status) {
        case models::RepoStatus::Active: r.status = ca::Status::Active; break;
        case models::RepoStatus::Archived: r.status = ca::Status::Archived; break;
        case models::RepoStatus::Deleted: r.status = ca::Status::Deleted; break;
    }
    r.active = repo.is_active;
    return r;
}

ca::Viewer viewer_of(const models::User& user) { return ca::Viewer{user.id.value, user.is_staff.value, user.is_active.value}; }

std::optional<ca::Viewer> viewer_of(const std::optional<models::User>& user) {
    if (!user) return std::nullopt;
    return viewer_of(*user);
}

namespace {

// Anyone signed in may hold a role in the owning team, staff too: what the role makes them (the team's owner,
// whose the repository is) stands beside staff powers, which add to it and never take its place.
bool role_counts(const std::optional<ca::Viewer>& who, const models::Repo& repo) { return who && who->active && repo.team_id; }

ca::TeamRole role_of(const models::TeamMember& member) {
    return member.role == models::TeamMemberRole::Owner ? ca::TeamRole::Owner : ca::TeamRole::Member;
}

}  // namespace

DecisionTask decide(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& repo) {
    // The converted viewer is a temporary that the inner task holds by reference; awaiting it
    // within the same expression keeps it alive until that task ends.
    co_return co_await decide(db, viewer_of(viewer), repo);
}

DecisionTask decide(pg::Executor db, const std::optional<ca::Viewer>& who, const models::Repo& repo) {
    std::optional<ca::TeamRole> role;
    if (role_counts(who, repo)) {
        auto member = co_await models::team::find_member(db, *repo.team_id, models::UserId{who->id});
        if (!member) co_return std::unexpected(std::move(member.error()));
        // An empty result is no error but a viewer outside the team, and role stays empty.
        if (*member) role = role_of(**member);
    }
    co_return ca::decide(who, record_of(repo), role);
}

ca::Decision decide_with_role(const std::optional<ca::Viewer>& who, const models::Repo& repo, std::optional<models::TeamMemberRole> role) {
    std::optional<ca::TeamRole> counted;
    if (role && role_counts(who, repo)) counted = *role == models::TeamMemberRole::Owner ? ca::TeamRole::Owner : ca::TeamRole::Member;
    return ca::decide(who, record_of(repo), counted);
}

boost::asio::awaitable<models::DbResult<std::vector<ca::Decision>>> decide_all(pg::Executor db, const std::optional<ca::Viewer>& who,
                                                                               const std::vector<models::Repo>& repos) {
    std::vector<models::TeamId> teams;
    for (const auto& repo : repos)
        if (role_counts(who, repo)) teams.push_back(*repo.team_id);
    std::map<std::int64_t, ca::TeamRole> roles;
    // A team in the list means role_counts saw a viewer, so who can be dereferenced below; with
    // none, the database is not asked.
    if (!teams.empty()) {
        // unique drops only neighbouring duplicates, hence the sort: teams 7, 3, 7 become 3, 7, 7
        // and then 3, 7.
        std::sort(teams.begin(), teams.end());
        teams.erase(std::unique(teams.begin(), teams.end()), teams.end());
        auto members = co_await models::team::find_memberships(db, models::UserId{who->id}, teams);
        if (!members) co_return std::unexpected(std::move(members.error()));
        for (const auto& m : *members) roles.emplace(m.team_id.value, role_of(m));
    }
    std::vector<ca::Decision> out;
    out.reserve(repos.size());
    for (const auto& repo : repos) {
        std::optional<ca::TeamRole> role;
        if (role_counts(who, repo))
            if (auto it = roles.find(repo.team_id->value); it != roles.end()) role = it->second;
        out.push_back(ca::decide(who, record_of(repo), role));
    }
    co_return out;
}

DecisionTask decide(pg::Executor db, const models::User& viewer, const models::Repo& repo) {
    // The optional picks the overload for optional users; passing viewer itself would call this
    // same function again without end.
    std::optional<models::User> who(viewer);
    co_return co_await decide(db, who, repo);
}

}  // namespace repo_access
