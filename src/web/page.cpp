#include "web/page.hpp"

#include "db/user.hpp"
#include "face/state.hpp"
#include "http/session.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/session.hpp"
#include "web/templates.hpp"

namespace web {

namespace {

boost::asio::awaitable<http::Response> answer(PageHandler handler, http::Request& req) {
    PageResult result = co_await handler(req);
    if (result) co_return std::move(*result);
    co_return co_await error_answer(req, std::move(result.error()));
}

}  // namespace

boost::asio::awaitable<http::Response> error_answer(http::Request& req, WebError err) {
    using K = WebError::Kind;
    const K kind = err.kind();
    if (kind == K::Redirect || kind == K::HtmxRedirect || kind == K::Internal) co_return error::into_response(std::move(err));
    // The navbar as on every other page; a session that cannot name its user shows the signed-out one.
    boost::json::value user = nullptr;
    http::Session* s = http::session(req);
    const core::state::AppState* state = core::state::find(req);
    if (s && state) {
        auto loaded = co_await session::load_session_user(*state, *s);
        if (loaded && *loaded) user = models::user::serialize_user(**loaded);
    }
    auto token = forms::authenticity_token(req);
    std::string csrf = token ? std::move(*token) : std::string();
    co_return error::error_page(err, std::move(user), csrf);
}

http::Layer too_large_pages() {
    return [](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        http::Response res = co_await next(req);
        if (res.status != 413 || res.stream || is_htmx_request(req)) co_return res;
        const auto type = res.headers.get("content-type");
        if (!type || !type->starts_with("text/plain")) co_return res;
        co_return co_await error_answer(req, WebError(WebError::Kind::PayloadTooLarge, std::move(res.body)));
    };
}

http::Handler page(PageHandler handler) {
    auto shared = std::make_shared<const PageHandler>(std::move(handler));
    return [shared](http::Request& req) -> boost::asio::awaitable<http::Response> { co_return co_await answer(*shared, req); };
}

PageResult render_page(const std::shared_ptr<tmpl::Environment>& env, std::string_view name, const tmpl::Value& context, int status,
                       std::source_location caller) {
    auto html = templates::render(env, name, context, caller);
    if (!html) return std::unexpected(std::move(html.error()));
    return http::Response::html(status, std::move(*html));
}

}  // namespace web
