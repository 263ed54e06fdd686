// The return of freed memory to the system: sockets closed while their readiness is still queued on their I/O
// thread, with the give-back passes queued on that thread around them; and the pages under the blocks a thread
// keeps for itself, on an I/O thread and on a thread of the blocking pool, given back once the rest is free; and none of the caller's blocks left in the pool threads' keeps by
// a turn on them, which a thread that ran nothing else never hands over.
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(MemoryGiveBack, SocketsClosedWhileTheirReadinessIsQueuedBehindTheGiveBackPasses) {
    constexpr int kSockets = 256;
    runtime::Runtime rt(1, 1);
    struct Ends {
        std::vector<tcp::socket> served;
        std::vector<int> clients;
        std::vector<std::array<char, 1>> bufs = std::vector<std::array<char, 1>>(kSockets);
        std::atomic<int> aborted{0}, other{0};
    };
    auto ends = std::make_shared<Ends>();
    // On the I/O thread: every served end waits to read, so the reactor watches it.
    rt.block_on([ends, &rt]() -> asio::awaitable<void> {
        tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < kSockets; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            ends->clients.push_back(fd);
            ends->served.push_back(listener.accept());
        }
        for (int i = 0; i < kSockets; ++i)
            ends->served[static_cast<std::size_t>(i)].async_read_some(
                asio::buffer(ends->bufs[static_cast<std::size_t>(i)]), [ends](const boost::system::error_code& ec, std::size_t) {
                    ++(ec == asio::error::operation_aborted ? ends->aborted : ends->other);
                });
        co_return;
    }());

    // The thread held: what is posted now queues behind the reactor's next turn, which finds every socket
    // readable once the thread goes on, while the close ahead of that readiness has already run.
    std::promise<void> holding, release;
    asio::post(rt.io(), [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    asio::post(rt.io(), [ends] {
        for (auto& s : ends->served) s.close();
    });
    for (int fd : ends->clients) ASSERT_EQ(::write(fd, "x", 1), 1);
    // Two passes of the give-back, each queueing its work on the held thread behind the close (a pass waits
    // half a second for the asks to pause and a second at most for each thread).
    runtime::memory::give_back_soon();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    runtime::memory::give_back_soon();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    release.set_value();

    // The waits' ends are queued by the close, behind the readiness the reactor queued before it: once every
    // one has run, so has every readiness. Each wait was ended by its close, and the thread serves sockets as
    // before.
    while (ends->aborted + ends->other < kSockets) rt.block_on([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(ends->aborted.load(), kSockets);
    EXPECT_EQ(ends->other.load(), 0);
    rt.block_on([ends, &rt]() -> asio::awaitable<void> {
        tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(rt.io());
        client.connect(listener.local_endpoint());
        tcp::socket served = listener.accept();
        EXPECT_TRUE(served.is_open());
        co_return;
    }());
    for (int fd : ends->clients) ::close(fd);
}

// Whether the page under `p` is resident; a page no longer mapped is not.
bool resident(const void* p) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    unsigned char in = 0;
    if (::mincore(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1)), page, &in) != 0) return false;
    return (in & 1) != 0;
}

// Asks for a walk and waits for it to have given back the pages under every block of `spread`: false when, a
// long while later, one is still resident.
bool given_back(const std::vector<void*>& spread) {
    runtime::memory::give_back_soon();
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::none_of(spread.begin(), spread.end(), [](void* p) { return resident(p); })) return true;
    }
    return false;
}

// A thread's keep holds the last seven blocks of each small size it freed: it keeps `spread` so, seven blocks
// far apart in a run of blocks freed around them.
struct KeptRun {
    std::vector<void*> blocks, spread, held;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator keeps no blocks for a thread of this kind
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(MemoryGiveBack, PagesUnderWhatAPoolThreadKeepsGoBackOnceTheRestIsFree) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    runtime::Runtime rt(1, 1);
    KeptRun run;
    rt.block_on(runtime::run_blocking([&run] {
        constexpr std::size_t kSize = 1000, kCount = 4096;  // about 4 MiB, four blocks a page
        for (std::size_t i = 0; i < kCount; ++i) {
            run.blocks.push_back(std::malloc(kSize));
            std::memset(run.blocks.back(), 1, kSize);
        }
        // Held to the end: the free run never joins the arena's untouched end, whose pages a walk leaves.
        run.held.push_back(std::malloc(kSize));
        for (std::size_t k = 0; k < 7; ++k) run.spread.push_back(run.blocks[256 + 512 * k]);
        for (auto* p : run.spread) std::free(p);  // into the keep, which they fill
        for (auto* p : run.blocks)
            if (std::find(run.spread.begin(), run.spread.end(), p) == run.spread.end()) std::free(p);
    }));
    ASSERT_TRUE(std::all_of(run.spread.begin(), run.spread.end(), [](void* p) { return resident(p); }));
    EXPECT_TRUE(given_back(run.spread));
    for (auto* p : run.held) std::free(p);
}

TEST(MemoryGiveBack, PagesUnderWhatAnIoThreadKeepsGoBackThoughItsKeepWasNotFull) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    runtime::Runtime rt(1, 1);
    KeptRun run;
    rt.block_on([&run]() -> asio::awaitable<void> {
        // Small blocks: freed past what the keep holds, they wait in the arena for their size without being
        // joined to their free neighbours, and a take the keep cannot answer moves some of them into the keep.
        constexpr std::size_t kSize = 64, kCount = 8192;
        for (std::size_t i = 0; i < kCount; ++i) {
            run.blocks.push_back(std::malloc(kSize));
            std::memset(run.blocks.back(), 1, kSize);
        }
        run.held.push_back(std::malloc(kSize));  // as above
        for (std::size_t k = 0; k < 8; ++k) run.spread.push_back(run.blocks[1000 + 900 * k]);
        for (std::size_t i = 0; i < 7; ++i) std::free(run.blocks[i]);  // the keep full of the first ones
        for (std::size_t i = 7; i < kCount; ++i)
            if (std::find(run.spread.begin(), run.spread.end(), run.blocks[i]) == run.spread.end()) std::free(run.blocks[i]);
        for (auto* p : run.spread) std::free(p);  // the arena's next ones of that size
        // Three taken back from the keep: it holds four, short of full.
        for (int i = 0; i < 3; ++i) run.held.push_back(std::malloc(kSize));
        co_return;
    }());
    ASSERT_TRUE(std::all_of(run.spread.begin(), run.spread.end(), [](void* p) { return resident(p); }));
    EXPECT_TRUE(given_back(run.spread));
    for (auto* p : run.held) std::free(p);
}

TEST(MemoryGiveBack, ATurnOfTheIdlePoolThreadsLeavesNoneOfTheCallersBlocksInTheirKeeps) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    runtime::Runtime rt(1, 4);
    constexpr int kSizes = 64, kKept = 7;  // the sizes a thread keeps blocks of, and how many of each
    const auto size = [](int i) { return 24 + 16 * static_cast<std::size_t>(i); };
    // Everything the calls below take on this thread, made before its keep is arranged: a turn's work that
    // copies itself, as the walk's does.
    auto tally = std::make_shared<std::atomic<int>>(0);
    const std::function<void(bool)> turn = [tally](bool) { ++*tally; };
    const std::function<void()> meanwhile = [] {};
    std::atomic<int> found{0};
    std::vector<void*> mine, held;
    mine.reserve(kSizes * kKept);
    held.reserve(kSizes * kKept);
    // On each pool thread: whether its keep holds a block of this thread's.
    const std::function<void(bool)> look = [&](bool) {
        void* taken[kSizes * kKept];
        for (int i = 0; i < kSizes; ++i)
            for (int k = 0; k < kKept; ++k) taken[i * kKept + k] = std::malloc(size(i));
        for (auto* p : taken) found += std::binary_search(mine.begin(), mine.end(), p) ? 1 : 0;
        for (auto* p : taken) std::free(p);
    };
    for (int i = 0; i < kSizes; ++i)
        for (int k = 0; k < kKept; ++k) mine.push_back(std::malloc(size(i)));
    // This thread's keep emptied whole (taken, given back until full, taken again, all of that round from it),
    // then filled with `mine`: every block a take here answers from the keep is one of them.
    for (int i = 0; i < kSizes; ++i) {
        void* row[kKept];
        for (auto*& p : row) p = std::malloc(size(i));
        for (auto* p : row) std::free(p);
        for (auto*& p : row) held.push_back(p = std::malloc(size(i)));
    }
    for (auto* p : mine) std::free(p);
    std::sort(mine.begin(), mine.end());

    for (int i = 0; i < 3; ++i) runtime::Runtime::on_each_idle_blocking_thread(turn, meanwhile, std::chrono::minutes(1));
    EXPECT_EQ(tally->load(), 12);
    runtime::Runtime::on_each_idle_blocking_thread(look, meanwhile, std::chrono::minutes(1));
    EXPECT_EQ(found.load(), 0);
    for (auto* p : held) std::free(p);
}

}  // namespace
