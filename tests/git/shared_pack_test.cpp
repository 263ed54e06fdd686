// One pack written for every answer of the same key: answers join while it is written and for a while after,
// each gets its own preamble and then the whole pack, a reader that reads nothing holds up neither the writer nor
// the others, and the job stops only when the last reader leaves. Past its bound the pack closes to joiners and
// gives back what every reader has sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "git_http/pack_spool.hpp"
#include "git_http/shared_pack.hpp"
#include "vtest/co_test.hpp"
#include "vtest/git_cli.hpp"

namespace {

using git::http::PackSpool;
using git::http::SharedPack;
using namespace std::chrono_literals;

constexpr int kPieces = 60;
constexpr std::size_t kPieceSize = 3000;

std::string piece(int i) {
    std::string s(kPieceSize, static_cast<char>('a' + i % 26));
    const std::string n = std::to_string(i) + ":";
    s.replace(0, n.size(), n);
    return s;
}

std::string all_pieces(int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += piece(i);
    return all;
}

boost::asio::awaitable<std::string> read_all(http::BodyStream& body) {
    std::string all;
    while (auto p = co_await body.next()) all += *p;
    co_return all;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
}

CO_TEST(SharedPack, AnswersJoinWhileItIsWrittenAndAfterAndEachGetsItsPreambleThenTheWholePack) {
    vtest::TempDir tmp;
    const SharedPack::Limits limits{.memory = 1000, .file = 1 << 20, .all_files = 1 << 22, .keep = 300ms};
    auto first = SharedPack::join("key one", "first preamble|", tmp / "spool", limits);
    CO_ASSERT(first.writer);
    std::atomic<int> sent{0};
    std::atomic<bool> go_on{false}, refused{false};
    std::thread writer([&, w = first.writer] {
        for (int i = 0; i < kPieces; ++i) {
            if (i == kPieces / 2)
                while (!go_on) std::this_thread::sleep_for(1ms);
            if (!w->send(piece(i))) refused = true;
            ++sent;
        }
        w->finish();
    });
    first.writer.reset();
    EXPECT_TRUE(eventually([&] { return sent.load() == kPieces / 2; }, 10000ms));
    // Halfway through: another answer of the key joins, one of another key writes its own.
    auto middle = SharedPack::join("key one", "middle preamble|", tmp / "spool", limits);
    EXPECT_FALSE(middle.writer);
    auto other = SharedPack::join("key two", "", tmp / "spool", limits);
    EXPECT_TRUE(other.writer);
    other.writer.reset();
    go_on = true;
    writer.join();
    EXPECT_FALSE(refused.load());

    EXPECT_EQ(co_await read_all(*first.body), "first preamble|" + all_pieces(kPieces));
    EXPECT_FALSE(first.body->aborted());
    first.body.reset();
    EXPECT_EQ(co_await read_all(*middle.body), "middle preamble|" + all_pieces(kPieces));
    middle.body.reset();
    // Nobody reads the finished pack now; it may still be joined for a while, then it goes with its file.
    auto late = SharedPack::join("key one", "late|", tmp / "spool", limits);
    EXPECT_FALSE(late.writer);
    EXPECT_EQ(co_await read_all(*late.body), "late|" + all_pieces(kPieces));
    late.body.reset();
    EXPECT_TRUE((co_await read_all(*other.body)).empty());
    EXPECT_TRUE(other.body->aborted()) << "a pack whose writer ended unfinished answered as complete";
    other.body.reset();
    EXPECT_TRUE(eventually([] { return SharedPack::joinable() == 0; }, 10000ms));
    EXPECT_TRUE(eventually([] { return PackSpool::spooled_bytes() == 0; }, 10000ms)) << PackSpool::spooled_bytes() << " bytes left";
    auto after = SharedPack::join("key one", "", tmp / "spool", limits);
    EXPECT_TRUE(after.writer) << "a pack was kept past its time";
}

CO_TEST(SharedPack, ReadersThatReadNothingHoldUpNobodyAndTheLastToLeaveStopsTheJob) {
    vtest::TempDir tmp;
    const SharedPack::Limits limits{.memory = 1000, .file = 1 << 20, .all_files = 1 << 22, .keep = 0ms};
    auto idle = SharedPack::join("stalls", "", tmp / "spool", limits);
    auto reading = SharedPack::join("stalls", "", tmp / "spool", limits);
    CO_ASSERT(idle.writer);
    auto w = std::move(idle.writer);
    std::atomic<bool> done{false}, refused{false};
    std::thread writer([&] {
        for (int i = 0; i < kPieces; ++i)
            if (!w->send(piece(i))) refused = true;
        w->finish();
        done = true;
    });
    // The pack is written at once, though one reader has read nothing, and the other reads all of it.
    EXPECT_TRUE(eventually([&] { return done.load(); }, 10000ms)) << "the writer waited for a reader";
    writer.join();
    EXPECT_FALSE(refused.load());
    EXPECT_EQ(co_await read_all(*reading.body), all_pieces(kPieces));
    reading.body.reset();
    idle.body.reset();
    w.reset();

    // A job whose readers all leave before it ends stops; one that still has a reader goes on.
    auto a = SharedPack::join("leaves", "", tmp / "spool", {.memory = 1000, .file = 10000, .all_files = 1 << 22, .keep = 0ms});
    auto b = SharedPack::join("leaves", "", tmp / "spool", {.memory = 1000, .file = 10000, .all_files = 1 << 22, .keep = 0ms});
    CO_ASSERT(a.writer);
    auto stop = a.writer->stopped();
    std::atomic<int> refused_at{-1};
    done = false;
    std::thread blocked([&, w = a.writer] {
        for (int i = 0; i < kPieces && refused_at.load() < 0; ++i)
            if (!w->send(piece(i))) refused_at = i;
        done = true;
    });
    a.writer.reset();
    EXPECT_FALSE(eventually([&] { return done.load(); }, 300ms)) << "the writer did not wait at the bound";
    a.body->close();
    EXPECT_FALSE(eventually([&] { return done.load(); }, 300ms)) << "the job stopped while an answer still reads it";
    EXPECT_FALSE(stop.stop_requested());
    b.body->close();
    EXPECT_TRUE(eventually([&] { return done.load(); }, 10000ms)) << "the writer still waits with nobody left";
    blocked.join();
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_GT(refused_at.load(), 0);
}

CO_TEST(SharedPack, PastItsBoundThePackClosesToJoinersAndGivesBackWhatItsReadersSent) {
    vtest::TempDir tmp;
    const SharedPack::Limits limits{.memory = 1000, .file = 20000, .all_files = 1 << 22, .keep = 0ms};
    auto one = SharedPack::join("bounded", "", tmp / "spool", limits);
    CO_ASSERT(one.writer);
    std::atomic<bool> done{false}, refused{false};
    std::atomic<std::uint64_t> most{0};
    std::thread writer([&, w = one.writer] {
        for (int i = 0; i < kPieces; ++i) {
            if (!w->send(piece(i))) refused = true;
            most = std::max<std::uint64_t>(most, PackSpool::spooled_bytes());
        }
        w->finish();
        done = true;
    });
    one.writer.reset();
    EXPECT_TRUE(eventually([] { return SharedPack::joinable() == 0; }, 10000ms)) << "the pack over its bound can still be joined";
    auto late = SharedPack::join("bounded", "", tmp / "spool", limits);
    EXPECT_TRUE(late.writer) << "an answer joined a pack whose start is gone";
    late.writer.reset();
    late.body.reset();
    EXPECT_EQ(co_await read_all(*one.body), all_pieces(kPieces));
    writer.join();
    EXPECT_FALSE(refused.load());
    EXPECT_LE(most.load(), limits.file);
    one.body.reset();
    EXPECT_TRUE(eventually([] { return PackSpool::spooled_bytes() == 0; }, 10000ms));
}

}  // namespace
