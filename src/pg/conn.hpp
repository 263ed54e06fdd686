#pragma once
// One libpq connection driven on the Asio executor. Internal to src/pg.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pg/error.hpp"
#include "pg/result.hpp"
#include "pg/value.hpp"

struct pg_conn;

namespace pg::detail {

// Connection keywords parsed from the URL once, with the session settings every connection needs.
struct ConnSettings {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    // How long a round may see nothing sent or received before the connection is given up (zero: no bound).
    std::chrono::milliseconds progress_timeout{0};
    // `lock_timeout`, when not zero, is the session's bound on a wait for a lock; one the URL's own options
    // set wins.
    static std::expected<ConnSettings, Error> from_url(const std::string& url, std::chrono::milliseconds lock_timeout = {});
};

class Conn {
public:
    // Gives up with a Connect error at `deadline`: a server that accepts but never answers must not hold a
    // pool slot forever.
    static boost::asio::awaitable<std::expected<std::unique_ptr<Conn>, Error>> open(boost::asio::any_io_executor executor,
                                                                                    const ConnSettings& settings,
                                                                                    std::chrono::steady_clock::time_point deadline);

    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // One statement with parameters (extended protocol).
    boost::asio::awaitable<std::expected<Result, Error>> exec(const std::string& sql, const Params& params);
    // Any number of statements without parameters (simple protocol); the last statement's result.
    boost::asio::awaitable<std::expected<Result, Error>> exec_simple(const std::string& sql);

    struct Statement {
        const std::string* sql;
        const Params* params;
    };
    // Several statements sent in one write and answered in one read (libpq's pipeline mode, one sync at the
    // end), each result in the order given. A statement the server skipped because an earlier one of the
    // round failed runs again alone, so every statement's answer is its own.
    boost::asio::awaitable<std::vector<std::expected<Result, Error>>> exec_pipelined(std::vector<Statement> list);

    // Whether a round can go out ahead now, with nothing before it: the connection answered its last
    // statement without a failure, its socket is quiet and nothing is deferred.
    bool can_send_ahead();
    // Whether every statement of `list` can go out without a round trip first: each is prepared here already
    // (or has no room to be) and no parameter holds a NUL.
    bool ready_to_send(const std::vector<Statement>& list) const;

    // The round of another task that waits behind the holder's, sent with the holder's first round in one
    // pipeline, each round closed by a sync of its own: each is its own implicit transaction, so a failure
    // stays within its round. Its statements are copies, so the waiting task's frame is not needed; `done`
    // gets its answers once, when the holder finishes its first round (or an error if the connection goes).
    struct Behind {
        std::vector<std::string> sql;
        std::vector<Params> params;
        std::function<void(std::vector<std::expected<Result, Error>>)> done;
        // The round's statements, pointing into this.
        std::vector<Statement> statements() const {
            std::vector<Statement> list;
            for (std::size_t i = 0; i < sql.size(); ++i) list.push_back({&sql[i], &params[i]});
            return list;
        }
    };

    // Sends a round (one statement, or several as exec_pipelined sends them) without waiting, once
    // can_send_ahead() and ready_to_send() said so; with rounds `behind` it, those go out in the same
    // pipeline and are moved into the connection. False, with `behind` left as it was, on a failure to send
    // (the connection is then broken). The pool sends waiting tasks' first rounds as it hands the connection
    // over, so the server works on them while the next holder's thread wakes.
    bool send_ahead(const std::vector<Statement>& list, std::vector<Behind>& behind);
    // Whether all that was sent has left for the server (what the socket did not take at once is offered to
    // it again now).
    bool all_sent();
    // Calls `done` once the server's answer (or a hang-up) can be read, on the context the waits are bound to.
    void when_readable(std::function<void()> done);
    // The answers of the round send_ahead sent, as exec (one statement) or exec_pipelined would give them;
    // the rounds behind it are read too, their answers waiting in take_answered().
    boost::asio::awaitable<std::vector<std::expected<Result, Error>>> finish_ahead(const std::vector<Statement>& list);
    // Hands the rounds behind, answered by finish_ahead, their answers when called (each once); the
    // connection is not needed for it.
    std::vector<std::function<void()>> take_answered() { return std::exchange(answered_, {}); }

    // Registers the socket's readiness waits with `executor`'s context (nothing happens when they are there
    // already): completions then run on that context's thread. The context must outlive the registration.
    void bind_to(const boost::asio::any_io_executor& executor);
    bool bound_to(const boost::asio::any_io_executor& executor) const;

    bool broken() const;
    bool in_transaction() const;
    // Whether the progress bound gave up a round on this connection: its backend may still be working on it,
    // or waiting on a lock for it.
    bool given_up() const { return watch_->fired; }
    int backend_pid() const;
    // Ends what a given-up round left running in the database: sends the protocol's cancel request (from a
    // thread of its own, since the request opens a connection of its own and waits on it), then reads and
    // drops answers until the backend has answered all it was sent, for up to `grace`. True when the backend
    // is done with this connection's work (or gone); false when it did not answer in time: it may be reading a
    // statement that never arrived in full, or writing to a socket that is not read, or the network between is
    // what stalled, and only ending it from another connection stops it.
    boost::asio::awaitable<bool> cancel_given_up(std::chrono::milliseconds grace);
    // Whether the last statement failed; a connection that has seen a failure is checked before reuse.
    bool last_failed() const { return last_failed_; }

    // What an idle connection's socket shows without a round trip. Quiet: nothing arrived since the last
    // answer. Closed: the server hung up (or the socket failed). Unsure: something arrived unasked (a
    // notice, a termination message the socket has not closed behind yet).
    enum class IdleState { Quiet, Closed, Unsure };
    IdleState idle_state();

    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
    // Called once as the connection closes (the pool forgets its backend then).
    std::function<void()> on_close;
    // Set while the connection may hold what outlives its statements and transactions (a session-level advisory
    // lock, a setting set for the session): it goes back to the pool only once all of that is let go.
    bool keeps_session_state = false;
    // Statements owed before the next one, each ended by ';': a transaction's BEGIN, a savepoint's start or
    // end, the rollback of a savepoint that was dropped while open. They go out in the next statement's round;
    // should one fail, that is the round's answer and nothing after it ran.
    std::string deferred;
    int savepoint_seq = 0;
    // Set by a transaction's COMMIT for its round alone (Transaction::commit): run once the statements owed
    // before the COMMIT are answered and before the COMMIT's own answer is read. The server is asked to send
    // their answers ahead of the COMMIT's work, so what needs only them runs while the commit is made durable.
    // Not run when the round failed before (the commit fails too).
    std::function<void()> on_owed_answered;

    // A statement with parameters owed like the deferred ones, whose answer its sender reads later (pg::Later).
    // It goes out where it stood among them: `at` is the length `deferred` had when it was queued.
    // With a `savepoint` it runs behind one of that name: should it fail, the savepoint is rolled back and
    // what came after it in the round runs again without it.
    struct Queued {
        std::size_t at;
        std::string sql;
        Params params;
        std::shared_ptr<std::optional<std::expected<Result, Error>>> answer;
        std::string savepoint;
    };
    void queue(std::string sql, Params params, std::shared_ptr<std::optional<std::expected<Result, Error>>> answer,
               std::string savepoint = {});
    // Whether statements are owed (deferred or queued), and forgetting them (a rolled-back transaction).
    bool owes() const { return !deferred.empty() || !queued_.empty(); }
    void drop_owed() {
        deferred.clear();
        queued_.clear();
    }

private:
    Conn(boost::asio::any_io_executor executor, pg_conn* conn);
    boost::asio::awaitable<std::expected<void, Error>> flush_deferred();
    // The deferred statements, then `sql`, in one pipelined round.
    // `prepare`: the statement is prepared when it is not yet, as exec prepares it.
    boost::asio::awaitable<std::expected<Result, Error>> exec_behind_deferred(const std::string& sql,
                                                                              const std::vector<const char*>& values, bool prepare = true);
    boost::asio::awaitable<std::expected<Result, Error>> finish_send(bool sent);
    // What a wait for the socket saw. Failed: the socket failed, or nothing happened within the progress
    // time-out (the connection is then stalled, and every later wait fails at once).
    enum class Readiness { Readable, Writable, Failed };
    // Waits for the server's answer, or (`write`, while output is pending) for either room to send or input:
    // the server may be blocked writing answers to earlier statements, reading nothing until they are read.
    boost::asio::awaitable<Readiness> wait(bool write);
    // Waits for the server's answer and takes in what arrived; false when the connection was lost or stalled.
    boost::asio::awaitable<bool> read_more();
    // Takes in every answer complete so far and drops it; true once nothing sent is left to answer.
    bool drop_answers();
    // wait() that also ends, false, at `deadline`.
    boost::asio::awaitable<bool> wait_until(bool write, std::chrono::steady_clock::time_point deadline);
    // Registers a fresh duplicate of libpq's socket (none when libpq holds none); the failure when no
    // descriptor was left for it, or the context refused it.
    boost::system::error_code attach_socket();
    Error connection_error(const char* what);
    boost::asio::awaitable<std::expected<Result, Error>> send_params(const std::string& sql, const std::vector<const char*>& values);
    // The statement's prepared name, preparing it first when there is room; nullptr when it runs unprepared.
    boost::asio::awaitable<std::expected<const std::string*, Error>> prepared_name(const std::string& sql);
    // Flushes what libpq holds for the server.
    boost::asio::awaitable<std::expected<void, Error>> flush_out();
    // Reads the results of one statement up to the null that ends them. `skipped`: the pipeline's earlier
    // failure kept the server from running it.
    boost::asio::awaitable<std::expected<Result, Error>> read_statement(bool& skipped);

    // A statement of a round whose prepared name is known: its parameters as C strings.
    struct Ready {
        std::size_t index;
        const std::string* name;
        std::vector<const char*> values;
    };
    // Sends a round of at least two ready statements in pipeline mode with one sync; false on a failure to
    // send (the connection is then broken).
    bool send_pipeline(const std::vector<Statement>& list, const std::vector<Ready>& ready);
    // Statement `index` of a round with its parameters as C strings and, when it is prepared on this
    // connection already, its name; `nul` tells whether a parameter holds a NUL character.
    Ready ready_of(std::size_t index, const Statement& statement, bool& nul) const;
    // Every statement of a round that ready_to_send() passed (none has a NUL), ready.
    std::vector<Ready> ready_all(const std::vector<Statement>& list) const;
    // Sends one statement, by its prepared name when it has one (`name` not null), else by its text; false on
    // a failure to send.
    bool send_one(const std::string& sql, const std::string* name, const std::vector<const char*>& values);
    // A name no statement of this connection has had.
    std::string new_statement_name();
    // Reads the answers of the round send_pipeline sent into `out`, then runs again what needs it.
    boost::asio::awaitable<void> read_pipeline(const std::vector<Statement>& list, const std::vector<Ready>& ready,
                                               std::vector<std::expected<Result, Error>>& out);
    // Reads the answers of one round of a pipeline up to its sync, noting in `again` the statements the
    // server skipped; false when the connection was lost, with every answer of `out` that failure.
    boost::asio::awaitable<bool> read_round(const std::vector<Ready>& ready, std::vector<std::expected<Result, Error>>& out,
                                            std::vector<std::size_t>& again);
    // Whether a round read needs no mend_round: nothing skipped, nothing the server no longer held prepared.
    // Then it notes the round's failures as mend_round would; else it changes nothing.
    bool settled(const std::vector<Ready>& ready, const std::vector<std::expected<Result, Error>>& out,
                 const std::vector<std::size_t>& again);
    // Once out of pipeline mode: runs again alone what the round's server skipped or no longer held prepared.
    boost::asio::awaitable<void> mend_round(const std::vector<Statement>& list, const std::vector<Ready>& ready,
                                            std::vector<std::expected<Result, Error>>& out, const std::vector<std::size_t>& again);
    // Reads the rounds sent behind the holder's first (after its own) and sets their answers aside for
    // take_answered().
    boost::asio::awaitable<void> finish_behind(std::vector<Behind> behind, bool lost);

    std::vector<Queued> queued_;
    pg_conn* pg_;
    // Rounds of other tasks sent behind the holder's first round, not read yet, and those read.
    std::vector<Behind> behind_;
    std::vector<std::function<void()>> answered_;
    // What the readiness waits are registered under: a duplicate of libpq's socket, owned and closed here.
    // libpq closes its own socket as it notices the server hang up, and the kernel may give that number at
    // once to another descriptor registered with the same context (a client just accepted); taking the number
    // out of the event loop then would take that descriptor out with it. The duplicate's number stays this
    // connection's until the connection closes it. It costs a descriptor per connection, within the share
    // of the limit the server keeps for its own work.
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    // Bounds each readiness wait by the progress time-out without a timer call per wait: a wait only notes
    // when it began, and one timer, armed by the first wait that finds it at rest, looks when it runs out at
    // the wait in flight. One that began a whole time-out ago stalls the connection (the socket's waits are
    // cancelled); one that began later re-arms the timer for what it has left; with none in flight the timer
    // rests. One Watch per context the socket is registered with: rebinding starts a new one and leaves the
    // old to its handler, which runs on the old context and finds no wait in flight there. Shared with the
    // handler, which may run after the connection is gone.
    struct Watch {
        explicit Watch(const boost::asio::any_io_executor& executor, std::chrono::milliseconds bound) : timer(executor), bound(bound) {}
        boost::asio::steady_timer timer;
        std::chrono::milliseconds bound;  // the progress time-out; zero: no watch
        boost::asio::posix::stream_descriptor* socket = nullptr;
        std::chrono::steady_clock::time_point since;  // when the wait in flight began
        bool waiting = false;
        bool armed = false;
        bool fired = false;
    };
    std::shared_ptr<Watch> watch_;
    // Before and after each readiness wait.
    void begin_wait();
    void end_wait() { watch_->waiting = false; }
    static void arm(const std::shared_ptr<Watch>& watch, std::chrono::steady_clock::time_point at);
    bool broken_ = false;
    bool last_failed_ = false;
    // Statements prepared on this connection, by text. Parsing and planning once per connection instead of
    // per call is most of what a short statement costs the server. Names are never reused, so a statement
    // the server lost can never answer for another text.
    std::unordered_map<std::string, std::string> prepared_;
    std::uint64_t statements_named_ = 0;
};

}  // namespace pg::detail
