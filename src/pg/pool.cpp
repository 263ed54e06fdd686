#include "pg/pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "pg/batch.hpp"
#include "pg/conn.hpp"

namespace pg {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace detail {

// A task waiting for a connection. The releaser fills it under the pool mutex and signals the channel; the
// timer signals it too when the wait runs out. Whoever signals second finds the channel full, which is fine:
// the waiter decides by `granted` under the mutex.
struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : signal(ex, 1), timer(ex) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    boost::asio::steady_timer timer;
    bool granted = false;
    std::unique_ptr<Conn> conn;  // null with granted: a free slot to open a connection in
};

}  // namespace detail

struct Pool::State : std::enable_shared_from_this<Pool::State> {
    boost::asio::any_io_executor executor;
    PoolOptions options;
    detail::ConnSettings settings;

    mutable std::mutex mutex;
    std::size_t size = 0;                          // open or opening connections
    std::deque<std::unique_ptr<detail::Conn>> idle;  // most recently returned at the back
    std::deque<std::shared_ptr<detail::Waiter>> waiters;

    bool expired(const detail::Conn& c, Clock::time_point now) const {
        return c.broken() || now - c.created >= options.max_lifetime || now - c.last_used >= options.idle_timeout;
    }

    // Hands free slots to waiters, first come first served. Caller holds the mutex.
    void grant_slots_locked() {
        while (size < options.max_connections && !waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            ++size;
            w->granted = true;
            w->signal.try_send(boost::system::error_code{});
        }
    }

    // Moves idle connections past their limits into `out`. Caller holds the mutex.
    void sweep_locked(Clock::time_point now, std::vector<std::unique_ptr<detail::Conn>>& out) {
        for (auto it = idle.begin(); it != idle.end();) {
            if (expired(**it, now)) {
                out.push_back(std::move(*it));
                it = idle.erase(it);
                --size;
            } else {
                ++it;
            }
        }
        grant_slots_locked();
    }

    void release(std::unique_ptr<detail::Conn> c) {
        if (!c) return;
        if (!c->broken() && (c->in_transaction() || !c->deferred.empty())) {
            // A transaction was dropped while open: roll it back before anyone else gets the connection.
            boost::asio::co_spawn(boost::asio::make_strand(executor), reset_then_release(shared_from_this(), std::move(c)),
                                  boost::asio::detached);
            return;
        }
        std::vector<std::unique_ptr<detail::Conn>> closing;
        auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            if (c->broken() || now - c->created >= options.max_lifetime) {
                closing.push_back(std::move(c));
                --size;
            } else if (!waiters.empty()) {
                auto w = std::move(waiters.front());
                waiters.pop_front();
                w->granted = true;
                w->conn = std::move(c);
                w->signal.try_send(boost::system::error_code{});
            } else {
                c->last_used = now;
                idle.push_back(std::move(c));
            }
            sweep_locked(now, closing);
        }
    }

    static awaitable<void> reset_then_release(std::shared_ptr<State> self, std::unique_ptr<detail::Conn> c) {
        c->deferred.clear();
        auto r = co_await c->exec_simple("ROLLBACK");
        if (!r || c->in_transaction()) {
            std::lock_guard lock(self->mutex);
            --self->size;
            self->grant_slots_locked();
            co_return;  // `c` closes here, outside the lock's concerns
        }
        self->release(std::move(c));
    }

    static awaitable<void> maintain(std::weak_ptr<State> weak, boost::asio::any_io_executor ex,
                                    std::chrono::milliseconds period) {
        boost::asio::steady_timer timer(ex);
        while (true) {
            timer.expires_after(period);
            co_await timer.async_wait(boost::asio::as_tuple(use_awaitable));
            auto self = weak.lock();
            if (!self) co_return;
            std::vector<std::unique_ptr<detail::Conn>> closing;
            std::lock_guard lock(self->mutex);
            self->sweep_locked(Clock::now(), closing);
        }
    }

    // A connection whose socket is quiet, that answered its last statement and was used recently is handed
    // out without a round trip: a dropped connection shows on its socket (a hang-up or the server's farewell
    // message). After a failure, unexplained input or a long idle (a peer that vanished without a word) the
    // connection proves itself with an empty statement.
    static awaitable<bool> alive(detail::Conn& c) {
        constexpr auto kTrustedIdle = std::chrono::seconds(60);
        switch (c.idle_state()) {
            case detail::Conn::IdleState::Closed:
                co_return false;
            case detail::Conn::IdleState::Quiet:
                if (!c.last_failed() && Clock::now() - c.last_used < kTrustedIdle) co_return true;
                break;
            case detail::Conn::IdleState::Unsure:
                break;
        }
        auto r = co_await c.exec_simple("");
        co_return r.has_value() && !c.broken();
    }

    static awaitable<std::expected<std::unique_ptr<detail::Lease>, Error>> acquire(std::shared_ptr<State> self);
};

namespace detail {

class Lease {
public:
    Lease(std::shared_ptr<Pool::State> state, std::unique_ptr<Conn> conn)
        : state_(std::move(state)), conn_(std::move(conn)) {}
    ~Lease() { state_->release(std::move(conn_)); }
    Conn& conn() { return *conn_; }

private:
    std::shared_ptr<Pool::State> state_;
    std::unique_ptr<Conn> conn_;
};

}  // namespace detail

awaitable<std::expected<std::unique_ptr<detail::Lease>, Error>> Pool::State::acquire(std::shared_ptr<State> self) {
    auto start = Clock::now();
    auto deadline = start + self->options.acquire_timeout;
    // Where the connection's waits complete: this task's context, or the pool's own.
    boost::asio::any_io_executor here = self->executor;
    if (self->options.waits_follow_holder) here = co_await boost::asio::this_coro::executor;
    std::unique_ptr<detail::Conn> conn;
    while (!conn) {
        bool slot = false;
        std::shared_ptr<detail::Waiter> waiter;
        std::vector<std::unique_ptr<detail::Conn>> closing;
        {
            std::lock_guard lock(self->mutex);
            auto now = Clock::now();
            self->sweep_locked(now, closing);
            if (!self->idle.empty()) {
                // The most recently returned connection whose waits are on that context already, else the
                // most recently returned one.
                auto it = std::find_if(self->idle.rbegin(), self->idle.rend(), [&](const auto& c) { return c->bound_to(here); });
                if (it == self->idle.rend()) it = self->idle.rbegin();
                conn = std::move(*it);
                self->idle.erase(std::next(it).base());
            } else if (self->size < self->options.max_connections && self->waiters.empty()) {
                ++self->size;
                slot = true;
            } else {
                waiter = std::make_shared<detail::Waiter>(self->executor);
                self->waiters.push_back(waiter);
            }
        }
        closing.clear();

        if (waiter) {
            waiter->timer.expires_at(deadline);
            waiter->timer.async_wait([waiter](boost::system::error_code ec) {
                if (!ec) waiter->signal.try_send(boost::asio::error::timed_out);
            });
            co_await waiter->signal.async_receive(boost::asio::as_tuple(use_awaitable));
            waiter->timer.cancel();
            std::lock_guard lock(self->mutex);
            if (!waiter->granted) {
                std::erase(self->waiters, waiter);
                co_return std::unexpected(make_error(
                    ErrorKind::PoolTimeout,
                    fmt::format("timed out after {} ms waiting for a free database connection",
                                self->options.acquire_timeout.count())));
            }
            conn = std::move(waiter->conn);
            slot = !conn;
        }

        if (conn) {
            conn->bind_to(here);
            if (!self->options.test_before_acquire || co_await alive(*conn)) break;
            // The server dropped it (restart, idle kill): close it and open a fresh one in its slot, so this
            // task keeps its place ahead of later arrivals.
            conn.reset();
            slot = true;
        }
        if (slot) {
            auto opened = co_await detail::Conn::open(here, self->settings,
                                                      Clock::now() + self->options.connect_timeout);
            if (!opened) {
                std::lock_guard lock(self->mutex);
                --self->size;
                self->grant_slots_locked();
                co_return std::unexpected(std::move(opened.error()));
            }
            conn = std::move(*opened);
        }
    }
    auto took = Clock::now() - start;
    if (took > self->options.slow_acquire_warning)
        spdlog::warn("slow database connection hand-out: {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    co_return std::make_unique<detail::Lease>(std::move(self), std::move(conn));
}

// ---- Pool

std::expected<std::shared_ptr<Pool>, Error> Pool::create(boost::asio::any_io_executor executor, PoolOptions options) {
    auto settings = detail::ConnSettings::from_url(options.url);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (options.max_connections == 0) return std::unexpected(make_error(ErrorKind::Config, "the pool needs at least one connection"));
    auto state = std::make_shared<State>();
    state->executor = executor;
    state->options = std::move(options);
    state->settings = std::move(*settings);
    if (state->options.background_maintenance)
        boost::asio::co_spawn(boost::asio::make_strand(executor), State::maintain(state, executor, state->options.idle_timeout),
                              boost::asio::detached);
    return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

Pool::Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
Pool::~Pool() = default;

const PoolOptions& Pool::options() const { return state_->options; }
boost::asio::any_io_executor Pool::executor() const { return state_->executor; }

std::size_t Pool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->size;
}

std::size_t Pool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

Task<Session> Pool::session() {
    auto lease = co_await State::acquire(state_);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return Session(std::move(*lease));
}

// ---- Session

Session::Session(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

detail::Conn& Batch::conn() { return session_.lease_->conn(); }

// ---- Transaction

Transaction::Transaction(std::unique_ptr<detail::Lease> lease, detail::Conn* conn, std::string savepoint)
    : lease_(std::move(lease)), conn_(conn), savepoint_(std::move(savepoint)), open_(true) {}

Transaction::Transaction(Transaction&& o) noexcept
    : lease_(std::move(o.lease_)), conn_(o.conn_), savepoint_(std::move(o.savepoint_)), open_(o.open_) {
    o.open_ = false;
    o.conn_ = nullptr;
}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
    if (this != &o) {
        abandon();
        lease_ = std::move(o.lease_);
        conn_ = o.conn_;
        savepoint_ = std::move(o.savepoint_);
        open_ = o.open_;
        o.open_ = false;
        o.conn_ = nullptr;
    }
    return *this;
}

Transaction::~Transaction() { abandon(); }

void Transaction::abandon() noexcept {
    if (open_ && conn_) {
        if (!savepoint_.empty())
            conn_->deferred += fmt::format("ROLLBACK TO SAVEPOINT {0}; RELEASE SAVEPOINT {0};", savepoint_);
        else if (!lease_)
            conn_->deferred = "ROLLBACK";  // on a held session; a pooled lease is rolled back on release
    }
    open_ = false;
    lease_.reset();
}

Task<void> Transaction::commit() {
    if (!open_) co_return std::unexpected(make_error(ErrorKind::Usage, "the transaction is already finished"));
    open_ = false;
    auto done = [this] { lease_.reset(); };
    if (!savepoint_.empty()) {
        // Goes out with the enclosing transaction's next statement or its COMMIT, a round saved: releasing a
        // savepoint that exists cannot fail, and one whose start failed has failed that statement already.
        conn_->deferred += fmt::format("RELEASE SAVEPOINT {};", savepoint_);
        co_return std::expected<void, Error>{};
    }
    auto r = co_await conn_->exec_simple("COMMIT");
    done();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->command_tag() != "COMMIT")
        co_return std::unexpected(make_error(
            ErrorKind::CommitRolledBack,
            "the transaction was rolled back at commit because an earlier statement in it failed"));
    co_return std::expected<void, Error>{};
}

Task<void> Transaction::rollback() {
    if (!open_) co_return std::unexpected(make_error(ErrorKind::Usage, "the transaction is already finished"));
    open_ = false;
    std::string sql = savepoint_.empty() ? std::string("ROLLBACK")
                                         : fmt::format("ROLLBACK TO SAVEPOINT {0}; RELEASE SAVEPOINT {0}", savepoint_);
    auto r = co_await conn_->exec_simple(sql);
    lease_.reset();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, Error>{};
}

// ---- Executor

namespace {

Error finished() { return make_error(ErrorKind::Usage, "statement on a finished transaction"); }

}  // namespace

Task<Result> Executor::run(std::string sql, Params params) const {
    if (tx_) {
        if (!tx_->open_) co_return std::unexpected(finished());
        co_return co_await tx_->conn_->exec(sql, params);
    }
    if (session_) co_return co_await session_->lease_->conn().exec(sql, params);
    if (batch_) co_return co_await batch_->run(std::move(sql), std::move(params));
    auto lease = co_await Pool::State::acquire(pool_->state_);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->conn().exec(sql, params);
}

Task<Row> Executor::run_one(std::string sql, Params params) const {
    auto r = co_await run(std::move(sql), std::move(params));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->empty()) co_return std::unexpected(make_error(ErrorKind::NoRows, "no rows returned by a query that expected one"));
    co_return (*r)[0];
}

Task<std::optional<Row>> Executor::run_opt(std::string sql, Params params) const {
    auto r = co_await run(std::move(sql), std::move(params));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->empty()) co_return std::optional<Row>{};
    co_return std::optional<Row>((*r)[0]);
}

Task<std::uint64_t> Executor::run_execute(std::string sql, Params params) const {
    auto r = co_await run(std::move(sql), std::move(params));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return r->affected();
}

Task<void> Executor::run_script(std::string sql) const {
    if (batch_) co_return co_await Executor(batch_->session_).run_script(std::move(sql));
    std::expected<Result, Error> r;
    if (tx_) {
        if (!tx_->open_) co_return std::unexpected(finished());
        r = co_await tx_->conn_->exec_simple(sql);
    } else if (session_) {
        r = co_await session_->lease_->conn().exec_simple(sql);
    } else {
        auto lease = co_await Pool::State::acquire(pool_->state_);
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        r = co_await (*lease)->conn().exec_simple(sql);
    }
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, Error>{};
}

Task<Result> Executor::run_after(std::string setup, std::string sql, Params params) const {
    if (batch_) co_return co_await Executor(batch_->session_).run_after(std::move(setup), std::move(sql), std::move(params));
    const Params none;
    std::vector<detail::Conn::Statement> round{{&setup, &none}, {&sql, &params}};
    std::vector<std::expected<Result, Error>> results;
    if (tx_) {
        if (!tx_->open_) co_return std::unexpected(finished());
        results = co_await tx_->conn_->exec_pipelined(std::move(round));
    } else if (session_) {
        results = co_await session_->lease_->conn().exec_pipelined(std::move(round));
    } else {
        auto lease = co_await Pool::State::acquire(pool_->state_);
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        results = co_await (*lease)->conn().exec_pipelined(std::move(round));
    }
    co_return std::move(results[1]);
}

Task<Transaction> Executor::begin() const {
    if (batch_) co_return co_await Executor(batch_->session_).begin();
    if (tx_) {
        if (!tx_->open_) co_return std::unexpected(finished());
        auto* conn = tx_->conn_;
        std::string name = fmt::format("sp_{}", ++conn->savepoint_seq);
        // BEGIN and SAVEPOINT go out in the round of the first statement after them (Conn::deferred).
        conn->deferred += fmt::format("SAVEPOINT {};", name);
        co_return Transaction(nullptr, conn, std::move(name));
    }
    if (session_) {
        auto* conn = &session_->lease_->conn();
        conn->deferred += "BEGIN;";
        co_return Transaction(nullptr, conn, "");
    }
    auto lease = co_await Pool::State::acquire(pool_->state_);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto* conn = &(*lease)->conn();
    conn->deferred += "BEGIN;";
    co_return Transaction(std::move(*lease), conn, "");
}

}  // namespace pg
