/*
 * Writes the error object by hand in a fixed key order, quoting each text through the shared JSON
 * helper.
 */
#include "face/error_body.hpp"

#include "base/json.hpp"

namespace face {

http::Response write_error_body(ErrorBody body) {
    std::string out = "{\"error\":";
    base::json::append_quoted(out, body.error);
    out += ",\"detail\":";
    base::json::append_quoted(out, body.detail);
    // A present but empty list is written as [], which a client can tell from a missing key.
    if (body.conflict_paths) {
        out += ",\"conflict_paths\":[";
        bool first = true;
        for (const auto& p : *body.conflict_paths) {
            if (!first) out += ',';
            first = false;
            base::json::append_quoted(out, p);
        }
        out += ']';
    }
    out += '}';
    return http::Response::json(200, std::move(out));
}

}  // namespace face
