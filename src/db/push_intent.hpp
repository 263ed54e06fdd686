#pragma once
// Pushes in progress: the reference commands a push is about to apply, committed before its references move
// and removed by the transaction that stores its events. A row left behind is a push cut off between the two,
// finished by a live server once the server that kept it has ended (ops/push_finish.hpp).
//
// The pushes of one repository keep their rows one at a time, under the repository's push lock (an advisory
// lock of the pushing session), taken before the row is inserted and let go once the references have moved or
// failed to: the row of every push is committed while its session holds that lock, so a row stored late by the
// session of a server that ended is still older than every push that took the lock after it, and a push that
// takes the lock finds each older push either done with its references or gone for good. Each push that moves a
// reference notes, on the older rows that name it, the value it found there (`note_moves_later`): whether the
// older push moved it is read from the earliest such note, or from the reference itself when there is none.
#include <chrono>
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
    // What the earliest later push that moved the reference found it holding; none when no later push did.
    std::optional<std::string> seen_oid;
};

struct PushIntent {
    PushIntentId id;
    RepoId repo_id;
    UserId pusher_id;
    std::string server_id;  // the mark of the server that kept it (runtime/server_marks.hpp); empty when none
    std::vector<RefCommand> commands;
    // The mark of the server that took it to finish it once its own had ended; empty while none has.
    std::string claimed_by;
    // How often finishing it failed, and whether what follows from it in the pulls ran before a failure.
    std::int32_t failed_attempts = 0;
    bool pulls_seen_to = false;
    // Whether it may be tried now: never failed, or its wait after the last failure is over.
    bool due = true;
};

// Takes the repository's push lock on `session` and commits the push's row under it; the session is marked as
// holding it (pg::Executor::keeps_session_state) until a release below lets it go, so that a session dropped
// with it still held goes back to the pool without it. The lock is taken in the
// row's own statement when it is free; else it is waited for on its own first, so that the row is never
// inserted by a statement still waiting when its server ends.
boost::asio::awaitable<DbResult<PushIntentId>> record_and_hold(pg::Executor session, RepoId repo_id, UserId pusher_id,
                                                               const std::string& server_id, const std::vector<RefCommand>& commands);
// Removes the row of a push that moved nothing, and lets the repository's push lock go.
boost::asio::awaitable<DbResult<void>> drop_and_release(pg::Executor session, PushIntentId id, RepoId repo_id);
// A release sent with a transaction's COMMIT: once that round was read, `settle` tells the session whether the
// lock went.
class ReleaseSent {
public:
    explicit ReleaseSent(pg::Later later) : later_(std::move(later)) {}
    // Whether the release went through; if so the session no longer holds the lock (pg::Executor::keeps_session_state).
    bool settle(pg::Executor session);

private:
    pg::Later later_;
};

// On the transaction of the push's session that held its judgement, sent with its COMMIT: lets the lock go
// once the references have moved (the row stays for the events' transaction; the COMMIT then waits for no
// flush, the transaction having written nothing), or removes the row too when nothing moved (with the
// transaction).
DbResult<ReleaseSent> release_later(pg::Executor tx, RepoId repo_id);
// The same, on the session once its transaction has ended without the statement.
boost::asio::awaitable<DbResult<void>> release(pg::Executor session, RepoId repo_id);
DbResult<ReleaseSent> drop_and_release_later(pg::Executor tx, PushIntentId id, RepoId repo_id);

// The repositories that have rows left that may be tried now, up to `limit`.
boost::asio::awaitable<DbResult<std::vector<RepoId>>> repos_with_intents(pg::Executor db, std::int64_t limit);
// On `tx`, first thing in it: the repository's push lock, held until the transaction ends, then the
// repository's rows, newest first, each command with its note. While a push holds the lock (it may take as long
// as its references take to move, or a dead server's session may hold it while it waits on a row) nothing is
// read and nothing waits: the pass holds a pooled connection, and the next pass looks again.
boost::asio::awaitable<DbResult<std::vector<PushIntent>>> read_repo_held(pg::Executor tx, RepoId repo_id);

// Takes the push of an ended server to finish it, for the server of mark `by`, unless another pass took it since
// it was read claimed by `was`: whether this one has it now. Only the taker runs what follows from the push.
boost::asio::awaitable<DbResult<bool>> claim(pg::Executor db, PushIntentId id, const std::string& by, const std::string& was);
// Counts a failure to finish the push and puts its next try off, twice as long after each failure from
// `first_wait` up to `longest_wait`, noting whether what follows from it in the pulls ran (`pulls_seen_to`): how
// many failures there have been.
boost::asio::awaitable<DbResult<std::int32_t>> put_off(pg::Executor db, PushIntentId id, bool pulls_seen_to,
                                                       std::chrono::seconds first_wait, std::chrono::seconds longest_wait);

// Removes the row on `tx`, first thing in the transaction that stores the push's events, sent ahead of its next
// statement in that statement's round and waiting for another transaction that holds the row: the row's id
// once the round was read, NotFound when it is gone (that transaction stored them).
DbResult<PendingRow<PushIntentId>> take_later(pg::Executor tx, PushIntentId id);

// On the same transaction, in the same round (a failure of it is that round's): notes on every older row of the repository that names one of
// `moved` (the references the push of `by` moved, each with the value it moved it from) that value, unless an
// earlier push than `by` noted it already.
struct Moved {
    std::string name;
    std::string old_oid;
};
DbResult<void> note_moves_later(pg::Executor tx, RepoId repo_id, PushIntentId by, const std::vector<Moved>& moved);

}  // namespace models::push_intent
