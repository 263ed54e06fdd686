#pragma once
// Whose timers a team or repository timer page shows, for each of the five ways to reach them (a surface):
// a personal repository, a team, or a repository of that team under /profile, and any team or repository
// under /staff. The sign-in (or staff) gate, the owner the path names, then the timer operations' scope
// decision with the pages' own rights: a team's owners and staff for a team; for a repository, those who
// stand in it (its creator, a member of its team, staff) to see its timers, its writers to change them.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "http/request.hpp"
#include "ops/timers/operations.hpp"
#include "web/context.hpp"
#include "web/error.hpp"
#include "web/repo/values.hpp"

namespace web::timers {

// The five mounts, in the order the router merges them.
inline constexpr const char* kProfileTeamBase = "/profile/teams/{team_uuid}/timers";
inline constexpr const char* kProfilePersonalRepoBase = "/profile/repos/{repo_uuid}/timers";
inline constexpr const char* kProfileTeamRepoBase = "/profile/teams/{team_uuid}/repos/{repo_uuid}/timers";
inline constexpr const char* kStaffTeamBase = "/staff/teams/{team_uuid}/timers";
inline constexpr const char* kStaffRepoBase = "/staff/repos/{repo_uuid}/timers";

// What a page does with the timers: shows them (the list), or opens or sends a form that changes them.
enum class Need { View, Change };

struct TimerPageScope {
    const core::state::AppState* state = nullptr;
    RequestContext ctx;
    std::variant<models::Repo, models::Team> owner;
    models::User user;
    std::string base_path;                  // the list page, UUIDs lower-case hyphenated
    std::optional<models::Team> repo_team;  // profile_team_repo only
    std::string surface;
    bool can_manage = false;  // the signed-in user may change these timers
    ops::timer::Scope ops_scope;

    const models::Repo* repo() const { return std::get_if<models::Repo>(&owner); }
    // The owner when it is a team, else the repository's team where the surface holds it.
    const models::Team* team() const;
    const std::string& owner_name() const;
};
using ScopeResult = std::expected<TimerPageScope, WebError>;

// With Need::Change the change right is required: Forbidden "repo_archived" for an archived repository,
// "repo_owner" or "team_member" for a reader who may not write; a repository the user cannot read is not
// found ("repo"), and a team the user does not own is Forbidden "team_owner".
boost::asio::awaitable<ScopeResult> resolve_timer_scope(http::Request& req, Need need);

// The gate alone: the signed-in user (staff under /staff), or the way to sign in. A form post passes it before
// its form is read and checks the form's token, then opens the scope of the path with it.
struct TimerSignIn {
    RequestContext ctx;
    models::User user;
};
boost::asio::awaitable<std::expected<TimerSignIn, WebError>> timer_sign_in(http::Request& req);
boost::asio::awaitable<ScopeResult> resolve_timer_scope(http::Request& req, Need need, TimerSignIn signed_in);

// The timer `timer_uuid` names, of this scope: NotFound "timer with uuid '<text>' not found" for text that is
// no UUID, "not_found" for no such timer, "timer" for a timer of another owner.
boost::asio::awaitable<std::expected<models::Timer, WebError>> load_timer(const TimerPageScope& scope, const http::Request& req);

// The trail of the surface, ending "Timers" (or "Timers" linked and then `last`).
std::vector<repo::NameHref> timer_breadcrumbs(const TimerPageScope& scope, const std::optional<std::string>& last);

// The profile navigation's invites entry: read from the site settings on the profile surfaces only.
boost::asio::awaitable<std::expected<bool, WebError>> profile_invites_nav_enabled(const std::string& surface,
                                                                                  const core::state::AppState& state);

}  // namespace web::timers
