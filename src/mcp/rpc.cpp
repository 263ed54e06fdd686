#include "mcp/rpc.hpp"

#include <atomic>
#include <chrono>

#include "base/json.hpp"
#include "core/state.hpp"
#include "face/state.hpp"
#include "http/json_body.hpp"
#include "limits/extract.hpp"
#include "limits/rate_limiter.hpp"
#include "mcp/auth.hpp"
#include "mcp/initialize.hpp"
#include "mcp/tools/dispatch.hpp"
#include "runtime/runtime.hpp"

namespace mcp {

namespace {

// A member that may be any JSON value; null counts as absent.
std::optional<boost::json::value> optional_member(boost::json::value* v) {
    if (!v || v->is_null()) return std::nullopt;
    return std::move(*v);
}

std::optional<JsonRpcRequest> read_fields(boost::json::value* jsonrpc, boost::json::value* id, boost::json::value* method,
                                          boost::json::value* params) {
    if (!jsonrpc || !jsonrpc->is_string() || !method || !method->is_string()) return std::nullopt;
    JsonRpcRequest r;
    r.jsonrpc = std::string(jsonrpc->get_string());
    r.method = std::string(method->get_string());
    r.id = optional_member(id);
    r.params = optional_member(params);
    return r;
}

}  // namespace

JsonRpcResponse JsonRpcResponse::success(std::optional<boost::json::value> id, boost::json::value result) {
    return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<boost::json::value> id, std::int32_t code, std::string message) {
    return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message), std::nullopt}};
}

std::optional<JsonRpcRequest> read_request(boost::json::value body) {
    if (auto* o = body.if_object()) return read_fields(o->if_contains("jsonrpc"), o->if_contains("id"), o->if_contains("method"), o->if_contains("params"));
    if (auto* a = body.if_array()) {
        if (a->size() != 4) return std::nullopt;
        return read_fields(&(*a)[0], &(*a)[1], &(*a)[2], &(*a)[3]);
    }
    return std::nullopt;
}

std::string response_text(const JsonRpcResponse& response) {
    std::string out = R"({"jsonrpc":"2.0")";
    if (response.id) {
        out += R"(,"id":)";
        out += base::json::write(*response.id);
    }
    if (response.result) {
        out += R"(,"result":)";
        out += base::json::write_sorted(*response.result);
    }
    if (response.error) {
        out += R"(,"error":{"code":)";
        out += std::to_string(response.error->code);
        out += R"(,"message":)";
        base::json::append_quoted(out, response.error->message);
        if (response.error->data) {
            out += R"(,"data":)";
            out += base::json::write_sorted(*response.error->data);
        }
        out += '}';
    }
    out += '}';
    return out;
}

http::Response write_rpc_response(const JsonRpcResponse& response) { return http::Response::json(200, response_text(response)); }

namespace {

// Bodies above the small limit (files travel in tool arguments) are read and held whole, twice over while
// parsed: only a few of them may be in the process at once. The others wait a little for a turn, then are
// refused.
constexpr std::uint64_t kSmallBody = 1024 * 1024;
constexpr int kLargeBodiesAtOnce = 4;
constexpr auto kLargeBodyWait = std::chrono::seconds(3);
constexpr auto kLargeBodyPoll = std::chrono::milliseconds(50);
std::atomic<int> large_bodies{0};

class LargeBodyTurn {
public:
    LargeBodyTurn() = default;
    LargeBodyTurn(const LargeBodyTurn&) = delete;
    LargeBodyTurn& operator=(const LargeBodyTurn&) = delete;
    ~LargeBodyTurn() {
        if (held_) large_bodies.fetch_sub(1);
    }
    bool try_take() {
        int n = large_bodies.load();
        while (n < kLargeBodiesAtOnce)
            if (large_bodies.compare_exchange_weak(n, n + 1)) return held_ = true;
        return false;
    }

private:
    bool held_ = false;
};

// True once `turn` holds a turn; false when none came free in time.
boost::asio::awaitable<bool> wait_for_turn(LargeBodyTurn& turn) {
    const auto deadline = std::chrono::steady_clock::now() + kLargeBodyWait;
    for (;;) {
        if (turn.try_take()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(kLargeBodyPoll);
    }
}

}  // namespace

boost::asio::awaitable<http::Response> rpc_post_handler(http::Request& req) {
    const auto* attached = req.ext<limits::RateLimiter>();
    if (!attached) co_return http::Response::text(500, "Missing request extension: no rate limiter is attached to this request");
    const limits::RateLimiter limiter = *attached;
    const http::Headers headers = req.headers();
    // A body that is not JSON is refused before anything waits or reads the state for it.
    if (auto refused = http::json_content_type_refusal(req)) co_return refused->response();
    const core::state::AppState state = core::state::from(req);
    if (auto refused = refuse_foreign_origin(state, headers)) co_return std::move(*refused);

    // A body of unknown length may be large too. Only an authenticated caller waits for a turn, so that
    // anonymous clients sending slowly cannot hold them all; the turn is held until the answer is made.
    LargeBodyTurn turn;
    const auto length = req.content_length();
    if (!length || *length > kSmallBody) {
        auto caller = co_await authenticate_bearer(state, headers);
        if (!caller) co_return std::move(caller.error());
        const bool admitted = co_await wait_for_turn(turn);
        if (!admitted) {
            auto busy = http::Response::text(503, "Too many large requests are being handled; try again shortly.");
            busy.header("retry-after", "5");
            co_return busy;
        }
    }

    auto body = co_await http::json_body(req, http::DuplicateKeys::last_wins);
    if (!body) co_return body.error().response();
    auto request = read_request(std::move(*body));
    if (!request) co_return write_rpc_response(JsonRpcResponse::failure(std::nullopt, kParseError, "Parse error."));
    if (request->jsonrpc != "2.0")
        co_return write_rpc_response(JsonRpcResponse::failure(std::move(request->id), kInvalidRequest, "Invalid JSON-RPC version."));

    auto user = co_await authenticate_bearer(state, headers);
    if (!user) co_return std::move(user.error());

    const std::string& method = request->method;
    if (method == "notifications/initialized") co_return http::Response::empty(204);
    if (method == "ping") co_return write_rpc_response(JsonRpcResponse::success(std::move(request->id), boost::json::object()));
    if (method == "initialize") co_return write_rpc_response(initialize(std::move(request->id), request->params));
    if (method == "tools/list") co_return write_rpc_response(tools_list(std::move(request->id)));
    if (method == "tools/call") {
        auto address = limits::subject::client_address(req);
        const std::string client = address ? address->text() : req.peer_ip();
        auto answer = co_await tools_call(request->id, request->params, state, *user, limiter, client);
        co_return write_rpc_response(answer);
    }
    co_return write_rpc_response(JsonRpcResponse::failure(std::move(request->id), kMethodNotFound, "Method '" + method + "' not found."));
}

}  // namespace mcp
