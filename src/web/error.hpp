#pragma once
// The error every page handler returns. Each variant carries one text: a redirect target, a message or a code.
// Its answers: Redirect 303 with location, HtmxRedirect 200 with hx-redirect, every other kind as the error
// page with its status (Internal logged before).

#include <boost/json/value.hpp>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "http/response.hpp"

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
        Unavailable,  // the server takes no such work now (its lease is not renewed); the text is a sentence to show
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
WebError log_internal_error(std::string_view code, std::string_view context, std::string_view error_display, std::string_view error_debug,
                            std::source_location caller);

// `err` needs display() and debug().
template <class E>
WebError internal_error(std::string_view code, std::string_view context, const E& err,
                        std::source_location caller = std::source_location::current()) {
    return log_internal_error(code, context, err.display(), err.debug(), caller);
}

// Store errors as page errors: NotFound "not_found", Constraint as Conflict carrying the constraint name,
// the account and token refusals as their 4xx, Driver logged as Internal "db_error".
WebError from_db_error(models::DbError err);

// internal_error with the code "db_error" for store failures.
WebError internal_db_error(std::string_view context, const models::DbError& err,
                           std::source_location caller = std::source_location::current());

// internal_error with the code "session" for session failures ("session.get", "session.insert", ...).
WebError internal_session_error(std::string_view context, std::string_view what,
                                std::source_location caller = std::source_location::current());

// The answer of an error: the redirects as such, every other kind as `error_page` without a user.
http::Response into_response(WebError err);

// The error page: "error.html" of the default environment (the layout) with the kind's status and title
// ("Not Found", "Forbidden", ... "Server Error"), the display text as `detail`, the navbar's `current_user`
// (null for none) and `csrf_token` (empty for none); the built-in page when that template fails. A refused
// form token's page links `back` (the page the form was on, when known) and says the form is to be sent again.
http::Response error_page(const WebError& err, boost::json::value current_user, std::string_view csrf_token,
                          std::optional<std::string> back = std::nullopt);

// The same page for an answer that was not a WebError (a reader's refusal, a handler's own text): `status`
// with its title (the kinds' titles where a kind has the status, "Server Error" for every 5xx, else the
// status's reason phrase) and `detail` shown as it is.
http::Response status_page(int status, std::string_view detail, boost::json::value current_user, std::string_view csrf_token);

// The built-in error page; never fails.
std::string render_fallback_page(std::string_view title, std::string_view detail);

// The page of last resort, when even the built-in page cannot be rendered: the title and detail escaped for
// HTML text (& < > " and the apostrophe; a slash stays as it is).
std::string last_resort_page(std::string_view title, std::string_view detail);

}  // namespace web::error
