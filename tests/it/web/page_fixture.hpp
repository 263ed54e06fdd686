#pragma once
// What the page suites start from: one server and one world per suite (the suite's tag names its server),
// browsers signed in as a given account, and counts of the rows the pages wrote.
//
//   constexpr char kTag[] = "webthing";
//   class WebThing : public webtest::PageSuite<kTag> {};
//
// A suite that needs other server options defines its own SetUpTestSuite calling start(options).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace webtest {

template <const char* Tag>
class PageSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start({}); }
    static void TearDownTestSuite() {
        delete world;
        delete srv;
        world = nullptr;
        srv = nullptr;
    }
    static void start(vtest::ServerProcess::Options options) {
        options.tag = Tag;
        srv = new vtest::ServerProcess(std::move(options));
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
    }

    // A browser signed in as `user` (a minted session of the account's current generation).
    static Browser as(const models::User& user) {
        Browser b(*srv);
        auto generation = world->count("select session_generation as n from user_ where id = " + std::to_string(user.id.value));
        b.set_session({{"user_uuid", user.uuid.value.to_string()}, {"session_generation", std::to_string(generation)}});
        return b;
    }
    static std::int64_t count(const std::string& where) { return world->count("select count(*)::bigint as n from " + where); }

    static inline vtest::ServerProcess* srv = nullptr;
    static inline vtest::World* world = nullptr;
};

}  // namespace webtest
