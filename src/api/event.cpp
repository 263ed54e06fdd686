/*
 * Answers REST requests for stored events, either a page or a single one. A list request becomes
 * scope and kind texts plus a cursor, is refused early when malformed, and is then answered from
 * one read snapshot: judge the caller, resolve the scopes, work out which scopes hide events, read
 * the page. Rendering starts after that snapshot has ended. A single event goes through
 * load_visible_event, which applies its own admission and visibility checks before anything is
 * rendered. Failures travel as error values and become responses in the route functions or in
 * serialize_event_page.
 */
#include "api/event.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

#include "api/event_scope.hpp"
#include "api/route_frame.hpp"
#include "base/unicode.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "db/event.hpp"
#include "events/render.hpp"
#include "ops/event_visibility.hpp"
#include "ops/unit_of_work.hpp"
#include "pg/batch.hpp"

namespace asio = boost::asio;

namespace api::event {

namespace {

// Callers drop the underlying error when they use these two, so the client sees a fixed text and a
// code that tells rendering from connecting.
ApiError render_failed() { return ApiError::internal("event_render", "An internal error occurred."); }
ApiError connection_failed() { return ApiError::internal("db_error", "An internal error occurred."); }

// Blank entries vanish and order and duplicates stay: {" a ", "  ", "b"} becomes {"a", "b"}. A
// query holding only blank kinds therefore ends up with the same empty list as one that names no
// kind.
std::vector<std::string> kinds_of(const std::vector<std::string>& texts) {
    std::vector<std::string> kinds;
    for (const auto& k : texts) {
        auto t = base::unicode::trim(k);
        if (!t.empty()) kinds.emplace_back(t);
    }
    return kinds;
}

// The result is spliced into a hand-built body, so a present link must come out quoted and
// escaped, and an absent one as the bare word null.
std::string link_json(const std::optional<std::string>& link) {
    if (!link) return "null";
    return boost::json::serialize(boost::json::string(*link));
}

asio::awaitable<http::Response> list_events_route(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto query = read_event_list_query(req.query());
    if (!query) co_return query.error().response();
    auto paging = core::paging::cursor_paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    // list_events repeats neither this check nor the cursor check below, so any other caller of it
    // has to make both first.
    if (query->scope.empty()) {
        const auto refusal = ApiError::bad_request("scope", "At least one scope is required.");
        co_return refusal.into_response();
    }
    if (paging->before_id && paging->after_id) {
        const auto refusal = ApiError::bad_request("cursor", "Only one of before_id or after_id may be set.");
        co_return refusal.into_response();
    }
    auto page = co_await list_events(state, caller, *query, *paging);
    // The page is passed on unchecked because serialize_event_page also turns an error into its
    // response.
    co_return serialize_event_page(page);
}

asio::awaitable<http::Response> get_event_route(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto id = http::path_integer<std::int64_t>(req, "id");
    if (!id) co_return id.error().response();
    auto view = co_await get_event(state, caller, *id);
    if (!view) co_return view.error().into_response();
    co_return http::Response::json(200, events_server::event_view_json(*view));
}

}  // namespace

std::expected<EventListQuery, http::Rejection> read_event_list_query(std::string_view raw) {
    // Text that cannot be looked up is refused as the event stream refuses it, before any scope is read.
    auto params = http::Params::read(raw);
    if (!params) return std::unexpected(http::Rejection{400, "Failed to deserialize query string: " + params.error()});
    // A query without any scope still succeeds here; refusing it is left to the route.
    return EventListQuery{params->all("scope"), params->all("kind")};
}

asio::awaitable<ApiResult<core::paging::CursorPage<events_server::EventView>>> list_events(const core::state::AppState& state,
                                                                                           auth::RouteCaller& caller,
                                                                                           const EventListQuery& query,
                                                                                           const core::paging::CursorPaging& paging) {
    // Both reads of a page (which scopes hide events, then the page itself) see one snapshot, so an event
    // committed in between can neither slip past the judgement nor be judged without being read. Which
    // scopes name anything depends on the caller ("self"), so the token is the snapshot's first read.
    auto snapshot = co_await ops::ReadSnapshot::begin(state);
    if (!snapshot) co_return std::unexpected(connection_failed());
    // Every read up to the page itself has to use this executor; one made through the pool would
    // fall outside the snapshot.
    pg::Executor db = snapshot->db();
    auto judged = co_await caller.viewer(db);
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    // An empty viewer is no error at this point; scope authorization and the visibility check both
    // receive it as it is.
    const std::optional<core::access::Viewer> viewer = *judged;
    auto scopes = co_await authorize_scopes(db, query.scope, viewer);
    if (!scopes) co_return std::unexpected(std::move(scopes.error()));
    auto texts = models::event_scope::scope_strings(*scopes);
    if (!texts) co_return std::unexpected(api_error_from_db(texts.error()));

    models::EventPageQuery page_query;
    page_query.scopes = std::move(*texts);
    page_query.kinds = kinds_of(query.kind);
    if (paging.before_id) page_query.before_id = models::EventId{*paging.before_id};
    if (paging.after_id) page_query.after_id = models::EventId{*paging.after_id};
    // Nothing trims the rows after this limit is applied: all of them are rendered and handed to
    // paging.fill, which gets the event id as the key for its cursors.
    page_query.limit = paging.limit_plus_one();

    // The query is passed with everything but `hidden` filled in. The hiding scopes must be known
    // before list_page runs, so that the store can leave those events out; dropping them after the
    // read would leave pages short.
    auto confining = co_await models::event::confining_scopes(db, page_query);
    if (!confining) co_return std::unexpected(api_error_from_db(confining.error()));
    ops::event_visibility::EventVisibility visibility(viewer);
    auto hidden = co_await visibility.hiding_scopes(db, *confining);
    if (!hidden) co_return std::unexpected(api_error_from_op(hidden.error()));
    page_query.hidden = std::move(*hidden);
    auto rows = co_await models::event::list_page(db, page_query);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    // Rendering reads through the pool: the held connection goes back first.
    auto done = co_await snapshot->end();
    // A snapshot that fails to end fails the request, even though the rows have already been read.
    if (!done) co_return std::unexpected(api_error_from_op(done.error()));

    auto views = co_await events_server::render_event_responses(state, std::move(*rows));
    if (!views) co_return std::unexpected(render_failed());
    co_return paging.fill(std::move(*views), [](const events_server::EventView& v) { return v.id.value; });
}

namespace {

// The event when the caller may see it, read beside the token's judgement on one held connection that is
// given back on return.
asio::awaitable<ApiResult<models::EventWithActor>> load_visible_event(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                      std::int64_t id) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(connection_failed());
    pg::Batch batch(*session);
    pg::Executor db(batch);
    const models::EventId event_id{id};
    // The lookup is created but not awaited here. viewer_beside takes it together with the batch
    // and hands back both results, the judgement and the event.
    auto first = models::event::get_event(db, event_id);
    auto [judged, found] = co_await auth::viewer_beside(batch, caller, std::move(first));
    // The judgement is looked at before the lookup, so a caller whose token is refused gets that
    // error whether or not the event exists.
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    if (!found) co_return std::unexpected(api_error_from_db(found.error()));
    const std::optional<core::access::Viewer> viewer = *judged;

    // One of its scopes must admit the caller, and none of its repositories, pulls or threads may be hidden
    // from them: an event of a private repository that also names the caller is still not theirs.
    bool admitted = false;
    // The first scope that admits the caller ends the loop, and an event without scopes admits
    // nobody.
    for (const auto& scope : found->scopes) {
        auto visible = co_await ensure_scope_visible(db, scope, viewer);
        if (visible) {
            admitted = true;
            break;
        }
        // A 403 or 404 only means that this scope does not admit the caller, so the next one is
        // tried. Any other status is a real failure and ends the call: with scopes A and B, a 404
        // on A still lets B admit, while a 500 on A is returned without B being asked.
        if (visible.error().status() != 403 && visible.error().status() != 404) co_return std::unexpected(std::move(visible.error()));
    }
    ops::event_visibility::EventVisibility visibility(viewer);
    auto readable = co_await visibility.event_visible(db, found->scopes);
    if (!readable) co_return std::unexpected(api_error_from_op(readable.error()));
    // Both refusals share one error, so the answer does not reveal which of the two checks failed.
    if (!admitted || !*readable)
        co_return std::unexpected(api_error_from_op(ops::OpError::not_found(ops::Reason::NotFound, "Event not found.")));
    co_return std::move(*found);
}

}  // namespace

asio::awaitable<ApiResult<events_server::EventView>> get_event(const core::state::AppState& state, auth::RouteCaller& caller,
                                                               std::int64_t id) {
    auto event = co_await load_visible_event(state, caller, id);
    if (!event) co_return std::unexpected(std::move(event.error()));
    // load_visible_event has returned by now, so its session is no longer held while rendering
    // does its own reads.
    auto view = co_await events_server::render_event_response(state, std::move(*event));
    if (!view) co_return std::unexpected(render_failed());
    co_return std::move(*view);
}

http::Response serialize_event_page(const ApiResult<core::paging::CursorPage<events_server::EventView>>& page) {
    if (!page) return page.error().into_response();
    // The body is written as text, each event appending itself directly to it. An empty page
    // without links gives {"next":null,"previous":null,"results":[]}.
    std::string body = "{\"next\":" + link_json(page->next) + ",\"previous\":" + link_json(page->previous) + ",\"results\":[";
    bool first = true;
    for (const auto& view : page->results) {
        if (!first) body += ',';
        first = false;
        events_server::event_view_json(view, body);
    }
    body += "]}";
    return http::Response::json(200, std::move(body));
}

http::Router router() {
    http::Router r;
    r.get("/events", auth::token_route(list_events_route));
    // The name in braces must stay the one get_event_route passes to path_integer.
    r.get("/events/{id}", auth::token_route(get_event_route));
    return r;
}

}  // namespace api::event
