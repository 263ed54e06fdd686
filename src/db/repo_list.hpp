#pragma once
// The paged repository lists behind the profile, staff, user and team pages and the REST API. Every list
// returns at most per_page + 1 rows; searches are case-insensitive substring matches in which "%" and "_"
// act as wildcards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/listing.hpp"
#include "db/repo.hpp"

namespace models {

// A team repository with the listing user's role in its team.
struct RepoWithRole {
    Repo repo;  // team_id, team_uuid and team_name always present
    TeamMemberRole member_role = TeamMemberRole::Member;
};

// Filters of list_for_user.
struct UserRepoListFilter {
    std::optional<pg::Uuid> uuid;
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<RepoStatus> status;
    std::optional<RepoVisibility> visibility;
    std::optional<ListOrder> order;  // "created_at"
};

// Filters of list_for_team and list_all.
struct RepoListFilter {
    std::optional<pg::Uuid> uuid;
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<bool> is_active;
    std::optional<RepoStatus> status;
    std::optional<RepoVisibility> visibility;
    std::optional<ListOrder> order;  // "created_at"
};

// Filters of list_team_repos_for_user.
struct TeamRepoListFilter {
    std::optional<pg::Uuid> uuid;
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<TeamUuid> team_uuid;
    std::optional<bool> is_active;
    std::optional<RepoStatus> status;
    std::optional<RepoVisibility> visibility;
    std::optional<TeamMemberRole> member_role;
    std::optional<ListOrder> order;  // "created_at"
    bool skip_deleted = false;       // leave out deleted repositories whatever `status` says
};

namespace repo {

// The user's own personal repositories that are active and not deleted. Order: the asked sort, then
// created_at and slug.
Task<std::vector<Repo>> list_for_user(pg::Executor db, UserId user_id, const UserRepoListFilter& filter, const ListPage& page);
// As list_for_user, public ones only, by slug.
Task<std::vector<Repo>> list_public_for_user(pg::Executor db, UserId user_id, const ListPage& page);
// As list_for_user without filters, by slug alone.
Task<std::vector<Repo>> list_personal_by_slug(pg::Executor db, UserId user_id, const ListPage& page);
// The repositories of the team, whatever their visibility, by slug; deleted and inactive ones only with
// `with_gone`.
Task<std::vector<Repo>> list_all_for_team(pg::Executor db, TeamId team_id, const ListPage& page, bool with_gone);
// Order of the next three: the asked sort, then created_at and id.
Task<std::vector<Repo>> list_for_team(pg::Executor db, TeamId team_id, const RepoListFilter& filter, const ListPage& page);
Task<std::vector<Repo>> list_all(pg::Executor db, const RepoListFilter& filter, const ListPage& page);
// The repositories of every team the user belongs to, with the user's role there.
Task<std::vector<RepoWithRole>> list_team_repos_for_user(pg::Executor db, UserId user_id, const TeamRepoListFilter& filter,
                                                         const ListPage& page);
// The active, not deleted repositories of the team with exactly this slug, by slug; an unknown slug is an
// empty list.
Task<std::vector<Repo>> list_for_team_slug(pg::Executor db, std::string_view team_slug, const ListPage& page);
Task<std::vector<Repo>> list_public_for_team_slug(pg::Executor db, std::string_view team_slug, const ListPage& page);

}  // namespace repo
}  // namespace models
