/*
 * Waits at a job gate for a place under the client's key and turns a refusal into a finished 503
 * answer, so the caller holds either a permit or a response to send.
 */
#include "face/long_jobs.hpp"

namespace face::long_jobs {

boost::asio::awaitable<std::expected<runtime::JobGate::Permit, http::Response>> enter(runtime::JobGate& gate, const std::string& client,
                                                                                      runtime::JobGate::Size size) {
    auto permit = co_await gate.enter(client, size);
    if (permit) co_return std::move(*permit);
    http::Response busy = http::Response::text(503, "The server is busy with other long requests; try again shortly.");
    // The hint follows the gate's own limits.
    busy.header("retry-after", std::to_string(gate.limits().retry_after().count()));
    co_return std::unexpected(std::move(busy));
}

}  // namespace face::long_jobs
