// A pack answer's spool: its writer finishes without waiting for the reader as long as the bounds hold, the
// reader gets every piece in order whether it came through memory or the file, and a reader that leaves, a
// client that goes or a writer that ends unfinished end the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "git_http/pack_spool.hpp"
#include "vtest/co_test.hpp"
#include "vtest/git_cli.hpp"

namespace {

using git::http::PackSpool;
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

}  // namespace
