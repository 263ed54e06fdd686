#pragma once
// The JSON error body the REST API answers, which the event streams of both machine faces answer too.
#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"

namespace face {

// `conflict_paths` is written only when present.
struct ErrorBody {
    std::string error;
    std::string detail;
    std::optional<std::vector<std::string>> conflict_paths;
};

// The body text and content type; the caller sets the status.
http::Response write_error_body(ErrorBody body);

}  // namespace face
