// A pack answer's spool: its writer finishes without waiting for the reader as long as the bounds hold, the
// reader gets every piece in order whether it came through memory or the file, and a reader that leaves, a
// client that goes or a writer that ends unfinished end the answer.
//
// One pack written for every answer of the same key: answers join while it is written and for a while after,
// each gets its own preamble and then the whole pack, a reader that reads nothing holds up neither the writer nor
// the others, and the job stops only when the last reader leaves. Past its bound the pack closes to joiners and
// gives back what every reader has sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stop_token>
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

// Piece `i`: its number, then a letter of its own.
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

// Waits up to `within` for the flag.
bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return flag.load();
}

CO_TEST(PackSpool, WriterRunsAheadWithinItsBoundsAndTheReaderGetsEveryPieceInOrder) {
    struct Case {
        const char* name;
        PackSpool::Limits limits;
        bool file_possible;
        bool writer_finishes_alone;
    };
    const Case cases[] = {
        {"memory, then the file", {1000, 1 << 20, 1 << 21}, true, true},
        {"the answer's file is full", {1000, 20000, 1 << 21}, true, false},
        {"all answers' files are full", {1000, 1 << 20, 20000}, true, false},
        {"no file can be made", {1000, 1 << 20, 1 << 21}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::TempDir tmp;
        std::string dir = tmp / "spool";
        if (!c.file_possible) {
            std::ofstream(tmp / "taken") << "a file where the directory would be";
            dir = tmp / "taken/spool";
        }
        auto spool = std::make_shared<PackSpool>(dir, std::stop_token{}, c.limits);
        auto body = spool->body();
        std::atomic<bool> done{false}, refused{false};
        std::thread writer([&] {
            for (int i = 0; i < kPieces; ++i)
                if (!spool->send(piece(i))) refused = true;
            spool->finish();
            done = true;
        });
        EXPECT_EQ(wait_for(done, c.writer_finishes_alone ? 10000ms : 300ms), c.writer_finishes_alone);
        EXPECT_LE(PackSpool::spooled_bytes(), c.limits.all_files);
        std::string got = co_await read_all(*body);
        writer.join();
        EXPECT_FALSE(refused.load());
        EXPECT_EQ(got.size(), kPieces * kPieceSize);
        EXPECT_TRUE(got == all_pieces(kPieces)) << "the pieces came out of order or changed";
        EXPECT_FALSE(body->aborted());
        spool.reset();
        body.reset();
        EXPECT_EQ(PackSpool::spooled_bytes(), 0u);
    }
}

CO_TEST(PackSpool, ReaderLeavingOrClientGoingStopsAWaitingWriter) {
    for (bool client_goes : {false, true}) {
        SCOPED_TRACE(client_goes ? "the client goes" : "the reader leaves");
        vtest::TempDir tmp;
        std::stop_source client;
        auto spool = std::make_shared<PackSpool>(tmp / "spool", client.get_token(), PackSpool::Limits{1000, 20000, 1 << 21});
        auto body = spool->body();
        std::atomic<int> refused_at{-1};
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 0; i < kPieces && refused_at.load() < 0; ++i)
                if (!spool->send(piece(i))) refused_at = i;
            done = true;
        });
        EXPECT_FALSE(wait_for(done, 300ms)) << "the writer did not wait at the bounds";
        auto first = co_await body->next();
        EXPECT_TRUE(first && *first == piece(0));
        if (client_goes) client.request_stop();
        else body->close();
        EXPECT_TRUE(wait_for(done, 10000ms)) << "the writer still waits";
        writer.join();
        EXPECT_GT(refused_at.load(), 0);
    }
}

CO_TEST(PackSpool, WriterEndingUnfinishedAbortsTheBodyAfterWhatItSent) {
    vtest::TempDir tmp;
    auto spool = std::make_unique<PackSpool>(tmp / "spool", std::stop_token{}, PackSpool::Limits{1000, 1 << 20, 1 << 21});
    auto body = spool->body();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(spool->send(piece(i)));
    spool.reset();
    std::string got = co_await read_all(*body);
    EXPECT_TRUE(got == all_pieces(5));
    EXPECT_TRUE(body->aborted());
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
