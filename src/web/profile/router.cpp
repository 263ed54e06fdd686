/*
 * Maps the addresses under /profile to their handlers, one function per area, and router() merges
 * these groups into the router it returns. Each handler is a coroutine that page() adapts for the
 * router. GET shows a page and POST carries a change, since HTML forms send only these two
 * methods; actions such as delete therefore get a path segment of their own. Names in braces are
 * the parameters handlers look up, so a route and its handler have to agree on them.
 */
#include "web/profile/router.hpp"

#include "web/page.hpp"
#include "web/profile/account.hpp"
#include "web/profile/members.hpp"
#include "web/profile/protections.hpp"
#include "web/profile/repo_settings.hpp"
#include "web/profile/repos.hpp"
#include "web/profile/teams.hpp"
#include "web/profile/timers.hpp"
#include "web/profile/tokens.hpp"
#include "web/timers/pages.hpp"

namespace web::profile {

namespace {

http::Router account_routes() {
    http::Router r;
    r.get("/profile", page(profile_page)).post("/profile", page(profile_update));
    r.get("/profile/password", page(password_page)).post("/profile/password", page(password_update));
    return r;
}

http::Router token_routes() {
    http::Router r;
    // The form is shown at /new but creation posts to the collection, as with timers; teams and
    // repositories post to /new itself.
    r.get("/profile/tokens", page(tokens_page)).post("/profile/tokens", page(token_create));
    r.get("/profile/tokens/new", page(token_new));
    r.post("/profile/tokens/{uuid}/revoke", page(token_revoke));
    r.post("/profile/tokens/{uuid}/delete", page(token_delete));
    return r;
}

http::Router team_routes() {
    http::Router r;
    r.get("/profile/teams", page(teams_page));
    r.get("/profile/teams/new", page(team_new_page)).post("/profile/teams/new", page(team_create));
    r.get("/profile/teams/{uuid}", page(team_page)).post("/profile/teams/{uuid}", page(team_update));
    r.get("/profile/teams/{uuid}/members", page(team_members_page));
    r.get("/profile/teams/{uuid}/members/new", page(team_member_new_page)).post("/profile/teams/{uuid}/members/new", page(team_member_add));
    // `uuid` is the team and `user_uuid` the member. A POST to the member's own address updates
    // the role, so removal needs the extra segment.
    r.post("/profile/teams/{uuid}/members/{user_uuid}", page(team_member_role_update));
    r.post("/profile/teams/{uuid}/members/{user_uuid}/remove", page(team_member_remove));
    return r;
}

http::Router repo_routes() {
    http::Router r;
    r.get("/profile/repos", page(personal_repos_page));
    r.get("/profile/repos/new", page(personal_repo_new)).post("/profile/repos/new", page(personal_repo_create));
    // The repository is called `uuid` here and `repo_uuid` in the status and delete routes below;
    // renaming either means changing its handler as well.
    r.get("/profile/repos/{uuid}", page(personal_repo_settings_page)).post("/profile/repos/{uuid}", page(personal_repo_update));
    r.post("/profile/repos/{repo_uuid}/status", page(personal_repo_status));
    r.post("/profile/repos/{repo_uuid}/delete", page(personal_repo_delete));
    // team_repo_create builds this address by hand for its redirect, so a change of the path has
    // to be made there too.
    const std::string team_repo = "/profile/teams/{team_uuid}/repos/{repo_uuid}";
    // In the list and creation routes `uuid` is the team, the name their handlers pass to
    // uuid_param; the routes for one repository say `team_uuid` instead.
    r.get("/profile/teams/{uuid}/repos", page(team_repos_page));
    r.get("/profile/teams/{uuid}/repos/new", page(team_repo_new)).post("/profile/teams/{uuid}/repos/new", page(team_repo_create));
    r.get(team_repo, page(team_repo_settings_page)).post(team_repo, page(team_repo_settings_update));
    r.post(team_repo + "/status", page(team_repo_status));
    r.post(team_repo + "/delete", page(team_repo_delete));
    return r;
}

http::Router protection_routes() {
    http::Router r;
    // The personal routes under `p` and the team routes under `t` form the same set with different
    // handlers. A route added to one side needs its twin if the two are to stay alike.
    const std::string p = "/profile/repos/{repo_uuid}/protections";
    r.get(p, page(personal_repo_protections)).post(p, page(personal_repo_protection_create));
    r.get(p + "/new", page(personal_repo_protection_new));
    r.get(p + "/{protection_uuid}", page(personal_repo_protection_edit))
        .post(p + "/{protection_uuid}", page(personal_repo_protection_update));
    r.post(p + "/{protection_uuid}/delete", page(personal_repo_protection_delete));
    r.post(p + "/{protection_uuid}/approvers", page(personal_repo_protection_approver_add));
    r.post(p + "/{protection_uuid}/approvers/{user_uuid}/delete", page(personal_repo_protection_approver_remove));
    const std::string t = "/profile/teams/{team_uuid}/repos/{repo_uuid}/protections";
    r.get(t, page(team_repo_protections)).post(t, page(team_repo_protection_create));
    r.get(t + "/new", page(team_repo_protection_new));
    r.get(t + "/{protection_uuid}", page(team_repo_protection_edit)).post(t + "/{protection_uuid}", page(team_repo_protection_update));
    r.post(t + "/{protection_uuid}/delete", page(team_repo_protection_delete));
    r.post(t + "/{protection_uuid}/approvers", page(team_repo_protection_approver_add));
    r.post(t + "/{protection_uuid}/approvers/{user_uuid}/delete", page(team_repo_protection_approver_remove));
    return r;
}

http::Router timer_routes() {
    http::Router r;
    r.get("/profile/timers", page(timers_page)).post("/profile/timers", page(timer_create));
    r.get("/profile/timers/new", page(timer_new_page));
    r.get("/profile/timers/{timer_uuid}", page(timer_edit_page)).post("/profile/timers/{timer_uuid}", page(timer_update));
    r.post("/profile/timers/{timer_uuid}/delete", page(timer_delete));
    // Adds the routes that web::timers supplies for the profile area to the ones above.
    r.merge(timers::profile_routes());
    return r;
}

}  // namespace

// A new group of routes takes effect only once it is merged here.
http::Router router() {
    http::Router r;
    r.merge(account_routes());
    r.merge(token_routes());
    r.merge(team_routes());
    r.merge(repo_routes());
    r.merge(protection_routes());
    r.merge(timer_routes());
    return r;
}

}  // namespace web::profile
