/*
 * Turns a repository path and a pull number into the two rows the pull tools work on, handing the
 * first failure back as a ready tool answer, and writes a pull's view out as JSON text.
 */
#include "mcp/tools/pull_lookup.hpp"

#include "base/json.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/context.hpp"

namespace mcp::tools::pull {

boost::asio::awaitable<ArgResult<ReadablePull>> resolve_readable_pull(pg::Executor db, std::string_view path, const models::User& user,
                                                                      std::int32_t number) {
    auto repo = co_await context::resolve_readable_repo(db, user, path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto found = co_await models::repo_pull::find_by_number(db, repo->id, number);
    if (!found) co_return std::unexpected(db_error_result(found.error()));
    // The rule takes both rows, so it can only run once the repository and the pull are loaded.
    auto visible = co_await access::require_pull_visible(db, *repo, *found, user);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    co_return ReadablePull{std::move(*repo), std::move(*found)};
}

ToolResult pull_result(const models::RepoPull& pull) { return text_result(base::json::write(pull_view(pull))); }

}  // namespace mcp::tools::pull
