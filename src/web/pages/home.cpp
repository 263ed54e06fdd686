/*
 * Builds the page at "/" step by step, stopping at the first failure, and answers a plain health
 * check. The query is parsed before the visit is counted, so a malformed one leaves the counter
 * alone; the user is loaded after it, so signed-in visits count too. Both outcomes fill one JSON
 * object that becomes the template's context.
 */
#include "web/pages/home.hpp"

#include <boost/json/object.hpp>

#include "events/render.hpp"
#include "face/state.hpp"
#include "ops/event_visibility.hpp"
#include "web/activity.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/session.hpp"
#include "web/templates.hpp"

namespace web {

PageTask home_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto before_id = query->integer<std::int64_t>("before_id");
    // Returned as a response, not as a WebError, so `page` passes it on without `error_answer`.
    if (!before_id) co_return before_id.error().response();

    auto visits = session::get_count(*ctx->session, "visits");
    if (!visits) co_return std::unexpected(std::move(visits.error()));
    // A session with no count yet gives 0 + 1 = 1; a stored 7 becomes 8, written back as text.
    const std::uint64_t count = visits->value_or(0) + 1;
    session::insert_value(*ctx->session, "visits", std::to_string(count));

    auto user = co_await session::load_session_user(state, *ctx->session);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    boost::json::object c;
    // The outer result was checked above; an empty inner value means signed out, not a failed
    // lookup.
    if (!*user) {
        c["title"] = "Voskarn";
        c["visits"] = count;
        c["current_user"] = nullptr;
        c["session"] = nullptr;
        c["csrf_token"] = *token;
        co_return render_page(state.templates, "index.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
    }

    // Only what the user may read: a teammate's mention in a repository the user cannot see stays out.
    auto rows = co_await ops::event_visibility::visible_home_feed(state, **user, *before_id, kFeedPageSize + 1);
    if (!rows) co_return std::unexpected(web_error_from_read_op(rows.error()));
    // Up to 21 rows arrive for a page of 20, so a 21st row shows that older events remain.
    auto feed = co_await put_feed_page(state, std::move(*rows), kFeedPageSize, c);
    if (!feed) co_return std::unexpected(std::move(feed.error()));

    c["title"] = "Recent activity";
    c["current_user"] = models::user::serialize_user(**user);
    c["session"] = nullptr;
    c["csrf_token"] = *token;
    co_return render_page(state.templates, "home_feed.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

// Returns a Response directly, with no PageResult, so it has no error path.
boost::asio::awaitable<http::Response> healthz(http::Request&) {
    http::Response res(200);
    res.header("content-type", "text/plain");
    res.body = "OK";
    co_return res;
}

}  // namespace web
