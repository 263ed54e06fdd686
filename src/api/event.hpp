#pragma once
// The stored event log over REST: a cursor-paged list of the events of the caller's scopes, newest first, and
// one event by id. Both show only what the caller may read, judged by the rule the event stream uses.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "core/paging.hpp"
#include "events/event_view.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"

namespace core::state {
struct AppState;
}

namespace api::event {

struct EventListQuery {
    std::vector<std::string> scope;  // API scope texts in query order
    std::vector<std::string> kind;
};

// Repeated `scope` and `kind` keys gather into lists; other keys are left to the paging reader.
std::expected<EventListQuery, http::Rejection> read_event_list_query(std::string_view raw);

// The route refuses a query without a scope or with both cursors before it asks for the page.
boost::asio::awaitable<ApiResult<core::paging::CursorPage<events_server::EventView>>> list_events(const core::state::AppState& state,
                                                                                                  auth::RouteCaller& caller,
                                                                                                  const EventListQuery& query,
                                                                                                  const core::paging::CursorPaging& paging);
boost::asio::awaitable<ApiResult<events_server::EventView>> get_event(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                      std::int64_t id);

// {"next", "previous", "results"} with the events in their API form, or the error's answer.
http::Response serialize_event_page(const ApiResult<core::paging::CursorPage<events_server::EventView>>& page);

http::Router router();

}  // namespace api::event
