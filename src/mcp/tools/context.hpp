#pragma once
// The read side the repository tools share (finding a repository by its path for a reader, its REST path,
// the attachments of one target) and the get_thread_context tool built on it.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/attachment_ops.hpp"
#include "mcp/tools/args.hpp"
#include "ops/open_repo.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools {

// "teams/<team>/<repo>" or "<username>/<repo>", split at every "/" with nothing trimmed.
struct RepoPath {
    enum class Kind { Team, User, Invalid };
    Kind kind = Kind::Invalid;
    std::string owner;  // team slug or username
    std::string slug;
};
RepoPath split_repo_path(std::string_view path);

// The operations' locator of a path, or the invalid-path answer.
ArgResult<::ops::RepoLocator> repo_locator(std::string_view path);

// "Invalid repo path '<path>'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."
ToolResult invalid_repo_path(std::string_view path);

// "/api/v1/teams/<team>/repos/<repo>" or "/api/v1/users/<username>/repos/<repo>", segments as written.
ArgResult<std::string> repo_api_base_path(std::string_view path);

}  // namespace mcp::tools

namespace mcp::tools::context {

// The repository a path names, when the caller may read it. "Not found." when no row matches; "Repo not
// found." for one the caller may not read (gone or private alike), so the two cannot be told apart.
boost::asio::awaitable<ArgResult<models::Repo>> resolve_readable_repo(pg::Executor db, const models::User& user, std::string_view path);

// The attachment views of one target of the repository, oldest first, links under `api_base_path`.
boost::asio::awaitable<ArgResult<std::vector<ops::attachment_ops::AttachmentView>>> load_attachments(
    pg::Executor db, const models::Repo& repo, const ops::attachment_ops::AttachmentTargetSelection& target,
    const std::string& api_base_path);

// A thread with its root post, its visible replies in tree order with their links, and the attachments of
// the thread and of every reply, as one JSON text. Reads only, on one pooled connection.
boost::asio::awaitable<ToolResult> get_thread_context(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);

}  // namespace mcp::tools::context
