/*
 * Builds event-stream messages from two sources and writes them as wire bytes. A live envelope
 * already holds both payloads and needs one picked, while a stored event is rendered first and
 * then turned into HTML or JSON. Stored events are read in pages by id cursor, which the caller
 * moves forward between calls. The byte functions at the end do no I/O and share one helper for
 * their field lines.
 */
#include "events/streaming.hpp"

#include "state/app_state.hpp"
#include "pg/pool.hpp"
#include "tmpl/environment.hpp"

namespace events_server::streaming {

StreamMessage stream_message(const core::TailEventEnvelope& envelope, bool html) {
    return StreamMessage{std::to_string(envelope.event_id), envelope.kind, html ? envelope.html_payload : envelope.json_payload};
}

EventTask<RenderedEvent> render_event(const AppState& state, models::EventWithActor event) {
    std::vector<models::EventWithActor> one;
    one.push_back(std::move(event));
    auto rendered = co_await render_events(state, std::move(one));
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    // Guards the back() below, which is undefined on an empty vector.
    if (rendered->empty()) co_return std::unexpected(EventError{"expected one rendered event", {}});
    co_return std::move(rendered->back());
}

EventTask<StreamMessage> render_stream_event(const AppState& state, models::EventWithActor event, bool html) {
    auto rendered = co_await render_event(state, std::move(event));
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    StreamMessage msg{std::to_string(rendered->view.id.value), rendered->view.kind, {}};
    if (html) {
        // Checked for HTML alone: a JSON stream works without a template environment.
        if (!state.templates) co_return std::unexpected(EventError{"no template environment", {}});
        auto text = render_event_html(*state.templates, *rendered);
        if (!text) co_return std::unexpected(std::move(text.error()));
        msg.data = std::move(*text);
    } else {
        event_view_json(rendered->view, msg.data);
    }
    co_return msg;
}

EventTask<BacklogPage> next_backlog_page(const AppState& state, const std::vector<models::EventScope>& scopes,
                                         const std::vector<std::string>& kinds, models::EventId cursor,
                                         std::optional<models::EventId> until) {
    models::EventListFilter filter;
    // The filter's upper bound is exclusive, so one is added to keep `until` itself in the page:
    // until 50 becomes before_id 51.
    if (until) filter.before_id = models::EventId{until->value + 1};
    filter.scopes = scopes;
    filter.kinds = kinds;
    filter.after_id = cursor;
    filter.limit = kBacklogPage;
    auto rows = co_await models::event::list_events_with_actor(*state.db, filter);
    if (!rows) co_return std::unexpected(EventError::from_db(rows.error()));
    BacklogPage page;
    // A full page is a hint, not a proof: with exactly 100 rows left this is true and the next
    // page comes back empty.
    page.has_more = static_cast<std::int64_t>(rows->size()) == kBacklogPage;
    page.events = std::move(*rows);
    co_return page;
}

namespace {

// Writes `value` unchanged, so it must hold no line break; one would start a new field. Payloads
// that may have them are split in event_message_bytes instead.
void field_line(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
}

}  // namespace

std::string event_message_bytes(const StreamMessage& message) {
    std::string out;
    out.reserve(message.data.size() + message.event.size() + 32);
    field_line(out, "id", message.id);
    field_line(out, "event", message.event);
    if (!message.data.empty()) {
        // Every CR and every LF of the payload ends a data line and stays in it, so the client rebuilds the
        // payload byte for byte.
        out += "data: ";
        // The payload "a\nb" becomes the lines "data: a" and "data: b". A payload ending in a line
        // break leaves an empty last data line, which keeps that break for the client.
        std::string_view data = message.data;
        std::size_t from = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\n' || data[i] == '\r') {
                out += data.substr(from, i + 1 - from);
                out += "data: ";
                from = i + 1;
            }
        }
        out += data.substr(from);
        out += '\n';
    }
    out += '\n';
    return out;
}

std::string comment_message_bytes(std::string_view text) {
    std::string out;
    // An empty name makes the line start with a colon, which marks a comment in an event stream:
    // ": keep-alive".
    field_line(out, "", text);
    out += '\n';
    return out;
}

std::string retry_message_bytes(std::chrono::nanoseconds delay) {
    // The cast truncates toward zero, so 1.9 ms gives 1; a negative delay is sent as 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (ms < 0) ms = 0;
    std::string out;
    field_line(out, "retry", std::to_string(ms));
    out += '\n';
    return out;
}

std::string keep_alive_message_bytes() { return comment_message_bytes("keep-alive"); }

}  // namespace events_server::streaming
