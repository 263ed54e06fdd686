#pragma once
// The repository and pull checks of the repository tools, each worded as the tools answer it, over the one
// access decision: who may read a repository, maintain it, see one of its pulls and change that pull.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "mcp/tools/args.hpp"
#include "pg/pool.hpp"

namespace mcp::tools::access {

using Check = std::expected<void, ToolResult>;

// The repository a path names, whatever its state: the invalid-path text, or "Not found." for no row.
boost::asio::awaitable<ArgResult<models::Repo>> find_repo_by_path(pg::Executor db, std::string_view path);

// "Repo not found." for a repository the caller may not read, gone or private alike.
boost::asio::awaitable<Check> require_repo_read(pg::Executor db, const models::Repo& repo, const models::User& user);

// The maintainer rule as a flag: every refusal, and a store failure, is false.
boost::asio::awaitable<bool> require_repo_write(pg::Executor db, const models::Repo& repo, const models::User& user);

// The one pull visibility rule (ops::pull::require_visible); else "Not found.", the answer of a number with
// no pull. The read rule is the caller's to run first.
boost::asio::awaitable<Check> require_pull_visible(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                   const models::User& user);

// The pull's author while the repository is writable and readable to them, else the maintainer rule's answer.
boost::asio::awaitable<Check> require_pull_author_or_maintainer(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                                const models::User& user);

// The team slug of a "teams/<team>/<repo>" path, for event summaries; nothing for the personal form.
std::optional<models::TeamSlug> team_slug_of(std::string_view path);

}  // namespace mcp::tools::access
