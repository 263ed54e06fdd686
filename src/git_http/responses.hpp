#pragma once
// The fixed answers of the Git endpoints.
#include <string_view>

#include "git/protocol/v1.hpp"
#include "http/response.hpp"

namespace git::http {

using protocol::Service;

// A refusal once the service is known: "ERR <message>" and a flush, with the service's result type.
::http::Response git_error_response(int status, Service service, std::string_view message);
// The upload-pack answer to a v1 request without wants.
::http::Response nak_response();
// 401 (with the Basic challenge) when nobody is signed in, 403 otherwise.
::http::Response auth_failure_response(bool signed_in, Service service);
// A refused v2 fetch: the error line framed by `sideband_all`, then a flush.
::http::Response v2_error_response(int status, std::string_view message, bool sideband_all);

inline constexpr std::string_view kUploadPackResult = "application/x-git-upload-pack-result";

}  // namespace git::http
