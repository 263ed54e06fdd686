#pragma once
// The staff pages over HTTP against the real server: one server and one world per suite, browsers signed in
// as a given account, the form token of a page, and the rows the pages wrote.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vtest/world.hpp"
#include "web_support.hpp"

namespace webstaff {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <const char* Tag>
class StaffSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "info"}}, .tag = Tag});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
    }
    static void TearDownTestSuite() {
        delete world;
        delete srv;
    }

    // A browser signed in as `user` (a minted session of the account's current generation).
    static Browser as(const models::User& user) {
        Browser b(*srv);
        auto generation = world->count("select session_generation as n from user_ where id = " + std::to_string(user.id.value));
        b.set_session({{"user_uuid", user.uuid.value.to_string()}, {"session_generation", std::to_string(generation)}});
        return b;
    }
    // The page's form token, for a post from the same browser.
    static std::string token(Browser& b, const std::string& page) {
        auto r = b.get(page);
        EXPECT_EQ(r.status, 200) << page << " " << r.body;
        return Browser::form_value(r.body, "csrf_token");
    }
    // A post with the browser's own token of `page` added.
    static vtest::HttpResponse post(Browser& b, const std::string& path, Fields fields, const std::string& page = "/staff/site-settings") {
        fields.emplace_back("csrf_token", token(b, page));
        return b.post_form(path, fields);
    }
    // The value of the input named `name` on a page (its attributes in any order after the name).
    static std::string field(const std::string& html, const std::string& name) {
        std::smatch m;
        if (std::regex_search(html, m, std::regex("name=\"" + name + "\"[^>]*value=\"([^\"]*)\""))) return unescaped(m[1]);
        return {};
    }
    static std::int64_t count(const std::string& where) { return world->count("select count(*)::bigint as n from " + where); }
    static std::string id(const models::User& u) { return std::to_string(u.id.value); }
    static std::string uuid(const models::User& u) { return u.uuid.value.to_string(); }

    static inline vtest::ServerProcess* srv = nullptr;
    static inline vtest::World* world = nullptr;
};

}  // namespace webstaff
