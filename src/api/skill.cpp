/*
 * Serves skills for four kinds of owner through one handler. The router binds an owner form and an
 * action to each route, and handle reads just the input which that action needs. Reads then judge
 * the caller, resolve the owner into an AuthorizedSkillScope and query within it. Writes skip that
 * step and pass the unresolved owner reference to the operation with the caller.
 */
#include "api/skill.hpp"

#include <boost/json/serialize.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "db/skill.hpp"
#include "http/extract.hpp"

namespace asio = boost::asio;

namespace api::skill {

namespace {

using skills::AuthorizedSkillScope;
namespace op = ops::skill;

http::Response skill_json(int status, const models::Skill& skill) {
    return http::Response::json(status, boost::json::serialize(models::skill::detail_json(skill)));
}

// Which of the four owner forms a route serves, and how its path names the owner.
enum class Owner { User, Team, UserRepo, TeamRepo };

// The path parameters that name the owner.
struct OwnerPath {
    std::string first;   // username or team slug
    std::string second;  // repository slug, for repository owners
};

// Reads the owner from the path. For TeamRepo, /teams/core/repos/site gives first "core" and
// second "site"; for User and Team, second stays empty.
std::expected<OwnerPath, http::Rejection> owner_path(const http::Request& req, Owner owner) {
    OwnerPath p;
    // The names asked for here must match the placeholders in router().
    auto first = http::path_param(req, owner == Owner::User || owner == Owner::UserRepo ? "username" : "team_slug");
    if (!first) return std::unexpected(first.error());
    p.first = std::move(*first);
    if (owner == Owner::UserRepo || owner == Owner::TeamRepo) {
        auto repo = http::path_param(req, "repo_slug");
        if (!repo) return std::unexpected(repo.error());
        p.second = std::move(*repo);
    }
    return p;
}

op::ScopeRef scope_ref(Owner owner, const OwnerPath& path) {
    using K = op::ScopeRef::Kind;
    // The last arm takes whatever is left, so a new owner form needs an arm of its own or it is
    // treated as TeamRepo.
    const K kind = owner == Owner::User ? K::User : owner == Owner::Team ? K::Team : owner == Owner::UserRepo ? K::UserRepo : K::TeamRepo;
    return op::ScopeRef{kind, path.first, path.second};
}

// The owner scope the caller asks for.
asio::awaitable<ApiResult<AuthorizedSkillScope>> scope_of(const core::state::AppState& state, const auth::ApiAuth& auth, Owner owner,
                                                          const OwnerPath& path) {
    // Used by the reads alone. The scope it returns is what list_skills and get_skill require, so
    // they cannot be called with a bare path.
    pg::Executor db(state.db);
    const auto ref = scope_ref(owner, path);
    auto scope = co_await op::resolve_scope(db, auth.user, ref);
    if (!scope) co_return std::unexpected(api_error_from_op(scope.error()));
    co_return std::move(*scope);
}

// Reads the one field a create or replace needs; a body without content is refused.
asio::awaitable<std::expected<std::string, http::Rejection>> content_of(http::Request& req) {
    auto body = co_await json_body(req, records::kSkillContentForm);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return JsonFields(*body).required_string("content");
}

// One handler per method and item form; the owner form is bound when the routes are registered.
enum class Action { List, Create, Get, Replace, Delete };

// Gives the three writes one answer form. The removal also yields a skill on success, but with
// status 204 it is dropped and the body stays empty.
http::Response write_response(const ops::Result<models::Skill>& done, int status) {
    if (!done) return api_error_from_op(done.error()).into_response();
    return status == 204 ? http::Response::empty(204) : skill_json(status, *done);
}

// A write: its unit of work judges the token in its first round, beside the scope's first read.
asio::awaitable<http::Response> write(const core::state::AppState& state, ops::Caller& caller, Owner owner, const OwnerPath& path,
                                      Action action, const std::string& slug, const std::string& content) {
    // The reference arguments belong to handle's frame, which awaits this coroutine in place, so
    // they outlive the operation.
    const auto ref = scope_ref(owner, path);
    if (action == Action::Create) {
        auto created = co_await op::create(state, caller, ref, content);
        co_return write_response(created, 201);
    }
    if (action == Action::Replace) {
        auto replaced = co_await op::replace(state, caller, ref, slug, content);
        co_return write_response(replaced, 200);
    }
    // Reached by whatever is neither Create nor Replace. The caller must therefore pass only write
    // actions: a List or Get sent here would remove a skill.
    auto removed = co_await op::remove(state, caller, ref, slug);
    co_return write_response(removed, 204);
}

// Writes judge the token in their unit of work's first round.
asio::awaitable<http::Response> handle(http::Request& req, auth::RouteCaller& caller, Owner owner, Action action) {
    // Reads input in the order owner, slug, paging, content, and stops at the first refusal. None
    // of these steps judges the token, so the route's frame decides whether a bad token's refusal
    // replaces theirs.
    const auto& state = core::state::from(req);
    auto path = owner_path(req, owner);
    if (!path) co_return path.error().response();
    std::string slug;
    // List and Create have no skill_slug in their path, so asking for it would refuse them; their
    // slug stays empty.
    if (action == Action::Get || action == Action::Replace || action == Action::Delete) {
        auto s = http::path_param(req, "skill_slug");
        if (!s) co_return s.error().response();
        slug = std::move(*s);
    }
    // Filled for List alone, which is the same condition under which it is dereferenced below.
    std::optional<core::paging::Paging> paging;
    if (action == Action::List) {
        auto p = core::paging::paging_from_request(req, state);
        if (!p) co_return p.error().response();
        paging = std::move(*p);
    }
    std::string content;
    if (action == Action::Create || action == Action::Replace) {
        auto c = co_await content_of(req);
        if (!c) co_return c.error().response();
        content = std::move(*c);
    }
    // Writes leave before caller.auth(). A new write action must be added to this condition, or it
    // would run as a read.
    if (action == Action::Create || action == Action::Replace || action == Action::Delete)
        co_return co_await write(state, caller.operation(), owner, *path, action, slug, content);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    auto scope = co_await scope_of(state, *auth, owner, *path);
    if (!scope) co_return scope.error().into_response();
    // Only List and Get arrive here, so what is not List is a Get.
    if (action == Action::List) co_return co_await list_skills(state, *scope, *paging);
    co_return co_await get_skill(state, *scope, slug);
}

// Captures by value, since the handler outlives the registration loop. The lambda is no coroutine
// itself: it returns the one made by handle, which holds its own copies of owner and action.
http::Handler handler(Owner owner, Action action) {
    return auth::token_route([owner, action](http::Request& req, auth::RouteCaller& caller) { return handle(req, caller, owner, action); });
}

}  // namespace

asio::awaitable<http::Response> list_skills(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                            const core::paging::Paging& paging) {
    // Asks for one row more than the page's limit and hands the rows to fill with that extra one
    // included.
    auto rows = co_await op::list(state.db, scope.target, paging.limit_plus_one(), paging.offset());
    if (!rows) co_return api_error_from_op(rows.error()).into_response();
    auto page = paging.fill(std::move(*rows));
    // The list shows the summary form; the detail form is kept for answers with a single skill.
    auto body = page.to_json([](const models::Skill& s) { return models::skill::summary_json(s); });
    co_return http::Response::json(200, boost::json::serialize(body));
}

// Looks the slug up within the scope's target, so the same slug under another owner is not what is
// asked for.
asio::awaitable<http::Response> get_skill(const core::state::AppState& state, const AuthorizedSkillScope& scope, const std::string& slug) {
    auto found = co_await op::find_by_slug(state.db, scope.target, slug);
    if (!found) co_return api_error_from_op(found.error()).into_response();
    co_return skill_json(200, *found);
}

http::Router router() {
    http::Router r;
    const std::pair<const char*, Owner> owners[] = {{"/users/{username}", Owner::User},
                                                    {"/teams/{team_slug}", Owner::Team},
                                                    {"/users/{username}/repos/{repo_slug}", Owner::UserRepo},
                                                    {"/teams/{team_slug}/repos/{repo_slug}", Owner::TeamRepo}};
    // Registers five routes per owner, twenty in all. The prefix "/users/{username}" gives
    // "/users/{username}/skills" for list and create, and the same with "/{skill_slug}" for get,
    // replace and delete.
    for (const auto& [prefix, owner] : owners) {
        const std::string list = std::string(prefix) + "/skills";
        const std::string item = list + "/{skill_slug}";
        r.get(list, handler(owner, Action::List)).post(list, handler(owner, Action::Create));
        r.get(item, handler(owner, Action::Get)).put(item, handler(owner, Action::Replace)).del(item, handler(owner, Action::Delete));
    }
    return r;
}

}  // namespace api::skill
