#include "pg/conn.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/conninfo_mask.hpp"
#include "base/log.hpp"

namespace pg::detail {
namespace {

using boost::asio::awaitable;

std::string trimmed(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

void notice_to_log(void*, const char* message) { VOSKARN_DEBUG("database notice: {}", trimmed(message)); }

Error server_error(const PGresult* r) {
    Error e;
    e.kind = ErrorKind::Server;
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    e.message = primary ? primary : trimmed(PQresultErrorMessage(r));
    if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = s;
    if (const char* c = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME)) e.constraint = c;
    if (const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) e.cause = d;
    return e;
}

// Enough for every statement the stores run, with room; past it statements still run, unprepared.
constexpr std::size_t kMaxPrepared = 1024;

// Errors after which the server no longer holds the statement as prepared: a plan whose result type changed
// under it (a column altered by a migration), or a statement deallocated behind our back.
bool prepared_statement_lost(const Error& e) { return e.sqlstate == "0A000" || e.sqlstate == "26000"; }

}  // namespace

std::expected<ConnSettings, Error> ConnSettings::from_url(const std::string& url, std::chrono::milliseconds lock_timeout) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (!opts) {
        // The client's parse faults quote the URL, or the piece of it they stopped at: its passwords are hidden.
        Error e =
            make_error(ErrorKind::Config, fmt::format("invalid database URL: {}", base::conninfo::mask_in(trimmed(err ? err : ""), url)));
        if (err) PQfreemem(err);
        return std::unexpected(std::move(e));
    }
    ConnSettings s;
    std::string options;
    bool encoding = false;
    for (auto* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        std::string key = o->keyword;
        if (key == "options") {
            options = o->val;
            continue;
        }
        if (key == "client_encoding") encoding = true;
        s.keys.push_back(key);
        s.values.push_back(o->val);
    }
    PQconninfoFree(opts);
    // Set at connect, so it costs no round; ahead of the URL's options, so a bound the URL sets wins.
    if (lock_timeout.count() > 0)
        options = fmt::format("-c lock_timeout={}ms{}{}", lock_timeout.count(), options.empty() ? "" : " ", options);
    // Times are read and written in UTC in a fixed output form, whatever the server's defaults are.
    if (!options.empty()) options += ' ';
    options += "-c TimeZone=UTC -c DateStyle=ISO,YMD";
    s.keys.push_back("options");
    s.values.push_back(options);
    if (!encoding) {
        s.keys.push_back("client_encoding");
        s.values.push_back("UTF8");
    }
    return s;
}

Conn::Conn(boost::asio::any_io_executor executor, pg_conn* conn) : pg_(conn) {
    socket_.emplace(executor);
    watch_ = std::make_shared<Watch>(executor, std::chrono::milliseconds(0));
    watch_->socket = &*socket_;
    created = last_used = std::chrono::steady_clock::now();
}

Conn::~Conn() {
    if (on_close) on_close();
    // Rounds sent behind a first round that no holder finished: their tasks must not wait on for ever.
    for (auto& a : answered_) a();
    for (auto& b : behind_) {
        std::vector<std::expected<Result, Error>> out;
        for (std::size_t i = 0; i < b.sql.size(); ++i)
            out.push_back(std::unexpected(make_error(ErrorKind::Connection, "the database connection was closed")));
        b.done(std::move(out));
    }
    // A watch's handler still to run finds no socket to cancel.
    watch_->socket = nullptr;
    watch_.reset();
    socket_.reset();  // deregisters and closes the duplicate, a number nobody else can hold
    if (pg_) PQfinish(pg_);
}

boost::system::error_code Conn::attach_socket() {
    // libpq may replace its socket while connecting (next address, TLS retry), possibly under the same number,
    // so the duplicate is taken afresh on every step.
    boost::system::error_code ec;
    socket_->close(ec);
    ec.clear();
    const int fd = PQsocket(pg_);
    if (fd < 0) return ec;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return {errno, boost::system::system_category()};
    socket_->assign(own, ec);
    if (ec) ::close(own);
    return ec;
}

bool Conn::bound_to(const boost::asio::any_io_executor& executor) const {
    if (!socket_) return false;
    // get_executor() is not const on the descriptor, though it changes nothing.
    auto& mine = const_cast<boost::asio::posix::stream_descriptor&>(*socket_);
    return &boost::asio::query(executor, boost::asio::execution::context) ==
           &boost::asio::query(mine.get_executor(), boost::asio::execution::context);
}

void Conn::bind_to(const boost::asio::any_io_executor& executor) {
    if (bound_to(executor)) return;
    // The duplicate moves: released from the old context (its number is still ours), registered with the new.
    const int own = socket_ && socket_->is_open() ? socket_->release() : -1;
    socket_.emplace(executor);
    // The old watch's timer may still be armed on the old context; its handler sees no wait of its own.
    auto next = std::make_shared<Watch>(executor, watch_->bound);
    next->socket = &*socket_;
    next->fired = watch_->fired;
    watch_ = std::move(next);
    if (own < 0) return;
    // When libpq gave its socket up with the connection, the duplicate goes too: waits then fail at once.
    const bool held = PQsocket(pg_) >= 0;
    boost::system::error_code ec;
    if (held) socket_->assign(own, ec);
    if (!held || ec) ::close(own);
}

void Conn::begin_wait() {
    Watch& w = *watch_;
    if (w.bound.count() == 0) return;
    w.since = std::chrono::steady_clock::now();
    w.waiting = true;
    if (!w.armed) arm(watch_, w.since + w.bound);
}

void Conn::arm(const std::shared_ptr<Watch>& watch, std::chrono::steady_clock::time_point at) {
    watch->armed = true;
    watch->timer.expires_at(at);
    watch->timer.async_wait([weak = std::weak_ptr<Watch>(watch)](boost::system::error_code ec) {
        auto w = weak.lock();
        if (ec || !w) return;  // the watch is gone with its connection or its context
        w->armed = false;
        if (!w->waiting) return;
        if (const auto due = w->since + w->bound; std::chrono::steady_clock::now() < due) {
            arm(w, due);  // the wait in flight began after this one was armed
            return;
        }
        w->fired = true;
        boost::system::error_code ignored;
        if (w->socket) w->socket->cancel(ignored);
    });
}

awaitable<Conn::Readiness> Conn::wait(bool write) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Descriptor = boost::asio::posix::stream_descriptor;
    if (!socket_ || !socket_->is_open() || watch_->fired) co_return Readiness::Failed;
    begin_wait();
    Readiness seen = Readiness::Failed;
    if (!write) {
        auto [ec] = co_await socket_->async_wait(Descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) seen = Readiness::Readable;
    } else {
        auto which = co_await (socket_->async_wait(Descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                               socket_->async_wait(Descriptor::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (which.index() == 0 && !std::get<0>(std::get<0>(which))) seen = Readiness::Readable;
        if (which.index() == 1 && !std::get<0>(std::get<1>(which))) seen = Readiness::Writable;
    }
    end_wait();
    // A wait that ended as the watch struck saw nothing for the whole bound.
    co_return watch_->fired ? Readiness::Failed : seen;
}

awaitable<bool> Conn::read_more() {
    const Readiness seen = co_await wait(false);
    co_return (seen == Readiness::Readable) && PQconsumeInput(pg_) == 1;
}

awaitable<bool> Conn::wait_until(bool write, std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!socket_ || !socket_->is_open()) co_return false;
    boost::asio::steady_timer timer(socket_->get_executor());
    timer.expires_at(deadline);
    auto which = co_await (
        socket_->async_wait(write ? boost::asio::posix::stream_descriptor::wait_write : boost::asio::posix::stream_descriptor::wait_read,
                            boost::asio::as_tuple(boost::asio::use_awaitable)) ||
        timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return which.index() == 0 && !std::get<0>(std::get<0>(which));
}

Error Conn::connection_error(const char* what) {
    broken_ = true;
    last_failed_ = true;
    if (watch_->fired)
        return make_error(ErrorKind::Connection, fmt::format("{}: the database made no progress for {} ms", what, watch_->bound.count()));
    return make_error(ErrorKind::Connection, fmt::format("{}: {}", what, trimmed(PQerrorMessage(pg_))));
}

awaitable<std::expected<std::unique_ptr<Conn>, Error>> Conn::open(boost::asio::any_io_executor executor, const ConnSettings& settings,
                                                                  std::chrono::steady_clock::time_point deadline) {
    std::vector<const char*> keys, values;
    for (std::size_t i = 0; i < settings.keys.size(); ++i) {
        keys.push_back(settings.keys[i].c_str());
        values.push_back(settings.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!raw) co_return std::unexpected(make_error(ErrorKind::Connect, "out of memory opening a database connection"));
    std::unique_ptr<Conn> conn(new Conn(executor, raw));
    auto failed = [&] { return std::unexpected(make_error(ErrorKind::Connect, trimmed(PQerrorMessage(raw)))); };
    auto no_descriptor = [](const boost::system::error_code& ec) {
        return std::unexpected(make_error(ErrorKind::Connect, fmt::format("could not hold the database socket: {}", ec.message())));
    };
    if (PQstatus(raw) == CONNECTION_BAD) co_return failed();
    PQsetNoticeProcessor(raw, notice_to_log, nullptr);
    // Start as if the poll had asked for writability, as libpq's documentation prescribes.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (true) {
        if (st == PGRES_POLLING_OK) break;
        if (st == PGRES_POLLING_FAILED) co_return failed();
        if (auto ec = conn->attach_socket()) co_return no_descriptor(ec);
        if (!co_await conn->wait_until(st == PGRES_POLLING_WRITING, deadline)) {
            if (std::chrono::steady_clock::now() >= deadline)
                co_return std::unexpected(make_error(ErrorKind::Connect, "timed out connecting to the database"));
            co_return failed();
        }
        st = PQconnectPoll(raw);
    }
    if (auto ec = conn->attach_socket()) co_return no_descriptor(ec);
    if (PQsetnonblocking(raw, 1) != 0) co_return failed();
    conn->watch_->bound = settings.progress_timeout;
    co_return conn;
}

bool Conn::broken() const { return broken_ || watch_->fired || PQstatus(pg_) != CONNECTION_OK; }

int Conn::backend_pid() const { return PQbackendPID(pg_); }

namespace {

// Cancel requests are rare (a round given up) and short, but each blocks while it connects and waits for the
// server to hang up: a thread of the client's own keeps them off the I/O threads and off the blocking pool
// that Git needs.
boost::asio::thread_pool& cancel_threads() {
    static boost::asio::thread_pool threads(1);
    return threads;
}

awaitable<bool> send_cancel(PGcancel* cancel) {
    char why[256] = {};
    const bool sent = PQcancel(cancel, why, sizeof why) == 1;
    PQfreeCancel(cancel);
    if (!sent) VOSKARN_WARN("could not ask the database to cancel a round given up: {}", trimmed(why));
    co_return sent;
}

}  // namespace

awaitable<bool> Conn::cancel_given_up(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    if (PQstatus(pg_) != CONNECTION_OK) co_return true;  // the server hung up: the backend has ended
    if (PGcancel* cancel = PQgetCancel(pg_))
        (void)co_await boost::asio::co_spawn(cancel_threads(), send_cancel(cancel), boost::asio::use_awaitable);
    while (!drop_answers()) {
        if (!co_await wait_until(false, deadline)) co_return false;
        if (PQconsumeInput(pg_) != 1) co_return PQstatus(pg_) != CONNECTION_OK;
    }
    co_return true;
}

bool Conn::drop_answers() {
    if (PQstatus(pg_) != CONNECTION_OK) return true;
    // In pipeline mode a null ends one statement's results, and the next begins with the next call; two in a
    // row mean nothing more has arrived.
    int nulls = 0;
    while (!PQisBusy(pg_)) {
        if (PGresult* r = PQgetResult(pg_)) {
            nulls = 0;
            const auto status = PQresultStatus(r);
            PQclear(r);
            if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) return false;
            continue;
        }
        if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF) return PQtransactionStatus(pg_) != PQTRANS_ACTIVE;
        // Leaving pipeline mode succeeds only once every statement sent has been answered.
        if (PQexitPipelineMode(pg_) == 1) return true;
        if (++nulls > 1) return false;
    }
    return false;
}

Conn::IdleState Conn::idle_state() {
    if (broken()) return IdleState::Closed;
    pollfd p{PQsocket(pg_), POLLIN, 0};
    if (p.fd < 0) return IdleState::Closed;
    int n = ::poll(&p, 1, 0);
    if (n == 0) return IdleState::Quiet;
    if (n < 0) return IdleState::Unsure;
    if (p.revents & (POLLERR | POLLNVAL)) return IdleState::Closed;
    // Reading what arrived lets libpq notice a closed socket or a fatal message from the server.
    if (!PQconsumeInput(pg_) || PQstatus(pg_) != CONNECTION_OK) {
        broken_ = true;
        return IdleState::Closed;
    }
    return IdleState::Unsure;
}

bool Conn::in_transaction() const {
    auto s = PQtransactionStatus(pg_);
    return s != PQTRANS_IDLE;
}

void Conn::queue(std::string sql, Params params, std::shared_ptr<std::optional<std::expected<Result, Error>>> answer,
                 std::string savepoint) {
    queued_.push_back({deferred.size(), std::move(sql), std::move(params), std::move(answer), std::move(savepoint)});
}

awaitable<std::expected<void, Error>> Conn::flush_deferred() {
    if (!owes()) co_return std::expected<void, Error>{};
    if (!queued_.empty()) {
        // Statements with parameters need the extended protocol: they go out behind an empty statement.
        auto r = co_await exec_behind_deferred("", {}, false);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return std::expected<void, Error>{};
    }
    std::string sql = std::move(deferred);
    deferred.clear();
    auto r = co_await exec_simple(sql);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, Error>{};
}

awaitable<std::expected<Result, Error>> Conn::exec(const std::string& sql, const Params& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& v : params.values()) {
        // A value goes over as a C string, so a NUL would silently cut it short; the server's text cannot
        // hold one anyway. Refused before anything is sent.
        if (v && v->find('\0') != std::string::npos)
            co_return std::unexpected(make_error(ErrorKind::Usage, "a statement parameter holds a NUL character"));
        values.push_back(v ? v->c_str() : nullptr);
    }
    if (owes()) {
        auto behind = co_await exec_behind_deferred(sql, values);
        // Inside the transaction the deferred statements began, the failure stands; the statement is prepared
        // afresh at its next use instead of failing every time after.
        if (!behind && prepared_statement_lost(behind.error())) prepared_.erase(sql);
        co_return behind;
    }
    auto r = co_await send_params(sql, values);
    if (!r && prepared_statement_lost(r.error()) && prepared_.erase(sql) && !in_transaction() && !broken())
        r = co_await send_params(sql, values);  // nothing ran: safe to prepare afresh and run once more
    co_return r;
}

namespace {

// A COMMIT releases every savepoint of its transaction: a release owed just before it is a statement saved.
// Releasing a savepoint that exists cannot fail, and one whose start failed has failed the transaction.
bool releases(std::string_view text) {
    auto from = text.find_first_not_of(' ');
    return from != std::string_view::npos && text.substr(from).starts_with("RELEASE SAVEPOINT ");
}

}  // namespace

awaitable<std::expected<Result, Error>> Conn::exec_behind_deferred(const std::string& sql, const std::vector<const char*>& values,
                                                                   bool prepare) {
    const bool commits = sql == "COMMIT";
    // The owed statements in their order: the deferred texts, each queued one where it stood among them.
    // A queued statement runs by name as any other, prepared in this round when it is not yet.
    struct Owed {
        std::string text;
        Queued* queued = nullptr;
        const std::string* name = nullptr;
        std::string new_name;
        std::vector<const char*> values;
        bool released = false;  // a queued statement's savepoint is released behind it
    };
    auto queued = std::move(queued_);
    queued_.clear();
    std::vector<Owed> before;
    auto add_queued = [&](Queued& q) {
        Owed o;
        o.queued = &q;
        for (const auto& v : q.params.values()) o.values.push_back(v ? v->c_str() : nullptr);
        if (auto known = prepared_.find(q.sql); known != prepared_.end()) o.name = &known->second;
        else if (prepared_.size() < kMaxPrepared) o.new_name = new_statement_name();
        o.released = !q.savepoint.empty() && !commits;
        before.push_back(std::move(o));
    };
    std::size_t next = 0;
    for (std::size_t start = 0; start < deferred.size();) {
        while (next < queued.size() && queued[next].at <= start) add_queued(queued[next++]);
        auto end = deferred.find(';', start);
        if (end == std::string::npos) end = deferred.size();
        auto text = deferred.substr(start, end - start);
        if (text.find_first_not_of(' ') != std::string::npos && !(commits && releases(text))) before.push_back({.text = std::move(text)});
        start = end + 1;
    }
    while (next < queued.size()) add_queued(queued[next++]);
    auto answer_queued = [&](Owed& o, const std::expected<Result, Error>& r) {
        if (o.queued && o.queued->answer) *o.queued->answer = r;
    };
    auto fail_queued = [&](const Error& e) {
        for (auto& o : before) answer_queued(o, std::unexpected(e));
    };
    // Run by name when prepared already; else prepared in this round, behind the deferred statements (a
    // rollback to a savepoint among them must come first), so that a statement that always follows a BEGIN
    // or a SAVEPOINT is still parsed and planned once per connection. A preparation that the round skipped
    // or refused is not remembered, and its failure is the statement's.
    auto known = prepare ? prepared_.find(sql) : prepared_.end();
    const std::string* name = known == prepared_.end() ? nullptr : &known->second;
    std::string new_name;
    if (prepare && !name && prepared_.size() < kMaxPrepared) new_name = new_statement_name();
    if (PQenterPipelineMode(pg_) != 1) {
        if (!queued.empty()) {
            auto e = make_error(ErrorKind::Usage, "the connection is busy: owed statements cannot go out");
            fail_queued(e);
            co_return std::unexpected(e);
        }
        auto d = co_await flush_deferred();
        if (!d) co_return std::unexpected(std::move(d.error()));
        co_return co_await send_params(sql, values);
    }
    deferred.clear();
    auto lost_sending = [&] {
        auto e = connection_error("could not send the statement");
        fail_queued(e);
        return std::unexpected(e);
    };
    auto send_text = [&](const std::string& text) {
        return PQsendQueryParams(pg_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    for (const auto& o : before) {
        if (!o.queued) {
            if (!send_text(o.text)) co_return lost_sending();
            continue;
        }
        const auto& q = *o.queued;
        if (!q.savepoint.empty() && !send_text("SAVEPOINT " + q.savepoint)) co_return lost_sending();
        const bool preparing = !o.new_name.empty();
        if (preparing && PQsendPrepare(pg_, o.new_name.c_str(), q.sql.c_str(), 0, nullptr) != 1) co_return lost_sending();
        if (!send_one(q.sql, preparing ? &o.new_name : o.name, o.values)) co_return lost_sending();
        if (o.released && !send_text("RELEASE SAVEPOINT " + q.savepoint)) co_return lost_sending();
    }
    // A COMMIT whose transaction waits on the owed answers has them sent ahead of its own work.
    const bool owed_ahead = commits && on_owed_answered && !queued.empty();
    if (owed_ahead && PQsendFlushRequest(pg_) != 1) co_return lost_sending();
    const bool preparing = !new_name.empty();
    if (preparing && PQsendPrepare(pg_, new_name.c_str(), sql.c_str(), 0, nullptr) != 1) co_return lost_sending();
    if (!send_one(sql, preparing ? &new_name : name, values) || PQpipelineSync(pg_) != 1) co_return lost_sending();
    if (auto f = co_await flush_out(); !f) {
        fail_queued(f.error());
        co_return std::unexpected(std::move(f.error()));
    }
    std::optional<Error> failed;
    // The first statement that failed: one of `before`, or before.size() for the last.
    std::size_t failed_at = 0;
    // One statement's results: its preparation's first when it was prepared in this round (whose failure is
    // the statement's), then its own.
    auto read_one = [&](bool prepared_here, bool& prepared) -> awaitable<std::expected<Result, Error>> {
        bool skipped = false;
        std::optional<Error> preparation;
        if (prepared_here) {
            auto p = co_await read_statement(skipped);
            if (!p) preparation = p.error();
            if (broken()) co_return p;
            prepared = p.has_value();
        }
        auto r = co_await read_statement(skipped);
        if (preparation && !broken()) r = std::unexpected(std::move(*preparation));
        co_return r;
    };
    auto lost_reading = [&](std::expected<Result, Error>& r) {
        auto e = r ? connection_error("lost the database connection") : std::move(r.error());
        fail_queued(e);
        return std::unexpected(e);
    };
    // Whether the first failure is a queued statement's own behind a savepoint that was set: then the round
    // is mended rather than failed.
    bool mend = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        auto& o = before[i];
        bool unused = false;
        const bool behind_savepoint = o.queued && !o.queued->savepoint.empty();
        bool savepoint_set = false;
        if (behind_savepoint) {
            auto sp = co_await read_one(false, unused);
            if (broken()) co_return lost_reading(sp);
            if (!sp && !failed) {
                failed = sp.error();
                failed_at = i;
            }
            savepoint_set = sp.has_value();
        }
        const bool here = o.queued && !o.new_name.empty();
        bool prepared = false;
        auto r = co_await read_one(here, prepared);
        if (broken()) co_return lost_reading(r);
        if (!r && !failed) {
            failed = r.error();
            failed_at = i;
            mend = savepoint_set && r.error().kind == ErrorKind::Server;
        }
        if (prepared) prepared_.emplace(o.queued->sql, o.new_name);
        answer_queued(o, r);
        if (o.released) {
            auto rel = co_await read_one(false, unused);
            if (broken()) co_return lost_reading(rel);
            if (!rel && !failed) {
                failed = rel.error();
                failed_at = i;
            }
        }
    }
    if (commits && on_owed_answered && !failed) std::exchange(on_owed_answered, {})();
    bool prepared = false;
    auto answer = co_await read_one(preparing, prepared);
    if (broken()) co_return lost_reading(answer);
    if (!answer && !failed) {
        failed = answer.error();
        failed_at = before.size();
    }
    if (prepared) prepared_.emplace(sql, new_name);
    // The sync's own result, then the connection is idle and leaves pipeline mode.
    while (true) {
        while (!PQisBusy(pg_)) {
            PGresult* r = PQgetResult(pg_);
            bool synced = r && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            PQclear(r);
            if (!r || synced) goto synced;
        }
        if (!co_await read_more()) co_return std::unexpected(connection_error("lost the database connection"));
    }
synced:
    if (PQexitPipelineMode(pg_) != 1) co_return std::unexpected(connection_error("could not leave pipeline mode"));
    last_used = std::chrono::steady_clock::now();
    last_failed_ = failed.has_value();
    if (failed && mend) {
        // The failed statement is undone to its savepoint (its answer keeps the failure), and what the server
        // skipped after it runs again in the next round.
        const auto& savepoint = before[failed_at].queued->savepoint;
        deferred = fmt::format("ROLLBACK TO SAVEPOINT {0};", savepoint);
        if (!commits) deferred += fmt::format("RELEASE SAVEPOINT {0};", savepoint);
        for (std::size_t i = failed_at + 1; i < before.size(); ++i) {
            auto& o = before[i];
            if (!o.queued) {
                deferred += o.text + ';';
                continue;
            }
            auto& q = *o.queued;
            queued_.push_back({deferred.size(), std::move(q.sql), std::move(q.params), std::move(q.answer), std::move(q.savepoint)});
        }
        co_return co_await exec_behind_deferred(sql, values, prepare);
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return answer;
}

awaitable<std::expected<const std::string*, Error>> Conn::prepared_name(const std::string& sql) {
    auto it = prepared_.find(sql);
    if (it != prepared_.end()) co_return &it->second;
    if (prepared_.size() >= kMaxPrepared) co_return nullptr;
    std::string name = new_statement_name();
    auto prepared = co_await finish_send(PQsendPrepare(pg_, name.c_str(), sql.c_str(), 0, nullptr) != 0);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return &prepared_.emplace(sql, std::move(name)).first->second;
}

awaitable<std::expected<Result, Error>> Conn::send_params(const std::string& sql, const std::vector<const char*>& values) {
    // A statement prepared already needs no coroutine to find its name.
    if (auto known = prepared_.find(sql); known != prepared_.end()) co_return co_await finish_send(send_one(sql, &known->second, values));
    auto name = co_await prepared_name(sql);
    if (!name) co_return std::unexpected(std::move(name.error()));
    co_return co_await finish_send(send_one(sql, *name, values));
}

awaitable<std::expected<Result, Error>> Conn::exec_simple(const std::string& sql) {
    // What a rollback undoes need not run first; the answers it owed stay unanswered.
    if (sql == "ROLLBACK") queued_.clear();
    if (!queued_.empty()) {
        // A single statement (a COMMIT) goes out in the queued statements' round; a text of several after it.
        if (sql.find(';') == std::string::npos) co_return co_await exec_behind_deferred(sql, {}, false);
        if (auto d = co_await flush_deferred(); !d) co_return std::unexpected(std::move(d.error()));
    }
    if (!deferred.empty()) {
        // One text of several statements: the server stops at the first that fails, and the answer is that
        // failure or the last statement's result, as when the deferred ones went first on their own.
        std::string text;
        if (sql == "COMMIT") {
            for (std::size_t start = 0; start < deferred.size();) {
                auto end = std::min(deferred.find(';', start), deferred.size());
                if (auto one = std::string_view(deferred).substr(start, end - start); !releases(one)) {
                    text += one;
                    text += ';';
                }
                start = end + 1;
            }
        } else {
            text = std::move(deferred);
        }
        deferred.clear();
        if (text.empty()) co_return co_await finish_send(PQsendQuery(pg_, sql.c_str()) != 0);
        if (text.back() != ';') text += ';';
        text += sql;
        co_return co_await finish_send(PQsendQuery(pg_, text.c_str()) != 0);
    }
    co_return co_await finish_send(PQsendQuery(pg_, sql.c_str()) != 0);
}

awaitable<std::expected<void, Error>> Conn::flush_out() {
    while (true) {
        int f = PQflush(pg_);
        if (f == 0) co_return std::expected<void, Error>{};
        if (f < 0) co_return std::unexpected(connection_error("could not send the statement"));
        // The server answers a round's statements while the rest of it is still on its way; once the socket
        // holds as many answers as it takes, the server stops reading until they are read. So what arrived is
        // taken in (libpq keeps it for the results) before more is offered, else both ends wait for ever.
        switch (co_await wait(true)) {
            case Readiness::Readable:
                if (!PQconsumeInput(pg_)) co_return std::unexpected(connection_error("lost the database connection"));
                break;
            case Readiness::Writable: break;
            case Readiness::Failed: co_return std::unexpected(connection_error("could not send the statement"));
        }
    }
}

awaitable<std::expected<Result, Error>> Conn::read_statement(bool& skipped) {
    std::shared_ptr<PGresult> last;
    std::optional<Error> failure;
    while (true) {
        while (!PQisBusy(pg_)) {
            PGresult* r = PQgetResult(pg_);
            if (!r) goto done;
            switch (PQresultStatus(r)) {
                case PGRES_FATAL_ERROR:
                case PGRES_BAD_RESPONSE:
                case PGRES_NONFATAL_ERROR:
                    if (!failure) failure = server_error(r);
                    PQclear(r);
                    break;
                case PGRES_PIPELINE_ABORTED:
                    skipped = true;
                    if (!failure) failure = make_error(ErrorKind::Server, "skipped after an earlier statement failed");
                    PQclear(r);
                    break;
                case PGRES_COPY_IN:
                case PGRES_COPY_OUT:
                case PGRES_COPY_BOTH:
                    // COPY is not spoken here; the connection cannot be brought back to a known state.
                    PQclear(r);
                    broken_ = true;
                    co_return std::unexpected(make_error(ErrorKind::Usage, "COPY statements are not supported"));
                default: last.reset(r, PQclear);
            }
        }
        if (!co_await read_more()) co_return std::unexpected(connection_error("lost the database connection"));
    }
done:
    if (failure) {
        if (PQstatus(pg_) != CONNECTION_OK) {
            broken_ = true;
            failure->kind = ErrorKind::Connection;
        }
        co_return std::unexpected(std::move(*failure));
    }
    if (PQstatus(pg_) != CONNECTION_OK) co_return std::unexpected(connection_error("lost the database connection"));
    co_return Result(std::move(last));
}

awaitable<std::expected<Result, Error>> Conn::finish_send(bool sent) {
    if (!sent) co_return std::unexpected(connection_error("could not send the statement"));
    if (auto f = co_await flush_out(); !f) co_return std::unexpected(std::move(f.error()));
    bool skipped = false;
    auto r = co_await read_statement(skipped);
    last_used = std::chrono::steady_clock::now();
    last_failed_ = !r.has_value();
    co_return r;
}

awaitable<std::vector<std::expected<Result, Error>>> Conn::exec_pipelined(std::vector<Statement> list) {
    std::vector<std::expected<Result, Error>> out(list.size());
    auto fail_all = [&](Error e) {
        for (auto& r : out) r = std::unexpected(e);
        return std::move(out);
    };
    if (owes()) {
        auto d = co_await flush_deferred();
        if (!d) co_return fail_all(d.error());
    }
    // Everything a statement needs before it can go out: its parameters as C strings, its prepared name.
    std::vector<Ready> ready;
    for (std::size_t i = 0; i < list.size(); ++i) {
        bool nul = false;
        Ready r = ready_of(i, list[i], nul);
        if (nul) {
            out[i] = std::unexpected(make_error(ErrorKind::Usage, "a statement parameter holds a NUL character"));
            continue;
        }
        if (!r.name) {
            // Not prepared on this connection yet (ready_of found no name): prepared now, or sent unprepared
            // when the connection holds as many as it keeps.
            auto name = co_await prepared_name(*list[i].sql);
            if (!name) {
                out[i] = std::unexpected(std::move(name.error()));
                if (broken()) co_return fail_all(out[i].error());
                continue;
            }
            r.name = *name;
        }
        ready.push_back(std::move(r));
    }
    if (ready.size() < 2 || PQenterPipelineMode(pg_) != 1) {
        for (const auto& r : ready) out[r.index] = co_await exec(*list[r.index].sql, *list[r.index].params);
        co_return out;
    }
    if (!send_pipeline(list, ready)) co_return fail_all(connection_error("could not send the statement"));
    if (auto f = co_await flush_out(); !f) co_return fail_all(f.error());
    co_await read_pipeline(list, ready, out);
    co_return out;
}

Conn::Ready Conn::ready_of(std::size_t index, const Statement& statement, bool& nul) const {
    Ready r{index, nullptr, {}};
    for (const auto& v : statement.params->values()) {
        if (v && v->find('\0') != std::string::npos) nul = true;
        r.values.push_back(v ? v->c_str() : nullptr);
    }
    if (auto known = prepared_.find(*statement.sql); known != prepared_.end()) r.name = &known->second;
    return r;
}

std::vector<Conn::Ready> Conn::ready_all(const std::vector<Statement>& list) const {
    std::vector<Ready> ready;
    for (std::size_t i = 0; i < list.size(); ++i) {
        bool nul = false;
        ready.push_back(ready_of(i, list[i], nul));
    }
    return ready;
}

bool Conn::send_one(const std::string& sql, const std::string* name, const std::vector<const char*>& values) {
    int n = static_cast<int>(values.size());
    return (!name ? PQsendQueryParams(pg_, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0)
                  : PQsendQueryPrepared(pg_, name->c_str(), n, values.data(), nullptr, nullptr, 0)) != 0;
}

std::string Conn::new_statement_name() { return fmt::format("v{}", ++statements_named_); }

bool Conn::send_pipeline(const std::vector<Statement>& list, const std::vector<Ready>& ready) {
    for (const auto& r : ready)
        if (!send_one(*list[r.index].sql, r.name, r.values)) return false;
    // One sync for the round: the server answers all of it in one write.
    return PQpipelineSync(pg_) == 1;
}

awaitable<void> Conn::read_pipeline(const std::vector<Statement>& list, const std::vector<Ready>& ready,
                                    std::vector<std::expected<Result, Error>>& out) {
    std::vector<std::size_t> again;
    if (!co_await read_round(ready, out, again)) co_return;
    if (PQexitPipelineMode(pg_) != 1) {
        auto e = connection_error("could not leave pipeline mode");
        for (auto& r : out) r = std::unexpected(e);
        co_return;
    }
    last_used = std::chrono::steady_clock::now();
    last_failed_ = false;
    if (!settled(ready, out, again)) co_await mend_round(list, ready, out, again);
}

awaitable<bool> Conn::read_round(const std::vector<Ready>& ready, std::vector<std::expected<Result, Error>>& out,
                                 std::vector<std::size_t>& again) {
    auto fail_all = [&](Error e) {
        for (auto& r : out) r = std::unexpected(e);
        return false;
    };
    for (const auto& r : ready) {
        bool skipped = false;
        out[r.index] = co_await read_statement(skipped);
        if (broken()) co_return fail_all(out[r.index] ? connection_error("lost the database connection") : out[r.index].error());
        if (skipped) again.push_back(r.index);
    }
    // The sync's own result: the round is over (and when it was the last, the connection is idle).
    while (true) {
        while (!PQisBusy(pg_)) {
            PGresult* r = PQgetResult(pg_);
            bool synced = r && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            PQclear(r);
            if (!r || synced) co_return true;
        }
        if (!co_await read_more()) co_return fail_all(connection_error("lost the database connection"));
    }
}

bool Conn::settled(const std::vector<Ready>& ready, const std::vector<std::expected<Result, Error>>& out,
                   const std::vector<std::size_t>& again) {
    if (!again.empty()) return false;
    for (const auto& r : ready)
        if (const auto& res = out[r.index]; !res && prepared_statement_lost(res.error())) return false;
    // As mend_round ends, with nothing to run again.
    for (const auto& r : out) last_failed_ = last_failed_ || !r;
    return true;
}

awaitable<void> Conn::mend_round(const std::vector<Statement>& list, const std::vector<Ready>& ready,
                                 std::vector<std::expected<Result, Error>>& out, const std::vector<std::size_t>& again) {
    // Inside an explicit transaction the failure aborted it, and the statement fails again alone as it would
    // have in turn; outside one nothing of the round stands and the statement runs on its own.
    for (std::size_t i : again) out[i] = co_await exec(*list[i].sql, *list[i].params);
    // A statement the server no longer holds as prepared is prepared afresh and run once more, as exec does.
    for (const auto& r : ready) {
        auto& res = out[r.index];
        if (!res && prepared_statement_lost(res.error()) && prepared_.erase(*list[r.index].sql) && !in_transaction() && !broken())
            res = co_await exec(*list[r.index].sql, *list[r.index].params);
    }
    for (const auto& r : out) last_failed_ = last_failed_ || !r;
}

bool Conn::can_send_ahead() { return !owes() && !last_failed_ && !in_transaction() && idle_state() == IdleState::Quiet; }

bool Conn::ready_to_send(const std::vector<Statement>& list) const {
    if (list.empty()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        bool nul = false;
        Ready r = ready_of(i, list[i], nul);
        if (nul) return false;
        if (!r.name && prepared_.size() < kMaxPrepared) return false;  // preparing it first takes a round trip
    }
    return true;
}

bool Conn::send_ahead(const std::vector<Statement>& list, std::vector<Behind>& behind) {
    bool sent;
    if (behind.empty() && list.size() == 1) {
        auto ready = ready_all(list);
        sent = send_one(*list[0].sql, ready.front().name, ready.front().values);
    } else {
        if (PQenterPipelineMode(pg_) != 1) return false;
        // libpq sends what it holds at every sync; held back by the socket until the last round is written,
        // the rounds leave in one segment, and the server wakes once for all of them. (A socket that is no
        // TCP socket refuses the option and sends each round as it comes.)
        const int fd = PQsocket(pg_);
        int on = behind.empty() ? 0 : 1;
        const bool corked = on && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
        // One sync per round: the server ends each round's implicit transaction at its sync, so a failure
        // skips the rest of its own round only.
        sent = send_pipeline(list, ready_all(list));
        for (auto& b : behind) {
            if (!sent) break;
            auto l = b.statements();
            sent = send_pipeline(l, ready_all(l));
        }
        int off = 0;
        if (corked && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0) sent = false;
    }
    // What the socket does not take now goes out when the round is finished. A connection that fails to
    // send is broken, and the task it goes to replaces it as it would any connection found dead.
    if (!sent || PQflush(pg_) < 0) {
        broken_ = true;
        return false;
    }
    behind_ = std::move(behind);
    behind.clear();
    return true;
}

bool Conn::all_sent() { return PQflush(pg_) == 0; }

void Conn::when_readable(std::function<void()> done) {
    if (!socket_->is_open() || watch_->fired) {
        boost::asio::post(socket_->get_executor(), std::move(done));
        return;
    }
    // Bounded as any wait: should the watch strike, the holder finds the connection stalled.
    begin_wait();
    socket_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [weak = std::weak_ptr<Watch>(watch_), done = std::move(done)](boost::system::error_code) {
                            if (auto w = weak.lock()) w->waiting = false;
                            done();
                        });
}

awaitable<std::vector<std::expected<Result, Error>>> Conn::finish_ahead(const std::vector<Statement>& list) {
    std::vector<std::expected<Result, Error>> out(list.size());
    std::vector<Ready> ready = ready_all(list);
    if (!behind_.empty()) {
        auto behind = std::move(behind_);
        behind_.clear();
        std::vector<std::size_t> again;
        bool lost = false;
        if (auto f = co_await flush_out(); !f) {
            for (auto& r : out) r = std::unexpected(f.error());
            lost = true;
        } else {
            lost = !co_await read_round(ready, out, again);
        }
        // The rounds behind are read before this one is mended, so a statement run again alone finds the
        // connection out of pipeline mode.
        co_await finish_behind(std::move(behind), lost);
        if (!lost && !settled(ready, out, again)) co_await mend_round(list, ready, out, again);
        co_return out;
    }
    if (ready.size() > 1) {
        if (auto f = co_await flush_out(); !f) {
            for (auto& r : out) r = std::unexpected(f.error());
            co_return out;
        }
        co_await read_pipeline(list, ready, out);
        co_return out;
    }
    const std::string& sql = *list[0].sql;
    auto r = co_await finish_send(true);
    if (!r && prepared_statement_lost(r.error()) && prepared_.erase(sql) && !in_transaction() && !broken())
        r = co_await send_params(sql, ready[0].values);  // nothing ran: safe to prepare afresh and run once more
    out[0] = std::move(r);
    co_return out;
}

awaitable<void> Conn::finish_behind(std::vector<Behind> behind, bool lost) {
    struct Round {
        std::vector<Statement> list;
        std::vector<Ready> ready;
        std::vector<std::expected<Result, Error>> out;
        std::vector<std::size_t> again;
    };
    std::vector<Round> rounds(behind.size());
    for (std::size_t k = 0; k < behind.size(); ++k) {
        auto& r = rounds[k];
        r.list = behind[k].statements();
        r.ready = ready_all(r.list);
        r.out.resize(r.list.size());
    }
    auto fail_from = [&](std::size_t k, const Error& e) {
        for (; k < rounds.size(); ++k)
            for (auto& res : rounds[k].out) res = std::unexpected(e);
    };
    std::size_t k = 0;
    if (lost) fail_from(0, make_error(ErrorKind::Connection, "lost the database connection"));
    for (; !lost && k < rounds.size(); ++k) {
        if (!co_await read_round(rounds[k].ready, rounds[k].out, rounds[k].again)) {
            fail_from(k + 1, connection_error("lost the database connection"));
            lost = true;
        }
    }
    if (!lost && PQexitPipelineMode(pg_) != 1) {
        fail_from(0, connection_error("could not leave pipeline mode"));
        lost = true;
    }
    if (!lost) {
        last_used = std::chrono::steady_clock::now();
        last_failed_ = false;
    }
    // A round the server skipped a statement of, or no longer held one prepared for, runs that again here;
    // the answers wait for the holder to give the connection back.
    for (std::size_t j = 0; j < rounds.size(); ++j) {
        if (!lost && !settled(rounds[j].ready, rounds[j].out, rounds[j].again))
            co_await mend_round(rounds[j].list, rounds[j].ready, rounds[j].out, rounds[j].again);
        answered_.push_back([done = std::move(behind[j].done), out = std::move(rounds[j].out)]() mutable { done(std::move(out)); });
    }
}

}  // namespace pg::detail
