#include "web/page.hpp"

#include "web/templates.hpp"

namespace web {

namespace {

boost::asio::awaitable<http::Response> answer(PageHandler handler, http::Request& req) {
    PageResult result = co_await handler(req);
    if (result) co_return std::move(*result);
    co_return error::into_response(std::move(result.error()));
}

}  // namespace

http::Handler page(PageHandler handler) {
    auto shared = std::make_shared<const PageHandler>(std::move(handler));
    return [shared](http::Request& req) -> boost::asio::awaitable<http::Response> {
        co_return co_await answer(*shared, req);
    };
}

PageResult render_page(const std::shared_ptr<tmpl::Environment>& env, std::string_view name,
                       const tmpl::Value& context, int status, std::source_location caller) {
    auto html = templates::render(env, name, context, caller);
    if (!html) return std::unexpected(std::move(html.error()));
    return http::Response::html(status, std::move(*html));
}

}  // namespace web
