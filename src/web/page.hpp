#pragma once
// What a page handler is: a coroutine answering a response or a WebError. `page` turns one into a route
// handler (the error becomes its answer); `render_page` renders a template into an HTML answer.
//
//   r.get("/", web::page(home_page));
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>

#include "http/router.hpp"
#include "tmpl/value.hpp"
#include "web/error.hpp"

namespace tmpl {
class Environment;
}

namespace web {

using PageResult = std::expected<http::Response, WebError>;
using PageTask = boost::asio::awaitable<PageResult>;
using PageHandler = std::function<PageTask(http::Request&)>;

http::Handler page(PageHandler handler);

// How `page` answers a handler's error: redirects and Internal through `error::into_response`, every client
// error as the error page with the signed-in user in its navbar. Routes that are not `page`s (the unmatched-path
// answer) use it too.
boost::asio::awaitable<http::Response> error_answer(http::Request& req, WebError err);

// Turns a refusal answered as bare text with a status the pages answer in the layout (400, 401, 403, 404,
// 409, 413, 5xx) into the layout's error page with the same status, the text as its detail and the answer's
// other headers: a reader's 400 (query, path, multipart), a handler's own text, a body reader's 413 (the
// PayloadTooLarge page). The form reader's 415 and 422 stay the plain text they are. htmx requests keep the text they get, and
// answers with no text (a 405), streamed ones and /static are left as they are. The web router puts it
// inside its theme and security layers; start-up puts it around the whole web face too.
http::Layer refusal_pages();

// The template rendered as "text/html; charset=utf-8" with `status`, or the render's WebError.
PageResult render_page(const std::shared_ptr<tmpl::Environment>& env, std::string_view name, const tmpl::Value& context, int status = 200,
                       std::source_location caller = std::source_location::current());

}  // namespace web
