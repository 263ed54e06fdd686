#pragma once
// The shared readers of a tool call's arguments. Each gives the value or the error answer the tool returns
// at once; "Missing required parameter '<name>'." is the wording every tool shares for an argument that is
// absent or of the wrong JSON kind. Arguments are a JSON value, or null when the call had none.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "mcp/tools/result.hpp"

namespace mcp::tools {

template <class T>
using ArgResult = std::expected<T, ToolResult>;

ToolResult missing_parameter(std::string_view name);

// The member of an object of arguments; null for anything that is not an object, and for no member.
const boost::json::value* member(const boost::json::value* args, std::string_view name);

// A string of at least one byte (blanks count; nothing is trimmed).
ArgResult<std::string_view> required_nonempty_str(const boost::json::value* args, std::string_view name);
// A string, empty allowed.
ArgResult<std::string_view> required_str(const boost::json::value* args, std::string_view name);
// The `uuid` member (passed alone, null when absent): "Missing required parameter 'uuid'." for no string,
// "Invalid uuid '<text>': <fault>" for a text that is no UUID.
ArgResult<base::uuid::Uuid> required_uuid(const boost::json::value* uuid_member);
// A JSON integer (never a float, a string or a boolean) that fits a signed 32-bit number. An integer
// outside that range is refused with the same answer rather than cut down to a number it does not name.
ArgResult<std::int32_t> required_i32(const boost::json::value* args, std::string_view name);

// What an operation that judges its caller first takes of an argument read: the value, or none for the
// tool's refusal of it, which the operation gives back in its turn (Reason::ArgumentRefused) for the tool to
// answer there.
template <class T>
std::optional<T> read_or_none(const ArgResult<T>& read) {
    if (!read) return std::nullopt;
    return *read;
}

struct RepoAndPull {
    std::string repo;
    std::int32_t pull_number = 0;
};
// "Missing arguments." without arguments, then `repo` (a string, may be empty), then `pull_number`.
ArgResult<RepoAndPull> repo_and_pull_number(const boost::json::value* args);

}  // namespace mcp::tools
