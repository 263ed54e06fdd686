#include "mcp/rpc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>

#include "base/json.hpp"
#include "state/app_state.hpp"
#include "face/state.hpp"
#include "base/keyed_slots.hpp"
#include "http/json_body.hpp"
#include "http/json_stream.hpp"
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

std::optional<JsonRpcRequest> read_request(boost::json::value body, const MemberPaths& repeated) {
    std::optional<JsonRpcRequest> r;
    std::string_view params_at;
    if (auto* o = body.if_object()) {
        r = read_fields(o->if_contains("jsonrpc"), o->if_contains("id"), o->if_contains("method"), o->if_contains("params"));
        params_at = "params";
    } else if (auto* a = body.if_array()) {
        if (a->size() != 4) return std::nullopt;
        r = read_fields(&(*a)[0], &(*a)[1], &(*a)[2], &(*a)[3]);
        params_at = "3";
    }
    if (!r || !r->params) return r;
    for (const auto& at : repeated) {
        if (at.size() > 1 && at.front() == params_at) r->repeated.emplace_back(at.begin() + 1, at.end());
        if (at.empty()) r->repeated.emplace_back();  // a repeat the reader could not place may be in the params
    }
    return r;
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

// A body above the JSON limit of the other faces is taken only by the tools that carry files in their
// arguments; any other method is refused with 413 as soon as the start of the body names it. A large body is
// held once, as the parsed value, while it is read and handled: each user has at most a few in the process at
// once (one more is refused with 429), and the whole process a few more (a caller waits a little for a turn,
// then is refused with 503).
constexpr std::uint64_t kSmallBody = http::kSmallBodyLimit;
constexpr std::uint32_t kLargeBodiesPerUser = 2;
constexpr int kLargeBodiesAtOnce = 4;
constexpr auto kLargeBodyWait = std::chrono::seconds(3);
constexpr auto kLargeBodyPoll = std::chrono::milliseconds(50);
constexpr std::string_view kFileTools[] = {"create_file_upload", "create_file_upload_group"};
std::atomic<int> large_bodies{0};

const std::shared_ptr<base::KeyedSlots>& large_bodies_of_users() {
    static const auto slots = base::KeyedSlots::create(kLargeBodiesPerUser);
    return slots;
}

class LargeBodyTurn {
public:
    LargeBodyTurn() = default;
    LargeBodyTurn(const LargeBodyTurn&) = delete;
    LargeBodyTurn& operator=(const LargeBodyTurn&) = delete;
    ~LargeBodyTurn() {
        if (held_) large_bodies.fetch_sub(1);
    }
    bool held() const { return held_; }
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

// A response to a request of the server's (a result or an error, no method) wants only its receipt; whether
// a message with a method is a request or a notification is told by its id once it is read.
bool is_response(const boost::json::value& body) {
    const auto* o = body.if_object();
    return o && !o->contains("method") && (o->contains("result") || o->contains("error"));
}

bool is_file_tool(std::string_view name) { return std::find(std::begin(kFileTools), std::end(kFileTools), name) != std::end(kFileTools); }

enum class Carries { Files, NoFiles, Unknown };

// Whether the request begun so far may carry files, from the method and tool name it named (as an object or as
// the positional array read_request takes).
Carries judge_start(const http::JsonBodyReader& reader) {
    auto method = reader.string_at({"method"});
    if (!method) method = reader.string_at({"2"});
    if (!method) return Carries::Unknown;
    if (*method != "tools/call") return Carries::NoFiles;
    static constexpr std::array<std::array<std::string_view, 2>, 4> kNamePaths{
        {{"params", "name"}, {"params", "0"}, {"3", "name"}, {"3", "0"}}};
    for (const auto& path : kNamePaths)
        if (auto name = reader.string_at({path[0], path[1]})) return is_file_tool(*name) ? Carries::Files : Carries::NoFiles;
    return Carries::Unknown;
}

// The same judgement over the request read whole.
bool carries_files(const JsonRpcRequest& request) {
    if (request.method != "tools/call" || !request.params) return false;
    const boost::json::value* name = nullptr;
    if (const auto* o = request.params->if_object()) name = o->if_contains("name");
    else if (const auto* a = request.params->if_array(); a && !a->empty()) name = &(*a)[0];
    return name && name->is_string() && is_file_tool(name->get_string());
}

http::Response too_large() { return http::body_rejection(http::BodyError::TooLarge).response(); }

http::Response refusal(int status, std::string text) {
    auto busy = http::Response::text(status, std::move(text));
    busy.header("retry-after", "5");
    return busy;
}

}  // namespace

boost::asio::awaitable<http::Response> rpc_post_handler(http::Request& req) {
    const auto* attached = req.ext<limits::RateLimiter>();
    if (!attached) co_return http::Response::text(500, "Missing request extension: no rate limiter is attached to this request");
    const limits::RateLimiter& limiter = *attached;
    const http::Headers& headers = req.headers();
    // A body that is not JSON is refused before anything waits or reads the state for it.
    if (auto refused = http::json_content_type_refusal(req)) co_return refused->response();
    const core::state::AppState& state = core::state::from(req);
    if (auto refused = refuse_foreign_origin(state, headers)) co_return std::move(*refused);

    // A declared length over the route's limit is refused as reading the body would refuse it, before the
    // caller is judged: the body is read ahead of the credentials.
    const auto length = req.content_length();
    if (const auto limit = req.body_limit(); length && limit && *length > *limit) co_return too_large();

    // A body of unknown length may be large too. Only an authenticated caller reads on past the small limit,
    // so that anonymous clients sending slowly hold no turn; the turns are held until the answer is made.
    std::optional<models::User> caller;
    const bool declared_large = length && *length > kSmallBody;
    if (!length || declared_large) {
        auto who = co_await authenticate_bearer(state, headers);
        if (!who) co_return std::move(who.error());
        caller = std::move(*who);
    }

    LargeBodyTurn turn;
    std::optional<base::KeyedSlots::Slot> user_turn;
    http::JsonBodyReader reader(req);
    for (;;) {
        auto more = co_await reader.read_more();
        if (!more) co_return more.error().response();
        if (!*more) break;
        if (turn.held() || !(declared_large || reader.bytes_read() > kSmallBody)) continue;
        const Carries carries = judge_start(reader);
        if (carries == Carries::NoFiles) co_return too_large();
        // A start that names nothing yet is read on to the small limit before it needs a turn.
        if (carries == Carries::Unknown && reader.bytes_read() <= kSmallBody) continue;
        if (!caller) co_return too_large();  // a body that declared a small length never gets here
        user_turn = large_bodies_of_users()->try_take(caller->uuid.value.to_string());
        if (!user_turn) co_return refusal(429, "Too many large requests of this user are being handled; try again shortly.");
        const bool admitted = co_await wait_for_turn(turn);
        if (!admitted) co_return refusal(503, "Too many large requests are being handled; try again shortly.");
    }
    const bool large = reader.bytes_read() > kSmallBody;

    auto whole = reader.take();
    if (is_response(whole)) {
        if (!caller) {
            auto who = co_await authenticate_bearer(state, headers);
            if (!who) co_return std::move(who.error());
        }
        co_return http::Response::empty(202);
    }
    auto request = read_request(std::move(whole), reader.repeated());
    if (!request) co_return write_rpc_response(JsonRpcResponse::failure(std::nullopt, kParseError, "Parse error."));
    // A start that hid its method (a member the reader keeps no copy of) is judged once it is whole.
    if (large && !carries_files(*request)) co_return too_large();
    if (request->jsonrpc != "2.0")
        co_return write_rpc_response(JsonRpcResponse::failure(std::move(request->id), kInvalidRequest, "Invalid JSON-RPC version."));

    const std::string& method = request->method;
    // A tool that judges its caller's token in its own unit of work gets the token unjudged: the lookup then
    // rides the write's first round. Every other request is judged here, before anything else is done.
    // The params of a tools/call are read here once, for this and for the call.
    const ToolCall call = method == "tools/call" ? read_tools_call(request->params, request->repeated) : ToolCall{};
    const bool tool_judges = request->id && call.judges_its_caller();
    if (!caller && !tool_judges) {
        auto who = co_await authenticate_bearer(state, headers);
        if (!who) co_return std::move(who.error());
        caller = std::move(*who);
    }

    // A notification (no id, or a null one) is taken in, never answered: the clients open their event stream
    // once it is accepted. A message with an id is a request and is answered whatever its method is named.
    if (!request->id) co_return http::Response::empty(202);
    // The one notification the server knows gets no JSON-RPC answer even when it carries an id: its id and
    // params are not looked at. Any other "notifications/" method with an id is unknown as a request.
    if (method == "notifications/initialized") co_return http::Response::empty(204);
    // Their params are not read, yet a member given twice in them is two readings of one request, refused as
    // the methods that read theirs refuse it.
    const bool reads_no_params = method == "ping" || method == "tools/list";
    if (reads_no_params && !request->repeated.empty())
        co_return write_rpc_response(JsonRpcResponse::failure(std::move(request->id), kInvalidParams, "Invalid " + method + " params."));
    if (method == "ping") co_return write_rpc_response(JsonRpcResponse::success(std::move(request->id), boost::json::object()));
    if (method == "initialize") co_return write_rpc_response(initialize(std::move(request->id), request->params, request->repeated));
    if (method == "tools/list") co_return write_rpc_response(tools_list(std::move(request->id)));
    if (method == "tools/call") {
        if (caller) {
            auto answer = co_await tools_call(request->id, call, state, *caller, limiter, req);
            co_return write_rpc_response(answer);
        }
        auto bearer = presented_bearer(headers);
        if (!bearer) co_return std::move(bearer.error());
        auto judged = ops::Caller::token(std::move(*bearer));
        auto answer = co_await tools_call(request->id, call, state, judged, limiter, req);
        if (judged.refused()) co_return caller_refusal(*judged.refused());
        co_return write_rpc_response(answer);
    }
    co_return write_rpc_response(JsonRpcResponse::failure(std::move(request->id), kMethodNotFound, "Method '" + method + "' not found."));
}

}  // namespace mcp
