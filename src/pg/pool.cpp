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

#include "pg/batch.hpp"
#include "pg/conn.hpp"
#include "base/log.hpp"

namespace pg {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace detail {

// A task waiting for a connection. Whoever decides the wait under the pool mutex (a releaser handing over
// its connection or a free slot, or the timer when the wait runs out) signals the channel, once: a releaser
// sets `granted` under the mutex and then, outside it, may send the waiter's first round before it signals,
// so the waiter must not look at `conn` before the signal. Channel and timer live on the waiter's own
// executor: its wake-up and the timer's cancellation touch no other thread.
struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : signal(ex, 1), timer(ex) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    boost::asio::steady_timer timer;
    bool granted = false;
    std::unique_ptr<Conn> conn;  // null with granted: a free slot to open a connection in
    // The round the waiter runs first, in its frame; null when it has none to hand over (a session).
    const std::vector<Conn::Statement>* first = nullptr;
    boost::asio::any_io_executor here;            // where the waits of the connection it gets are to complete
    std::chrono::steady_clock::time_point since;  // when its task first asked for a connection
    bool sent_ahead = false;                      // `first` went out with the hand-over
    // `first` went out behind the next holder's first round and these are its answers: the waiter needs no
    // connection of its own for it.
    std::optional<std::vector<std::expected<Result, Error>>> answers;
    // Granted a place behind the next holder's round, which then could not be sent: the waiter asks again.
    bool again = false;
};

// How many waiting tasks' first rounds at most go out in one hand-over, the next holder's included: enough
// for the tasks a busy pool of one has queued, few enough that the holder's thread, which reads all the
// answers, does not keep the last of them long.
constexpr std::size_t kMaxRoundsAhead = 8;

}  // namespace detail

struct Pool::State : std::enable_shared_from_this<Pool::State> {
    boost::asio::any_io_executor executor;
    PoolOptions options;
    detail::ConnSettings settings;

    mutable std::mutex mutex;
    std::size_t size = 0;                            // open or opening connections
    std::deque<std::unique_ptr<detail::Conn>> idle;  // most recently returned at the back
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
    bool watching_lock_waits = false;  // watch_lock_waits runs

    // The backends of this pool's open connections. Their own mutex: a connection may close while the pool's
    // is held.
    std::mutex backends_mutex;
    std::vector<int> backends;

    // A waiter that has waited this long makes the pool look for its connections' statements stuck on a lock.
    std::chrono::milliseconds lock_watch_after() const { return options.acquire_timeout / 2; }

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
        if (c->given_up()) {
            // Its backend may still be at work for it: the slot stays taken until the backend has stopped, so a
            // stuck statement never leaves a backend behind that the pool does not count.
            boost::asio::co_spawn(boost::asio::make_strand(executor), end_given_up(shared_from_this(), std::move(c)),
                                  boost::asio::detached);
            return;
        }
        if (!c->broken() && (c->in_transaction() || c->owes() || c->keeps_session_state)) {
            // A transaction was dropped while open, or its holder may have left a lock or a setting of the
            // session's: all of it undone before anyone else gets the connection.
            boost::asio::co_spawn(boost::asio::make_strand(executor), reset_then_release(shared_from_this(), std::move(c)),
                                  boost::asio::detached);
            return;
        }
        std::vector<std::unique_ptr<detail::Conn>> closing;
        std::shared_ptr<detail::Waiter> next;
        std::vector<std::shared_ptr<detail::Waiter>> behind;
        std::vector<detail::Conn::Behind> rounds;
        bool ahead = false;
        auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            if (c->broken() || now - c->created >= options.max_lifetime) {
                closing.push_back(std::move(c));
                --size;
            } else if (!waiters.empty()) {
                next = std::move(waiters.front());
                waiters.pop_front();
                next->granted = true;
                ahead = next->first && c->ready_to_send(*next->first) && c->can_send_ahead();
                // The tasks queued behind it with first rounds that can go out as they are follow in the same
                // write, in their order; the first that cannot ends the group, so none is overtaken.
                while (ahead && !waiters.empty() && behind.size() + 1 < detail::kMaxRoundsAhead) {
                    auto& w = waiters.front();
                    if (!w->first || !c->ready_to_send(*w->first)) break;
                    detail::Conn::Behind b;
                    for (const auto& st : *w->first) {
                        b.sql.push_back(*st.sql);
                        b.params.push_back(*st.params);
                    }
                    b.done = [w](std::vector<std::expected<Result, Error>> out) {
                        w->answers = std::move(out);
                        w->signal.try_send(boost::system::error_code{});
                    };
                    rounds.push_back(std::move(b));
                    w->granted = true;
                    behind.push_back(std::move(w));
                    waiters.pop_front();
                }
            } else {
                c->last_used = now;
                idle.push_back(std::move(c));
            }
            sweep_locked(now, closing);
        }
        if (next) {
            // The next holder's first round goes out now, on this thread, so the connection does not sit idle
            // while that holder's thread wakes up to send it; the rounds of the tasks behind it go with it, so
            // the server answers them all at once instead of one hand-over after another.
            if (ahead) next->sent_ahead = c->send_ahead(*next->first, rounds);
            if (!next->sent_ahead) {
                // Nothing went out: the tasks behind queue again.
                for (auto& w : behind) {
                    w->again = true;
                    w->signal.try_send(boost::system::error_code{});
                }
            }
            if (next->sent_ahead && c->all_sent()) {
                // That thread is then woken once, by the answer, rather than for the hand-over and again for
                // the answer.
                c->bind_to(next->here);
                auto* conn = c.get();
                next->conn = std::move(c);
                conn->when_readable([next] { next->signal.try_send(boost::system::error_code{}); });
                return;
            }
            next->conn = std::move(c);
            next->signal.try_send(boost::system::error_code{});
        }
    }

    static awaitable<void> reset_then_release(std::shared_ptr<State> self, std::unique_ptr<detail::Conn> c) {
        c->drop_owed();
        // A setting of the session's goes back to what the connection opened with (its options included);
        // what it prepared stays.
        std::string sql = "ROLLBACK";
        if (c->keeps_session_state)
            sql = std::string(c->in_transaction() ? "ROLLBACK; " : "") + "SELECT pg_advisory_unlock_all(); RESET ALL";
        auto r = co_await c->exec_simple(sql);
        if (r) c->keeps_session_state = false;
        if (!r || c->in_transaction()) {
            std::lock_guard lock(self->mutex);
            --self->size;
            self->grant_slots_locked();
            co_return;  // `c` closes here, outside the lock's concerns
        }
        self->release(std::move(c));
    }

    // How long a backend given up is waited for, first to answer its cancel, then to end once it was told to.
    static constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);

    static awaitable<void> end_given_up(std::shared_ptr<State> self, std::unique_ptr<detail::Conn> c) {
        const auto grace = std::min(self->options.progress_timeout, kStopGrace);
        const int pid = c->backend_pid();
        auto here = co_await boost::asio::this_coro::executor;
        c->bind_to(here);
        if (co_await c->cancel_given_up(grace)) {
            VOSKARN_WARN("a database round was given up; its statement was cancelled backend_pid={}", pid);
        } else if (co_await terminate(*self, here, pid, grace)) {
            VOSKARN_WARN("a database round was given up and its backend did not answer the cancel; it was ended backend_pid={}", pid);
        }
        c.reset();
        std::lock_guard lock(self->mutex);
        --self->size;
        self->grant_slots_locked();
    }

    // Ends backend `pid` from a connection of its own, outside the pool's count (the pool's own are taken or
    // stuck), and waits up to `grace` for it to be gone.
    static awaitable<bool> terminate(const State& self, boost::asio::any_io_executor here, int pid, std::chrono::milliseconds grace) {
        constexpr const char* kTerminate =
            "-- $1 - integer\n"
            "-- $2 - bigint\n"
            "select pg_terminate_backend($1::integer, $2::bigint) as ended";
        auto side = co_await detail::Conn::open(here, self.settings, Clock::now() + self.options.connect_timeout);
        if (!side) {
            VOSKARN_ERROR("could not end the backend of a database round given up backend_pid={} error={}", pid, side.error().message);
            co_return false;
        }
        const Params params = make_params(pid, static_cast<std::int64_t>(grace.count()));
        auto ended = co_await (*side)->exec(kTerminate, params);
        if (!ended || ended->empty() || !(*ended)[0].get<bool>("ended")) {
            VOSKARN_ERROR("could not end the backend of a database round given up backend_pid={} error={}", pid,
                          ended ? std::string("it did not end in time") : ended.error().message);
            co_return false;
        }
        co_return true;
    }

    // Notes a connection's backend for the lock watch, until the connection closes.
    void track(detail::Conn& c) {
        const int pid = c.backend_pid();
        {
            std::lock_guard lock(backends_mutex);
            backends.push_back(pid);
        }
        c.on_close = [weak = weak_from_this(), pid] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->backends_mutex);
            if (auto it = std::find(self->backends.begin(), self->backends.end(), pid); it != self->backends.end())
                self->backends.erase(it);
        };
    }

    void start_lock_watch() {
        {
            std::lock_guard lock(mutex);
            if (watching_lock_waits) return;
            watching_lock_waits = true;
        }
        boost::asio::co_spawn(boost::asio::make_strand(executor), watch_lock_waits(shared_from_this()), boost::asio::detached);
    }

    // Whether a task has waited long enough for a connection to have the watch look; when none has, the watch
    // ends (under the mutex, so a waiter that becomes due after this starts it again).
    bool lock_watch_goes_on() {
        std::lock_guard lock(mutex);
        const auto due = Clock::now() - lock_watch_after();
        const bool on = std::any_of(waiters.begin(), waiters.end(), [&](const auto& w) { return !w->granted && w->since <= due; });
        if (!on) watching_lock_waits = false;
        return on;
    }

    // A statement waiting on a lock holds its connection for as long as the session's lock bound allows, and the
    // tasks queued for the pool wait behind it, one bound after another: with a few of them stuck on a row that
    // a session outside the server holds and does nothing with, a task that needs no lock at all would run out
    // of its wait. So while a task has waited half of its wait, each statement of this pool's connections that
    // waits on a row or table lock held by such a session is cancelled (its request fails, as it would have at
    // its lock bound), until no task has waited that long. Such a holder is a session outside the pool idle in
    // its transaction for at least as long (not one between two statements of its work), found among the
    // waiter's blockers or, through blockers that wait on a lock themselves, theirs. A waiter whose blockers
    // are at work (another server's long statement) waits for them: cancelling it would fail legitimate work.
    // Waits on advisory locks (the server's own merges, which wait on purpose) and on locks that a connection
    // of this pool holds are left alone.
    static awaitable<void> watch_lock_waits(std::shared_ptr<State> self) {
        constexpr const char* kCancelLockWaits =
            "-- $1 - integer[]\n"
            "-- $2 - bigint\n"
            "with recursive blocked (waiter, blocker) as (\n"
            "    select a.pid, b.pid from pg_stat_activity a cross join lateral unnest(pg_blocking_pids(a.pid)) as b (pid)\n"
            "    where a.pid = any($1::integer[]) and a.wait_event_type = 'Lock' and a.wait_event <> 'advisory'\n"
            "      and not (pg_blocking_pids(a.pid) && $1::integer[])\n"
            "  union\n"
            "    select blocked.waiter, b.pid from blocked\n"
            "    join pg_stat_activity s on s.pid = blocked.blocker and s.wait_event_type = 'Lock'\n"
            "    cross join lateral unnest(pg_blocking_pids(s.pid)) as b (pid)\n"
            "    where b.pid <> all($1::integer[]))\n"
            "select waiter as pid, pg_cancel_backend(waiter) as cancelled from (\n"
            "    select distinct blocked.waiter from blocked join pg_stat_activity s on s.pid = blocked.blocker\n"
            "    where s.state in ('idle in transaction', 'idle in transaction (aborted)')\n"
            "      and s.state_change <= now() - $2::bigint * interval '1 millisecond') as held_idle";
        constexpr auto kEvery = std::chrono::milliseconds(100);
        auto here = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer pause(here);
        std::unique_ptr<detail::Conn> side;  // outside the pool's count: its own connections are all taken
        while (self->lock_watch_goes_on()) {
            std::vector<int> mine;
            {
                std::lock_guard lock(self->backends_mutex);
                mine = self->backends;
            }
            if (!side || side->broken()) {
                side.reset();
                auto opened = co_await detail::Conn::open(here, self->settings, Clock::now() + self->options.connect_timeout);
                if (opened) side = std::move(*opened);
                else VOSKARN_WARN("could not look for statements stuck on a lock error={}", opened.error().message);
            }
            if (side && !mine.empty()) {
                const Params params = make_params(mine, static_cast<std::int64_t>(self->lock_watch_after().count()));
                auto found = co_await side->exec(kCancelLockWaits, params);
                if (!found) {
                    VOSKARN_WARN("could not look for statements stuck on a lock error={}", found.error().message);
                } else {
                    for (const auto& row : *found)
                        if (row.get<bool>("cancelled"))
                            VOSKARN_WARN(
                                "a statement waiting on a lock held outside the server was cancelled: a request had "
                                "waited over {} ms for a database connection backend_pid={}",
                                self->lock_watch_after().count(), row.get<std::int32_t>("pid"));
                }
            }
            pause.expires_after(kEvery);
            co_await pause.async_wait(boost::asio::as_tuple(use_awaitable));
        }
    }

    static awaitable<void> maintain(std::weak_ptr<State> weak, boost::asio::any_io_executor ex, std::chrono::milliseconds period) {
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
    // nullopt: only the empty statement can tell (proves_alive); decided without a coroutine otherwise.
    static std::optional<bool> alive_at_once(detail::Conn& c) {
        constexpr auto kTrustedIdle = std::chrono::seconds(60);
        switch (c.idle_state()) {
            case detail::Conn::IdleState::Closed: return false;
            case detail::Conn::IdleState::Quiet:
                if (!c.last_failed() && Clock::now() - c.last_used < kTrustedIdle) return true;
                break;
            case detail::Conn::IdleState::Unsure: break;
        }
        return std::nullopt;
    }

    static awaitable<bool> proves_alive(detail::Conn& c) {
        auto r = co_await c.exec_simple("");
        co_return r.has_value() && !c.broken();
    }

    // A connection for the calling task. `first`, when given, is the round the task runs first: should the
    // connection come from a releasing holder, that round may already be on its way (Lease::run_once).
    static awaitable<std::expected<std::unique_ptr<detail::Lease>, Error>> acquire(
        std::shared_ptr<State> self, const std::vector<detail::Conn::Statement>* first = nullptr);
};

namespace detail {

class Lease {
public:
    Lease(std::shared_ptr<Pool::State> state, std::unique_ptr<Conn> conn, bool sent_ahead,
          std::optional<std::vector<std::expected<Result, Error>>> answers = std::nullopt)
        : state_(std::move(state)), conn_(std::move(conn)), sent_ahead_(sent_ahead), answers_(std::move(answers)) {}
    ~Lease() { state_->release(std::move(conn_)); }
    Conn& conn() { return *conn_; }

    // The answers of the round given to acquire as the first, and the connection back to the pool: those it
    // got behind another holder's round, else finished with Conn::finish_ahead when it went out with the
    // hand-over, else sent now. The tasks whose rounds went out behind this one get their answers once the
    // connection is on its way to the next holder, so waking them does not hold it up.
    awaitable<std::vector<std::expected<Result, Error>>> run_once(const std::vector<Conn::Statement>& round) {
        if (answers_) {
            auto out = std::move(*answers_);
            answers_.reset();
            co_return out;
        }
        std::vector<std::expected<Result, Error>> out;
        if (sent_ahead_) {
            sent_ahead_ = false;
            out = co_await conn_->finish_ahead(round);
        } else if (round.size() == 1) {
            out.push_back(co_await conn_->exec(*round[0].sql, *round[0].params));
        } else {
            out = co_await conn_->exec_pipelined(round);
        }
        auto answered = conn_->take_answered();
        state_->release(std::move(conn_));
        for (auto& a : answered) a();
        co_return out;
    }

private:
    std::shared_ptr<Pool::State> state_;
    std::unique_ptr<Conn> conn_;
    bool sent_ahead_;
    std::optional<std::vector<std::expected<Result, Error>>> answers_;
};

}  // namespace detail

awaitable<std::expected<std::unique_ptr<detail::Lease>, Error>> Pool::State::acquire(std::shared_ptr<State> self,
                                                                                     const std::vector<detail::Conn::Statement>* first) {
    auto start = Clock::now();
    auto deadline = start + self->options.acquire_timeout;
    auto mine = co_await boost::asio::this_coro::executor;
    // Where the connection's waits complete: this task's context, or the pool's own.
    boost::asio::any_io_executor here = self->options.waits_follow_holder ? mine : self->executor;
    std::unique_ptr<detail::Conn> conn;
    bool sent_ahead = false;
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
                waiter = std::make_shared<detail::Waiter>(mine);
                waiter->first = first;
                waiter->here = here;
                waiter->since = start;
                self->waiters.push_back(waiter);
            }
        }
        closing.clear();

        if (waiter) {
            // A task whose frame goes while it waits (its context shut down) leaves the queue, so no releaser
            // sends the round that lived in that frame. Once granted, its giver is done with the frame.
            struct Leave {
                State& state;
                const std::shared_ptr<detail::Waiter>& waiter;
                ~Leave() {
                    // Under the mutex: a releaser may be granting it on another thread this moment.
                    std::lock_guard lock(state.mutex);
                    if (!waiter->granted) std::erase(state.waiters, waiter);
                }
            } leave{*self, waiter};
            std::weak_ptr<State> weak = self;
            auto run_out = [weak, waiter](boost::system::error_code ec) {
                auto state = weak.lock();
                if (ec || !state) return;
                std::lock_guard lock(state->mutex);
                if (waiter->granted) return;  // a connection or a slot is on its way: its giver signals
                std::erase(state->waiters, waiter);
                waiter->signal.try_send(boost::asio::error::timed_out);
            };
            const auto watch_at = start + self->lock_watch_after();
            if (watch_at < deadline) {
                // Half way through its wait the task has the pool look for statements stuck on a lock held
                // outside it, then waits on for the rest.
                waiter->timer.expires_at(watch_at);
                waiter->timer.async_wait([weak, waiter, deadline, run_out](boost::system::error_code ec) {
                    auto state = weak.lock();
                    if (ec || !state) return;
                    {
                        std::lock_guard lock(state->mutex);
                        if (waiter->granted) return;
                    }
                    state->start_lock_watch();
                    waiter->timer.expires_at(deadline);
                    waiter->timer.async_wait(run_out);
                });
            } else {
                waiter->timer.expires_at(deadline);
                waiter->timer.async_wait(run_out);
            }
            auto [ec] = co_await waiter->signal.async_receive(boost::asio::as_tuple(use_awaitable));
            waiter->timer.cancel();
            if (ec) {
                co_return std::unexpected(make_error(
                    ErrorKind::PoolTimeout,
                    fmt::format("timed out after {} ms waiting for a free database connection", self->options.acquire_timeout.count())));
            }
            if (waiter->answers) co_return std::make_unique<detail::Lease>(std::move(self), nullptr, false, std::move(*waiter->answers));
            if (waiter->again) continue;
            conn = std::move(waiter->conn);
            slot = !conn;
            sent_ahead = waiter->sent_ahead;
        }

        if (conn) {
            conn->bind_to(here);
            // A round sent ahead went out on a connection that had just answered without a failure and
            // whose socket was quiet: it has proved itself as alive_at_once() would.
            if (sent_ahead || !self->options.test_before_acquire) break;
            bool alive = false;
            if (auto known = alive_at_once(*conn)) alive = *known;
            else alive = co_await proves_alive(*conn);
            if (alive) break;
            // The server dropped it (restart, idle kill): close it and open a fresh one in its slot, so this
            // task keeps its place ahead of later arrivals.
            conn.reset();
            slot = true;
        }
        if (slot) {
            auto opened = co_await detail::Conn::open(here, self->settings, Clock::now() + self->options.connect_timeout);
            if (!opened) {
                std::lock_guard lock(self->mutex);
                --self->size;
                self->grant_slots_locked();
                co_return std::unexpected(std::move(opened.error()));
            }
            conn = std::move(*opened);
            self->track(*conn);
        }
    }
    auto took = Clock::now() - start;
    if (took > self->options.slow_acquire_warning)
        VOSKARN_WARN("slow database connection hand-out: {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    co_return std::make_unique<detail::Lease>(std::move(self), std::move(conn), sent_ahead);
}

// ---- Pool

std::expected<std::shared_ptr<Pool>, Error> Pool::create(boost::asio::any_io_executor executor, PoolOptions options) {
    auto settings = detail::ConnSettings::from_url(options.url, options.lock_timeout);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (options.max_connections == 0) return std::unexpected(make_error(ErrorKind::Config, "the pool needs at least one connection"));
    auto state = std::make_shared<State>();
    state->executor = executor;
    state->options = std::move(options);
    state->settings = std::move(*settings);
    state->settings.progress_timeout = state->options.progress_timeout;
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

detail::Conn& Batch::conn() { return session_->lease_->conn(); }

Task<Session*> Batch::held() {
    if (!session_) {
        auto session = co_await pool_->session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        own_.emplace(std::move(*session));
        session_ = &*own_;
    }
    co_return session_;
}

awaitable<std::vector<std::expected<Result, Error>>> Batch::first_round(std::vector<std::string*> sql, std::vector<Params*> params) {
    std::vector<detail::Conn::Statement> round;
    for (std::size_t i = 0; i < sql.size(); ++i) round.push_back({sql[i], params[i]});
    auto lease = co_await Pool::State::acquire(pool_->state_, &round);
    if (!lease) {
        std::vector<std::expected<Result, Error>> failed;
        for (std::size_t i = 0; i < round.size(); ++i) failed.push_back(std::unexpected(lease.error()));
        co_return failed;
    }
    // The connection goes back as soon as the round is answered, before the batch's tasks work on the
    // answers: with the pool short, the next tasks' rounds go out while they do. A later round takes one
    // again.
    co_return co_await (*lease)->run_once(round);
}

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
        if (!savepoint_.empty()) conn_->deferred += fmt::format("ROLLBACK TO SAVEPOINT {0}; RELEASE SAVEPOINT {0};", savepoint_);
        else if (!lease_) {  // on a held session; a pooled lease is rolled back on release
            conn_->drop_owed();
            conn_->deferred = "ROLLBACK";
        }
    }
    open_ = false;
    lease_.reset();
}

Task<void> Transaction::commit(std::function<void()> once_owed_answered) {
    if (!open_) co_return std::unexpected(make_error(ErrorKind::Usage, "the transaction is already finished"));
    open_ = false;
    auto done = [this] { lease_.reset(); };
    if (!savepoint_.empty()) {
        // Goes out with the enclosing transaction's next statement or its COMMIT, a round saved: releasing a
        // savepoint that exists cannot fail, and one whose start failed has failed that statement already.
        conn_->deferred += fmt::format("RELEASE SAVEPOINT {};", savepoint_);
        co_return std::expected<void, Error>{};
    }
    // The COMMIT's round alone may run it: whatever the round does, it is gone before the connection is, also
    // when the round ends by an exception or this frame is destroyed while the round is out.
    struct Forget {
        detail::Conn* conn;
        ~Forget() { conn->on_owed_answered = nullptr; }
    };
    std::optional<std::expected<Result, Error>> answered;
    {
        const Forget forget{conn_};
        conn_->on_owed_answered = std::move(once_owed_answered);
        answered.emplace(co_await conn_->exec_simple("COMMIT"));
    }
    done();
    auto& r = *answered;
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->command_tag() != "COMMIT")
        co_return std::unexpected(
            make_error(ErrorKind::CommitRolledBack, "the transaction was rolled back at commit because an earlier statement in it failed"));
    co_return std::expected<void, Error>{};
}

Task<void> Transaction::rollback() {
    if (!open_) co_return std::unexpected(make_error(ErrorKind::Usage, "the transaction is already finished"));
    open_ = false;
    std::string sql =
        savepoint_.empty() ? std::string("ROLLBACK") : fmt::format("ROLLBACK TO SAVEPOINT {0}; RELEASE SAVEPOINT {0}", savepoint_);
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
    const std::vector<detail::Conn::Statement> round{{&sql, &params}};
    auto lease = co_await Pool::State::acquire(pool_->state_, &round);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto results = co_await (*lease)->run_once(round);
    co_return std::move(results[0]);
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
    if (batch_) {
        auto held = co_await batch_->held();
        if (!held) co_return std::unexpected(std::move(held.error()));
        co_return co_await Executor(**held).run_script(std::move(sql));
    }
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
    if (batch_) {
        auto held = co_await batch_->held();
        if (!held) co_return std::unexpected(std::move(held.error()));
        co_return co_await Executor(**held).run_after(std::move(setup), std::move(sql), std::move(params));
    }
    const Params none;
    std::vector<detail::Conn::Statement> round{{&setup, &none}, {&sql, &params}};
    std::vector<std::expected<Result, Error>> results;
    if (tx_) {
        if (!tx_->open_) co_return std::unexpected(finished());
        results = co_await tx_->conn_->exec_pipelined(std::move(round));
    } else if (session_) {
        results = co_await session_->lease_->conn().exec_pipelined(std::move(round));
    } else {
        auto lease = co_await Pool::State::acquire(pool_->state_, &round);
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        results = co_await (*lease)->run_once(round);
    }
    co_return std::move(results[1]);
}

std::expected<Later, Error> Executor::run_later(std::string sql, Params params, bool behind_savepoint) const {
    if (!tx_) return std::unexpected(make_error(ErrorKind::Usage, "a statement can be sent later only inside a transaction"));
    if (!tx_->open_) return std::unexpected(finished());
    for (const auto& v : params.values())
        if (v && v->find('\0') != std::string::npos)
            return std::unexpected(make_error(ErrorKind::Usage, "a statement parameter holds a NUL character"));
    Later later;
    later.answer_ = std::make_shared<std::optional<std::expected<Result, Error>>>();
    auto* conn = tx_->conn_;
    std::string savepoint = behind_savepoint ? fmt::format("sp_{}", ++conn->savepoint_seq) : std::string();
    conn->queue(std::move(sql), std::move(params), later.answer_, std::move(savepoint));
    return later;
}

void Executor::keeps_session_state(bool kept) const {
    if (tx_ && tx_->conn_) tx_->conn_->keeps_session_state = kept;
    else if (session_) session_->lease_->conn().keeps_session_state = kept;
}

std::expected<Result, Error> Later::take() {
    if (!answer_ || !*answer_) return std::unexpected(make_error(ErrorKind::Usage, "the statement sent later has not been answered"));
    auto r = std::move(**answer_);
    answer_.reset();
    return r;
}

Task<Transaction> Executor::begin() const {
    if (batch_) {
        auto held = co_await batch_->held();
        if (!held) co_return std::unexpected(std::move(held.error()));
        co_return co_await Executor(**held).begin();
    }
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
