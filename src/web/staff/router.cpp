/*
 * Builds the route table for the staff pages by pairing paths and methods with handlers, one local
 * function per family. Each of these functions fills its own http::Router with complete paths, and
 * router() merges the results without adding a prefix. Handlers pass through page() on
 * registration, so they share the PageTask shape. A family's routes join the table only through
 * its merge in router().
 */
#include "web/staff/router.hpp"

#include <string>

#include "web/staff/invites.hpp"
#include "web/staff/protections.hpp"
#include "web/staff/rate_limits.hpp"
#include "web/staff/repos.hpp"
#include "web/staff/settings.hpp"
#include "web/staff/teams.hpp"
#include "web/staff/users.hpp"
#include "web/timers/pages.hpp"

namespace web::staff {

namespace {

// Reading and saving share one path. The save handler redirects back to this same path, which
// settings.cpp spells out again as kPage, so the two must change together.
http::Router settings_routes() {
    http::Router r;
    r.get("/staff/site-settings", page(settings::site_settings_page)).post("/staff/site-settings", page(settings::update_site_settings));
    return r;
}

// Names in braces are looked up by handlers as strings, so renaming one means changing its
// handlers too. Creating a user posts to the path of its own form, /staff/users/new, while a new
// token posts to the list path /tokens and /tokens/new only shows the form.
http::Router user_routes() {
    http::Router r;
    r.get("/staff/users", page(users::users_page));
    r.get("/staff/users/new", page(users::new_user_page)).post("/staff/users/new", page(users::create_user));
    r.get("/staff/users/{uuid}", page(users::user_page)).post("/staff/users/{uuid}", page(users::update_user));
    r.get("/staff/users/{uuid}/teams", page(users::user_teams_page)).post("/staff/users/{uuid}/teams", page(users::add_user_to_team));
    r.get("/staff/users/{uuid}/repos", page(users::user_repos_page));
    r.get("/staff/users/{uuid}/tokens", page(users::user_tokens_page)).post("/staff/users/{uuid}/tokens", page(users::create_user_token));
    r.get("/staff/users/{uuid}/tokens/new", page(users::new_user_token_page));
    r.get("/staff/users/{uuid}/password", page(users::user_password_page))
        .post("/staff/users/{uuid}/password", page(users::update_user_password));
    r.post("/staff/users/{uuid}/tokens/{token_uuid}/revoke", page(users::revoke_user_token));
    r.post("/staff/users/{uuid}/tokens/{token_uuid}/delete", page(users::delete_user_token));
    return r;
}

// A repository's status change and deletion have their own POST paths, apart from the settings
// save at /staff/repos/{uuid}, so neither depends on a field of the settings form.
http::Router repo_routes() {
    http::Router r;
    r.get("/staff/repos", page(repos::repos_page));
    r.get("/staff/repos/{uuid}", page(repos::repo_page)).post("/staff/repos/{uuid}", page(repos::update_repo));
    r.post("/staff/repos/{uuid}/status", page(repos::update_repo_status));
    r.post("/staff/repos/{uuid}/delete", page(repos::delete_repo));
    return r;
}

// Two POST patterns have the shape of /members/new: the literal one for adding and
// /members/{user_uuid} for a role change. Without the literal route, the word new would stand
// where the role change expects a user's uuid. The member handlers read "uuid" as the team and
// "user_uuid" as the member.
http::Router team_routes() {
    http::Router r;
    r.get("/staff/teams", page(teams::teams_page));
    r.get("/staff/teams/new", page(teams::team_new_page)).post("/staff/teams/new", page(teams::team_create));
    r.get("/staff/teams/{uuid}", page(teams::team_page)).post("/staff/teams/{uuid}", page(teams::team_update));
    r.get("/staff/teams/{uuid}/members", page(teams::team_members_page));
    r.get("/staff/teams/{uuid}/members/new", page(teams::member_new_page)).post("/staff/teams/{uuid}/members/new", page(teams::member_add));
    r.post("/staff/teams/{uuid}/members/{user_uuid}", page(teams::member_role_update));
    r.post("/staff/teams/{uuid}/members/{user_uuid}/remove", page(teams::member_remove));
    r.get("/staff/teams/{uuid}/repos", page(teams::team_repos_page));
    r.get("/staff/teams/{uuid}/repos/new", page(teams::team_repo_new_page))
        .post("/staff/teams/{uuid}/repos/new", page(teams::team_repo_create));
    return r;
}

http::Router protection_routes() {
    http::Router r;
    // A std::string, not a literal, so that the longer paths can be joined with +. For example, p
    // + "/{protection_uuid}/approvers" becomes
    // /staff/repos/{uuid}/protections/{protection_uuid}/approvers.
    const std::string p = "/staff/repos/{uuid}/protections";
    r.get(p, page(repos::protections_page)).post(p, page(repos::protection_create));
    r.get(p + "/new", page(repos::protection_new_page));
    r.get(p + "/{protection_uuid}", page(repos::protection_edit_page)).post(p + "/{protection_uuid}", page(repos::protection_update));
    r.post(p + "/{protection_uuid}/delete", page(repos::protection_delete));
    r.post(p + "/{protection_uuid}/approvers", page(repos::protection_approver_add));
    r.post(p + "/{protection_uuid}/approvers/{user_uuid}/delete", page(repos::protection_approver_remove));
    return r;
}

http::Router invite_routes() {
    http::Router r;
    r.get("/staff/invites", page(invites::invite_list_page));
    r.get("/staff/invites/new", page(invites::new_invite_page)).post("/staff/invites/new", page(invites::create_invite));
    r.get("/staff/invites/{uuid}", page(invites::invite_page)).post("/staff/invites/{uuid}", page(invites::update_invite));
    r.post("/staff/invites/{uuid}/delete", page(invites::delete_invite));
    return r;
}

http::Router rate_limit_routes() {
    http::Router r;
    r.get("/staff/rate-limits", page(rate_limits::rate_limits_page));
    // The switch settings are saved at a fixed word in the position where a rate limit's uuid
    // stands in the routes below, and this word is registered for POST alone.
    r.post("/staff/rate-limits/settings", page(rate_limits::save_rate_limit_settings));
    r.get("/staff/rate-limits/new", page(rate_limits::new_rate_limit_page));
    r.post("/staff/rate-limits/new", page(rate_limits::create_rate_limit));
    r.get("/staff/rate-limits/{uuid}", page(rate_limits::rate_limit_page));
    r.post("/staff/rate-limits/{uuid}", page(rate_limits::update_rate_limit));
    r.post("/staff/rate-limits/{uuid}/delete", page(rate_limits::delete_rate_limit));
    return r;
}

}  // namespace

// A 303 makes the browser fetch the target with GET. The target must stay a path that
// settings_routes registers for GET.
PageTask index(http::Request&) { co_return http::Response::redirect("/staff/site-settings", 303); }

// Each call builds a new table. The timer pages bring their staff routes from their own module,
// while the other families come from the functions above.
http::Router router() {
    http::Router r;
    r.get("/staff", page(index));
    r.merge(settings_routes());
    r.merge(user_routes());
    r.merge(repo_routes());
    r.merge(team_routes());
    r.merge(protection_routes());
    r.merge(invite_routes());
    r.merge(rate_limit_routes());
    r.merge(timers::staff_routes());
    return r;
}

}  // namespace web::staff
