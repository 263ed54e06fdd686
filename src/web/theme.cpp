/*
 * Applies the visitor's colour theme to HTML answers after the page handler has run. The
 * middleware stores a requested theme in the session before the handler, then reads the whole
 * answer and edits it as text: stylesheet link, root element, theme menu and sign-in link. The
 * edits search for exact strings, so the layout's markup and the constants in the header must stay
 * identical. Answers that are not HTML pass through untouched.
 */
#include "web/theme.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "http/session.hpp"
#include "tmpl/environment.hpp"
#include "web/guards.hpp"
#include "web/session.hpp"

namespace web::theme {

namespace {

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// An empty `from` would match everywhere and never finish, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

bool header_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// The stored name is checked again, so a session holding a theme that is not in kThemes falls back
// to the default.
std::string theme_in_effect(http::Session* s) {
    if (!s) return std::string(kDefaultTheme);
    auto stored = session::get_value(*s, "theme");
    if (stored && is_known_theme(*stored)) return *stored;
    return std::string(kDefaultTheme);
}

boost::asio::awaitable<std::string> read_stream(http::BodyStream& stream, bool& failed) {
    std::string out;
    while (true) {
        auto piece = co_await stream.next();
        if (!piece) break;
        out += *piece;
    }
    // The loop ends the same way for a finished stream and a broken one; aborted() tells them
    // apart.
    failed = stream.aborted();
    stream.close();
    co_return out;
}

}  // namespace

bool is_known_theme(std::string_view name) { return std::find(kThemes.begin(), kThemes.end(), name) != kThemes.end(); }

bool is_dark_theme(std::string_view name) { return std::find(kDarkThemes.begin(), kDarkThemes.end(), name) != kDarkThemes.end(); }

// The theme called "default" is the file without a theme in its name and is not kDefaultTheme. For
// kDefaultTheme the result must equal kDefaultStylesheet, the link the middleware searches for.
std::string theme_stylesheet_href(std::string_view name) {
    if (name == "default") return "/static/bootstrap-5.3.8.min.css";
    return "/static/bootstrap-" + std::string(name) + "-5.3.8.min.css";
}

std::string theme_label(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The query without its `theme` value, form-encoded again.
std::string query_without_theme(std::string_view query) {
    std::string kept;
    for (const auto& [name, value] : base::url::form_parse(query)) {
        // Drops each `theme` pair, not just the first: "page=2&theme=slate" becomes "page=2".
        if (name == "theme") continue;
        if (!kept.empty()) kept += '&';
        base::url::form_encode_to(kept, name);
        kept += '=';
        base::url::form_encode_to(kept, value);
    }
    return kept;
}

// The navigation bar's sign-in link, marked in the layout, brings the visitor back to the page they were
// reading; the sign-in and sign-up pages themselves, and the answers to a form sent, keep the plain link.
void add_signin_return(std::string& body, bool get, std::string_view path, std::string_view query) {
    static constexpr std::string_view kLink = "href=\"/signin\" data-signin-link";
    if (!get || path == "/signin" || path == "/signup" || path.starts_with("/signup/")) return;
    const std::string kept = query_without_theme(query);
    const auto target = session::local_redirect_target(kept.empty() ? std::string(path) : std::string(path) + "?" + kept);
    // Without an acceptable local target, or when it is the home page, the plain link stays.
    if (!target || *target == "/") return;
    // The form encoding of the target leaves nothing an attribute must escape.
    replace_all(body, kLink, "href=\"" + session::path_with_next("/signin", target) + "\" data-signin-link");
}

std::string render_theme_dropdown(const tmpl::Environment& env, std::string_view theme, std::string_view path, std::string_view query) {
    const std::string kept = query_without_theme(query);
    std::string base = path.empty() ? std::string("/") : std::string(path);
    base += '?';
    // The old theme has to be gone from `kept`: the middleware obeys the first `theme` pair, so a
    // leftover one would win over the new choice. "/repos" with "page=2&theme=solar" gives
    // "/repos?page=2&theme=darkly" for darkly.
    if (!kept.empty()) base += kept + "&";
    boost::json::array items;
    for (auto name : kThemes) {
        boost::json::object item;
        item["name"] = name;
        item["label"] = theme_label(name);
        item["url"] = base + "theme=" + std::string(name);
        items.push_back(std::move(item));
    }
    boost::json::object ctx;
    ctx["themes"] = std::move(items);
    ctx["current_theme"] = theme;
    auto tpl = env.get_template("partials/theme_dropdown.html");
    if (!tpl) return {};
    auto html = tpl->render(tmpl::Value::from_json(boost::json::value(std::move(ctx))));
    if (!html) return {};
    return std::move(*html);
}

http::Layer theme_middleware(std::shared_ptr<const core::state::AppState> state) {
    // This lambda is a coroutine that reads `state` from its closure after waiting for the
    // handler, so the layer must outlive the requests running through it.
    return [state](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        http::Session* s = http::session(req);
        if (s) {
            for (const auto& [name, value] : base::url::form_parse(req.query())) {
                // The first `theme` pair decides, and an unknown name leaves the stored choice
                // alone.
                if (name != "theme") continue;
                if (is_known_theme(value)) session::insert_value(*s, "theme", value);
                break;
            }
        }
        // Read after the new choice is stored, so it already shows on this answer. Path and query
        // are copied before the handler gets the request, as they are needed again afterwards.
        const std::string theme = theme_in_effect(s);
        const std::string path(req.path());
        const std::string query(req.query());
        const bool get = req.method() == http::Method::Get;

        http::Response res = co_await next(req);

        auto type = res.headers.get("content-type");
        if (!type || !header_text(*type) || type->find("text/html") == std::string_view::npos) co_return res;
        std::string body;
        // A streamed page is collected whole, because a searched string could be split between two
        // pieces.
        if (res.stream) {
            bool failed = false;
            body = co_await read_stream(*res.stream, failed);
            res.stream.reset();
            // A stream that broke off gives an empty body instead of half a page.
            if (failed) {
                res.body.clear();
                co_return res;
            }
        } else {
            body = std::move(res.body);
        }
        // Text that is not valid UTF-8 goes back unedited, though a streamed answer is now a plain
        // body.
        if (!base::unicode::is_valid_utf8(body)) {
            res.body = std::move(body);
            co_return res;
        }
        if (theme != kDefaultTheme) replace_all(body, kDefaultStylesheet, theme_stylesheet_href(theme));
        if (is_dark_theme(theme)) {
            if (auto at = body.find(kRootElement); at != std::string::npos)
                body.replace(at, kRootElement.size(), "<html lang=\"en\" data-bs-theme=\"dark\">");
        }
        // The menu is rendered only for pages that ask for it. Without templates, or when
        // rendering fails, the empty text simply removes the placeholder.
        if (body.find(kPlaceholder) != std::string::npos) {
            std::string menu = state->templates ? render_theme_dropdown(*state->templates, theme, path, query) : std::string();
            replace_all(body, kPlaceholder, menu);
        }
        add_signin_return(body, get, path, query);
        res.body = std::move(body);
        // The edits may have changed the body's size, so a length set by the handler can no longer
        // be relied on.
        res.headers.remove("content-length");
        co_return res;
    };
}

}  // namespace web::theme
