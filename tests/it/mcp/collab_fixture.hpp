#pragma once
// The world of the collaboration tool suites: a server over a world's database and repositories directory,
// so repositories are made through the stores, their content with the real git client, and every tool is
// called over HTTP through the MCP endpoint as an agent calls it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"

namespace collabtest {

// One tool answer: its text and whether it is an error.
struct Answer {
    std::string text;
    bool error = false;
    boost::json::value json() const { return boost::json::parse(text); }
};

class CollabWorld : public ::testing::Test {
protected:
    static void start(const std::string& tag) {
        world = new vtest::World();
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.database_url = world->url(), .tag = tag});
        world->state().repos_dir = srv->repos_dir();
    }
    static void stop() {
        delete srv;
        srv = nullptr;
        delete world;
        world = nullptr;
    }
    void TearDown() override {
        if (HasFailure() && srv) std::cerr << "--- server output ---\n" << srv->output() << "\n---\n";
    }

    // Calls `name` with `arguments` (a JSON text; empty sends none) as the owner of `token`.
    static Answer tool(const std::string& name, const std::string& arguments, const std::string& token) {
        std::string params = R"({"name":")" + name + "\"";
        if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
        auto r =
            apitest::call(*srv, "POST", "/api/v1/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}");
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return {r.body, true};
        auto result = boost::json::parse(r.body).at("result");
        const auto* flag = result.as_object().if_contains("isError");
        return {std::string(result.at("content").at(0).at("text").as_string()), flag && flag->as_bool()};
    }
    // The answer's text when it is an error, else "ok": one text per call for tables.
    static std::string outcome(const Answer& a) { return a.error ? a.text : "ok"; }

    static std::vector<std::string> keys(const boost::json::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    }
    static std::string str(const boost::json::value& v, const char* key) { return apitest::str(v, key); }

    // A repository with its bare directory under the server's repositories directory (main holds README.md).
    static models::Repo repo(const models::User& creator, const std::string& slug, vtest::RepoOptions options = {}) {
        options.on_disk = true;
        return world->repo(creator, slug, std::move(options));
    }
    static std::string commit(const models::Repo& repo, const std::string& branch, const std::string& file, const std::string& body,
                              const std::string& base = "") {
        return world->commit(repo, branch, file, body, base);
    }
    // The commit a reference names in the server's copy of a repository, "" when none.
    static std::string rev(const models::Repo& repo, const std::string& name) {
        auto r = vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " rev-parse -q --verify " +
                                     vtest::git_cli::quote(name));
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return r.status == 0 ? out : "";
    }

    // A fresh fetch over HTTP as `user` with `token`: the commit `branch` names in what the client received.
    static std::string fetched_tip(const std::string& git_path, const std::string& user, const std::string& token,
                                   const std::string& branch) {
        vtest::TempDir tmp;
        const std::string url = "http://" + user + ":" + token + "@127.0.0.1:" + std::to_string(srv->port()) + git_path;
        const std::string dir = vtest::git_cli::quote(tmp / "c.git");
        vtest::git_cli::sh("git init -q --bare " + dir);
        vtest::git_cli::sh("git --git-dir=" + dir + " fetch -q " + vtest::git_cli::quote(url) + " '+refs/heads/*:refs/heads/*'");
        auto r = vtest::git_cli::run("git --git-dir=" + dir + " rev-parse " + vtest::git_cli::quote(branch));
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    static vtest::World* world;
    static vtest::ServerProcess* srv;
};

inline vtest::World* CollabWorld::world = nullptr;
inline vtest::ServerProcess* CollabWorld::srv = nullptr;

}  // namespace collabtest
