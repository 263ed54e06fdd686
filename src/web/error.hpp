#pragma once
// The error every page handler returns. Each variant carries one text: a redirect target, a message or a code.
// (The answer for each variant is the web frame's; this file holds the type and the logging of internal
// failures.)

#include <source_location>
#include <string>
#include <string_view>

namespace web {

class WebError {
public:
    enum class Kind {
        Redirect,
        HtmxRedirect,
        Conflict,
        BadRequest,
        NotFound,
        Unauthorized,
        Forbidden,
        Csrf,
        PayloadTooLarge,
        Internal,
    };

    WebError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "not found: not_found"
    std::string display() const;
    // NotFound("not_found")
    std::string debug() const;

    friend bool operator==(const WebError&, const WebError&) = default;

private:
    Kind kind_;
    std::string text_;
};

}  // namespace web

namespace web::error {

// Logs an internal failure once, with a backtrace, and gives `Internal` carrying only the code: the visitor
// sees the code, never the error text.
WebError log_internal_error(std::string_view code, std::string_view context, std::string_view error_display,
                            std::string_view error_debug, std::source_location caller);

// `err` needs display() and debug().
template <class E>
WebError internal_error(std::string_view code, std::string_view context, const E& err,
                        std::source_location caller = std::source_location::current()) {
    return log_internal_error(code, context, err.display(), err.debug(), caller);
}

}  // namespace web::error
