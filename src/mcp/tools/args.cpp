/*
 * Reads single arguments out of a tool call's JSON and gives either the value or a finished error
 * answer. The readers rest on member, which turns null arguments, a non-object and an absent name
 * into one null pointer, so each reader has a single case to refuse.
 */
#include "mcp/tools/args.hpp"

#include <boost/json/object.hpp>

#include <limits>

namespace mcp::tools {

ToolResult missing_parameter(std::string_view name) { return error_result("Missing required parameter '" + std::string(name) + "'."); }

const boost::json::value* member(const boost::json::value* args, std::string_view name) {
    if (!args) return nullptr;
    const auto* o = args->if_object();
    if (!o) return nullptr;
    return o->if_contains(name);
}

ArgResult<std::string_view> required_nonempty_str(const boost::json::value* args, std::string_view name) {
    auto text = required_str(args, name);
    // An error from required_str passes through as it is; an empty string gets the same answer as
    // an absent one.
    if (text && text->empty()) return std::unexpected(missing_parameter(name));
    return text;
}

ArgResult<std::string_view> required_str(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::unexpected(missing_parameter(name));
    const auto& s = v->get_string();
    // The view points into the arguments, so it must not outlive them.
    return std::string_view(s.data(), s.size());
}

ArgResult<base::uuid::Uuid> required_uuid(const boost::json::value* uuid_member) {
    if (!uuid_member || !uuid_member->is_string()) return std::unexpected(missing_parameter("uuid"));
    std::string_view text(uuid_member->get_string().data(), uuid_member->get_string().size());
    auto parsed = base::uuid::parse(text);
    if (!parsed) return std::unexpected(error_result("Invalid uuid '" + std::string(text) + "': " + parsed.error()));
    return *parsed;
}

ArgResult<std::int32_t> required_i32(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // 2147483647 passes; 2147483648 is refused, where a bare cast would change its value. The kind
    // is tested first because get_int64 may be called only on a signed integer.
    if (v && v->is_int64() && v->get_int64() >= lo && v->get_int64() <= hi) return static_cast<std::int32_t>(v->get_int64());
    return std::unexpected(missing_parameter(name));
}

ArgResult<RepoAndPull> repo_and_pull_number(const boost::json::value* args) {
    if (!args) return std::unexpected(error_result("Missing arguments."));
    auto repo = required_str(args, "repo");
    if (!repo) return std::unexpected(std::move(repo.error()));
    auto number = required_i32(args, "pull_number");
    if (!number) return std::unexpected(std::move(number.error()));
    // The path is copied, so this result may outlive the arguments.
    return RepoAndPull{std::string(*repo), *number};
}

}  // namespace mcp::tools
