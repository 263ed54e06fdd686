#pragma once
// Statement pieces shared by the repository statements (repo.cpp, repo_list.cpp). Macros so that every
// statement stays one compile-time string.

// The 22 columns of a Repo over a source aliased `repo`, its creator `user_` and its team `team`.
#define VOSKARN_REPO_COLUMNS                                                                             \
    "repo.id, repo.uuid, repo.created_by_id, user_.uuid as created_by_uuid,\n"                           \
    "  user_.username as created_by_username, repo.team_id, team.uuid as team_uuid,\n"                   \
    "  team.name as team_name, repo.name, repo.description, repo.about, repo.slug, repo.visibility,\n"   \
    "  repo.default_branch, repo.public_repo_pull_policy, repo.require_fastforward,\n"                   \
    "  repo.require_private_pulls, repo.status, repo.is_active, repo.max_disk_bytes, repo.disk_bytes,\n" \
    "  repo.created_at\n"

// The creator is always there (not-null foreign key); the team only for a team repository.
#define VOSKARN_REPO_JOINS                          \
    "join user_ on user_.id = repo.created_by_id\n" \
    "left join team on team.id = repo.team_id\n"

#define VOSKARN_REPO_SELECT "select " VOSKARN_REPO_COLUMNS "from repo\n" VOSKARN_REPO_JOINS

// Name and slug searches: "or" of the texts that are given; none given passes every repository.
#define VOSKARN_REPO_NAME_SLUG_SEARCH(name, slug)                     \
    "  and ((" name "::text is null and " slug                        \
    "::text is null)\n"                                               \
    "       or (" name "::text is not null and repo.name ilike " name \
    "::text)\n"                                                       \
    "       or (" slug "::text is not null and repo.slug ilike " slug "::text))\n"

// The optional created_at sort, then oldest first and `tie` as the tie-breaker.
#define VOSKARN_REPO_ORDER(field, dir, tie)               \
    "order by\n"                                          \
    "  case when " field "::text = 'created_at' and " dir \
    "::text = 'asc' then repo.created_at end asc,\n"      \
    "  case when " field "::text = 'created_at' and " dir \
    "::text = 'desc' then repo.created_at end desc,\n"    \
    "  repo.created_at asc, " tie " asc\n"
