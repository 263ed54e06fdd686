#pragma once
// Long blocking jobs (pack answers, path history walks) enter their kind's gate keyed by the client address; a
// client over a bound waits its turn briefly, then is answered 503 with `retry-after`.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "http/response.hpp"
#include "runtime/job_gate.hpp"

namespace face::long_jobs {

// The place, or the 503 answer to send. `client` is the client address as the rate limits read it.
boost::asio::awaitable<std::expected<runtime::JobGate::Permit, http::Response>> enter(
    runtime::JobGate& gate, const std::string& client, runtime::JobGate::Size size = runtime::JobGate::Size::Large);

}  // namespace face::long_jobs
