#pragma once
// POST /api/v1/mcp: one JSON-RPC 2.0 request per HTTP request, one JSON answer. The endpoint keeps nothing
// between requests: every request authenticates anew and no method needs an earlier `initialize`.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace mcp {

// Members of a JSON value by their paths (member names, array positions in decimal).
using MemberPaths = std::vector<std::vector<std::string>>;

struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<boost::json::value> id;  // null reads as absent
    std::string method;
    std::optional<boost::json::value> params;  // null reads as absent
    // The members of `params` that the body gave twice (the later one is in `params`): every method refuses
    // params holding one, also where it reads no params.
    MemberPaths repeated;
};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;
};

// Exactly one of `result` and `error` is set by every producer.
struct JsonRpcResponse {
    std::optional<boost::json::value> id;
    std::optional<boost::json::value> result;
    std::optional<JsonRpcError> error;

    static JsonRpcResponse success(std::optional<boost::json::value> id, boost::json::value result);
    static JsonRpcResponse failure(std::optional<boost::json::value> id, std::int32_t code, std::string message);
};

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kAuthenticationFailed = -32000;
inline constexpr std::int32_t kInternalError = -32603;

// The request record of a parsed body: an object by member names (others ignored), or an array of exactly
// the four members in the order jsonrpc, id, method, params. nullopt when the value is neither, or when
// `jsonrpc` or `method` is missing or not a string. A member given twice is no fault here (the later one is
// read); `repeated`, the body's members given twice, tells the params' readers those below `params`.
std::optional<JsonRpcRequest> read_request(boost::json::value body, const MemberPaths& repeated = {});

// Compact text: jsonrpc, id, result, error in that order, absent members left out. The id is written back as
// it was read; objects inside the result come out in byte order of their keys.
std::string response_text(const JsonRpcResponse& response);

// 200, content-type application/json, the response text.
http::Response write_rpc_response(const JsonRpcResponse& response);

boost::asio::awaitable<http::Response> rpc_post_handler(http::Request& req);

}  // namespace mcp
