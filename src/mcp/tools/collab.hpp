#pragma once
// Writing in a repository's conversations: thread replies (new replies and new versions of them) and pull
// reviews (one per user and pull). Each change, its event and its mention events are stored in one
// transaction and published after the commit.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "db/enums.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "mcp/tools/args.hpp"
#include "ops/caller.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools {

// A JSON integer within 64 bits, else nothing (fractions, exponents, strings, null all count as not given).
std::optional<std::int64_t> as_optional_i64(const boost::json::value* v);

}  // namespace mcp::tools

namespace mcp::tools::collab {

// The reply version as its JSON view: "parent_reply_number" only for an answer, link objects with sorted keys.
ToolResult reply_result(const models::RepoThreadReply& reply);

// Exact texts only: "Invalid reply kind '<text>'.".
ArgResult<models::RepoThreadReplyKind> parse_reply_kind(std::string_view text);
// Exact texts only: "Invalid reply status '<text>'. Expected one of: open, accepted, rejected.".
ArgResult<models::RepoThreadReplyStatus> parse_reply_status(std::string_view text);
// "open", "approved", "changes", "closed" exactly, else "Invalid pull review status '<text>'.".
ArgResult<models::RepoPullReviewStatus> parse_review_status(std::string_view text);

// The unit of work of each judges the caller's token (ops/caller.hpp).
boost::asio::awaitable<ToolResult> create_reply(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> update_reply(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> create_pull_review(const boost::json::value* args, const core::state::AppState& state,
                                                      ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> update_pull_review(const boost::json::value* args, const core::state::AppState& state,
                                                      ::ops::Caller& caller);

}  // namespace mcp::tools::collab
