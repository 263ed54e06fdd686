#pragma once
// Named locks: the lock-graph transaction, the lock error, the ticket view, hand-over, expiry, acquisition,
// the ticket read, heartbeat and release, and one lock scheduler tick.
//
// Every operation reads `now` from its caller and is one call of a database function (the lock-operations
// migrations). Each such call, and each lock-graph transaction, first locks the single row of
// lock_graph_guard and keeps it until its transaction ends: the lock graph changes one call at a time, across
// every server process on the database, and a call that cannot have the row within the 2 s lock time-out
// fails as "lock service is busy". A call that finds the lock's lease ended changes nothing; the operation
// then runs expire_lock and the call again in one lock-graph transaction, and commits through
// publish_lock_events, which publishes the stored lock-expired events only after the commit.
// Nothing here checks access: the faces resolve the scope and decide who may do what before they call.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/error.hpp"
#include "db/event.hpp"
#include "db/lock.hpp"

namespace core::state {
struct AppState;
}
namespace models {
struct User;
}

namespace ops::lock_ops {

using models::DateTime;

// The JSON object of one ticket that the REST API and the MCP tools answer.
struct LockTicketView {
    models::LockTicketUuid uuid;
    pg::Uuid request_uuid;
    models::NamedLockUuid lock_uuid;
    std::string lock_name;
    models::LockTicketStatus status{};
    std::int32_t lease_seconds = 0;
    std::optional<DateTime> lease_expires_at;  // the lock's lease end, for a held ticket only
    std::optional<DateTime> wait_expires_at;
    std::optional<std::int64_t> fence_token;
    std::optional<std::int64_t> queue_position;  // a waiting ticket's place, 1 is next
    std::optional<DateTime> held_at;
    std::optional<DateTime> finished_at;
    models::CreatedAt created_at;
};

// All thirteen keys in order, nulls written.
boost::json::object to_json(const LockTicketView& view);
// The same object as compact text (the MCP tool result).
std::string to_json_text(const LockTicketView& view);

class LockError {
public:
    enum class Kind { ServiceBusy, Busy, Deadlock, InvalidRequest, TicketNotFound, LeaseExpired, Db };

    static LockError service_busy() { return LockError(Kind::ServiceBusy); }
    static LockError busy() { return LockError(Kind::Busy); }
    static LockError deadlock(LockTicketView refused);
    static LockError invalid_request(std::string message);
    static LockError ticket_not_found() { return LockError(Kind::TicketNotFound); }
    static LockError lease_expired() { return LockError(Kind::LeaseExpired); }
    static LockError db(models::DbError error);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // Deadlock: the refused ticket.
    const LockTicketView* view() const { return view_.get(); }
    // InvalidRequest: the message alone (what the REST face answers).
    const std::string& request_message() const { return message_; }
    // Db: the store error.
    const models::DbError* db_error() const { return db_ ? &*db_ : nullptr; }

    // "lock service is busy", "invalid lock request: <message>", "database error: <DbError text>", ...
    std::string message() const;

private:
    explicit LockError(Kind k) : kind_(k) {}
    Kind kind_;
    std::shared_ptr<const LockTicketView> view_;
    std::string message_;
    std::optional<models::DbError> db_;
};

template <class T>
using Task = boost::asio::awaitable<std::expected<T, LockError>>;

// The lock-expired events stored during one operation, published after its commit.
using EventList = std::vector<models::Event>;

// Where a lock lives.
using LockScope = std::variant<models::UserId, models::TeamId, models::RepoId>;

inline constexpr std::int32_t kMinLeaseSeconds = 5;
inline constexpr std::int32_t kMaxLeaseSeconds = 300;
inline constexpr std::int32_t kMaxWaitSeconds = 300;
inline constexpr std::size_t kMaxLockName = 200;

// A lock time-out (55P03) or statement time-out (57014) is ServiceBusy; anything else Db.
LockError lock_error_from_driver(const pg::Error& error);
LockError lock_error_from_db(const models::DbError& error);

std::expected<void, LockError> validate_lock_request(std::int32_t lease_seconds, std::int32_t wait_seconds);
// 1-200 bytes of ASCII letters, digits, '.', '_' or '-'.
std::expected<void, LockError> validate_lock_name(std::string_view name);

// A transaction on one pooled connection holding the guard row's lock, with 2 s lock and 5 s statement
// time-outs: the expiry of an operation and the scheduler tick run in one.
Task<pg::Transaction> lock_graph_transaction(const core::state::AppState& state);

Task<LockTicketView> queue_position(pg::Executor tx, models::LockTicket ticket, const models::NamedLock& lock);

// Hands a free lock to its oldest waiting ticket with a fresh fence token and a lease counted from `now`.
// A held lock, or a free one nobody waits for, comes back unchanged; a lock passed in as free whose row has a
// holder is the Db error NotFound, and nothing is granted.
Task<models::NamedLock> grant_next_waiter(pg::Executor tx, const models::NamedLock& lock, DateTime now);

// Ends the lock's overdue waits and an ended lease (one lock-expired event appended to `events`), then hands
// the lock on. Returns the lock as it now stands.
Task<models::NamedLock> expire_lock(pg::Executor tx, EventList& events, models::NamedLockId lock_id, DateTime now);

// Commits, then publishes `events`; nothing is published when the commit fails.
Task<void> publish_lock_events(const core::state::AppState& state, pg::Transaction tx, EventList events);

Task<LockTicketView> acquire_lock(const core::state::AppState& state, const LockScope& scope, std::string_view name,
                                  const models::User& caller, const pg::Uuid& request_uuid, std::int32_t lease_seconds,
                                  std::int32_t wait_seconds, DateTime now);

// The caller's ticket of the named lock in `scope`; another user's ticket, or one of another lock, is
// TicketNotFound like a missing one.
Task<LockTicketView> get_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                                std::string_view name, const models::LockTicketUuid& ticket_uuid, DateTime now);
// Sets the lock's lease to `now` + lease_seconds for a held ticket.
Task<LockTicketView> heartbeat_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                                      std::string_view name, const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                      DateTime now);
// Releases one hold of a held ticket or cancels a waiting one. True when the caller had that ticket in this
// lock (a finished one is left as it is); false when there was none to let go: a missing ticket, another
// user's, or one of another lock. The faces answer both as done to a caller who may manage the scope; to one
// who may not (a member who left), only the first.
Task<bool> release_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller, std::string_view name,
                          const models::LockTicketUuid& ticket_uuid, DateTime now);

// The same four for a caller known only by the digest of their API token, in a user or team scope known by its
// name: admission (what the faces check before the operations above: the caller's own user scope, or a team
// the caller is a member of, or staff) and the call go to the database in one round trip. nullopt (false for
// release): not admitted, or a request the checks above refuse; nothing was changed, and the face takes the
// step-by-step way, which names the refusal.
struct NamedCaller {
    std::string token_digest;
    models::lock::NamedScope kind{};
    std::string scope_name;
};
Task<std::optional<LockTicketView>> acquire_lock_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                    const pg::Uuid& request_uuid, std::int32_t lease_seconds, std::int32_t wait_seconds,
                                                    DateTime now);
Task<std::optional<LockTicketView>> get_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                  const models::LockTicketUuid& ticket_uuid, DateTime now);
Task<std::optional<LockTicketView>> heartbeat_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                        const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                                        DateTime now);
Task<bool> release_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                             const models::LockTicketUuid& ticket_uuid, DateTime now);

inline constexpr std::int64_t kTickBatch = 100;
// How long finished tickets are kept.
inline constexpr std::chrono::seconds kTicketRetention{604'800};

// One lock scheduler tick: expiry and hand-over of due locks, removal of old finished tickets and idle locks.
Task<void> process_lock_tick(const core::state::AppState& state, DateTime now, std::int64_t limit);

}  // namespace ops::lock_ops
