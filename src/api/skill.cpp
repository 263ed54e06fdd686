#include "api/skill.hpp"

#include <boost/json/serialize.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "db/api_token.hpp"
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

std::expected<OwnerPath, http::Rejection> owner_path(const http::Request& req, Owner owner) {
    OwnerPath p;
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

op::Task<AuthorizedSkillScope> resolve(pg::Executor db, models::User actor, Owner owner, const OwnerPath& path) {
    switch (owner) {
        case Owner::User: co_return co_await op::resolve_user_scope(db, std::move(actor), path.first);
        case Owner::Team: co_return co_await op::resolve_team_scope(db, std::move(actor), path.first);
        case Owner::UserRepo:
            // "self" names the caller here too; the account cannot exist, the name being reserved.
            if (path.first == "self") {
                std::string username = actor.username.value;
                co_return co_await op::resolve_user_repo_scope(db, std::move(actor), username, path.second);
            }
            co_return co_await op::resolve_user_repo_scope(db, std::move(actor), path.first, path.second);
        case Owner::TeamRepo: co_return co_await op::resolve_team_repo_scope(db, std::move(actor), path.first, path.second);
    }
    co_return ops::fail(ops::OpError::not_found("skill", "Skill not found."));
}

// The caller, loaded again from the token, and the owner scope it asks for.
asio::awaitable<ApiResult<AuthorizedSkillScope>> scope_of(const core::state::AppState& state, const auth::ApiAuth& auth, Owner owner,
                                                          const OwnerPath& path) {
    pg::Executor db(state.db);
    auto user = co_await models::api_token::resolve_user(db, auth.token);
    if (!user) co_return std::unexpected(api_error_from_db(user.error()));
    auto scope = co_await resolve(db, std::move(*user), owner, path);
    if (!scope) co_return std::unexpected(api_error_from_op(scope.error()));
    co_return std::move(*scope);
}

asio::awaitable<std::expected<std::string, http::Rejection>> content_of(http::Request& req) {
    auto body = co_await json_body(req, records::kSkillContentForm);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return JsonFields(*body).required_string("content");
}

// One handler per method and item form; the owner form is bound when the routes are registered.
enum class Action { List, Create, Get, Replace, Delete };

asio::awaitable<http::Response> handle(http::Request& req, Owner owner, Action action) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto path = owner_path(req, owner);
    if (!path) co_return path.error().response();
    std::string slug;
    if (action == Action::Get || action == Action::Replace || action == Action::Delete) {
        auto s = http::path_param(req, "skill_slug");
        if (!s) co_return s.error().response();
        slug = std::move(*s);
    }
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
    auto scope = co_await scope_of(state, *auth, owner, *path);
    if (!scope) co_return scope.error().into_response();
    switch (action) {
        case Action::List: co_return co_await list_skills(state, *scope, *paging);
        case Action::Create: co_return co_await create_skill(state, *scope, content);
        case Action::Get: co_return co_await get_skill(state, *scope, slug);
        case Action::Replace: co_return co_await replace_skill(state, *scope, slug, content);
        case Action::Delete: co_return co_await delete_skill(state, *scope, slug);
    }
    co_return not_found().into_response();
}

http::Handler handler(Owner owner, Action action) {
    return [owner, action](http::Request& req) { return handle(req, owner, action); };
}

}  // namespace

asio::awaitable<http::Response> list_skills(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                            const core::paging::Paging& paging) {
    auto rows = co_await op::list(state.db, scope.target, paging.limit_plus_one(), paging.offset());
    if (!rows) co_return api_error_from_op(rows.error()).into_response();
    auto page = paging.fill(std::move(*rows));
    auto body = page.to_json([](const models::Skill& s) { return models::skill::summary_json(s); });
    co_return http::Response::json(200, boost::json::serialize(body));
}

asio::awaitable<http::Response> create_skill(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                             const std::string& content) {
    auto document = op::read_document(content);
    if (!document) co_return api_error_from_op(document.error()).into_response();
    auto created = co_await op::create(state, scope, *document);
    if (!created) co_return api_error_from_op(created.error()).into_response();
    co_return skill_json(201, *created);
}

asio::awaitable<http::Response> get_skill(const core::state::AppState& state, const AuthorizedSkillScope& scope, const std::string& slug) {
    auto found = co_await op::find_by_slug(state.db, scope.target, slug);
    if (!found) co_return api_error_from_op(found.error()).into_response();
    co_return skill_json(200, *found);
}

asio::awaitable<http::Response> replace_skill(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                              const std::string& slug, const std::string& content) {
    auto found = co_await op::find_by_slug(state.db, scope.target, slug);
    if (!found) co_return api_error_from_op(found.error()).into_response();
    auto document = op::read_document(content);
    if (!document) co_return api_error_from_op(document.error()).into_response();
    auto replaced = co_await op::replace(state, scope, *found, *document);
    if (!replaced) co_return api_error_from_op(replaced.error()).into_response();
    co_return skill_json(200, *replaced);
}

asio::awaitable<http::Response> delete_skill(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                             const std::string& slug) {
    auto found = co_await op::find_by_slug(state.db, scope.target, slug);
    if (!found) co_return api_error_from_op(found.error()).into_response();
    auto removed = co_await op::remove(state, scope, *found);
    if (!removed) co_return api_error_from_op(removed.error()).into_response();
    co_return http::Response::empty(204);
}

http::Router router() {
    http::Router r;
    const std::pair<const char*, Owner> owners[] = {{"/users/{username}", Owner::User},
                                                    {"/teams/{team_slug}", Owner::Team},
                                                    {"/users/{username}/repos/{repo_slug}", Owner::UserRepo},
                                                    {"/teams/{team_slug}/repos/{repo_slug}", Owner::TeamRepo}};
    for (const auto& [prefix, owner] : owners) {
        const std::string list = std::string(prefix) + "/skills";
        const std::string item = list + "/{skill_slug}";
        r.get(list, handler(owner, Action::List)).post(list, handler(owner, Action::Create));
        r.get(item, handler(owner, Action::Get)).put(item, handler(owner, Action::Replace)).del(item, handler(owner, Action::Delete));
    }
    return r;
}

}  // namespace api::skill
