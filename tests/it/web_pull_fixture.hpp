#pragma once
// One server and one world for the pull page suites: the owner of a public and a private repository, an
// outsider, staff, a team with an owner and a member and its private repository, with pulls made through the
// world's builders over branches the real git client wrote.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/branch_protection.hpp"
#include "vtest/world.hpp"
#include "web_support.hpp"

namespace webpulls {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WebPulls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "webpulls"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        ann = new models::User(world->user("ann"));
        bob = new models::User(world->user("bob"));
        boss = new models::User(world->user("boss", {.staff = true}));
        mia = new models::User(world->user("mia"));
        olga = new models::User(world->user("olga"));
        core = new models::Team(world->team("core", {{*olga, models::TeamMemberRole::Owner}, {*mia, models::TeamMemberRole::Member}}));
    }
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, boss, mia, olga}) delete u;
        delete core;
        delete world;
        delete srv;
    }

    static webtest::Browser as(const models::User* user) {
        webtest::Browser b(*srv);
        if (user) b.set_session({{"user_uuid", user->uuid.value.to_string()}});
        return b;
    }
    static std::string body(webtest::Browser& b, const std::string& target, int expect = 200) {
        auto r = b.get(target);
        EXPECT_EQ(r.status, expect) << target << "\n" << r.body.substr(0, 600);
        return webtest::unescaped(r.body);
    }
    // A pull into `target`'s main from a branch of its own holding one more commit.
    static models::RepoPull pull(const models::Repo& target, const models::User& author, const std::string& branch,
                                 const std::string& title,
                                 models::RepoPullVisibility visibility = models::RepoPullVisibility::Public) {
        world->commit(target, branch, branch + ".txt", "on " + branch + "\n", "main");
        return world->pull(target, author, {.source_ref = branch, .title = title, .visibility = visibility});
    }
    // Sets columns of a pull by SQL: `set` is e.g. "status = 'merged'".
    static void alter_pull(const models::RepoPull& p, const std::string& set) {
        world->exec("UPDATE repo_pull SET " + set + " WHERE id = " + std::to_string(p.id.value));
    }
    // Marks a pull merged with made-up commits (what the store requires of a merged pull).
    static void mark_merged(const models::RepoPull& p) {
        alter_pull(p, "status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = repeat('a', 40), "
                      "source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40)");
    }
    static void protect(const models::Repo& repo, models::NewBranchProtection rule) {
        pg::Executor db = world->db();
        auto made = world->run(models::branch_protection::create(db, repo.id, rule));
        if (!made) throw std::runtime_error("branch protection: " + made.error().message());
    }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User *ann, *bob, *boss, *mia, *olga;
    static models::Team* core;
};

inline vtest::ServerProcess* WebPulls::srv = nullptr;
inline vtest::World* WebPulls::world = nullptr;
inline models::User* WebPulls::ann = nullptr;
inline models::User* WebPulls::bob = nullptr;
inline models::User* WebPulls::boss = nullptr;
inline models::User* WebPulls::mia = nullptr;
inline models::User* WebPulls::olga = nullptr;
inline models::Team* WebPulls::core = nullptr;

}  // namespace webpulls
