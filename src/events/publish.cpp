#include "events/publish.hpp"

#include <algorithm>
#include <map>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "events/log.hpp"
#include "events/feed.hpp"
#include "events/render.hpp"
#include "events/scope_facts.hpp"
#include "pg/pool.hpp"

namespace events_server {
namespace {

const InHand kNothingInHand;

}  // namespace

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events) {
    return publish(state, std::move(events), kNothingInHand);
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, const InHand& in_hand) {
    const auto pending_count = events.size();
    if (events.empty()) co_return;
    // Every event is rendered whether or not a stream listens, so that an actor or a template that fails is
    // told in the log when it fails, not only once someone watches.
    auto sender = state.events;  // sending needs a handle of our own; the state itself stays read-only

    std::map<models::UserId, const models::User*> by_id;
    for (const auto& u : in_hand.actors) by_id.emplace(u.id, &u);
    std::vector<models::UserId> actor_ids;
    for (const auto& e : events)
        if (e.actor_user_id && !by_id.contains(*e.actor_user_id)) actor_ids.push_back(*e.actor_user_id);
    std::sort(actor_ids.begin(), actor_ids.end());
    actor_ids.erase(std::unique(actor_ids.begin(), actor_ids.end()), actor_ids.end());

    // find_by_ids sends nothing for an empty list.
    auto users = co_await models::user::find_by_ids(*state.db, actor_ids);
    if (!users) {
        log_warn("failed to build tail-event envelopes", "error={} pending_count={}", EventError::from_db(users.error()).display(),
                 pending_count);
        co_return;
    }
    for (const auto& u : *users) by_id.emplace(u.id, &u);

    std::vector<models::EventWithActor> with_actor;
    with_actor.reserve(events.size());
    for (auto& e : events) {
        models::EventWithActor w{e.id,         std::move(e.kind),   e.actor_user_id,      std::nullopt,
                                 std::nullopt, std::move(e.scopes), std::move(e.summary), e.created_at};
        if (e.actor_user_id) {
            if (auto it = by_id.find(*e.actor_user_id); it != by_id.end()) {
                w.actor_user_uuid = it->second->uuid;
                w.actor_user_username = it->second->username;
            }
        }
        with_actor.push_back(std::move(w));
    }

    auto rendered = co_await render_events(state, std::move(with_actor), in_hand.scopes);
    if (!rendered) {
        log_warn("failed to build tail-event envelopes", "error={} pending_count={}", rendered.error().display(), pending_count);
        co_return;
    }
    // The records the events name are read here once for the open streams, so that none of them asks the
    // store about them. Only streams use them, and a stream without them judges from the store itself: with
    // no stream nothing is read, and a read that fails is no failure of the publication.
    if (sender.receiver_count() > 0) {
        std::vector<models::EventScope> scopes;
        std::vector<std::int64_t> ids;
        for (const auto& r : *rendered) {
            scopes.insert(scopes.end(), r.scopes.begin(), r.scopes.end());
            ids.push_back(r.view.id.value);
        }
        if (auto facts = co_await scope_facts::load(*state.db, scopes)) feed::hand_facts(state, ids, std::move(*facts));
    }
    for (auto& r : *rendered) {
        auto envelope = event_json_payload(state.templates.get(), std::move(r));
        if (envelope) sender.send(std::move(*envelope));
    }
}

}  // namespace events_server
