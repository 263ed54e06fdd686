/*
 * Answers `initialize` and `tools/list` with finished JSON-RPC responses, which rpc_post_handler
 * sends after judging the caller. The params are checked before any result is built, and their
 * object and positional forms meet in one record test. Nothing is kept between calls; the
 * request's id moves into the answer, success or failure.
 */
#include "mcp/initialize.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "mcp/tools/catalogue.hpp"

namespace mcp {

namespace {

bool is_optional_string(const boost::json::value* v) { return !v || v->is_null() || v->is_string(); }

// Other members of an object are ignored, but a third array element is refused: ["cli", null]
// passes, ["cli", "1", "x"] does not.
bool is_client_info(const boost::json::value& v) {
    if (const auto* o = v.if_object()) {
        const auto* name = o->if_contains("name");
        return name && name->is_string() && is_optional_string(o->if_contains("version"));
    }
    if (const auto* a = v.if_array()) {
        // Emptiness is tested first because element 0 of an empty array must not be read.
        if (a->empty() || a->size() > 2 || !(*a)[0].is_string()) return false;
        return a->size() == 1 || is_optional_string(&(*a)[1]);
    }
    return false;
}

// Its members, whatever they are, are ignored; positionally it has none.
bool is_capabilities(const boost::json::value& v) { return v.is_object() || (v.is_array() && v.get_array().empty()); }

// A null pointer stands for a missing member, so each is tested before it is dereferenced.
bool is_initialize_record(const boost::json::value* version, const boost::json::value* capabilities, const boost::json::value* client) {
    return version && version->is_string() && capabilities && is_capabilities(*capabilities) && client && is_client_info(*client);
}

}  // namespace

bool is_initialize_params(const boost::json::value& params, const MemberPaths& repeated) {
    // A member given twice anywhere in the params, read or ignored, is two readings of one request.
    if (!repeated.empty()) return false;
    if (const auto* o = params.if_object())
        return is_initialize_record(o->if_contains("protocolVersion"), o->if_contains("capabilities"), o->if_contains("clientInfo"));
    if (const auto* a = params.if_array()) return a->size() == 3 && is_initialize_record(&(*a)[0], &(*a)[1], &(*a)[2]);
    return false;
}

JsonRpcResponse initialize(std::optional<boost::json::value> id, const std::optional<boost::json::value>& params,
                           const MemberPaths& repeated) {
    if (!params || !is_initialize_params(*params, repeated))
        return JsonRpcResponse::failure(std::move(id), kInvalidParams, "Invalid initialize params.");
    boost::json::object result;
    result["capabilities"] = boost::json::object{{"tools", boost::json::object()}};
    // The client's version is not compared: one asking for "2024-11-05" gets this same answer and
    // decides itself whether to go on.
    result["protocolVersion"] = kProtocolVersion;
    result["serverInfo"] = boost::json::object{{"name", kServerName}, {"version", kServerVersion}};
    return JsonRpcResponse::success(std::move(id), std::move(result));
}

JsonRpcResponse tools_list(std::optional<boost::json::value> id) {
    boost::json::array tools;
    for (auto& tool : tools::tool_catalogue()) {
        boost::json::object entry;
        entry["description"] = tool.description;
        // The schema can be moved out because the catalogue is built for this call; a shared one
        // would lose its schemas at the first listing.
        entry["inputSchema"] = std::move(tool.input_schema);
        entry["name"] = tool.name;
        tools.push_back(std::move(entry));
    }
    return JsonRpcResponse::success(std::move(id), boost::json::object{{"tools", std::move(tools)}});
}

}  // namespace mcp
