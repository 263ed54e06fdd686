#pragma once
// The world the pull and review suites stand on: a server over a world's database, whose repositories the world
// makes in the server's own repositories directory, so that Git content is written with the real git client
// and read back over HTTP.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "db/branch_protection.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"

namespace pulltest {

using apitest::error_of;
using apitest::json;

class PullWorld : public ::testing::Test {
protected:
    static void start(const std::string& tag) {
        world = new vtest::World();
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.database_url = world->url(), .tag = tag});
        world->state().repos_dir = srv->repos_dir();
    }
    // The server's own lines are shown for a failed test.
    static void stop(bool failed = false) {
        if (failed && srv) std::cerr << "--- server output ---\n" << srv->output() << "\n---\n";
        delete srv;
        srv = nullptr;
        delete world;
        world = nullptr;
    }

    static vtest::HttpResponse call(const std::string& method, const std::string& path, const std::string& token,
                                    const std::string& body = "") {
        return apitest::call(*srv, method, "/api/v1" + path, token, body);
    }
    // "<status>" for a success, else "<status> <error>: <detail>".
    static std::string outcome(const vtest::HttpResponse& r) {
        if (r.status >= 200 && r.status < 300) return std::to_string(r.status);
        return error_of(r);
    }
    static std::string str(const boost::json::value& v, const char* key) {
        const auto& m = v.at(key);
        return m.is_null() ? "null" : std::string(m.as_string());
    }
    static std::vector<std::string> keys(const boost::json::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    }
    static std::string body_of(const boost::json::object& o) { return boost::json::serialize(o); }

    // GETs of paths each of which refuses its path or query: a token the store refuses is refused first,
    // whether unknown, revoked, or of a user made inactive.
    static void expect_token_refused_first(const models::User& user, const std::string& token, const std::vector<std::string>& paths) {
        const std::string id = std::to_string(user.id.value);
        auto each = [&](const std::string& as, const std::string& expected) {
            for (const auto& p : paths) EXPECT_EQ(outcome(call("GET", p, as)), expected) << p;
        };
        each("no-such-token", "401 api_token: Invalid API token.");
        world->exec("update api_token set status = 'revoked' where user_id = " + id);
        each(token, "403 api_token_inactive: API token is inactive.");
        world->exec("update api_token set status = 'active' where user_id = " + id);
        world->exec("update user_ set is_active = false where id = " + id);
        each(token, "403 user_inactive: User account is inactive.");
        world->exec("update user_ set is_active = true where id = " + id);
    }

    // A pull created over REST; fails the test unless the answer is 201.
    static boost::json::value open_pull(const std::string& scope, const std::string& token, const std::string& source_repo,
                                        const std::string& source_ref, const std::string& title = "a pull", const std::string& extra = "") {
        auto r = call("POST", scope + "/pulls", token,
                      R"({"source_repo":")" + source_repo + R"(","source_ref":")" + source_ref + R"(","target_ref":"main","title":")" +
                          title + "\"" + extra + "}");
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? json(r) : boost::json::value(nullptr);
    }

    static models::BranchProtection protect(const models::Repo& repo, models::NewBranchProtection rule) {
        pg::Executor db = world->db();
        auto made = world->run(models::branch_protection::create(db, repo.id, rule));
        if (!made) throw std::runtime_error("branch protection: " + made.error().message());
        return *made;
    }

    // The commit a branch or reference names in a repository, read with git from the server's directory.
    static std::string rev(const models::Repo& repo, const std::string& name) {
        auto r = vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " rev-parse -q --verify " +
                                     vtest::git_cli::quote(name));
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return r.status == 0 ? out : "";
    }
    // Copies the branch `main` of one repository into another (a fork's starting point).
    static void copy_main(const models::Repo& from, const models::Repo& to) {
        vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(from)) + " push -q " +
                           vtest::git_cli::quote(world->repo_dir(to)) + " main:main");
    }
    // A fresh clone over HTTP as `user` with `token`; the commit `branch` names there.
    static std::string fetched_tip(const std::string& git_path, const std::string& user, const std::string& token,
                                   const std::string& branch) {
        vtest::TempDir tmp;
        std::string url = "http://" + user + ":" + token + "@127.0.0.1:" + std::to_string(srv->port()) + git_path;
        vtest::git_cli::sh("git clone -q --bare " + vtest::git_cli::quote(url) + " " + vtest::git_cli::quote(tmp / "c.git"));
        auto r =
            vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(tmp / "c.git") + " rev-parse " + vtest::git_cli::quote(branch));
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    static std::int64_t count(const std::string& sql) { return world->count(sql); }

    static vtest::World* world;
    static vtest::ServerProcess* srv;
};

inline vtest::World* PullWorld::world = nullptr;
inline vtest::ServerProcess* PullWorld::srv = nullptr;

}  // namespace pulltest
