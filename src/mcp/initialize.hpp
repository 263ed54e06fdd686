#pragma once
// The two methods that describe the server: `initialize` (fixed protocol revision, capabilities and identity)
// and `tools/list` (the whole tool catalogue). Neither records anything about the client.
#include <boost/json/value.hpp>

#include <optional>

#include "mcp/rpc.hpp"

namespace mcp {

inline constexpr const char* kProtocolVersion = "2025-03-26";
inline constexpr const char* kServerName = "voskarn-mcp";
inline constexpr const char* kServerVersion = "0.3.0";

// -32602 "Invalid initialize params." when the params are absent or not an initialize record; what the client
// sent is read, then dropped. `repeated`: the members of the params the body gave twice.
JsonRpcResponse initialize(std::optional<boost::json::value> id, const std::optional<boost::json::value>& params,
                           const MemberPaths& repeated = {});

// The catalogue built anew, each record as {description, inputSchema, name}.
JsonRpcResponse tools_list(std::optional<boost::json::value> id);

// Whether `params` reads as an initialize record: protocolVersion (a string), capabilities (an object, or an
// empty array) and clientInfo (an object with a string name and an optional string version, or an array of
// one or two strings), by member names or as an array of the three. A member given twice anywhere in the
// params (any of `repeated`), also one that nothing reads, makes them unreadable.
bool is_initialize_params(const boost::json::value& params, const MemberPaths& repeated = {});

}  // namespace mcp
