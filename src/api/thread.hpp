#pragma once
// Thread routes of the REST API: threads, their participants, their tree of replies and each reply's
// versions, under both repository owner forms. What every thread body opens with lives here: the caller and
// the repository of the path through the read gate, then the thread and the reply it names.
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "db/repo.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace api::thread {

// The repository scope of a path: the team form when `team_form`, else the personal form.
std::expected<repo::RepoPathScope, http::Rejection> scope_from_path(const http::Request& req, bool team_form);

// For a read: the repository of the path through the gate, the caller judged with its lookup in one round,
// on `session`.
boost::asio::awaitable<ApiResult<models::Repo>> open_for_viewer(pg::Session& session, auth::RouteCaller& caller,
                                                                const repo::RepoPathScope& scope, repo::Gate gate);

// A live thread of the repository; 404 "not_found" otherwise.
boost::asio::awaitable<ApiResult<models::RepoThread>> fetch_thread(pg::Executor db, models::RepoId repo, std::int32_t number);
// The reply's current version, deleted or not; 404 "not_found" when the thread has no such reply.
boost::asio::awaitable<ApiResult<models::RepoThreadReply>> fetch_reply(pg::Executor db, models::RepoThreadId thread, std::int32_t number);

// 404 "not_found" naming a reply that readers no longer see.
ApiError reply_gone(std::int32_t number);

// The reply routes (thread_reply.cpp); `router()` holds them with the thread routes.
http::Router reply_router();
http::Router router();

}  // namespace api::thread
