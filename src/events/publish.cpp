#include "events/publish.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "events/feed.hpp"
#include "events/render.hpp"
#include "events/scope_facts.hpp"
#include "pg/pool.hpp"
#include "base/log.hpp"

namespace events_server {

struct PrefetchAccess {
    static std::optional<models::event_scope::PendingScopeRecords>& pending(Prefetch& p) { return p.pending_; }
    static bool access(const Prefetch& p) { return p.access_; }
    static std::shared_ptr<Prefetch::Rendered>& rendered(Prefetch& p) { return p.rendered_; }
};

namespace {

namespace es = models::event_scope;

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

namespace {

// The events made ready for the streams: their envelopes, and what judges who may see them.
struct Prepared {
    std::vector<core::TailEventEnvelope> envelopes;
    std::vector<models::EventScope> scopes;
    std::vector<std::int64_t> ids;
    scope_facts::FactsPtr facts;  // read with the records (`access`); none otherwise
    bool access = false;
    bool no_facts = false;  // the records' read failed: the streams judge from the store
};

// Every event is rendered whether or not a stream listens, so that an actor or a template that fails is told in
// the log when it fails, not only once someone watches.
Prepared prepare(const core::state::AppState& to, std::vector<models::Event> events, es::ScopeRecords records, const es::ScopeRecords& read,
                 bool access, bool no_facts) {
    // The records held stand; the read adds the rest.
    records.fill_from(read);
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
    Prepared out;
    out.access = access;
    out.no_facts = no_facts;
    auto rendered = render_read(to.base_url, to.api_base_url, std::move(with_actor), records);
    // Only streams judge by them: a publication nobody watches (a push of thousands of branches) gathers none.
    if (access || to.events.receiver_count() > 0)
        for (const auto& r : rendered) {
            out.scopes.insert(out.scopes.end(), r.scopes.begin(), r.scopes.end());
            out.ids.push_back(r.view.id.value);
        }
    if (access) out.facts = scope_facts::from_records(records, out.scopes);
    out.envelopes.reserve(rendered.size());
    for (auto& r : rendered)
        if (auto envelope = event_json_payload(to.templates.get(), std::move(r))) out.envelopes.push_back(std::move(*envelope));
    return out;
}

boost::asio::awaitable<void> hand_on(const core::state::AppState& to, Prepared ready) {
    if (to.events.receiver_count() > 0) {
        // A stream opened after the change asked for its reads is judged from a read of its own; one that fails
        // is no failure of the publication.
        if (ready.access) {
            feed::hand_facts(*to.db, ready.ids, std::move(ready.facts));
        } else if (!ready.no_facts) {
            if (auto facts = co_await scope_facts::load(*to.db, ready.scopes)) feed::hand_facts(*to.db, ready.ids, std::move(*facts));
        }
    }
    bool sent = false;
    for (auto& envelope : ready.envelopes)
        if (to.events.send(std::move(envelope)) > 0) sent = true;
    if (sent) feed::hand_on_sent(*to.db);
}

}  // namespace

struct Prefetch::Rendered {
    Prepared ready;
};

void Prefetch::render_ahead(const core::state::AppState& state, std::vector<models::Event> events, const InHand& in_hand) noexcept {
    try {
        if (!renders_ahead(events.size()) || events.empty()) return;
        auto taken = pending_->take();
        pending_.reset();
        if (!taken) return;
        auto rendered = std::make_shared<Rendered>();
        rendered->ready = prepare(state, std::move(events), in_hand.records(), *taken, true, false);
        rendered_ = std::move(rendered);
    } catch (const std::exception& e) { VOSKARN_WARN("a publication's render ended by an exception error={}", e.what()); } catch (...) {
        VOSKARN_WARN("a publication's render ended by an exception error={}", "unknown");
    }
}

namespace {

boost::asio::awaitable<void> publish_to(const core::state::AppState& to, std::vector<models::Event> events, InHand in_hand,
                                        Prefetch prefetch) {
    const auto pending_count = events.size();
    if (events.empty()) co_return;
    if (auto& ahead = PrefetchAccess::rendered(prefetch)) {
        co_await hand_on(to, std::move(ahead->ready));
        co_return;
    }
    // The records the events name are read once for the open streams too, so that none of them asks the
    // store about them. Only streams use them, and a stream without them judges from the store itself.
    const bool streams = to.events.receiver_count() > 0;

    std::optional<es::ScopeRecords> read;
    bool access = false;
    if (auto& pending = PrefetchAccess::pending(prefetch)) {
        if (auto taken = pending->take()) {
            read = std::move(*taken);
            access = PrefetchAccess::access(prefetch);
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
        auto loaded = co_await es::read_scope_records(*to.db, ask);
        if (!loaded && texts_read) {
            VOSKARN_WARN("failed to build tail-event envelopes error={} pending_count={}", EventError::from_db(loaded.error()).display(),
                         pending_count);
            co_return;
        }
        // A failed read that was only for the streams is no failure of the publication.
        no_facts = !loaded;
        read = loaded ? std::move(*loaded) : es::ScopeRecords{};
        access = streams && loaded;
    }
    co_await hand_on(to, prepare(to, std::move(events), std::move(in_hand).take_records(), *read, access && streams, no_facts));
}

}  // namespace

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events) {
    return publish(state, std::move(events), InHand{}, Prefetch{});
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, InHand in_hand) {
    return publish(state, std::move(events), std::move(in_hand), Prefetch{});
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, InHand in_hand,
                                     Prefetch prefetch) {
    // Nothing of a publication may fail the change it follows, which has committed already.
    try {
        co_await publish_to(state, std::move(events), std::move(in_hand), std::move(prefetch));
    } catch (const std::exception& e) { VOSKARN_WARN("a publication ended by an exception error={}", e.what()); } catch (...) {
        VOSKARN_WARN("a publication ended by an exception error={}", "unknown");
    }
}

}  // namespace events_server
