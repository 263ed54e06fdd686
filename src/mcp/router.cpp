/*
 * Sends POST to the JSON-RPC handler and GET to the event stream.
 */
#include "mcp/router.hpp"

#include "mcp/rpc.hpp"
#include "mcp/sse.hpp"

namespace mcp {

http::Router router() {
    http::Router r;
    r.post("/api/v1/mcp", rpc_post_handler, http::BodyKind::Upload);
    r.get("/api/v1/mcp", sse::event_stream_handler);
    return r;
}

}  // namespace mcp
