#pragma once
// API event scopes: the texts callers use to name the events they follow ("self", "user:ann",
// "team:core", "repo:teams/core/web", "pull:ann/notes/7", "thread:ann/notes/3"), resolved to stored scopes
// and checked against what the caller may see.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "core/access.hpp"
#include "db/event_scope.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace api::event {

// The text after "pull:" or "thread:": a locator and a number of at least 1.
std::optional<std::pair<models::RepoLocator, std::int32_t>> parse_numbered_locator(std::string_view text);
// One API scope text; nullopt when it does not follow the syntax.
std::optional<models::RequestedScope> parse_api_scope(std::string_view text);

// One stored scope per text, in order; the first text that is malformed (400 "scope"), names nothing
// (404 "scope_not_found") or is not visible to the caller ends the call.
boost::asio::awaitable<ApiResult<std::vector<models::EventScope>>> authorize_scopes(pg::Executor db, const std::vector<std::string>& texts,
                                                                                    const std::optional<core::access::Viewer>& viewer);
boost::asio::awaitable<ApiResult<void>> ensure_scope_visible(pg::Executor db, const models::EventScope& scope,
                                                             const std::optional<core::access::Viewer>& viewer);

}  // namespace api::event
