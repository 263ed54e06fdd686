/*
 * Answers GET /forks/{fork_uuid} and supplies the JSON view of a fork that the routes in
 * api/fork.cpp also use. The route first settles the caller, then parses the UUID, then looks the
 * fork up. Since no repository is named in the path, the access check runs against the upstream
 * repository that the fork record points to.
 */
#include "api/fork_lookup.hpp"

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "db/repo.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"

namespace asio = boost::asio;

namespace api::fork_lookup {

boost::json::object fork_view(const models::RepoFork& fork) {
    boost::json::object o;
    o["uuid"] = fork.uuid.to_string();
    o["created_by_uuid"] = fork.created_by_uuid.to_string();
    o["created_by_username"] = fork.created_by_username.value;
    o["created_at"] = base::time::format_rfc3339(fork.created_at.value);
    o["status"] = models::word(fork.status);
    return o;
}

namespace {

asio::awaitable<ApiResult<models::RepoFork>> find_readable_fork(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                const pg::Uuid& uuid) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Executor db(*session);
    auto fork = co_await models::repo_fork::find_by_uuid(db, uuid);
    if (!fork) {
        // Only NotFound becomes the 404 with the UUID in it; other database errors keep their own
        // mapping.
        if (fork.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(
                api_error_from_model_error(ModelError::not_found(fmt::format("fork with uuid '{}' not found.", uuid.to_string()))));
        co_return std::unexpected(api_error_from_db(fork.error()));
    }
    // The fork is held back until this repository has been read and its access check has passed. A
    // missing upstream has a not-found message of its own, distinct from that of an unknown fork.
    auto upstream = co_await models::repo::find_by_id(db, fork->upstream_repo_id);
    if (!upstream) {
        if (upstream.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(api_error_from_model_error(
                ModelError::not_found(fmt::format("upstream repo for fork '{}' not found.", fork->uuid.to_string()))));
        co_return std::unexpected(api_error_from_db(upstream.error()));
    }
    auto read = co_await repo::ensure_read_access_or_upstream(db, *upstream, auth.user);
    if (!read) co_return std::unexpected(read.error());
    co_return std::move(*fork);
}

asio::awaitable<http::Response> get_fork_by_uuid(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // The caller comes before the UUID: a request failing both gets the auth error, not the one
    // for a malformed id.
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    auto uuid = http::path_uuid(req, "fork_uuid");
    if (!uuid) co_return uuid.error().response();
    pg::Uuid id = *uuid;
    auto fork = co_await find_readable_fork(state, *auth, id);
    if (!fork) co_return fork.error().into_response();
    co_return http::Response::json(200, base::json::write(fork_view(*fork)));
}

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/forks/{fork_uuid}", auth::token_route(auth::Needs::Actor, get_fork_by_uuid));
    return r;
}

}  // namespace api::fork_lookup
