#pragma once
// A fixture for store tests: one fresh copy of the migrated database per suite, and each test body a
// coroutine run on a private io_context with a pool over that database.
#include <gtest/gtest.h>

#include <string>

#include "db/error.hpp"
#include "pg/pg_run.hpp"
#include "vtest/test_db.hpp"

// ASSERT_* returns from the function, which a coroutine cannot; this fails the test and ends the coroutine.
#define CO_ASSERT(cond)                                   \
    if (!(cond)) {                                        \
        ADD_FAILURE() << "assertion failed: " << #cond;   \
        co_return;                                        \
    } else                                                \
        (void)0

// `auto var = *co_await expr` (true for an operation without a value), failing the test when the store fails. Arguments inside `expr` must be
// lvalues or trivially destructible: g++ 12 mishandles other temporaries in a co_await expression.
#define CO_MUST(var, ...)                                                                    \
    auto var##_result = co_await __VA_ARGS__;                                                 \
    if (!var##_result) {                                                                      \
        ADD_FAILURE() << #__VA_ARGS__ << " failed: " << storetest::describe(var##_result.error()); \
        co_return;                                                                            \
    }                                                                                         \
    auto var = storetest::take(var##_result)

namespace storetest {

inline std::string describe(const models::DbError& e) { return e.debug(); }

template <class T, class E>
T take(std::expected<T, E>& r) {
    return std::move(*r);
}
// A store operation without a value: its success.
template <class E>
bool take(std::expected<void, E>&) {
    return true;
}
template <class E>
std::string describe(const E& e) {
    return e.message;
}

template <class Derived>
class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::fresh_database(Derived::kTag);
        migrated_ = has_schema(url_);
    }
    void SetUp() override {
        VTEST_REQUIRE_PG();
        // Until voskarn-adm can migrate, the test script leaves the template empty.
        if (!migrated_) GTEST_SKIP() << "template database has no schema";
    }

    static bool has_schema(const std::string& url) {
        return pgtest::run([&](auto& io) -> boost::asio::awaitable<bool> {
            auto pool = pgtest::make_pool(io, url);
            auto row = co_await pg::Executor(pool).query_one(
                "-- no parameters\nselect to_regclass('public.site_settings') is not null as migrated");
            co_return row && row->template get<bool>("migrated");
        });
    }

    template <class Body>
    void run(Body body) {
        pgtest::run([&](auto& io) -> boost::asio::awaitable<void> {
            auto pool = pgtest::make_pool(io, url_);
            co_await body(pg::Executor(pool));
        });
    }

    static inline std::string url_;
    static inline bool migrated_ = false;
};

}  // namespace storetest
