/*
 * Builds the events for fired timers and expired locks, and stores events whose failure must not
 * stop the work around them. The timer event and its mention events take their scopes and summary
 * from the same two helpers, so equal arguments give both the same content. Storing reports
 * success only by adding to the caller's list.
 */
#include "events/scheduler_emit.hpp"

#include <boost/json.hpp>

#include "base/time.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"

namespace event_emit {

// The timer's own team wins over the repository's: a timer with team 4 on a repository of team 9
// gives 4.
std::optional<models::TeamId> timer_context_team(const models::Timer& t, const std::optional<models::Repo>& repo) {
    if (t.team_id) return t.team_id;
    if (repo) return repo->team_id;
    return std::nullopt;
}

// Behind a savepoint, because a failed insert is passed over and must not abort the transaction around it.
boost::asio::awaitable<void> store_event_passing_failure(pg::Executor tx, const models::NewEvent& event,
                                                         std::vector<models::Event>& events) {
    auto savepoint = co_await tx.begin();
    if (!savepoint) co_return;
    auto stored = co_await models::event::insert_event(pg::Executor(*savepoint), event);
    if (!stored) co_return;
    auto released = co_await savepoint->commit();
    if (!released) co_return;
    // Reached only once the insert and the savepoint's commit have both succeeded, so the list
    // never names an event whose storing failed. The caller sees a failure only as a list that did
    // not grow.
    events.push_back(std::move(*stored));
}

// The holder is both the actor and the only scope. An absent fence token or lease end is written
// as null, so the summary has the same four keys for every lock.
models::NewEvent lock_expired_event(const models::NamedLock& lock, models::UserId holder) {
    boost::json::object summary;
    summary["lock_uuid"] = lock.uuid.to_string();
    summary["lock_name"] = lock.name;
    summary["fence_token"] = lock.fence_token ? boost::json::value(*lock.fence_token) : boost::json::value(nullptr);
    summary["lease_expires_at"] = lock.lease_expires_at
                                      ? boost::json::value(base::time::format_rfc3339(
                                            lock.lease_expires_at->value, base::time::Fraction::Fewest, base::time::Zone::PlusZero))
                                      : boost::json::value(nullptr);
    return models::NewEvent{
        .kind = "lock-expired", .actor_user_id = holder, .scopes = {models::EventScope::user(holder)}, .summary = std::move(summary)};
}

models::NewEvent timer_fired_event(const models::Timer& t, const models::User& owner, const std::optional<models::Repo>& repo,
                                   const std::optional<models::TeamSlug>& team_slug, models::DateTime scheduled_for) {
    // Points into the caller's optional, so it is used only within this call.
    const models::Repo* r = repo ? &*repo : nullptr;
    return models::NewEvent{
        .kind = "timer-fired",
        .actor_user_id = owner.id,
        .scopes = timer_scopes(t, r),
        .summary = timer_fired_summary(t, owner.username.value, r, team_slug, scheduled_for),
    };
}

// The arguments after the executor are references held across a suspension, so the caller must
// keep them alive until the awaitable completes.
boost::asio::awaitable<models::DbResult<std::vector<models::Event>>> emit_timer_mentions(
    pg::Executor tx, const models::Timer& t, const models::User& owner, const core::validation::Mentions& mentions,
    const std::optional<models::Repo>& repo, const std::optional<models::TeamSlug>& team_slug, models::DateTime scheduled_for) {
    if (mentions.empty()) co_return std::vector<models::Event>{};
    const models::Repo* r = repo ? &*repo : nullptr;
    auto scopes = timer_scopes(t, r);
    // Guards front() below, which is undefined on an empty list; a timer without scopes gives no
    // mention events.
    if (scopes.empty()) co_return std::vector<models::Event>{};
    auto summary = timer_fired_summary(t, owner.username.value, r, team_slug, scheduled_for);
    // Only the first scope is passed on, so the order in which timer_scopes lists them decides
    // where mentions belong.
    co_return co_await emit_mention_events(tx, owner, mentions, scopes.front(), summary, timer_context_team(t, repo));
}

}  // namespace event_emit
