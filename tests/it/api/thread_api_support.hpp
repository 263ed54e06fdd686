/*
 * Builds a fresh world and server for each test and gives tests short helpers to call the API and
 * read its answers. SetUp creates users, team and repositories through the world, makes a token
 * for each user and starts the server last, on the same database. Requests then go through req,
 * which turns a username into its token; new_thread and new_reply build on it, while events reads
 * the database directly. The server must stop before the world is torn down.
 */
#pragma once
// The world of the thread API suites: a server over a test world's database, with a team "core" (olga owns
// it, ann and bob are members), an outsider carl, staff sam, and repositories in both owner forms.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/world.hpp"

namespace threadtest {

using apitest::call;
using apitest::error_of;
using apitest::json;

class ThreadApi : public vtest::WorldTest {
protected:
    void SetUp() override {
        // The base setup has to run first: user, repo and world() below depend on the world it
        // prepares.
        vtest::WorldTest::SetUp();
        olga = user("olga");
        ann = user("ann");
        bob = user("bob");
        carl = user("carl");
        vtest::UserOptions staff;
        staff.staff = true;
        // The member is called root but the username is "sam", so requests as staff pass "sam" to
        // req.
        root = user("sam", staff);
        core = world().team(
            "core", {{olga, models::TeamMemberRole::Owner}, {ann, models::TeamMemberRole::Member}, {bob, models::TeamMemberRole::Member}});
        // Ann creates this one, but the team id places it under the team, which is why its path
        // starts with teams/core.
        vtest::RepoOptions private_team;
        private_team.team = core.id;
        private_team.visibility = models::RepoVisibility::Private;
        app = repo(ann, "app", private_team);
        pub = repo(ann, "pub");
        vtest::RepoOptions private_personal;
        private_personal.visibility = models::RepoVisibility::Private;
        priv = repo(ann, "priv", private_personal);
        // Keyed by username, the form in which tests name the caller.
        for (const auto* u : {&olga, &ann, &bob, &carl, &root}) tokens[u->username.value] = world().token(*u);
        srv = std::make_unique<vtest::ServerProcess>(vtest::ServerProcess::Options{
            .extra_args = {"--database-max-connections", "8", "--sse-timeout", "120s", "--sse-keepalive-interval", "1s"},
            .env = {},
            .database_url = world().url(),
            .tag = "apithread"});
    }
    void TearDown() override {
        // The server uses the world's database, so it is stopped before the base class takes the
        // world down.
        srv.reset();
        vtest::WorldTest::TearDown();
    }

    // An unknown username throws std::out_of_range, so a typo fails the test instead of sending an
    // anonymous request.
    std::string tok(const std::string& username) { return tokens.at(username); }
    // The path has no leading slash, since "/api/v1/" is put in front. An empty `who` sends an
    // empty token and skips the lookup.
    vtest::HttpResponse req(const std::string& method, const std::string& path, const std::string& who, const std::string& body = "") {
        return call(*srv, method, "/api/v1/" + path, who.empty() ? "" : tok(who), body);
    }
    // Creates a thread through the API and answers its number.
    int new_thread(const std::string& scope, const std::string& who, const std::string& body = R"({"title":"t","body":"b"})") {
        // `scope` is a repository path such as T. On a failed create the expectation is recorded,
        // the test goes on and the caller gets 0.
        auto r = req("POST", scope + "/threads", who, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? static_cast<int>(json(r).at("number").as_int64()) : 0;
    }
    // `thread_path` is a repository path followed by "/threads/" and a number, and `body` is the
    // complete JSON. Failure gives 0, as in new_thread.
    int new_reply(const std::string& thread_path, const std::string& who, const std::string& body) {
        auto r = req("POST", thread_path + "/replies", who, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? static_cast<int>(json(r).at("number").as_int64()) : 0;
    }
    // A member that is not a string comes back as its JSON text: 3 gives "3" and null gives
    // "null", so a null and the string "null" look alike. A missing key throws.
    static std::string str(const boost::json::value& v, const char* key) {
        const auto& m = v.at(key);
        return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
    }
    static std::vector<std::string> keys(const boost::json::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    }
    // The member `key` of every element of an array answer (or of a page's results), in order.
    static std::vector<std::string> column(const vtest::HttpResponse& r, const char* key) {
        // The parsed value needs a name of its own because `items` refers into it during the loop.
        auto v = json(r);
        const auto& items = v.is_array() ? v.as_array() : v.at("results").as_array();
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(str(item, key));
        return out;
    }
    // Event rows of `kind` as "<summary key>=<value>" for the keys asked, oldest first.
    std::vector<std::string> events(const std::string& kind, const std::string& key) {
        // Both arguments are pasted into the SQL, so pass plain literals without quotes. Each row
        // is fetched by its offset: with two events the loop reads offsets 0 and 1, and with none
        // the result is empty. A summary without the key yields "null".
        std::vector<std::string> out;
        auto n = count("select count(*) as n from event where kind = '" + kind + "'");
        for (std::int64_t i = 0; i < n; ++i)
            out.push_back(apitest::sql(*srv, "select coalesce(summary->>'" + key + "', 'null') from event where kind = '" + kind +
                                                 "' order by id offset " + std::to_string(i) + " limit 1"));
        return out;
    }

    models::User olga, ann, bob, carl, root;
    models::Team core;
    models::Repo app, pub, priv;
    std::map<std::string, std::string> tokens;
    // A pointer, because the server can only be constructed once the world and its URL exist.
    std::unique_ptr<vtest::ServerProcess> srv;

    // Written without the "/api/v1/" prefix, ready to be passed to req, new_thread or, with a
    // thread number added, new_reply.
    const std::string T = "teams/core/repos/app";
    const std::string U = "users/ann/repos/pub";
    const std::string P = "users/ann/repos/priv";
};

}  // namespace threadtest
