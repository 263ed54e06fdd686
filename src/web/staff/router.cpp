#include "web/staff/router.hpp"

#include "web/staff/repos.hpp"
#include "web/staff/settings.hpp"
#include "web/staff/users.hpp"
#include "web/timers/pages.hpp"

namespace web::staff {

namespace {

http::Router settings_routes() {
    http::Router r;
    r.get("/staff/site-settings", page(settings::site_settings_page)).post("/staff/site-settings", page(settings::update_site_settings));
    return r;
}

http::Router user_routes() {
    http::Router r;
    r.get("/staff/users", page(users::users_page));
    r.get("/staff/users/new", page(users::new_user_page)).post("/staff/users/new", page(users::create_user));
    r.get("/staff/users/{uuid}", page(users::user_page)).post("/staff/users/{uuid}", page(users::update_user));
    r.get("/staff/users/{uuid}/teams", page(users::user_teams_page)).post("/staff/users/{uuid}/teams", page(users::add_user_to_team));
    r.get("/staff/users/{uuid}/repos", page(users::user_repos_page));
    r.get("/staff/users/{uuid}/tokens", page(users::user_tokens_page)).post("/staff/users/{uuid}/tokens", page(users::create_user_token));
    r.get("/staff/users/{uuid}/tokens/new", page(users::new_user_token_page));
    r.get("/staff/users/{uuid}/password", page(users::user_password_page)).post("/staff/users/{uuid}/password", page(users::update_user_password));
    r.post("/staff/users/{uuid}/tokens/{token_uuid}/revoke", page(users::revoke_user_token));
    r.post("/staff/users/{uuid}/tokens/{token_uuid}/delete", page(users::delete_user_token));
    return r;
}

http::Router repo_routes() {
    http::Router r;
    r.get("/staff/repos", page(repos::repos_page));
    r.get("/staff/repos/{uuid}", page(repos::repo_page)).post("/staff/repos/{uuid}", page(repos::update_repo));
    r.post("/staff/repos/{uuid}/status", page(repos::update_repo_status));
    r.post("/staff/repos/{uuid}/delete", page(repos::delete_repo));
    return r;
}

}  // namespace

PageTask index(http::Request&) { co_return http::Response::redirect("/staff/site-settings", 303); }

http::Router router() {
    http::Router r;
    r.get("/staff", page(index));
    r.merge(settings_routes());
    r.merge(user_routes());
    r.merge(repo_routes());
    r.merge(timers::staff_routes());
    return r;
}

}  // namespace web::staff
