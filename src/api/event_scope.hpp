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
// The texts parse_api_scope reads, as the API document's pattern (ECMA-262) writes them: "self", "team:" or
// "user:" and a name without "/", "repo:" and a locator ("<user>/<repo>", the user not "teams", or
// "teams/<team>/<repo>"), "pull:" or "thread:", a locator, "/" and a number of at least 1 (one past 32 bits is
// refused beyond the pattern). Kept beside the reader: the two change together.
inline constexpr std::string_view kScopePattern =
    "^(self|(team|user):[^/]+|repo:(teams/[^/]+/[^/]+|(?!teams/)[^/]+/[^/]+)|"
    "(pull|thread):(teams/[^/]+/[^/]+|(?!teams/)[^/]+/[^/]+)/\\+?0*[1-9][0-9]*)$";

// One stored scope per text, in order; the first text that is malformed (400 "scope"), names nothing
// (404 "scope_not_found") or is not visible to the caller ends the call.
boost::asio::awaitable<ApiResult<std::vector<models::EventScope>>> authorize_scopes(pg::Executor db, const std::vector<std::string>& texts,
                                                                                    const std::optional<core::access::Viewer>& viewer);
boost::asio::awaitable<ApiResult<void>> ensure_scope_visible(pg::Executor db, const models::EventScope& scope,
                                                             const std::optional<core::access::Viewer>& viewer);

}  // namespace api::event
