#pragma once
// Coroutine test bodies. CO_TEST and CO_TEST_F declare a test as TEST and TEST_F do, with a body that is a
// coroutine run to its end. The body resumes on the test's own thread (gtest's traces and fatal failures
// belong to it); the process runtime beside it (I/O threads and a blocking pool, as in the server) serves
// `run_blocking`, background jobs and the pools of the test world.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "db/error.hpp"
#include "runtime/runtime.hpp"

namespace vtest {

// Threads of the test runtime's blocking pool.
inline constexpr unsigned kBlockingThreads = 2;

// The runtime of this test process (two I/O threads, kBlockingThreads blocking threads), made on first use. It is the
// process runtime that `run_blocking` and `spawn` use.
runtime::Runtime& runtime();

// True while the calling thread runs a coroutine under block_on (or on a thread of the runtime): waiting
// there for another coroutine would stop the one that runs.
bool inside_coroutine_runner();

namespace co_detail {
class RunnerMark {
public:
    RunnerMark();
    ~RunnerMark();
    RunnerMark(const RunnerMark&) = delete;
    RunnerMark& operator=(const RunnerMark&) = delete;
};
}  // namespace co_detail

namespace co_detail {
// The value of `task` in a default-constructible form, as a future's value must be.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
}
}  // namespace co_detail

// Runs `task` to its end on the calling thread and answers its value; exceptions propagate.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    runtime();
    co_detail::RunnerMark mark;
    boost::asio::io_context io;
    if constexpr (std::is_void_v<T>) {
        auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.run();
        done.get();
    } else {
        std::optional<T> out;
        auto done = boost::asio::co_spawn(io, co_detail::store_into(out, std::move(task)), boost::asio::use_future);
        io.run();
        done.get();
        return std::move(*out);
    }
}

namespace co_detail {

inline std::string describe(const models::DbError& e) { return e.debug(); }
template <class E>
std::string describe(const E& e) {
    if constexpr (requires { e.message(); }) return std::string(e.message());
    else return std::string(e.message);
}

template <class T, class E>
T take(std::expected<T, E>& r) {
    return std::move(*r);
}
// An operation without a value: its success.
template <class E>
bool take(std::expected<void, E>&) {
    return true;
}

}  // namespace co_detail
}  // namespace vtest

#define VTEST_CO_CLASS_(suite, name) suite##_##name##_CoBody

#define VTEST_CO_TEST_(suite, name, parent, parent_id)                                                  \
    class VTEST_CO_CLASS_(suite, name) : public parent {                                                \
    protected:                                                                                          \
        ::boost::asio::awaitable<void> co_body();                                                       \
    };                                                                                                  \
    GTEST_TEST_(suite, name, VTEST_CO_CLASS_(suite, name), parent_id) { ::vtest::block_on(co_body()); } \
    ::boost::asio::awaitable<void> VTEST_CO_CLASS_(suite, name)::co_body()

// A test without a fixture whose body is a coroutine.
#define CO_TEST(suite, name) VTEST_CO_TEST_(suite, name, ::testing::Test, ::testing::internal::GetTestTypeId())

// A test of `fixture` whose body is a coroutine member of the fixture.
#define CO_TEST_F(fixture, name) VTEST_CO_TEST_(fixture, name, fixture, ::testing::internal::GetTypeId<fixture>())

// ASSERT_* returns from the function, which a coroutine cannot; this fails the test and ends the coroutine.
#define CO_ASSERT(cond)                                 \
    if (!(cond)) {                                      \
        ADD_FAILURE() << "assertion failed: " << #cond; \
        co_return;                                      \
    } else (void)0

// `auto var = *co_await expr` (true for an operation without a value), failing the test and ending the
// coroutine when the operation fails. `var` may go unread where the success is all that counts. Arguments inside `expr` must be lvalues or trivially destructible:
// g++ 12 mishandles other temporaries in a co_await expression.
#define CO_MUST(var, ...)                                                                                   \
    auto var##_result = co_await __VA_ARGS__;                                                               \
    if (!var##_result) {                                                                                    \
        ADD_FAILURE() << #__VA_ARGS__ << " failed: " << ::vtest::co_detail::describe(var##_result.error()); \
        co_return;                                                                                          \
    }                                                                                                       \
    [[maybe_unused]] auto var = ::vtest::co_detail::take(var##_result)
