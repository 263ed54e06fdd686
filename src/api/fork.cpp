/*
 * Binds five fork routes to one repository prefix and answers them as JSON. The four reads share
 * gated_read, which takes a pooled connection, runs the access gate on it and hands both the
 * connection and the gate's answer to a small reader of the route's own. Creation parses the body
 * first, then check_fork judges caller, upstream, team and destination, and only then does
 * ops::fork::create_fork store the fork. Failures travel up as ApiError values and become
 * responses in the route coroutines, while body and paging faults bring a response of their own.
 */
#include "api/fork.hpp"

#include <fmt/format.h>

#include "api/body_records.hpp"
#include "api/fork_lookup.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "api/team.hpp"
#include "base/json.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/fork.hpp"
#include "ops/repo.hpp"
#include "pg/batch.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::repo {

namespace {

http::Response reject(const ApiError& e) { return e.into_response(); }
http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }
ApiError missing(std::string message) { return api_error_from_model_error(ModelError::not_found(std::move(message))); }
ApiError db_failure(const pg::Error& e) { return api_error_from_db(models::db_error(e)); }

// A store lookup whose absence answers 404 with a message of its own.
template <class T>
ApiResult<T> found(models::DbResult<T> r, const std::string& absent) {
    if (r) return std::move(*r);
    // NotFound alone takes the caller's wording; other database errors keep their own mapping, so
    // a failing query does not pass for a missing record.
    if (r.error().is(models::DbError::Kind::NotFound)) return std::unexpected(missing(absent));
    return std::unexpected(api_error_from_db(r.error()));
}

// What check_fork hands over, held by value so that it outlives the connection it was read on. An
// empty team means no team was asked for.
struct CheckedFork {
    models::User caller;
    models::Repo upstream;
    std::optional<models::Team> team;
};

// Everything decided before a fork is stored, on a pooled connection that goes back to the pool when this
// returns, so the fork's own transaction never waits for a second one. The caller is judged beside the
// upstream's lookup, in the check's first round, and before the upstream's answer is looked at.
asio::awaitable<ApiResult<CheckedFork>> check_fork(const core::state::AppState& state, const RepoPathScope& scope,
                                                   auth::RouteCaller& route_caller, const std::optional<std::string>& team_slug) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    pg::Batch batch(*session);
    // An asio awaitable does not start until it is awaited, so the lookup is only prepared here
    // and runs once auth_beside awaits it.
    auto upstream_read = find_repo_any_state(pg::Executor(batch), scope);
    auto [judged, upstream] = co_await auth::auth_beside(batch, route_caller, std::move(upstream_read));
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    models::User& caller = judged->user;
    if (!upstream) co_return std::unexpected(upstream.error());
    if (auto kept = co_await require_not_gone(db, repo_access::viewer_of(caller), *upstream, scope); !kept)
        co_return std::unexpected(std::move(kept.error()));
    // Read access to the upstream itself: a fork of a private repository needs access to that repository.
    if (auto read = co_await ensure_read_access(db, *upstream, caller); !read) co_return std::unexpected(read.error());
    std::optional<models::Team> team;
    // Presence decides, not content: a slug of "" is still looked up as a team. A failed lookup
    // ends the request before the destination is checked.
    if (team_slug) {
        auto t = co_await team::find_team(db, *team_slug);
        if (!t) co_return std::unexpected(t.error());
        team = std::move(*t);
    }
    auto allowed = co_await ops::fork::check_fork_destination(db, caller, *upstream, team);
    if (!allowed) co_return std::unexpected(api_error_from_op(allowed.error()));
    co_return CheckedFork{std::move(caller), std::move(*upstream), std::move(team)};
}

}  // namespace

asio::awaitable<ApiResult<models::RepoFork>> create_repo_fork(const core::state::AppState& state, const RepoPathScope& scope,
                                                              auth::RouteCaller& caller, const RepoForkCreate& body) {
    auto checked = co_await check_fork(state, scope, caller, body.owner_team_slug);
    if (!checked) co_return std::unexpected(checked.error());
    const auto& upstream = checked->upstream;
    // Each default is taken on its own: a body with only the name "b", for an upstream with name
    // and slug "a", gives name "b" and slug "a". A name or slug sent as "" counts as given and
    // goes on to create_fork as it is.
    std::string name = body.name.value_or(upstream.name);
    std::string slug = body.slug.value_or(upstream.slug);
    auto visibility = body.visibility.value_or(upstream.visibility);
    auto fork = co_await ops::fork::create_fork(state, upstream, checked->caller, name, checked->team, slug, visibility);
    if (!fork) co_return std::unexpected(api_error_from_op(fork.error()));
    co_return std::move(*fork);
}

namespace {

// Each word here must be one that from_word knows, since read_fork_create dereferences the
// conversion without a test; optional_word has already refused words outside this list.
constexpr std::string_view kVisibilities[] = {"public", "private"};

// Copies the known members out of the body and stops at the first fault, visibility before the
// three strings: {"name": 5, "visibility": "x"} is refused for its visibility. Members with other
// names are not looked at.
std::expected<RepoForkCreate, http::Rejection> read_fork_create(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    RepoForkCreate body;
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) body.visibility = *models::from_word<models::RepoVisibility>(**visibility);
    // Pairs each JSON key with the struct member it fills, so the three strings share one check.
    // An absent or null key leaves the optional empty, which create_repo_fork later tells apart
    // from "".
    for (auto [key, field] : {std::pair{"owner_team_slug", &RepoForkCreate::owner_team_slug}, std::pair{"name", &RepoForkCreate::name},
                              std::pair{"slug", &RepoForkCreate::slug}}) {
        auto text = f.optional_string(key);
        if (!text) return std::unexpected(text.error());
        body.*field = std::move(*text);
    }
    return body;
}

// A read about the forks of the repository a path names, by a caller the gate lets read it or its upstream:
// `read` runs on the connection the gate used, with the gate's answer.
template <class T, class Read>
asio::awaitable<ApiResult<T>> gated_read(const core::state::AppState& state, auth::RouteCaller& caller, const RepoPathScope& scope,
                                         const Read& read) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Batch batch(*session);
    auto gated = co_await gated_for_viewer(batch, caller, scope, Gate::ReadOrUpstream);
    if (!gated) co_return std::unexpected(gated.error());
    const pg::Executor db(*session);
    // Awaited here rather than handed back unstarted: the session, the gate's answer and the
    // executor are locals that the read uses, so they have to stay alive until it ends.
    co_return co_await read(db, *gated);
}

// Here the repository in the path is the fork itself, not the upstream as in the other readers, so
// the lookup goes by its own id. A repository with slug "app" and no fork record answers that the
// fork for repo 'app' was not found.
asio::awaitable<ApiResult<models::RepoFork>> read_repo_fork(pg::Executor db, const ViewerGated& gated) {
    const std::string absent = fmt::format("fork for repo '{}' not found.", gated.repo.slug);
    auto fork = co_await models::repo_fork::find_by_repo_id(db, gated.repo.id);
    co_return found(std::move(fork), absent);
}

// Resolves the username to an id first, because the fork lookup goes by id. The two absences have
// messages of their own: an unknown user is named alone, a known user without a fork together with
// the repository.
asio::awaitable<ApiResult<models::RepoFork>> read_user_fork(pg::Executor db, const ViewerGated& gated, const std::string& username) {
    const std::string no_user = fmt::format("user with username '{}' not found.", username);
    auto named = co_await models::user::find_by_username(db, username);
    auto owner = found(std::move(named), no_user);
    if (!owner) co_return std::unexpected(owner.error());
    const std::string absent = fmt::format("fork for repo '{}' and user '{}' not found.", gated.repo.slug, username);
    auto fork = co_await models::repo_fork::find_by_upstream_and_user(db, gated.repo.id, owner->id);
    co_return found(std::move(fork), absent);
}

asio::awaitable<ApiResult<models::RepoFork>> read_team_fork(pg::Executor db, const ViewerGated& gated, const std::string& team_slug) {
    auto team = co_await team::find_team(db, team_slug);
    if (!team) co_return std::unexpected(team.error());
    // Membership is settled before the fork is looked up, so a viewer refused here gets the same
    // answer whether or not the team has a fork.
    if (auto member = co_await team::ensure_team_member(db, *team, gated.viewer); !member) co_return std::unexpected(member.error());
    const std::string absent = fmt::format("fork for repo '{}' and team '{}' not found.", gated.repo.slug, team_slug);
    auto fork = co_await models::repo_fork::find_by_upstream_and_team(db, gated.repo.id, team->id);
    co_return found(std::move(fork), absent);
}

asio::awaitable<ApiResult<core::paging::Page<models::RepoFork>>> read_forks(pg::Executor db, const ViewerGated& gated,
                                                                            const core::paging::Paging& paging) {
    const models::ListPage page{paging.page(), paging.page_size()};
    auto rows = co_await models::repo_fork::list_for_upstream(db, gated.repo.id, page);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return paging.fill(std::move(*rows));
}

// One fork as the route's read finds it. What a coroutine call is handed is named first, never a temporary
// of the awaiting expression.
template <class Read>
asio::awaitable<http::Response> fork_answer(http::Request& req, auth::RouteCaller& caller, PathForm form, const Read& read) {
    const auto& state = core::state::from(req);
    const auto scope = path_scope(req, form);
    auto fork = co_await gated_read<models::RepoFork>(state, caller, scope, read);
    if (!fork) co_return reject(fork.error());
    co_return json_answer(200, fork_lookup::fork_view(*fork));
}

asio::awaitable<http::Response> list_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    // The lambda is a plain function that returns the awaitable of read_forks, not a coroutine
    // itself. It holds paging by reference, which works because this frame waits for gated_read to
    // end.
    const auto read = [&](pg::Executor db, const ViewerGated& gated) { return read_forks(db, gated, *paging); };
    auto page = co_await gated_read<core::paging::Page<models::RepoFork>>(state, caller, scope, read);
    if (!page) co_return reject(page.error());
    co_return json_answer(200, page->to_json([](const models::RepoFork& f) { return fork_lookup::fork_view(f); }));
}

// The body is read and checked before create_repo_fork runs, so a malformed one is answered before
// the upstream is looked up or a connection is taken for the check.
asio::awaitable<http::Response> create_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto json = co_await json_body(req, records::kRepoForkCreate);
    if (!json) co_return json.error().response();
    auto body = read_fork_create(*json);
    if (!body) co_return body.error().response();
    auto fork = co_await create_repo_fork(state, scope, caller, *body);
    if (!fork) co_return reject(fork.error());
    co_return json_answer(201, fork_lookup::fork_view(*fork));
}

asio::awaitable<http::Response> repo_fork_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    co_return co_await fork_answer(req, caller, form, read_repo_fork);
}

asio::awaitable<http::Response> user_fork_route(http::Request& req, auth::RouteCaller& caller, PathForm form, std::string segment) {
    // A missing segment becomes "" and is looked up like another name. The copy lives in this
    // frame while the read refers to it.
    std::string username(req.param(segment).value_or(""));
    const auto read = [&](pg::Executor db, const ViewerGated& gated) { return read_user_fork(db, gated, username); };
    co_return co_await fork_answer(req, caller, form, read);
}

asio::awaitable<http::Response> team_fork_route(http::Request& req, auth::RouteCaller& caller, PathForm form, std::string segment) {
    std::string team_slug(req.param(segment).value_or(""));
    const auto read = [&](pg::Executor db, const ViewerGated& gated) { return read_team_fork(db, gated, team_slug); };
    co_return co_await fork_answer(req, caller, form, read);
}

}  // namespace

// The segment names serve twice, in the pattern and as the key for req.param: fork_user "owner"
// gives "/forks/user/{owner}" after the prefix and param("owner") in the route. The handlers
// capture form and name by value because they are used after this call has returned.
void add_fork_routes(http::Router& r, const std::string& prefix, PathForm form, const std::string& fork_user,
                     const std::string& fork_team) {
    r.get(prefix + "/forks",
          auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return list_route(req, caller, form); }));
    r.post(prefix + "/forks",
           auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return create_route(req, caller, form); }));
    r.get(prefix + "/fork",
          auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return repo_fork_route(req, caller, form); }));
    r.get(prefix + "/forks/user/{" + fork_user + "}", auth::token_route([form, fork_user](http::Request& req, auth::RouteCaller& caller) {
              return user_fork_route(req, caller, form, fork_user);
          }));
    r.get(prefix + "/forks/team/{" + fork_team + "}", auth::token_route([form, fork_team](http::Request& req, auth::RouteCaller& caller) {
              return team_fork_route(req, caller, form, fork_team);
          }));
}

}  // namespace api::repo
