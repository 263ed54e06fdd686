// The store of pushes in progress against the real database: the removal that waits for another finisher of the
// same push waits without bound for that alone, and the transaction's later statements keep the bound it had,
// whether the row was there, gone, held or taken by the other meanwhile; the connection's next user finds the
// connection's own bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "db/push_intent.hpp"
#include "pg/pool.hpp"
#include "vtest/world.hpp"

namespace {

using boost::asio::awaitable;
using namespace models;
using namespace std::chrono_literals;

class PushIntentTest : public vtest::WorldTest {};

struct Seen {
    std::string bound;  // in the transaction, after the take's round
    std::string taken;  // "the row", "not found", or the failure
    std::string next;   // the bound of the connection's next transaction, and whether it is the same connection
};

// The take in a transaction of its own on `pool` (of one connection), then the connection's next transaction.
awaitable<Seen> take_in_a_transaction(std::shared_ptr<pg::Pool> pool, const char* set_before, push_intent::PushIntentId id) {
    Seen out;
    const std::string read = "-- no parameters\nselect current_setting('lock_timeout') || ' ' || pg_backend_pid() as t";
    auto tx = co_await pg::Executor(pool).begin();
    if (!tx) co_return Seen{tx.error().message, {}, {}};
    pg::Executor in(*tx);
    if (set_before) {
        auto set = co_await in.query("-- $1 - lock_timeout\nselect set_config('lock_timeout', $1, true)", std::string(set_before));
        if (!set) co_return Seen{set.error().message, {}, {}};
    }
    auto taken = push_intent::take_later(in, id);
    if (!taken) co_return Seen{taken.error().message(), {}, {}};
    // Goes out in the take's round, behind it.
    auto bound = co_await in.query_one(read);
    if (!bound) co_return Seen{bound.error().message, {}, {}};
    const auto bound_and_pid = bound->get<std::string>("t");
    const auto pid = bound_and_pid.substr(bound_and_pid.find(' '));
    out.bound = bound_and_pid.substr(0, bound_and_pid.find(' '));
    auto removed = taken->take();
    out.taken = removed                                       ? (*removed == id ? "the row" : "another row")
                : removed.error().is(DbError::Kind::NotFound) ? "not found"
                                                              : removed.error().message();
    if (auto done = co_await tx->commit(); !done) co_return Seen{done.error().message, {}, {}};
    auto next = co_await pg::Executor(pool).query_one(read);
    if (!next) co_return Seen{next.error().message, {}, {}};
    const auto next_and_pid = next->get<std::string>("t");
    const auto cut = next_and_pid.find(' ');
    out.next = next_and_pid.substr(0, cut) + (next_and_pid.substr(cut) == pid ? " on the same connection" : " on another connection");
    co_return out;
}

TEST_F(PushIntentTest, TheTakeWaitsForAnotherFinisherAloneWithoutBoundAndLeavesTheBoundAsItWas) {
    auto ann = user("ann");
    auto repo = this->repo(ann, "mg");
    // The connections' own bound, as the server gives it, on one connection: the next user of the
    // connection is the next transaction of the pool.
    pg::PoolOptions o;
    o.url = world().url();
    o.lock_timeout = 250ms;
    o.max_connections = 1;
    auto pool = must(pg::Pool::create(world().pool()->executor(), o));
    auto holders = world().new_pool(1);
    enum class Row { There, Gone, Held, TakenMeanwhile };
    struct Case {
        const char* name;
        const char* set_before;  // a bound the transaction set for itself first; null: none
        // Held: another transaction holds it past the bound in force, then lets it go; TakenMeanwhile: another
        // finisher removes it and holds it as long, then commits, so that the take finds it gone after its wait.
        Row row;
        const char* after;  // the bound the transaction has after the take
    };
    const Case cases[] = {
        {"the connection's, the row there", nullptr, Row::There, "250ms"},
        {"the transaction's own, the row there", "3s", Row::There, "3s"},
        {"the connection's, the row gone", nullptr, Row::Gone, "250ms"},
        {"the transaction's own, the row gone", "3s", Row::Gone, "3s"},
        {"the connection's, the row held past it", nullptr, Row::Held, "250ms"},
        {"the transaction's own, the row held past it", "400ms", Row::Held, "400ms"},
        {"the connection's, the row taken meanwhile", nullptr, Row::TakenMeanwhile, "250ms"},
        {"the transaction's own, the row taken meanwhile", "400ms", Row::TakenMeanwhile, "400ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = wait([&]() -> awaitable<push_intent::PushIntentId> {
            auto session = co_await pool->session();
            if (!session) throw std::runtime_error(session.error().message);
            const std::vector<push_intent::RefCommand> commands = {{"refs/heads/main", std::string(40, '0'), std::string(40, 'a'), {}}};
            auto recorded = must(co_await push_intent::record_and_hold(pg::Executor(*session), repo.id, ann.id, "", commands));
            must(co_await push_intent::release(pg::Executor(*session), repo.id));
            co_return recorded;
        }());
        if (c.row == Row::Gone) exec("delete from push_intent where id = " + std::to_string(id.value));
        std::optional<pg::Transaction> holder;
        if (c.row == Row::Held || c.row == Row::TakenMeanwhile) {
            holder.emplace(must(wait(pg::Executor(holders).begin())));
            must(wait(pg::Executor(*holder).query(c.row == Row::Held
                                                      ? "-- $1 - id\nselect id from push_intent where id = $1::bigint for update"
                                                      : "-- $1 - id\ndelete from push_intent where id = $1::bigint",
                                                  id)));
        }
        auto seen = spawn(take_in_a_transaction(pool, c.set_before, id));
        if (holder) {
            const std::string waiting =
                "select count(*) as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'"
                " and query like '%delete from push_intent%'";
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (count(waiting) == 0 && seen.wait_for(20ms) != std::future_status::ready)
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the take neither waited nor ended";
            // Long past the bound in force: a bounded wait has given up by now.
            std::this_thread::sleep_for(1500ms);
            EXPECT_NE(seen.wait_for(0s), std::future_status::ready) << "the take stopped waiting for the row";
            if (c.row == Row::Held) must(wait(holder->rollback()));
            else must(wait(holder->commit()));
        }
        auto got = settle(seen);
        EXPECT_EQ(got.bound, c.after);
        EXPECT_EQ(got.taken, c.row == Row::Gone || c.row == Row::TakenMeanwhile ? "not found" : "the row");
        EXPECT_EQ(got.next, "250ms on the same connection");
    }
    EXPECT_EQ(count("select count(*) as n from push_intent"), 0);
}

}  // namespace
