// A connection whose server hung up leaves the event loop without taking another descriptor with it. libpq
// closes its socket as it notices the loss, and the kernel hands that number to the next descriptor opened
// (in the server: the next client accepted), registered with the same context; closing or moving the lost
// connection must leave that descriptor's reads alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/conn.hpp"
#include "vtest/test_db.hpp"

using namespace std::chrono_literals;

namespace {

// Runs `work` on `io` until nothing is left to do, then readies `io` to run again.
template <class Awaitable>
auto run_on(boost::asio::io_context& io, Awaitable work) {
    auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    io.restart();
    return fut.get();
}

// The numbers of the process's open sockets.
std::set<int> open_sockets() {
    std::set<int> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link;
        auto target = std::filesystem::read_symlink(it->path(), link);
        if (!link && target.string().starts_with("socket:")) out.insert(std::stoi(it->path().filename().string()));
    }
    return out;
}

class PgConnLoss : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vtest::cluster_url().empty()) url_ = vtest::empty_database("pg_conn_loss");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }
    static std::string url_;
};
std::string PgConnLoss::url_;

TEST_F(PgConnLoss, ALostConnectionLeavesTheDescriptorThatTookItsNumberInTheLoop) {
    enum class Then { Closed, Rebound };
    const std::pair<const char*, Then> cases[] = {{"closed", Then::Closed}, {"moved to another context", Then::Rebound}};
    for (const auto& [name, then] : cases) {
        SCOPED_TRACE(name);
        boost::asio::io_context io, other;
        auto settings = pg::detail::ConnSettings::from_url(url_);
        ASSERT_TRUE(settings);
        auto opened = run_on(io, pg::detail::Conn::open(io.get_executor(), *settings, std::chrono::steady_clock::now() + 60s));
        ASSERT_TRUE(opened) << opened.error().message;
        auto conn = std::move(*opened);
        const int pid = conn->backend_pid();
        ASSERT_GT(pid, 0);

        // The pipe whose reading end will take the freed number, opened while that number is still in use.
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        const auto before = open_sockets();
        vtest::admin_exec(fmt::format("SELECT pg_terminate_backend({}, 5000)", pid));
        auto lost = run_on(io, conn->exec_simple("SELECT 1"));
        ASSERT_FALSE(lost);
        ASSERT_TRUE(conn->broken()) << lost.error().message;
        // libpq closed its socket: the one number freed.
        const auto after = open_sockets();
        std::set<int> freed;
        for (int fd : before)
            if (!after.contains(fd)) freed.insert(fd);
        ASSERT_EQ(freed.size(), 1u);
        const int number = *freed.begin();

        // The pipe's reading end takes that very number, registered with the same context, a read pending on it.
        const int reader = ::fcntl(ends[0], F_DUPFD_CLOEXEC, number);
        ::close(ends[0]);
        ASSERT_EQ(reader, number) << "the freed number was not given out again";
        boost::asio::posix::stream_descriptor pipe(io, reader);
        char byte = 0;
        bool read = false;
        pipe.async_read_some(boost::asio::buffer(&byte, 1),
                             [&](boost::system::error_code ec, std::size_t n) { read = !ec && n == 1 && byte == 'x'; });
        io.poll();
        ASSERT_FALSE(read);

        if (then == Then::Closed) conn.reset();
        else conn->bind_to(other.get_executor());

        ASSERT_EQ(::write(ends[1], "x", 1), 1);
        // A pipe written to is ready at once: polling runs its read, or nothing will.
        for (int i = 0; i < 10 && !read; ++i) io.poll();
        EXPECT_TRUE(read) << "the pipe's read never completed: its registration was taken out of the loop";
        conn.reset();
        ::close(ends[1]);
    }
}

}  // namespace
