/*
 * Builds the small in-memory answers of the Git endpoints: framed errors, the NAK and the sign-in
 * challenge. The 401 and 403 answers go through git_error_response, while v2 errors have an
 * encoder of their own because their framing depends on the sideband. Nothing is shared between
 * calls.
 */
#include "git_http/responses.hpp"

#include "git/protocol/pkt_line.hpp"
#include "git/protocol/v2.hpp"
#include "base/log.hpp"

namespace git::http {

namespace {
std::string result_type(Service s) { return "application/x-" + std::string(protocol::service_name(s)) + "-result"; }
}  // namespace

::http::Response git_error_response(int status, Service service, std::string_view message) {
    auto body = protocol::git_error_body(message);
    // A message that is empty or too long cannot be framed; the status still goes out, without the
    // text.
    if (!body) {
        VOSKARN_WARN("failed to encode git error error={}", message.empty() ? "empty message" : "message too long");
        return ::http::Response::empty(status);
    }
    ::http::Response res(status);
    res.header("content-type", result_type(service));
    res.header("cache-control", "no-cache");
    res.body = std::move(*body);
    return res;
}

::http::Response nak_response() {
    ::http::Response res(200);
    res.header("content-type", std::string(kUploadPackResult));
    res.header("cache-control", "no-cache");
    // The length counts its own four digits: 4 plus the 4 bytes of "NAK\n" gives 0008. 0000 is the
    // flush.
    res.body = "0008NAK\n0000";
    return res;
}

::http::Response auth_failure_response(bool signed_in, Service service) {
    if (signed_in) return git_error_response(403, service, "forbidden");
    auto res = git_error_response(401, service, "unauthorized");
    // Git asks for credentials on this challenge; a 403 ends the attempt.
    res.header("www-authenticate", "Basic realm=\"voskarn\"");
    return res;
}

::http::Response v2_error_response(int status, std::string_view message, bool sideband_all) {
    ::http::Response res(status);
    protocol::v2::encode_err_line(res.body, message, sideband_all);
    res.body.append(protocol::kFlush);
    res.header("content-type", std::string(kUploadPackResult));
    res.header("pragma", "no-cache");
    res.header("cache-control", "no-cache");
    return res;
}

}  // namespace git::http
