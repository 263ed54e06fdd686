#pragma once
// The events the lock and timer schedulers store: lock expiry (a row the lock operations' unit of work stores
// with the commit), timer runs and the mentions of a timer's message. Each is stored in the caller's
// transaction; the stored events are published after its commit.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/validation.hpp"
#include "db/error.hpp"
#include "db/event.hpp"
#include "db/lock.hpp"
#include "db/repo.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace event_emit {

// The team a timer speaks for: its own, or its repository's.
std::optional<models::TeamId> timer_context_team(const models::Timer& timer, const std::optional<models::Repo>& repo);

// Stores `event` and appends it to `events`; a failed insert leaves the event out and the transaction usable.
// The lock-expired events are stored this way: their loss must not undo the change.
boost::asio::awaitable<void> store_event_passing_failure(pg::Executor tx, const models::NewEvent& event,
                                                         std::vector<models::Event>& events);

// The lock-expired event of the lease `lock` had (as read before it was freed), for its `holder`.
models::NewEvent lock_expired_event(const models::NamedLock& lock, models::UserId holder);

// The "timer-fired" row of one run, not stored yet: the owner as actor, the timer's scopes, its summary. The
// scheduler queues it with its batch; a failed insert leaves the run without its event and the batch goes on.
models::NewEvent timer_fired_event(const models::Timer& timer, const models::User& owner, const std::optional<models::Repo>& repo,
                                   const std::optional<models::TeamSlug>& team_slug, models::DateTime scheduled_for);

// The mention events of the timer's message, addressed to the mentioned user or team and to the timer's first
// scope. A failure fails the batch: unlike the fired event, these are not stored behind a savepoint.
boost::asio::awaitable<models::DbResult<std::vector<models::Event>>> emit_timer_mentions(
    pg::Executor tx, const models::Timer& timer, const models::User& owner, const core::validation::Mentions& mentions,
    const std::optional<models::Repo>& repo, const std::optional<models::TeamSlug>& team_slug, models::DateTime scheduled_for);

}  // namespace event_emit
