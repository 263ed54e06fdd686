#pragma once
// Pushes in progress: the reference commands a push is about to apply, committed before its references move
// and removed by the transaction that stores its events. A row left behind is a push cut off between the two,
// finished at start (ops/push_finish.hpp).
//
// A push holds its row's lock (an advisory lock of the session) from the statement that commits the row until
// its references have moved or failed to, so that whoever finishes a row it finds waits until the references
// it names can move no more; the lock goes with the session, and with the process that held it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/pending_row.hpp"
#include "pg/pool.hpp"

namespace models::push_intent {

using PushIntentId = Id<struct PushIntentIdTag>;

// One reference command: ids are 40 lower-case hex digits, all zeros for no object.
struct RefCommand {
    std::string name;
    std::string old_oid;
    std::string new_oid;
};

struct PushIntent {
    PushIntentId id;
    RepoId repo_id;
    UserId pusher_id;
    std::vector<RefCommand> commands;
};

// Commits the push's row and takes its lock on `session`, in one statement: the row is never seen unlocked
// while its push lives.
boost::asio::awaitable<DbResult<PushIntentId>> record_and_hold(pg::Executor session, RepoId repo_id, UserId pusher_id,
                                                               const std::vector<RefCommand>& commands);
// Removes the row of a push that moved nothing, and lets its lock go.
boost::asio::awaitable<DbResult<void>> drop_and_release(pg::Executor session, PushIntentId id);
// On the transaction of the push's session that held its judgement, sent with its COMMIT: lets the lock go
// once the references have moved (the row stays for the events' transaction), or removes the row too when
// nothing moved (with the transaction).
DbResult<void> release_later(pg::Executor tx, PushIntentId id);
DbResult<void> drop_and_release_later(pg::Executor tx, PushIntentId id);

// The ids of the rows left, oldest first, up to `limit`.
boost::asio::awaitable<DbResult<std::vector<PushIntentId>>> list_ids(pg::Executor db, std::int64_t limit);
// The row, once no push holds its lock (waited for as long as it takes: the push that holds it is moving its
// references); none when its push, or another finisher, removed it meanwhile.
boost::asio::awaitable<DbResult<std::optional<PushIntent>>> read_when_free(pg::Executor db, PushIntentId id);

// Removes the row on `tx`, first thing in the transaction that stores the push's events, sent ahead of its next
// statement in that statement's round and waiting for another transaction that holds the row: the row's id
// once the round was read, NotFound when it is gone (that transaction stored them).
DbResult<PendingRow<PushIntentId>> take_later(pg::Executor tx, PushIntentId id);

}  // namespace models::push_intent
