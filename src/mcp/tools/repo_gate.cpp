/*
 * Turns the access decision on a user and a repository into an empty success or the finished error
 * answer a write tool returns.
 */
#include "mcp/tools/repo_gate.hpp"

#include "ops/open_repo.hpp"
#include "repo_access/decide.hpp"

namespace mcp::tools::gate {

ToolResult write_refused(core::access::Refusal refusal) {
    switch (refusal) {
        case core::access::Refusal::NotFound: return error_result("Repo not found.");
        case core::access::Refusal::Archived: return error_result("Archived repos are read-only.");
        default: return error_result("Maintainer access required.");
    }
}

boost::asio::awaitable<std::expected<void, ToolResult>> require_maintainer(pg::Executor db, const models::Repo& repo,
                                                                           const models::User& user) {
    auto decision = co_await repo_access::decide(db, user, repo);
    // A decision that could not be made is answered as a store error, apart from the refusals.
    if (!decision) co_return std::unexpected(db_error_result(decision.error()));
    const auto write = ::ops::write_as_heard(*decision);
    if (write) co_return std::expected<void, ToolResult>{};
    // Reached only when `write` is false; the refusal is read without a check, so it must be set
    // then.
    co_return std::unexpected(write_refused(*write.refusal));
}

}  // namespace mcp::tools::gate
