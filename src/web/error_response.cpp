/*
 * Maps errors to HTTP answers. Store errors become WebErrors first, with driver failures logged on
 * the way; into_response sends the redirect kinds as headers and hands the rest to error_page.
 * That function and status_page meet in render_error_page, which fills the error.html template. If
 * the template is missing or fails to render, the built-in page takes over, and plain string
 * concatenation stands behind that, so each step depends on less than the one before.
 */
#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>

#include "http/headers.hpp"
#include "tmpl/environment.hpp"
#include "tmpl/value.hpp"
#include "web/error.hpp"
#include "web/linkify.hpp"
#include "web/op_error.hpp"
#include "web/templates.hpp"
#include "base/log.hpp"

namespace web::error {

namespace {

// Rendered with just title and detail, the two keys fallback_context sets; a new placeholder here
// needs a key there.
constexpr std::string_view kFallbackPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"utf-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "  <title>{{ title }}</title>\n"
    "</head>\n"
    "<body>\n"
    "  <main>\n"
    "    <h1>{{ title }}</h1>\n"
    "    <p>{{ detail }}</p>\n"
    "  </main>\n"
    "</body>\n"
    "</html>\n";

// Csrf shares 403 with Forbidden, so a status does not lead back to a single kind; title_of_status
// relies on the two sharing a title as well.
int status_of(WebError::Kind k) {
    switch (k) {
        case WebError::Kind::Redirect: return 303;
        case WebError::Kind::HtmxRedirect: return 200;
        case WebError::Kind::Conflict: return 409;
        case WebError::Kind::BadRequest: return 400;
        case WebError::Kind::NotFound: return 404;
        case WebError::Kind::Unauthorized: return 401;
        case WebError::Kind::Forbidden: return 403;
        case WebError::Kind::Csrf: return 403;
        case WebError::Kind::PayloadTooLarge: return 413;
        case WebError::Kind::Unavailable: return 503;
        case WebError::Kind::Internal: return 500;
    }
    return 500;
}

tmpl::Value fallback_context(std::string_view title, std::string_view detail) {
    boost::json::object o;
    o["title"] = title;
    o["detail"] = detail;
    return tmpl::Value::from_json(boost::json::value(std::move(o)));
}

std::string_view title_of(WebError::Kind k) {
    switch (k) {
        case WebError::Kind::Conflict: return "Conflict";
        case WebError::Kind::BadRequest: return "Bad Request";
        case WebError::Kind::NotFound: return "Not Found";
        case WebError::Kind::Unauthorized: return "Unauthorized";
        case WebError::Kind::Forbidden:
        case WebError::Kind::Csrf: return "Forbidden";
        case WebError::Kind::PayloadTooLarge: return "Payload Too Large";
        // Internal and Unavailable land here, as would the redirect kinds, which into_response
        // answers before a title is needed.
        default: break;
    }
    return "Server Error";
}

}  // namespace

WebError from_db_error(models::DbError err) {
    using K = models::DbError::Kind;
    switch (err.kind()) {
        case K::NotFound: return WebError(WebError::Kind::NotFound, "not_found");
        case K::Constraint: return WebError(WebError::Kind::Conflict, err.constraint_name());
        case K::UserInactive: return WebError(WebError::Kind::Forbidden, "user_inactive");
        case K::UserNotStaff: return web_refusal(WebError::Kind::Forbidden, ops::Reason::StaffOnly);
        case K::Password: return WebError(WebError::Kind::BadRequest, "password");
        case K::ApiTokenNotFound: return WebError(WebError::Kind::Unauthorized, "api_token");
        case K::ApiTokenInactive: return WebError(WebError::Kind::Forbidden, "api_token_inactive");
        case K::ApiTokenExpired: return WebError(WebError::Kind::Forbidden, "api_token_expired");
        // Driver leaves the switch instead of returning, so it reaches the logging call below. The
        // caller argument is defaulted there, so the log names that line and not the code that
        // called from_db_error.
        case K::Driver: break;
    }
    return internal_db_error("database driver", err);
}

WebError internal_db_error(std::string_view context, const models::DbError& err, std::source_location caller) {
    return log_internal_error("db_error", context, err.message(), err.debug(), caller);
}

WebError internal_session_error(std::string_view context, std::string_view what, std::source_location caller) {
    // `what` is the only text at hand, so it serves as both the display and the debug form in the
    // log.
    return log_internal_error("session", context, what, what, caller);
}

std::string render_fallback_page(std::string_view title, std::string_view detail) {
    tmpl::Environment env;
    // Escaping is decided from the template's name, so the name "fallback.html" used below
    // matters: title and detail may hold markup characters.
    env.set_auto_escape([](std::string_view name) { return tmpl::html_name(name); });
    if (env.add_template("fallback.html", kFallbackPage)) {
        if (auto html = env.render("fallback.html", fallback_context(title, detail))) return std::move(*html);
    }
    return last_resort_page(title, detail);
}

std::string last_resort_page(std::string_view title, std::string_view detail) {
    // The five characters that linkify escapes in its attributes are the ones HTML text needs here too.
    return "<!doctype html><html><body><h1>" + linkify::escape_attr(title) + "</h1><p>" + linkify::escape_attr(detail) +
           "</p></body></html>";
}

namespace {

// The error's text when it is written for people: a sentence, capital first, a stop at the end, no code
// word in it. Codes ("profile_invites") and the parts' own phrases ("repo with slug 'x' not found") are not.
std::optional<std::string_view> people_message(std::string_view text) {
    // The first byte is compared with ASCII A to Z, so a sentence opening with an accented capital
    // is not taken. "This name is taken." passes; "Gone." fails for want of a space, and
    // "not_found" on its first letter. The result is a view into `text`, which must outlive it.
    if (text.size() < 4 || text.front() < 'A' || text.front() > 'Z') return std::nullopt;
    if (text.back() != '.' && text.back() != '!' && text.back() != '?') return std::nullopt;
    if (text.find(' ') == std::string_view::npos || text.find_first_of("_`:") != std::string_view::npos) return std::nullopt;
    return text;
}

http::Response render_error_page(int status, std::string_view title, std::string_view detail, boost::json::value current_user,
                                 std::string_view csrf_token, bool stale_form = false,
                                 const std::optional<std::string>& back = std::nullopt,
                                 std::optional<std::string_view> message = std::nullopt) {
    // message, stale_form, back_href and csrf_token are set only when they apply, so the template
    // has to cope with their absence; current_user is always set, if only to null.
    boost::json::object o;
    if (message) o["message"] = *message;
    if (stale_form) o["stale_form"] = true;
    if (back) o["back_href"] = *back;
    o["title"] = title;
    o["detail"] = detail;
    o["status"] = status;
    o["current_user"] = std::move(current_user);
    if (!csrf_token.empty()) o["csrf_token"] = csrf_token;
    std::string html;
    auto env = templates::default_env();
    auto tpl = env->get_template("error.html");
    if (!tpl) {
        VOSKARN_ERROR("web error template missing err={}", tpl.error().display());
        html = render_fallback_page(title, detail);
    } else if (auto rendered = tpl->render(tmpl::Value::from_json(boost::json::value(std::move(o))))) {
        html = std::move(*rendered);
    } else {
        VOSKARN_ERROR("failed to render web error template err={}", rendered.error().display());
        // `o` has been moved from by now; title and detail are still usable because they are views
        // of the caller's strings.
        html = render_fallback_page(title, detail);
    }
    return http::Response::html(status, std::move(html));
}

std::string title_of_status(int status) {
    // Csrf is left out because Forbidden already answers for 403. So 404 gives "Not Found" from
    // the kinds, 503 gives "Server Error" from the next test, and 405 falls through to the reason
    // phrase "Method Not Allowed".
    for (auto kind : {WebError::Kind::Conflict, WebError::Kind::BadRequest, WebError::Kind::NotFound, WebError::Kind::Unauthorized,
                      WebError::Kind::Forbidden, WebError::Kind::PayloadTooLarge})
        if (status_of(kind) == status) return std::string(title_of(kind));
    if (status >= 500) return std::string(title_of(WebError::Kind::Internal));
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason.empty() || reason == "<unknown-status>") return "Error";
    return std::string(reason.data(), reason.size());
}

}  // namespace

http::Response error_page(const WebError& err, boost::json::value current_user, std::string_view csrf_token,
                          std::optional<std::string> back) {
    const bool stale_form = err.kind() == WebError::Kind::Csrf;
    // The sentence test gets text(), not display(): the display form starts with a lowercase
    // prefix and holds a colon, so it would never pass. A Csrf error sends no message and is the
    // only kind that passes `back` on.
    return render_error_page(status_of(err.kind()), title_of(err.kind()), err.display(), std::move(current_user), csrf_token, stale_form,
                             stale_form ? back : std::nullopt, stale_form ? std::nullopt : people_message(err.text()));
}

http::Response status_page(int status, std::string_view detail, boost::json::value current_user, std::string_view csrf_token) {
    return render_error_page(status, title_of_status(status), detail, std::move(current_user), csrf_token, false, std::nullopt,
                             people_message(detail));
}

http::Response into_response(WebError err) {
    const auto kind = err.kind();
    if (kind == WebError::Kind::Redirect || kind == WebError::Kind::HtmxRedirect) {
        // The target goes into a header as it stands, so it is checked first; one that fails gets
        // a plain 500 and no redirect.
        if (!http::valid_header_value(err.text())) return http::Response::text(500, "failed to parse header value");
        if (kind == WebError::Kind::Redirect) return http::Response::redirect(err.text(), 303);
        return http::Response::text(200, "").header("hx-redirect", err.text());
    }
    return error_page(err, nullptr, {});
}

}  // namespace web::error
