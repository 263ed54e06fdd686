/*
 * Answers a Git push: checks the caller, the content type and the protocol, hands the request body
 * as a stream to ops::push::receive, and turns the outcome into a response. The first check that
 * fails decides the answer, and receive starts only once they have all passed. A failure's kind
 * picks the status and whether the client is shown its text.
 */
#include "git_http/receive_pack.hpp"

#include "runtime/server_marks.hpp"

#include "face/state.hpp"
#include "git/protocol/pkt_line.hpp"
#include "git_http/responses.hpp"
#include "http/request.hpp"
#include "ops/push.hpp"
#include "base/log.hpp"

namespace git::http {

namespace asio = boost::asio;
using ::http::Request;
using ::http::Response;
using protocol::Service;

namespace {

constexpr std::string_view kRequestType = "application/x-git-receive-pack-request";
constexpr std::string_view kResultType = "application/x-git-receive-pack-result";

Response error(int status, std::string_view message) { return git_error_response(status, Service::ReceivePack, message); }

// A failed read becomes nullopt and drops its error, while a count of 0, the end of the body,
// passes through, so the two stay distinct.
asio::awaitable<std::optional<std::size_t>> read_request_bytes(Request* req, std::span<char> room) {
    auto n = co_await req->read_some(room);
    if (!n) co_return std::nullopt;
    co_return *n;
}

}  // namespace

asio::awaitable<Response> receive_pack(Request& req) {
    auto admitted = co_await admit(req, Service::ReceivePack);
    if (!admitted) co_return std::move(admitted.error());

    auto type = req.header("content-type");
    // A prefix match, case-sensitive: parameters after the type, as in ";charset=utf-8", do not
    // cause a refusal.
    if (!type || !tabs_and_visible(*type) || !type->starts_with(kRequestType)) co_return Response::empty(415);
    if (protocol::is_protocol_v2(req.header("git-protocol"))) co_return error(400, "protocol version 2 is not supported");
    // A push is this server's work until it lands: none is taken while its lease is not renewed.
    if (!runtime::server_marks::usable()) {
        Response busy = error(503, "this server is not taking pushes now; push again shortly");
        busy.header("retry-after", "5");
        co_return busy;
    }

    // The lambda is no coroutine itself: it copies its pointer into the frame of
    // read_request_bytes, so a pending read does not depend on the lambda. `req` must outlive
    // `read`, which holds because receive is awaited here.
    utils::BodyReader read = [r = &req](std::span<char> room) { return read_request_bytes(r, room); };
    auto pushed = co_await ops::push::receive(core::state::from(req), *admitted, read);
    if (!pushed) {
        using Kind = ops::push::PushFailure::Kind;
        const auto& failure = pushed.error();
        const auto repo_id = admitted->repo.id.value;
        switch (failure.kind) {
            case Kind::Missing: co_return Response::empty(404);
            // The server's own failures: logged, with no text of ours to show a Git client.
            case Kind::StoreFailed: VOSKARN_ERROR("{} error={}", failure.message, failure.detail); co_return Response::empty(500);
            case Kind::Unopened: VOSKARN_ERROR("{} repo_id={}", failure.message, repo_id); co_return Response::empty(500);
            // The body not taken in, or the command list written wrong: the step's text, not logged.
            case Kind::Request: co_return error(400, failure.message);
            case Kind::Body: co_return error(500, failure.message);
            // Leaves the switch to be both logged and answered with its text.
            case Kind::Server: break;
        }
        VOSKARN_ERROR("receive-pack failed error={}", failure.message);
        co_return error(500, failure.message);
    }

    Response res(200);
    res.header("content-type", std::string(kResultType));
    res.header("pragma", "no-cache");
    res.header("cache-control", "no-cache");
    res.body = std::move(*pushed);
    co_return res;
}

}  // namespace git::http
