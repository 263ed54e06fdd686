#pragma once
// Finding a pull of a readable repository by number for the pull tools, and the pull view they answer with.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "face/pull_view.hpp"
#include "mcp/tools/args.hpp"
#include "pg/pool.hpp"

namespace mcp::tools::pull {

struct ReadablePull {
    models::Repo repo;
    models::RepoPull pull;
};

// The path, the read rule, the pull by number ("Not found." when there is none), then its visibility
// ("Not found." too for a private pull the caller may not see). Reads only.
boost::asio::awaitable<ArgResult<ReadablePull>> resolve_readable_pull(pg::Executor db, std::string_view path, const models::User& user,
                                                                      std::int32_t number);

using face::pull_view;
// The pull view as the whole answer.
ToolResult pull_result(const models::RepoPull& pull);

}  // namespace mcp::tools::pull
