// The store of pushes in progress against the real database: the removal that waits for another finisher of the
// same push waits without bound for that alone, and the transaction's later statements keep the bound it had.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "db/push_intent.hpp"
#include "pg/pool.hpp"
#include "vtest/world.hpp"

namespace {

using boost::asio::awaitable;
using namespace models;
using namespace std::chrono_literals;

class PushIntentTest : public vtest::WorldTest {};

TEST_F(PushIntentTest, TheTakeLeavesTheTransactionsLockBoundAsItWas) {
    auto ann = user("ann");
    auto repo = this->repo(ann, "mg");
    // The connections' own bound, as the server gives it.
    pg::PoolOptions o;
    o.url = world().url();
    o.lock_timeout = 1500ms;
    o.max_connections = 2;
    auto pool = must(pg::Pool::create(world().pool()->executor(), o));
    struct Case {
        const char* name;
        const char* set_before;  // a bound the transaction set for itself first; null: none
        const char* after;
    };
    const Case cases[] = {{"the connection's", nullptr, "1500ms"}, {"the transaction's own", "3s", "3s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = wait([&]() -> awaitable<std::string> {
            auto session = co_await pool->session();
            if (!session) co_return session.error().message;
            const std::vector<push_intent::RefCommand> commands = {{"refs/heads/main", std::string(40, '0'), std::string(40, 'a'), {}}};
            auto id = co_await push_intent::record_and_hold(pg::Executor(*session), repo.id, ann.id, "", commands);
            if (!id) co_return id.error().message();
            if (auto released = co_await push_intent::release(pg::Executor(*session), repo.id); !released)
                co_return released.error().message();
            auto tx = co_await pg::Executor(pool).begin();
            if (!tx) co_return tx.error().message;
            pg::Executor in(*tx);
            if (c.set_before) {
                auto set =
                    co_await in.query("-- $1 - lock_timeout\nSELECT set_config('lock_timeout', $1, true)", std::string(c.set_before));
                if (!set) co_return set.error().message;
            }
            auto taken = push_intent::take_later(in, *id);
            if (!taken) co_return taken.error().message();
            auto bound = co_await in.query_one("-- no parameters\nSELECT current_setting('lock_timeout') AS t");
            if (!bound) co_return bound.error().message;
            auto removed = taken->take();
            if (!removed) co_return removed.error().message();
            if (*removed != *id) co_return std::string("another row was taken");
            if (auto done = co_await tx->commit(); !done) co_return done.error().message;
            co_return bound->get<std::string>("t");
        }());
        EXPECT_EQ(got, c.after);
    }
    EXPECT_EQ(count("select count(*) from push_intent"), 0);
}

}  // namespace
