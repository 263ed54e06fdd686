#pragma once
// The first step of every page and action on one repository of a person's own area: the repository named by
// UUID (a personal one under /profile/repos, one of the path's team under /profile/teams/{uuid}/repos), live
// (a private one's state is told only to who may read it), with the viewer's standing from the one access
// decision. With `manage` set, only those who may manage it pass ("repo_owner") and an archived repository is
// refused ("repo_archived"); without it everybody who passed the owner checks does, and the caller asks
// `can_manage` where it needs it.
#include <boost/asio/awaitable.hpp>

#include <boost/json/object.hpp>

#include <expected>

#include "core/access.hpp"
#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "ops/open_repo.hpp"
#include "web/error.hpp"
#include "web/profile/frame.hpp"

namespace web::profile {

struct ManagedRepo {
    models::Repo repo;
    models::User owner;  // the creator
    core::access::Decision decision;
    bool can_manage() const { return decision.manage.allowed(); }
    // The team's owner, or the creator: whose the repository is, staff powers aside.
    bool is_owner() const { return decision.owns; }
};

// NotFound "repo with uuid '<uuid>' not found" for no row; NotFound "repo" for a team repository, and for one
// that is deleted or inactive to whoever could read it were it live. A viewer who may not read a private
// repository passes in every state and meets the refusals of a live one (the settings page's own, or
// "repo_owner"), so its state is not told to them.
boost::asio::awaitable<std::expected<ManagedRepo, WebError>> load_managed_repo(const core::state::AppState& state, const models::User& user,
                                                                               const pg::Uuid& repo_uuid, bool manage);

struct ManagedTeamRepo {
    models::Team team;
    models::Repo repo;
    core::access::Decision decision;
    bool can_manage() const { return decision.manage.allowed(); }
    // The team's owner, or the creator: whose the repository is, staff powers aside.
    bool is_owner() const { return decision.owns; }
};

// The team first (its not-found), then the repository (as above, "repo" also for another team's, and for a
// deleted or inactive one to whoever could read it were it live), then the membership gate (Forbidden
// "team_member", staff admitted), then `manage`. A private repository's stranger is a non-member, who hears
// "team_member" in every state of it.
boost::asio::awaitable<std::expected<ManagedTeamRepo, WebError>> load_managed_team_repo(const core::state::AppState& state,
                                                                                        const models::User& user, const pg::Uuid& team_uuid,
                                                                                        const pg::Uuid& repo_uuid, bool manage);

// A user as these pages show them: the e-mail address only to the user and staff.
boost::json::object user_value(const models::User& user, const models::User& viewer);

// How the operations name these repositories.
ops::RepoLocator personal_locator(const models::Repo& repo);
ops::RepoLocator team_locator(const models::Team& team, const models::Repo& repo);

// A repository of either side as the pages of one repository need it: personal routes name it by `{uuid}`,
// team routes by `{uuid}` (the team) and `{repo_uuid}`.
struct ProfileRepo {
    std::optional<models::Team> team;   // a team repository
    std::optional<models::User> owner;  // a personal repository's creator
    models::Repo repo;
    core::access::Decision decision;
    ops::RepoLocator locator;
    std::string page_path, list_path;  // its settings page, and the list it is in

    bool can_manage() const { return decision.manage.allowed(); }
    // The team's owner, or the creator: whose the repository is, staff powers aside.
    bool is_owner() const { return decision.owns; }
};
using ProfileRepoResult = std::expected<ProfileRepo, WebError>;

// The path's UUIDs refused as the path reader refuses them (400), before anything else is read.
std::optional<http::Response> bad_repo_path(const http::Request& req, bool team);
boost::asio::awaitable<ProfileRepoResult> load_profile_repo(const Frame& frame, const http::Request& req, bool team, bool manage);

}  // namespace web::profile
