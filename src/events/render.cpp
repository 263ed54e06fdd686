/*
 * Turns stored events into views for API answers and into envelopes with a JSON and an HTML
 * payload for broadcast. Both paths resolve the scopes of a whole batch with one load and build
 * each view through event_render_context. For broadcast, render_events reads the scope records and
 * hands them to render_read, which does no waiting and can also be called directly with records
 * already held; event_json_payload then consumes one rendered event at a time. For answers,
 * render_event_responses pairs events with their texts by position, so order must be kept
 * throughout.
 */
#include "events/render.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "state/app_state.hpp"
#include "db/event_scope.hpp"
#include "pg/pool.hpp"
#include "tmpl/environment.hpp"
#include "tmpl/value.hpp"
#include "base/log.hpp"

namespace events_server {
namespace {

// The kinds that have a template of their own; every other kind renders with the fallback.
constexpr std::array<std::string_view, 39> kTemplated{
    "thread-created",
    "thread-updated",
    "thread-deleted",
    "reply-created",
    "reply-updated",
    "reply-deleted",
    "pull-created",
    "pull-updated",
    "pull-merged",
    "pull-closed",
    "pull-reopened",
    "pull-review-created",
    "pull-review-updated",
    "repo-created",
    "repo-updated",
    "repo-branch-created",
    "repo-branch-deleted",
    "repo-branch-pushed",
    "repo-branch-force-pushed",
    "repo-tag-created",
    "repo-tag-deleted",
    "fork-created",
    "fork-completed",
    "fork-failed",
    "team-created",
    "team-updated",
    "member-added",
    "member-removed",
    "member-role-updated",
    "user-created",
    "user-updated",
    "user-activity-updated",
    "skill-created",
    "skill-updated",
    "skill-deleted",
    "user-mention",
    "team-mention",
    "timer-fired",
    "lock-expired",
};

// Templates see a single top-level name, "event", with the fields below it. A missing actor is set
// to none instead of being left out, so the key exists for each event. The summary comes as its
// own argument because the input does not hold it.
tmpl::Value template_context(const EventTemplateInput& in, tmpl::Value summary) {
    tmpl::Map event;
    event.insert("id", tmpl::Value(static_cast<long long>(in.id)));
    event.insert("kind", tmpl::Value(in.kind));
    event.insert("template", tmpl::Value(in.template_name));
    event.insert("actor_username", in.actor_username ? tmpl::Value(*in.actor_username) : tmpl::Value::none());
    event.insert("summary", std::move(summary));
    event.insert("created_at", tmpl::Value(event_time_text(in.created_at)));
    tmpl::Map ctx;
    ctx.insert("event", tmpl::Value(std::move(event)));
    return tmpl::Value(std::move(ctx));
}

}  // namespace

// The kind becomes part of a path only when it equals a list entry: "pull-merged" gives
// "events/pull-merged.html", while "Pull-Merged" or an empty kind gives the fallback. A new
// template file is therefore not used until its kind is added to kTemplated.
std::string template_name_for(std::string_view kind) {
    if (std::find(kTemplated.begin(), kTemplated.end(), kind) != kTemplated.end()) return "events/" + std::string(kind) + ".html";
    return "events/_unknown.html";
}

EventTemplateInput event_template_name(const EventView& view) {
    // Filled by position, so the order here must follow the fields of EventTemplateInput. The
    // strings are copied, which leaves the view whole for its own later use.
    return EventTemplateInput{view.kind, view.actor_user_username, template_name_for(view.kind), view.id.value, view.created_at};
}

namespace {

std::expected<std::string, EventError> render_html(const tmpl::Environment& env, const EventTemplateInput& input, tmpl::Value summary) {
    auto tpl = env.get_template(input.template_name);
    if (!tpl) return std::unexpected(EventError{"failed to load event template", tpl.error().display()});
    auto html = tpl->render(template_context(input, std::move(summary)));
    if (!html) return std::unexpected(EventError{html.error().display(), {}});
    return std::move(*html);
}

}  // namespace

std::expected<std::string, EventError> render_event_html(const tmpl::Environment& env, const RenderedEvent& event) {
    // The summary is read from a const event, so the event can be rendered again afterwards;
    // event_json_payload moves it out instead.
    return render_html(env, event.input, tmpl::Value::from_json(event.view.summary));
}

EventTask<std::vector<std::vector<std::string>>> load_render_entities(pg::Pool& pool, const std::vector<models::EventWithActor>& events) {
    std::vector<models::EventScope> all;
    // The scopes of all events are laid end to end, so one load serves the batch and a text is
    // found again by its position alone.
    for (const auto& e : events) all.insert(all.end(), e.scopes.begin(), e.scopes.end());
    auto texts = co_await models::event_scope::load_scope_entities(pool, all);
    if (!texts) co_return std::unexpected(EventError::from_db(texts.error()));
    std::vector<std::vector<std::string>> out;
    out.reserve(events.size());
    // Runs on across events and is not reset. With two scopes on the first event and one on the
    // second, the first takes texts 0 and 1 and the second takes text 2. It also advances past a
    // scope without text; otherwise later events would get their neighbours' texts.
    std::size_t at = 0;
    for (const auto& e : events) {
        // Added even when the event has no scopes or no texts, so that the result keeps one list
        // per event and callers can index it by event.
        auto& mine = out.emplace_back();
        for (std::size_t i = 0; i < e.scopes.size(); ++i, ++at)
            if ((*texts)[at]) mine.push_back(*(*texts)[at]);
    }
    co_return out;
}

std::vector<RenderedEvent> render_read(const AppState& state, std::vector<models::EventWithActor> events,
                                       const models::event_scope::ScopeRecords& records) {
    return render_read(state.base_url, state.api_base_url, std::move(events), records);
}

std::vector<RenderedEvent> render_read(std::string_view base_url, std::string_view api_base_url, std::vector<models::EventWithActor> events,
                                       const models::event_scope::ScopeRecords& records) {
    std::vector<RenderedEvent> out;
    out.reserve(events.size());
    for (auto& e : events) {
        // Copied before the event is moved into its view: the stored scopes are needed again for
        // stream matching, including those for which the records give no text.
        auto scopes = e.scopes;
        std::vector<std::string> texts;
        for (const auto& s : scopes)
            if (auto text = records.text(s)) texts.push_back(std::move(*text));
        auto view = event_render_context(base_url, api_base_url, std::move(e), std::move(texts));
        // Taken while the view is still whole, since the next line moves it away.
        auto input = event_template_name(view);
        out.push_back(RenderedEvent{std::move(view), std::move(input), std::move(scopes)});
    }
    return out;
}

EventTask<std::vector<RenderedEvent>> render_events(const AppState& state, std::vector<models::EventWithActor> events) {
    if (events.empty()) co_return std::vector<RenderedEvent>{};
    models::event_scope::ScopeAsk ask;
    // One ask collects the scopes of every event, so the batch costs a single read however many
    // events it holds.
    for (const auto& e : events)
        for (const auto& s : e.scopes) ask.add(s);
    auto read = co_await models::event_scope::read_scope_records(*state.db, ask);
    if (!read) co_return std::unexpected(EventError::from_db(read.error()));
    co_return render_read(state, std::move(events), *read);
}

std::optional<core::TailEventEnvelope> event_json_payload(const tmpl::Environment* env, RenderedEvent event) {
    core::TailEventEnvelope envelope;
    // The id and kind are copied into the envelope first, so both warnings below can name the
    // event whatever has been moved out of it by then.
    envelope.event_id = event.view.id.value;
    envelope.kind = event.view.kind;
    try {
        // Must come before the HTML step, which moves the summary out of the view; in the other
        // order the JSON would be written from a moved-from summary.
        event_view_json(event.view, envelope.json_payload);
    } catch (const std::exception& e) {
        VOSKARN_WARN("failed to serialize tail-event JSON payload event_id={} kind={} error={}", envelope.event_id, envelope.kind,
                     e.what());
        return std::nullopt;
    }
    // The event is consumed: once its JSON is written, its template reads the summary it owns, not a copy.
    std::expected<std::string, EventError> html =
        env ? render_html(*env, event.input, tmpl::Value::from_json(std::move(event.view.summary)))
            : std::expected<std::string, EventError>(std::unexpect, EventError{"no template environment", {}});
    // The two payloads fail differently: without JSON there is no envelope, but without HTML the
    // envelope still goes out. A null environment takes the failure branch too, so it logs a
    // warning for each event.
    if (html) {
        envelope.html_payload = std::move(*html);
    } else {
        VOSKARN_WARN("failed to render tail-event HTML payload event_id={} kind={} error={}", envelope.event_id, envelope.kind,
                     html.error().display());
    }
    // These are the texts of the scopes as stored, not the API scope texts that went into the
    // view.
    envelope.scopes.reserve(event.scopes.size());
    for (const auto& s : event.scopes) envelope.scopes.push_back(s.text());
    return envelope;
}

EventTask<std::vector<EventView>> render_event_responses(const AppState& state, std::vector<models::EventWithActor> events) {
    std::vector<EventView> out;
    if (events.empty()) co_return out;
    // The events are only read here and stay in place, because the loop below still moves each one
    // into its view along with the texts at the same index.
    auto texts = co_await load_render_entities(*state.db, events);
    if (!texts) co_return std::unexpected(std::move(texts.error()));
    out.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        out.push_back(event_render_context(state.base_url, state.api_base_url, std::move(events[i]), std::move((*texts)[i])));
    co_return out;
}

EventTask<EventView> render_event_response(const AppState& state, models::EventWithActor event) {
    std::vector<models::EventWithActor> one;
    one.push_back(std::move(event));
    auto views = co_await render_event_responses(state, std::move(one));
    if (!views) co_return std::unexpected(std::move(views.error()));
    // One event in gives one view out, so this only guards the call to back(), which is undefined
    // on an empty vector.
    if (views->empty()) co_return std::unexpected(EventError{"expected one rendered event response", {}});
    co_return std::move(views->back());
}

}  // namespace events_server
