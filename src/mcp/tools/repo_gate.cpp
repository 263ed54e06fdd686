#include "mcp/tools/repo_gate.hpp"

#include "repo_access/decide.hpp"

namespace mcp::tools::gate {

boost::asio::awaitable<std::expected<void, ToolResult>> require_maintainer(pg::Executor db, const models::Repo& repo,
                                                                           const models::User& user) {
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return std::unexpected(db_error_result(decision.error()));
    if (decision->write) co_return std::expected<void, ToolResult>{};
    switch (*decision->write.refusal) {
        case core::access::Refusal::NotFound: co_return std::unexpected(error_result("Repo not found."));
        case core::access::Refusal::Archived: co_return std::unexpected(error_result("Archived repos are read-only."));
        default: break;
    }
    co_return std::unexpected(error_result("Maintainer access required."));
}

}  // namespace mcp::tools::gate
