// The dotenv reader and the broadcast channel.
#include "base/broadcast.hpp"
#include "base/dotenv.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>

namespace {

// What one run of the parser left behind. An empty error means success; after a failure vars still
// holds the assignments made before the fault. A vector keeps their order and would show a name
// applied twice.
struct Parsed {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;
};

// Runs the parser against a made-up environment, so results do not depend on the variables of the
// process running the tests.
Parsed parse(std::string_view text, std::map<std::string, std::string> env = {}) {
    Parsed p;
    base::dotenv::Lookup lookup = [&](std::string_view n) -> std::optional<std::string> {
        auto it = env.find(std::string(n));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    // Records the assignment but does not add it to env. A later $A can therefore expand only if
    // the parser itself remembers what it has assigned. It reports success each time, so an error
    // in Parsed comes from the parser and not from here.
    base::dotenv::Apply apply = [&](const std::string& k, const std::string& v) -> std::expected<void, base::dotenv::Error> {
        p.vars.emplace_back(k, v);
        return {};
    };
    if (auto r = base::dotenv::parse(text, lookup, apply); !r) p.error = r.error().display();
    return p;
}

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, Syntax) {
    // D shows expansion in double quotes: \n becomes a line break, $A gives 1 and ${B} gives
    // "spaced value". C, in single quotes, keeps both the dollar sign and the backslash. In G the
    // unset name expands to nothing and the underscore belongs to the name HOME_, so
    // "$UNSET-$HOME_" becomes "-h".
    auto p = parse(
        "# comment\n"
        "\n"
        "export A=1\n"
        "B = spaced value   # trailing comment\n"
        "C='literal $A \\n'\n"
        "D=\"esc\\n$A ${B}\"\n"
        "E=\"multi\nline\"\n"
        "F.x_1=\n"
        "G=$UNSET-$HOME_\n",
        {{"HOME_", "h"}});
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.vars, (Vars{{"A", "1"},
                            {"B", "spaced value"},
                            {"C", "literal $A \\n"},
                            {"D", "esc\n1 spaced value"},
                            {"E", "multi\nline"},
                            {"F.x_1", ""},
                            {"G", "-h"}}));
}

TEST(Dotenv, ParseErrorsNameLineAndIndex) {
    struct Case {
        std::string text, error;
    };
    // The index counts from zero and points at the fault. In "A='x' junk" it is 6, the "j" after
    // the closed quote and the space; in "A=\"open" it is 2, the quote that is not closed.
    const Case cases[] = {
        {"A=1\nnot an assignment\n", "Error parsing line: 'not an assignment', error at line index: 4"},
        {"1A=x\n", "Error parsing line: '1A=x', error at line index: 0"},
        {"A=\"open\n", "Error parsing line: 'A=\"open', error at line index: 2"},
        {"A='x' junk\n", "Error parsing line: 'A='x' junk', error at line index: 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).error, c.error) << c.text;
    // Lines before the fault were applied already.
    EXPECT_EQ(parse("A=1\nnot an assignment\n").vars, (Vars{{"A", "1"}}));
}

TEST(Dotenv, FindsTheFirstEnvArgument) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::optional<std::string> file;
    };
    // An option takes the next argument as its value even when that looks like another option,
    // hence "--listen" as a file. The short form takes the rest of the argument untouched, so
    // "-E=a.env" keeps its "=", while the long form drops it. A "--" does not end the scan. An
    // option with nothing after it gives none, which differs from naming an empty path.
    const Case cases[] = {
        {{"p", "-E", "a.env"}, "a.env"},
        {{"p", "-Ea.env"}, "a.env"},
        {{"p", "--env", "a.env"}, "a.env"},
        {{"p", "--env=a.env"}, "a.env"},
        {{"p", "-E=a.env"}, "=a.env"},
        {{"p", "--", "-Ea.env"}, "a.env"},
        {{"p", "-E", "a.env", "-E", "b.env"}, "a.env"},
        {{"p", "--env", "--listen"}, "--listen"},
        {{"p", "-E", ""}, ""},
        {{"p", "-E"}, std::nullopt},
        {{"p", "--env="}, ""},  // names the empty path, which then fails to load
        {{"p", "--listen", "x"}, std::nullopt},
        {{"-Eprog"}, std::nullopt},  // the program path is never scanned
    };
    for (const auto& c : cases) EXPECT_EQ(base::dotenv::find_env_arg(c.args), c.file) << testing::PrintToString(c.args);
}

using Chan = base::broadcast::Sender<int>;
using Item = base::broadcast::Receiver<int>::Item;

// The capacity is 4 and six values are sent, so 0 and 1 are pushed out. The first read reports 2
// missed, and the next four reads give 2, 3, 4 and 5. The value sent before subscribe is not
// counted as missed, since a receiver starts at the moment it subscribes.
TEST(Broadcast, LagCountsAndDroppedSends) {
    Chan tx(4);
    EXPECT_EQ(tx.send(1), 0u);  // no receiver: dropped
    auto rx = tx.subscribe();
    // send returns the number of receivers, and it neither blocks nor fails when the buffer is
    // full.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tx.send(i), 1u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<base::broadcast::Lagged>(*first));
    EXPECT_EQ(std::get<base::broadcast::Lagged>(*first).missed, 2u);
    for (int want = 2; want < 6; ++want) {
        auto it = rx.try_recv();
        ASSERT_TRUE(it);
        EXPECT_EQ(*std::get<0>(*it), want);
    }
    EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, WaitingReceiversWakeAndSeeClose) {
    boost::asio::io_context io;
    // The capacity exceeds the 100 values sent, so the receiver cannot lag however slowly it runs.
    // A Lagged item would make std::get<0> below throw. The sender sits in a unique_ptr so that it
    // can be destroyed while the receiver lives on.
    auto tx = std::make_unique<Chan>(1024);
    // Subscribing before the thread starts means that no send can come too early to be seen.
    auto rx = tx->subscribe();
    auto got = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            for (;;) {
                Item it = co_await rx.recv();
                if (std::holds_alternative<base::broadcast::Closed>(it)) co_return out;
                out.push_back(*std::get<0>(it));
            }
        },
        boost::asio::use_future);
    std::thread t([&] { io.run(); });
    for (int i = 0; i < 100; ++i) tx->send(i);
    tx.reset();  // last sender gone: the receiver ends after draining
    // The future becomes ready when the coroutine returns, so get waits for the drain and rethrows
    // anything the coroutine threw. With the coroutine finished, run has no work left and the join
    // ends.
    auto v = got.get();
    t.join();
    ASSERT_EQ(v.size(), 100u);
    EXPECT_EQ(v.front(), 0);
    EXPECT_EQ(v.back(), 99);
}

// A waiter on a short-lived I/O context races its wake-up against a deadline, gives up, and its context is torn
// down; a notifying thread that held the wake-up for a moment is its last owner. Neither that release nor a
// later send may touch the gone context (the sanitizer build reports a use after free when a wake-up's channel
// belongs to the waiter's context).
TEST(Broadcast, AWakeUpOutlivingItsWaitersContextTouchesNothingOfIt) {
    Chan tx(16);
    auto rx = tx.subscribe();
    std::shared_ptr<base::broadcast::Notifier::Wake> held_by_a_notifier;
    bool gave_up = false;
    {
        auto io = std::make_unique<boost::asio::io_context>();
        boost::asio::co_spawn(
            *io,
            [&]() -> boost::asio::awaitable<void> {
                using namespace boost::asio::experimental::awaitable_operators;
                // An empty waker ends the coroutine with gave_up still false, and the assertion
                // after the block then fails the test.
                auto wake = rx.waker();
                if (!wake) co_return;
                // This second owner stands in for the notifying thread: it keeps the wake-up alive
                // after the coroutine's own copy is gone.
                held_by_a_notifier = wake;
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(5));
                // The operator finishes with whichever side completes first and cancels the other;
                // index 1 is the timer. as_tuple hands errors back as values, so the cancelled
                // side does not throw. Nothing has been sent yet, so the timer has to win.
                auto r = co_await (wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                                   timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
                gave_up = r.index() == 1;
            },
            boost::asio::detached);
        // run returns once the coroutine has ended, and the context is then destroyed while the
        // wake-up is still held outside. That order is the point of the test.
        io->run();
        io.reset();
    }
    ASSERT_TRUE(gave_up);
    EXPECT_EQ(tx.send(1), 1u);  // signals the wake-up nobody waits on any more
    held_by_a_notifier.reset();
    // Giving up on a wake-up does not unsubscribe: rx is still counted by send, and the value
    // waits in the channel for it.
    auto it = rx.try_recv();
    ASSERT_TRUE(it);
    EXPECT_EQ(*std::get<0>(*it), 1);
}

}  // namespace
