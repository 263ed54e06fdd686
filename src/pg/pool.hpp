#pragma once
// The asynchronous PostgreSQL client: a lazy connection pool, held sessions, transactions with savepoints,
// and Executor, the handle every store operation takes.
//
//   auto pool = pg::Pool::create(io.get_executor(), {.url = url});           // connects nothing yet
//   auto row = co_await pg::Executor(**pool).query_one(SQL, user_id);       // one pooled statement
//   auto tx = co_await pg::Executor(**pool).begin();                        // BEGIN on one connection
//   co_await pg::Executor(*tx).execute(SQL2, ...); co_await tx->commit();
//
// Executor is either the pool (each statement takes a connection for its own duration) or a held
// Session/Transaction (every statement runs on that connection). A store operation takes an Executor, so a
// handler that holds a transaction passes it down and never waits for a second pooled connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pg/error.hpp"
#include "pg/result.hpp"
#include "pg/value.hpp"

namespace pg {

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

struct PoolOptions {
    // A libpq connection URL or key=value string; sslmode and the other libpq settings come from it.
    std::string url;
    std::size_t max_connections = 1;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    // How long opening one connection may take (a server that accepts but never answers).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
    // How long one round on a connection (sending a statement, waiting for or reading its answer) may see
    // nothing sent or received before the connection is given up and the round fails with a Connection error;
    // zero waits as long as the server takes. What the round left running in the database is cancelled (or its
    // backend ended) before the connection's slot is free again. Keep it above every statement time-out the server is given, so
    // that a slow statement ends with the server's own error and leaves the connection usable.
    std::chrono::milliseconds progress_timeout{0};
    // The session's bound on a wait for a lock (zero: as long as the lock is held). A statement that waits
    // longer fails with the server's lock_not_available (55P03) and its connection stays usable, so a lock
    // held from outside the server costs the statements that need it, not the pool's other waiters. Keep it
    // well below acquire_timeout, and above the longest the server's own writers hold a lock that others wait
    // for. A statement or a transaction may set its own (set_config('lock_timeout', ..., true)).
    std::chrono::milliseconds lock_timeout{0};
    // Checks a pooled connection before handing it out, so a connection the server dropped (restart, idle
    // kill) is replaced instead of failing the caller's statement. The check reads the socket; it costs a
    // round trip only after a failure, unexplained input or a long idle.
    bool test_before_acquire = true;
    std::chrono::milliseconds slow_acquire_warning = std::chrono::seconds(2);
    // Runs a background task that closes idle and aged connections every idle_timeout. Off by default
    // because the pending timer keeps an io_context's run() from returning; the server turns it on.
    // Without it, limits are applied whenever a connection is taken or returned.
    bool background_maintenance = false;
    // Where a connection's readiness waits complete. Off: on the pool's executor, whoever holds the
    // connection. On: on the context of the task that took it, so a server whose I/O threads each run a
    // context of their own never hands a statement's completion to another thread; every context a task
    // takes connections from must then live as long as the pool (the server's do; a test's private
    // io_context made per call does not).
    bool waits_follow_holder = false;
};

namespace detail {
class Conn;
class Lease;
}  // namespace detail

class Transaction;
class Session;
class Batch;

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Parses the URL (a Config error when it cannot be used) but opens no connection.
    static std::expected<std::shared_ptr<Pool>, Error> create(boost::asio::any_io_executor executor, PoolOptions options);

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    const PoolOptions& options() const;
    boost::asio::any_io_executor executor() const;
    // Open connections, in use or idle, and those being opened.
    std::size_t size() const;
    std::size_t idle() const;

    // A connection held until the Session is dropped (advisory locks, several statements without a transaction).
    Task<Session> session();

    struct State;

private:
    explicit Pool(std::shared_ptr<State> state);
    friend class Executor;
    friend class Batch;
    friend class detail::Lease;
    std::shared_ptr<State> state_;
};

// A pooled connection held by one task.
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

private:
    friend class Pool;
    friend class Executor;
    friend class Batch;
    explicit Session(std::unique_ptr<detail::Lease> lease);
    std::unique_ptr<detail::Lease> lease_;
};

// A transaction on one connection, or a savepoint inside an enclosing transaction (Executor::begin on a
// Transaction). Dropping an open Transaction rolls it back: a top-level one when its connection goes back to
// the pool, a savepoint before the next statement on the enclosing transaction.
class Transaction {
public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) noexcept;
    ~Transaction();

    // COMMIT (or RELEASE SAVEPOINT). A COMMIT that the server answers with ROLLBACK, because an earlier
    // statement aborted the transaction, is a CommitRolledBack error, never success. `once_owed_answered`
    // (a top-level transaction's) runs once every statement sent later has its answer (Later::ready), before
    // the COMMIT's own answer: the server sends theirs first, so work that needs only them overlaps the
    // commit's flush to the disk. It is not run when the round fails before them; it must not throw.
    Task<void> commit(std::function<void()> once_owed_answered = {});
    Task<void> rollback();
    bool is_open() const { return open_; }
    bool is_savepoint() const { return !savepoint_.empty(); }

private:
    friend class Executor;
    Transaction(std::unique_ptr<detail::Lease> lease, detail::Conn* conn, std::string savepoint);
    void abandon() noexcept;

    std::unique_ptr<detail::Lease> lease_;  // set when this transaction took its own pooled connection
    detail::Conn* conn_ = nullptr;
    std::string savepoint_;  // empty for a top-level transaction
    bool open_ = false;
};

// The answer of a statement sent later (Executor::later), there once the round it went out in was read.
class Later {
public:
    // The statement's answer, once; a Usage error when it has none (its round never went out: the
    // transaction was dropped first, or the answer was taken already).
    std::expected<Result, Error> take();
    // Whether the answer is there to take.
    bool ready() const { return answer_ && answer_->has_value(); }

private:
    friend class Executor;
    std::shared_ptr<std::optional<std::expected<Result, Error>>> answer_;
};

class Executor {
public:
    Executor(Pool& pool) : pool_(&pool) {}
    Executor(const std::shared_ptr<Pool>& pool) : pool_(pool.get()) {}
    Executor(Transaction& tx) : tx_(&tx) {}
    Executor(Session& session) : session_(&session) {}
    // The batch's session; statements of tasks the batch runs side by side go out together (pg/batch.hpp).
    Executor(Batch& batch) : batch_(&batch) {}

    // Every statement: `sql` is one statement with $1.. placeholders; `args` are bound in order as text
    // (std::optional / std::nullopt for NULL, std::vector for arrays, any type with a pg::Codec).
    template <class... A>
    Task<Result> query(std::string_view sql, const A&... args) const {
        return run(std::string(sql), make_params(args...));
    }
    // The first row; a NoRows error when there is none.
    template <class... A>
    Task<Row> query_one(std::string_view sql, const A&... args) const {
        return run_one(std::string(sql), make_params(args...));
    }
    // The first row, or nullopt.
    template <class... A>
    Task<std::optional<Row>> query_opt(std::string_view sql, const A&... args) const {
        return run_opt(std::string(sql), make_params(args...));
    }
    // The number of rows the statement touched.
    template <class... A>
    Task<std::uint64_t> execute(std::string_view sql, const A&... args) const {
        return run_execute(std::string(sql), make_params(args...));
    }

    // For parameter lists built at run time.
    Task<Result> run(std::string sql, Params params) const;
    Task<Row> run_one(std::string sql, Params params) const;
    Task<std::optional<Row>> run_opt(std::string sql, Params params) const;
    Task<std::uint64_t> run_execute(std::string sql, Params params) const;

    // Several statements in one text without parameters (schema scripts), through the simple protocol.
    Task<void> run_script(std::string sql) const;

    // `sql` right after `setup` (a statement without parameters, such as a local set_config) on one
    // connection, both in one round trip. Outside a transaction the two share the round's implicit
    // transaction, so what `setup` sets locally holds for `sql` and ends with it. The server arms its
    // statement time-out as each statement starts: a time-out meant for one statement is set this way,
    // never inside it. The answer is `sql`'s (should `setup` fail, `sql` ran alone without it).
    Task<Result> run_after(std::string setup, std::string sql, Params params) const;

    // On a transaction: `sql` is not sent now but in the transaction's next round, ahead of its next statement
    // or with its COMMIT, in the order it was asked for among them; its answer is read with that round's. A
    // failure of it is that round's answer, as when it had run first on its own, and skips what came after it
    // in the round. A Usage error outside a transaction.
    template <class... A>
    std::expected<Later, Error> later(std::string_view sql, const A&... args) const {
        return run_later(std::string(sql), make_params(args...), false);
    }
    // `later` behind a savepoint of its own: should it fail, only it is undone (its answer is the failure) and
    // the round goes on without it.
    template <class... A>
    std::expected<Later, Error> later_behind_savepoint(std::string_view sql, const A&... args) const {
        return run_later(std::string(sql), make_params(args...), true);
    }
    std::expected<Later, Error> run_later(std::string sql, Params params, bool behind_savepoint) const;

    // BEGIN on a pooled connection or a held session; a savepoint when this executor is a transaction.
    Task<Transaction> begin() const;

    // On a held session or a transaction on one: marks its connection as holding what outlives a statement
    // and its transaction (a session-level advisory lock, a setting set for the session), before that is taken,
    // or clears the mark once its holder has let all of it go. A connection still marked when it goes back to
    // the pool is rid of every such lock and setting first (one round more), or closed. Nothing elsewhere: a
    // statement of the pool's own connection holds nothing past its round.
    void keeps_session_state(bool kept) const;

private:
    Pool* pool_ = nullptr;
    Transaction* tx_ = nullptr;
    Session* session_ = nullptr;
    Batch* batch_ = nullptr;
};

}  // namespace pg
