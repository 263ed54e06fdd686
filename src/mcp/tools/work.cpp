#include "mcp/tools/work.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "state/app_state.hpp"
#include "db/event.hpp"
#include "events/event_view.hpp"
#include "events/render.hpp"
#include "ops/event_visibility.hpp"
#include "mcp/tools/args.hpp"

namespace mcp::tools::work {

namespace {

constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;

}  // namespace

boost::asio::awaitable<ToolResult> list_pending_work(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user) {
    // Neither argument is required; anything unusable means the default, except a negative cursor.
    std::int64_t limit = kDefaultLimit;
    if (const auto* v = member(args, "limit"); v && v->is_int64()) limit = v->get_int64();
    limit = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
    std::optional<std::int64_t> before_id;
    // Only a negative cursor is refused; one above the signed 64-bit range (which the reader keeps unsigned up
    // to 2^64 - 1, as a double beyond) is no cursor, as a float or a string is.
    if (const auto* v = member(args, "before_id"); v && v->is_int64()) {
        if (v->get_int64() < 0) co_return error_result("Invalid 'before_id'. Expected a non-negative integer.");
        before_id = v->get_int64();
    }

    auto rows = co_await ops::event_visibility::visible_home_feed(state, user, before_id, limit + 1);
    if (!rows) co_return error_result("An internal error occurred.");
    std::optional<std::int64_t> next_before_id;
    if (static_cast<std::int64_t>(rows->size()) > limit) {
        rows->resize(static_cast<std::size_t>(limit));
        next_before_id = rows->back().id.value;
    }
    auto views = co_await events_server::render_event_responses(state, std::move(*rows));
    if (!views) co_return error_result("An internal error occurred.");

    // Written by hand so each event keeps the view's own member order.
    std::string text = "{\"events\":[";
    for (std::size_t i = 0; i < views->size(); ++i) {
        if (i) text += ',';
        events_server::event_view_json((*views)[i], text);
    }
    text += "],\"next_before_id\":";
    text += next_before_id ? std::to_string(*next_before_id) : "null";
    text += '}';
    co_return text_result(std::move(text));
}

}  // namespace mcp::tools::work
