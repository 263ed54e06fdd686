#pragma once
// The write gate of repository-scoped tools, worded as the tools answer it, over the one access decision.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "core/access.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "mcp/tools/result.hpp"
#include "pg/pool.hpp"

namespace mcp::tools::gate {

// How the tools word a refused write: "Repo not found." for a deleted or inactive repository,
// "Archived repos are read-only." while archived, "Maintainer access required." for anything else.
ToolResult write_refused(core::access::Refusal refusal);

// A maintainer of a live repository: its creator (personal) or a member of its team, and staff; a refusal
// answers as write_refused words it, a store failure as one.
boost::asio::awaitable<std::expected<void, ToolResult>> require_maintainer(pg::Executor db, const models::Repo& repo,
                                                                           const models::User& user);

}  // namespace mcp::tools::gate
