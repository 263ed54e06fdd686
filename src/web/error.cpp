/*
 * Turns a WebError into text and records internal failures. Two switch tables give each kind a
 * lowercase phrase for display() and its enumerator's spelling for debug(), and both forms add the
 * stored text. log_internal_error works apart from them: it writes the backtrace, context and both
 * error texts to the log, then returns an Internal error that holds just the code.
 */
#include "web/error.hpp"
#include "base/log.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>

namespace web {

namespace {
std::string_view prefix(WebError::Kind k) {
    switch (k) {
        case WebError::Kind::Redirect: return "redirect";
        case WebError::Kind::HtmxRedirect: return "htmx redirect";
        case WebError::Kind::Conflict: return "conflict";
        case WebError::Kind::BadRequest: return "bad request";
        case WebError::Kind::NotFound: return "not found";
        case WebError::Kind::Unauthorized: return "unauthorized";
        case WebError::Kind::Forbidden: return "forbidden";
        case WebError::Kind::Csrf: return "csrf";
        case WebError::Kind::PayloadTooLarge: return "payload too large";
        case WebError::Kind::Unavailable: return "unavailable";
        case WebError::Kind::Internal: return "internal server error";
    }
    // Reached only by a value outside the enumerators, since every kind returns above.
    return "error";
}
std::string_view variant_name(WebError::Kind k) {
    switch (k) {
        case WebError::Kind::Redirect: return "Redirect";
        case WebError::Kind::HtmxRedirect: return "HtmxRedirect";
        case WebError::Kind::Conflict: return "Conflict";
        case WebError::Kind::BadRequest: return "BadRequest";
        case WebError::Kind::NotFound: return "NotFound";
        case WebError::Kind::Unauthorized: return "Unauthorized";
        case WebError::Kind::Forbidden: return "Forbidden";
        case WebError::Kind::Csrf: return "Csrf";
        case WebError::Kind::PayloadTooLarge: return "PayloadTooLarge";
        case WebError::Kind::Unavailable: return "Unavailable";
        case WebError::Kind::Internal: return "Internal";
    }
    return "Unknown";
}

// Walks at most 64 frames, so a deeper stack loses its outermost callers. backtrace_symbols
// allocates one block for the whole array, which is why a single free releases it; when it returns
// null the frames are still listed, each as "?".
std::string capture_backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 1; i < n; ++i) {  // frame 0 is this function
        out += fmt::format("{:>4}: {}\n", i - 1, symbols ? symbols[i] : "?");
    }
    std::free(symbols);
    return out;
}
}  // namespace

std::string WebError::display() const { return fmt::format("{}: {}", prefix(kind_), text_); }

std::string WebError::debug() const {
    std::string quoted;
    for (char c : text_) {
        // A quote or backslash gets a backslash in front, so a BadRequest with the text a"b prints
        // as BadRequest("a\"b"); other characters, line breaks included, pass through as they are.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fmt::format("{}(\"{}\")", variant_name(kind_), quoted);
}

}  // namespace web

namespace web::error {

WebError log_internal_error(std::string_view code, std::string_view context, std::string_view error_display, std::string_view error_debug,
                            std::source_location caller) {
    VOSKARN_ERROR(
        "web internal error\nbacktrace:\n{} code={} context={} "
        "caller={}:{} error={} error_debug={}",
        capture_backtrace(), code, context, caller.file_name(), caller.line(), error_display, error_debug);
    return WebError(WebError::Kind::Internal, std::string(code));
}

}  // namespace web::error
