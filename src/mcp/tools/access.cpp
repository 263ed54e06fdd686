/*
 * Answers who may read, maintain or change a repository and its pulls, in the words of the tools.
 * Each check asks the shared access code for its decision and turns a refusal into a ToolResult. A
 * store failure keeps an answer of its own, apart from a refusal, except in require_repo_write,
 * whose flag cannot carry one.
 */
#include "mcp/tools/access.hpp"

#include "core/access.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/repo_gate.hpp"
#include "mcp/tools/result.hpp"
#include "ops/pull.hpp"
#include "repo_access/decide.hpp"

namespace mcp::tools::access {

boost::asio::awaitable<ArgResult<models::Repo>> find_repo_by_path(pg::Executor db, std::string_view path) {
    auto locator = repo_locator(path);
    // A path that does not parse is answered here, before the store is asked.
    if (!locator) co_return std::unexpected(std::move(locator.error()));
    auto repo = co_await ::ops::locate_repo_any_state(db, *locator);
    if (!repo) co_return std::unexpected(op_error_result(repo.error(), "find repo", "Internal error."));
    co_return std::move(*repo);
}

boost::asio::awaitable<Check> require_repo_read(pg::Executor db, const models::Repo& repo, const models::User& user) {
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return std::unexpected(db_error_result(decision.error()));
    // The store failure is tested first, so that a failed lookup does not read as a repository
    // that is not there.
    if (!decision->read) co_return std::unexpected(error_result("Repo not found."));
    co_return Check{};
}

boost::asio::awaitable<bool> require_repo_write(pg::Executor db, const models::Repo& repo, const models::User& user) {
    auto checked = co_await gate::require_maintainer(db, repo, user);
    // The refusal's text is dropped here; a caller that has to answer with it needs the maintainer
    // check itself.
    co_return checked.has_value();
}

boost::asio::awaitable<Check> require_pull_visible(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                   const models::User& user) {
    std::optional<models::User> viewer(user);
    auto visible = co_await ::ops::pull::require_visible(db, viewer, repo, pull, ::ops::pull::missing(pull.number, repo));
    if (visible) co_return Check{};
    // Not seen is answered as a number with no pull is, so that a hidden pull cannot be told from none.
    if (visible.error().is(::ops::OpError::Kind::NotFound)) co_return std::unexpected(error_result("Not found."));
    co_return std::unexpected(op_error_result(visible.error(), "pull visibility", "Internal error."));
}

boost::asio::awaitable<Check> require_pull_author_or_maintainer(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                                const models::User& user) {
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return std::unexpected(db_error_result(decision.error()));
    // The author's right lasts only while the repository is writable and readable to them.
    auto right = core::access::pull_author_write(*decision, pull.created_by_id == user.id);
    // The refusal is read only once the right has tested false, so this return must stay ahead of
    // it.
    if (right) co_return Check{};
    co_return std::unexpected(gate::write_refused(*right.refusal));
}

std::optional<models::TeamSlug> team_slug_of(std::string_view path) {
    auto parsed = split_repo_path(path);
    // "teams/core/site" gives "core". Any path that is not of the team kind gives nothing, one
    // that does not parse as a team path included.
    if (parsed.kind != RepoPath::Kind::Team) return std::nullopt;
    return models::TeamSlug{parsed.owner};
}

}  // namespace mcp::tools::access
