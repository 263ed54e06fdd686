#include "events/publish.hpp"

#include <algorithm>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "events/log.hpp"
#include "events/feed.hpp"
#include "events/render.hpp"
#include "events/scope_facts.hpp"
#include "pg/pool.hpp"

namespace events_server {
namespace {

namespace es = models::event_scope;

const InHand kNothingInHand;

// What publishing `event` needs read beyond `in_hand`: its actor, the records behind its scopes and, with
// `access`, what judges who may see it.
void ask_for(const models::Event& event, const InHand& in_hand, bool access, es::ScopeAsk& ask) {
    const auto& held = in_hand.records();
    if (event.actor_user_id && !held.user(*event.actor_user_id)) ask.add_user(*event.actor_user_id);
    for (const auto& s : event.scopes) held.ask_missing(s, access, ask);
}

}  // namespace

Prefetch Prefetch::ask(const core::state::AppState& state, pg::Executor tx, const std::vector<const models::Event*>& events,
                       const InHand& in_hand) {
    Prefetch prefetch;
    if (events.empty()) return prefetch;
    prefetch.access_ = state.events.receiver_count() > 0;
    es::ScopeAsk ask;
    for (const auto* e : events) ask_for(*e, in_hand, prefetch.access_, ask);
    if (auto pending = es::read_scope_records_later(tx, ask)) prefetch.pending_.emplace(std::move(*pending));
    return prefetch;
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events) {
    return publish(state, std::move(events), kNothingInHand, Prefetch{});
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, InHand in_hand) {
    return publish(state, std::move(events), std::move(in_hand), Prefetch{});
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, InHand in_hand,
                                     Prefetch prefetch) {
    const auto pending_count = events.size();
    if (events.empty()) co_return;
    // Every event is rendered whether or not a stream listens, so that an actor or a template that fails is
    // told in the log when it fails, not only once someone watches.
    auto sender = state.events;  // sending needs a handle of our own; the state itself stays read-only
    // The records the events name are read once for the open streams too, so that none of them asks the
    // store about them. Only streams use them, and a stream without them judges from the store itself.
    const bool streams = sender.receiver_count() > 0;

    std::optional<es::ScopeRecords> read;
    bool access = false;
    if (prefetch.pending_) {
        if (auto taken = prefetch.pending_->take()) {
            read = std::move(*taken);
            access = prefetch.access_;
        }
    }
    // Set when the streams' facts could not be read: the streams then judge from the store.
    bool no_facts = false;
    if (!read) {
        es::ScopeAsk ask;
        for (const auto& e : events) ask_for(e, in_hand, false, ask);
        const bool texts_read = !ask.empty();
        if (streams)
            for (const auto& e : events)
                for (const auto& s : e.scopes) in_hand.records().ask_missing(s, true, ask);
        auto loaded = co_await es::read_scope_records(*state.db, ask);
        if (!loaded && texts_read) {
            log_warn("failed to build tail-event envelopes", "error={} pending_count={}", EventError::from_db(loaded.error()).display(),
                     pending_count);
            co_return;
        }
        // A failed read that was only for the streams is no failure of the publication.
        no_facts = !loaded;
        read = loaded ? std::move(*loaded) : es::ScopeRecords{};
        access = streams && loaded;
    }

    // The records held stand; the read adds the rest.
    es::ScopeRecords records = std::move(in_hand).take_records();
    records.fill_from(*read);

    std::vector<models::EventWithActor> with_actor;
    with_actor.reserve(events.size());
    for (auto& e : events) {
        models::EventWithActor w{e.id,         std::move(e.kind),   e.actor_user_id,      std::nullopt,
                                 std::nullopt, std::move(e.scopes), std::move(e.summary), e.created_at};
        if (e.actor_user_id) {
            if (const auto* p = records.user(*e.actor_user_id)) {
                w.actor_user_uuid = p->uuid;
                w.actor_user_username = p->username;
            }
        }
        with_actor.push_back(std::move(w));
    }

    auto rendered = render_read(state, std::move(with_actor), records);
    if (streams) {
        std::vector<models::EventScope> scopes;
        std::vector<std::int64_t> ids;
        for (const auto& r : rendered) {
            scopes.insert(scopes.end(), r.scopes.begin(), r.scopes.end());
            ids.push_back(r.view.id.value);
        }
        // A stream opened after the change asked for its reads is judged from a read of its own; one that fails
        // is no failure of the publication.
        if (access) {
            feed::hand_facts(state, ids, scope_facts::from_records(records, scopes));
        } else if (!no_facts) {
            if (auto facts = co_await scope_facts::load(*state.db, scopes)) feed::hand_facts(state, ids, std::move(*facts));
        }
    }
    for (auto& r : rendered) {
        auto envelope = event_json_payload(state.templates.get(), std::move(r));
        if (envelope) sender.send(std::move(*envelope));
    }
}

}  // namespace events_server
