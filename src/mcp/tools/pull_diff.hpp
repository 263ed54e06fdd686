#pragma once
// What a pull changes: its changed files page by page, with or without their diff texts, narrowed to one
// file or directory. The two commits compared, and whether the caller may see them, are the shared
// comparison's (ops::pull_comparison): a merged pull shows what it merged.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/read.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::pull {

struct PullDiff {
    models::RepoPull pull;
    read::Comparison comparison;
};

// The pull found for a reader, its comparison as the caller may see it, the entries narrowed by `filter`.
boost::asio::awaitable<ArgResult<PullDiff>> load_pull_diff(const core::state::AppState& state, const models::User& user,
                                                           std::string_view path, std::int32_t number,
                                                           const std::optional<std::string>& filter);

boost::asio::awaitable<ToolResult> get_pull_diff(const boost::json::value* args, const core::state::AppState& state,
                                                 const models::User& user);
boost::asio::awaitable<ToolResult> get_pull_files(const boost::json::value* args, const core::state::AppState& state,
                                                  const models::User& user);

}  // namespace mcp::tools::pull
