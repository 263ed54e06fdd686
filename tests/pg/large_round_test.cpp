// Rounds larger than the sockets hold, and rounds that stop moving. A round whose statements and answers each
// overfill the socket buffers finishes on every path that sends one; a round that sees nothing sent or
// received for the progress time-out ends its connection with a Connection error, and the pool opens a fresh
// one for the next statement. The stalls are real: a proxy between the client and the server stops passing
// bytes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "pg/batch.hpp"
#include "pg/pool.hpp"
#include "pg_run.hpp"
#include "vtest/test_db.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::ip::tcp;

namespace {

// Far more than the sockets of both ends hold while nobody reads them.
const std::size_t kLarge = 8 * 1024 * 1024;

constexpr const char* kEcho = "-- $1 - text\nSELECT $1::text AS v";

// The length of the text a statement answered, or -1 with the failure in `why`.
long long answered_length(const std::expected<pg::Result, pg::Error>& r, std::string& why) {
    if (!r) {
        why = std::string(pg::kind_name(r.error().kind)) + ": " + r.error().message;
        return -1;
    }
    if (r->empty()) return -1;
    return static_cast<long long>((*r)[0].get<std::string>("v").size());
}

using pgtest::run_bounded;
using pgtest::sleep_for;

class LargeRoundTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vtest::cluster_url().empty()) url_ = vtest::empty_database("pg_large_round");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }
    static std::string url_;
};
std::string LargeRoundTest::url_;

// Every path that sends several statements in one round, each with a parameter and an answer of kLarge bytes:
// the server answers the first while the second is still arriving, and stops reading once its answers fill
// the socket. Each answer is the length of every statement's answer, in order.
TEST_F(LargeRoundTest, ARoundWhoseStatementsAndAnswersOverfillTheSocketsFinishes) {
    const std::string big(kLarge, 'x');
    using Answers = std::vector<std::expected<pg::Result, pg::Error>>;
    struct Case {
        const char* name;
        std::function<awaitable<Answers>(std::shared_ptr<pg::Pool>, boost::asio::io_context&)> round;
    };
    const std::vector<Case> cases = {
        {"a batch of two tasks' reads",
         [&](std::shared_ptr<pg::Pool> pool, boost::asio::io_context&) -> awaitable<Answers> {
             auto session = co_await pool->session();
             if (!session) co_return Answers{std::unexpected(session.error())};
             // Prepared first, so the batch's round is the pipeline alone.
             (void)co_await pg::Executor(*session).query(kEcho, std::string("warm"));
             pg::Batch batch(*session);
             pg::Executor db(batch);
             auto [a, b] = co_await batch.both(db.query(kEcho, big), db.query(kEcho, big));
             co_return Answers{std::move(a), std::move(b)};
         }},
        {"a statement sent later, with the transaction's next statement",
         [&](std::shared_ptr<pg::Pool> pool, boost::asio::io_context&) -> awaitable<Answers> {
             auto tx = co_await pg::Executor(pool).begin();
             if (!tx) co_return Answers{std::unexpected(tx.error())};
             auto later = pg::Executor(*tx).later(kEcho, big);
             if (!later) co_return Answers{std::unexpected(later.error())};
             auto now = co_await pg::Executor(*tx).query(kEcho, big);
             Answers out{later->take(), std::move(now)};
             if (auto c = co_await tx->commit(); !c) out.push_back(std::unexpected(c.error()));
             co_return out;
         }},
        {"rounds of waiting tasks sent with the hand-over",
         [&](std::shared_ptr<pg::Pool> pool, boost::asio::io_context& io) -> awaitable<Answers> {
             auto held = std::make_optional(co_await pool->session());
             if (!*held) co_return Answers{std::unexpected(held->error())};
             // Prepared on the one connection, so the waiters' rounds can go out as it is handed over.
             (void)co_await pg::Executor(**held).query(kEcho, std::string("warm"));
             auto out = std::make_shared<Answers>(3);
             auto done = std::make_shared<int>(0);
             for (int i = 0; i < 3; ++i) {
                 boost::asio::co_spawn(
                     io,
                     [pool, out, done, i, &big]() -> awaitable<void> {
                         (*out)[i] = co_await pg::Executor(pool).query(kEcho, big);
                         ++*done;
                     },
                     boost::asio::detached);
             }
             co_await sleep_for(50ms);  // all three wait for the held connection
             held.reset();
             while (*done < 3) co_await sleep_for(5ms);
             co_return std::move(*out);
         }},
    };
    for (const auto& c : cases) {
        auto r = run_bounded(
            [&](boost::asio::io_context& io) -> awaitable<Answers> {
                auto pool = pgtest::make_pool(io, url_);
                co_return co_await c.round(pool, io);
            },
            120s);
        ASSERT_TRUE(r) << c.name << ": the round never finished";
        ASSERT_FALSE(r->empty()) << c.name;
        for (std::size_t i = 0; i < r->size(); ++i) {
            std::string why;
            EXPECT_EQ(answered_length((*r)[i], why), static_cast<long long>(kLarge)) << c.name << ", statement " << i << " " << why;
        }
    }
}

// A TCP proxy to the test cluster on a thread of its own. freeze() stops the connections open at that moment:
// what they receive from then on is dropped and they read no more, in either direction, so their peers'
// writes fill the sockets and their reads wait; they stay open. Connections made later are served.
class Proxy {
public:
    explicit Proxy(std::uint16_t upstream) : upstream_(upstream), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Proxy() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void freeze() {
        std::lock_guard lock(mutex_);
        for (auto& l : links_) l->frozen = true;
    }

private:
    struct Link {
        explicit Link(boost::asio::io_context& io) : client(io), server(io) {}
        tcp::socket client, server;
        std::atomic<bool> frozen = false;
    };

    awaitable<void> accept() {
        while (true) {
            auto link = std::make_shared<Link>(io_);
            auto [ec] = co_await acceptor_.async_accept(link->client, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            auto [ec2] = co_await link->server.async_connect({boost::asio::ip::make_address("127.0.0.1"), upstream_},
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec2) continue;
            {
                std::lock_guard lock(mutex_);
                links_.push_back(link);
            }
            boost::asio::co_spawn(io_, pump(link, link->client, link->server), boost::asio::detached);
            boost::asio::co_spawn(io_, pump(link, link->server, link->client), boost::asio::detached);
        }
    }

    static awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
        std::vector<char> buf(64 * 1024);
        while (true) {
            auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || link->frozen) break;
            auto [ec2, m] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec2) break;
        }
        if (link->frozen) co_return;  // held open: the peers see a stall, not a hang-up
        boost::system::error_code ignored;
        from.close(ignored);
        to.close(ignored);
    }

    std::uint16_t upstream_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Link>> links_;
};

// The URL of the same database through a proxy listening on `port`.
std::string through(const std::string& url, std::uint16_t port) {
    return std::regex_replace(url, std::regex(R"(@([^:/@]+):\d+/)"), "@127.0.0.1:" + std::to_string(port) + "/");
}

std::uint16_t port_of(const std::string& url) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex(R"(:(\d+)/)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

awaitable<std::int32_t> backend_pid(pg::Executor db) {
    auto row = co_await db.query_one("-- no parameters\nSELECT pg_backend_pid() AS pid");
    co_return row ? row->get<std::int32_t>("pid") : -1;
}

awaitable<int> backends_with_pid(pg::Executor db, std::int32_t pid) {
    auto row = co_await db.query_one("-- $1 - integer\nselect count(*)::integer as n from pg_stat_activity where pid = $1", pid);
    co_return row ? row->get<std::int32_t>("n") : -1;
}

// A round that stops moving, whether it waits for its answer, is sending, or went out with the hand-over to a
// waiting task, fails once the progress time-out passes without a byte; the connection is closed rather than
// pooled, its backend is ended, and the next statement gets a fresh connection that works.
TEST_F(LargeRoundTest, ARoundThatMakesNoProgressEndsItsConnectionAndThePoolRecovers) {
    const std::string big(kLarge, 'x');
    using Round = std::function<awaitable<std::expected<pg::Result, pg::Error>>(std::shared_ptr<pg::Pool>, Proxy&)>;
    struct Case {
        const char* name;
        Round round;
    };
    const std::vector<Case> cases = {
        {"waiting for the answer",
         [](std::shared_ptr<pg::Pool> pool, Proxy& proxy) -> awaitable<std::expected<pg::Result, pg::Error>> {
             proxy.freeze();
             co_return co_await pg::Executor(pool).query("-- no parameters\nSELECT 'stalled'::text AS v");
         }},
        {"sending a large statement",
         [&](std::shared_ptr<pg::Pool> pool, Proxy& proxy) -> awaitable<std::expected<pg::Result, pg::Error>> {
             proxy.freeze();
             co_return co_await pg::Executor(pool).query(kEcho, big);
         }},
        {"a transaction's commit",
         [](std::shared_ptr<pg::Pool> pool, Proxy& proxy) -> awaitable<std::expected<pg::Result, pg::Error>> {
             auto tx = co_await pg::Executor(pool).begin();
             if (!tx) co_return std::unexpected(tx.error());
             auto first = co_await pg::Executor(*tx).query("-- no parameters\nSELECT 'in'::text AS v");
             if (!first) co_return first;
             proxy.freeze();
             auto c = co_await tx->commit();
             if (!c) co_return std::unexpected(c.error());
             co_return first;
         }},
        {"a round sent with the hand-over",
         [](std::shared_ptr<pg::Pool> pool, Proxy& proxy) -> awaitable<std::expected<pg::Result, pg::Error>> {
             constexpr const char* kRead = "-- no parameters\nSELECT 'handed over'::text AS v";
             auto held = std::make_optional(co_await pool->session());
             if (!*held) co_return std::unexpected(held->error());
             (void)co_await pg::Executor(**held).query(kRead);  // prepared, so it can go out with the hand-over
             auto answer = std::make_shared<std::optional<std::expected<pg::Result, pg::Error>>>();
             // Not awaited inside the call: g++ 12 destroys the lambda's captures twice when it is.
             auto here = co_await boost::asio::this_coro::executor;
             boost::asio::co_spawn(
                 here, [pool, answer]() -> awaitable<void> { *answer = co_await pg::Executor(pool).query(kRead); }, boost::asio::detached);
             co_await sleep_for(50ms);
             proxy.freeze();
             held.reset();
             while (!*answer) co_await sleep_for(5ms);
             co_return std::move(**answer);
         }},
    };
    for (const auto& c : cases) {
        Proxy proxy(port_of(url_));
        struct Seen {
            std::expected<pg::Result, pg::Error> stalled = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
            std::size_t idle_after = 99;
            std::int32_t first_pid = -1, next_pid = -1;
            int first_left = -1;
        };
        auto seen = run_bounded(
            [&](boost::asio::io_context& io) -> awaitable<Seen> {
                pg::PoolOptions o;
                o.url = through(url_, proxy.port());
                o.progress_timeout = 500ms;
                auto pool = *pg::Pool::create(io.get_executor(), o);
                Seen s;
                s.first_pid = co_await backend_pid(pool);
                s.stalled = co_await c.round(pool, proxy);
                s.idle_after = pool->idle();
                s.next_pid = co_await backend_pid(pool);
                // Seen from a connection of its own, not through the proxy: the stalled backend has ended
                // though the proxy still holds its socket open.
                auto direct = pgtest::make_pool(io, url_);
                for (int i = 0; i < 400 && (s.first_left = co_await backends_with_pid(direct, s.first_pid)) != 0; ++i)
                    co_await sleep_for(25ms);
                co_return s;
            },
            120s);
        ASSERT_TRUE(seen) << c.name << ": the stalled round never ended";
        ASSERT_FALSE(seen->stalled) << c.name;
        EXPECT_EQ(seen->stalled.error().kind, pg::ErrorKind::Connection) << c.name;
        EXPECT_NE(seen->stalled.error().message.find("the database made no progress for 500 ms"), std::string::npos)
            << c.name << ": " << seen->stalled.error().message;
        EXPECT_EQ(seen->idle_after, 0u) << c.name << ": the stalled connection went back to the pool";
        EXPECT_EQ(seen->first_left, 0) << c.name << ": the stalled connection's backend outlived it";
        EXPECT_GT(seen->first_pid, 0) << c.name;
        EXPECT_GT(seen->next_pid, 0) << c.name;
        EXPECT_NE(seen->next_pid, seen->first_pid) << c.name;
    }
}

}  // namespace

namespace {

// The bound is on each wait from when it began, not on the connection's first wait: a statement that starts
// late in the bound an earlier statement set going, and takes longer than what is left of it (but less than
// the whole bound), answers, and its connection stays in the pool.
TEST_F(LargeRoundTest, AWaitThatBeganLateInAnEarlierWaitsBoundGetsTheWholeBound) {
    constexpr auto kBound = 3s;
    auto seen = run_bounded(
        [&](boost::asio::io_context& io) -> awaitable<std::expected<pg::Result, pg::Error>> {
            pg::PoolOptions o;
            o.url = url_;
            o.progress_timeout = kBound;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            auto session = co_await pool->session();
            if (!session) co_return std::unexpected(session.error());
            // The first wait sets the bound going; the slow statement's wait begins 1.8 s into it and is still
            // in flight when that bound runs out, 1.2 s before its own does.
            (void)co_await pg::Executor(*session).query("-- no parameters\nSELECT 1 AS v");
            co_await sleep_for(1800ms);
            co_return co_await pg::Executor(*session).query("-- no parameters\nSELECT pg_sleep(2)::text AS v");
        },
        60s);
    ASSERT_TRUE(seen) << "the slow statement never ended";
    if (!*seen) ADD_FAILURE() << pg::kind_name(seen->error().kind) << ": " << seen->error().message;
}

}  // namespace
