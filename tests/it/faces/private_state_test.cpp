// A caller who may not read a private repository learns nothing of its state on any face: live, archived,
// deleted or inactive, every request of theirs (REST, MCP, the pages, Git; reads, maintainers' writes, locks,
// timers, skills and event scopes) answers as it does on the live repository, while whoever could read it
// hears that a deleted or inactive one is not there. A public repository that is deleted or inactive is not
// there for anyone. Each row is a caller and a repository, run once per state; each answer names its face and
// request.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../mcp/more_fixture.hpp"
#include "../shared/api_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "base/base64.hpp"
#include "vtest/test_db.hpp"

namespace {

constexpr char kTag[] = "privatestate";

struct Place {
    std::string rest;  // the REST prefix
    std::string page;  // the page path, also the Git path without ".git"
    std::string tool;  // the MCP locator
};

class PrivateStateFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.database_url = vtest::fresh_database(kTag)});
        world->state().repos_dir = srv->repos_dir();
        for (const char* name : {"ps_ann", "ps_bob", "ps_cal"}) users.emplace(name, world->user(name));
        users.emplace("ps_sue", world->user("ps_sue", {.staff = true}));
        for (const auto& [name, u] : users) tokens[name] = world->token(u);
        // ps_ann made every repository and owns the team; ps_bob is a member of it, a stranger to ps_ann's own.
        auto core = world->team(
            "ps-core", {{users.at("ps_ann"), models::TeamMemberRole::Owner}, {users.at("ps_bob"), models::TeamMemberRole::Member}});
        const auto priv = models::RepoVisibility::Private;
        world->repo(users.at("ps_ann"), "vault", {.visibility = priv, .on_disk = true});
        world->repo(users.at("ps_ann"), "app", {.team = core.id, .visibility = priv, .on_disk = true});
        world->repo(users.at("ps_ann"), "open", {.on_disk = true});
    }
    static void TearDownTestSuite() {
        users.clear();
        PageSuite::TearDownTestSuite();
    }

    static void set_state(const std::string& state) {
        std::string set = "status = 'active', is_active = true";
        if (state == "archived") set = "status = 'archived', is_active = true";
        if (state == "deleted") set = "status = 'deleted', is_active = true";
        if (state == "inactive") set = "status = 'active', is_active = false";
        world->exec("update repo set " + set + " where slug in ('vault', 'app', 'open')");
    }

    static std::string request_uuid() {
        static int n = 0;
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++n);
        return text;
    }

    // Every request of the row, one answer each, "<face> <request>: <answer>". "" is nobody signed in.
    static std::vector<std::string> answers(const std::string& who, const Place& at) {
        const std::string token = who.empty() ? "" : tokens.at(who);
        std::vector<std::string> out;
        auto rest = [&](const std::string& method, const std::string& path, const std::string& body = "") {
            out.push_back("rest " + method + " " + path + ": " +
                          apitest::outcome(apitest::call(*srv, method, at.rest + path, token, body)));
        };
        rest("GET", "");
        rest("GET", "/pulls");
        rest("GET", "/threads");
        rest("GET", "/forks");
        rest("GET", "/protections");
        rest("GET", "/uploads");
        rest("POST", "/protections",
             R"({"branch_pattern":"p/*","require_pull":false,"require_pull_single_commit":false,"require_fastforward":false,)"
             R"("require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})");
        rest("POST", "/locks/held/tickets", R"({"request_uuid":")" + request_uuid() + "\"}");
        rest("POST", "/timers", R"({"message":"m","run_in":"1h"})");
        rest("GET", "/skills");
        // The events of the repository's scope, listed and in a user's history.
        const std::string scope = "repo:" + at.tool;
        out.push_back("rest events: " + apitest::outcome(apitest::call(*srv, "GET", "/api/v1/events?scope=" + scope, token)));
        out.push_back("rest history: " +
                      apitest::outcome(apitest::call(*srv, "GET", "/api/v1/users/ps_ann/history?scope%5B%5D=" + scope, token)));
        auto mcp = [&](const std::string& name, boost::json::object args) {
            args["repo"] = at.tool;
            auto r = apitest::call(*srv, "POST", "/api/v1/mcp", token,
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" +
                                       boost::json::serialize(args) + "}}");
            std::string answer = std::to_string(r.status);
            if (r.status == 200) {
                auto result = boost::json::parse(r.body).at("result");
                const auto* flag = result.as_object().if_contains("isError");
                answer = flag && flag->as_bool() ? std::string(result.at("content").at(0).at("text").as_string()) : "ok";
            }
            out.push_back("mcp " + name + ": " + answer);
        };
        mcp("get_repo", {});
        mcp("list_file_uploads", {});
        mcp("get_file_at_ref", {{"ref", "main"}, {"path", "README.md"}});
        mcp("acquire_lock", {{"lock_name", "held"}, {"request_uuid", request_uuid()}});
        mcp("create_timer", {{"message", "m"}, {"run_in", "1h"}});
        auto skills = apitest::call(
            *srv, "POST", "/api/v1/mcp", token,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_skills","arguments":{"scope":")" + at.tool + R"("}}})");
        out.push_back("mcp list_skills: " + std::to_string(skills.status) + " " + skills.body.substr(0, 160));
        auto browser = who.empty() ? webtest::Browser(*srv) : as(users.at(who));
        for (const std::string page : {"", "/threads", "/pulls", "/commits", "/branches/main/blob/README.md"}) {
            auto r = browser.get(at.page + page);
            out.push_back("page " + page + ": " + std::to_string(r.status) + " " + r.header("location").value_or(""));
        }
        std::vector<std::pair<std::string, std::string>> headers;
        if (!who.empty()) headers.emplace_back("authorization", "Basic " + base::base64::encode(who + ":" + token));
        auto git = srv->get(at.page + ".git/info/refs?service=git-upload-pack", headers);
        out.push_back("git: " + std::to_string(git.status) + (git.header("www-authenticate") ? " challenge" : ""));
        return out;
    }

    // The answer of the request named by `start` in a row's answers.
    static std::string answer_of(const std::vector<std::string>& row, const std::string& start) {
        for (const auto& a : row)
            if (a.rfind(start + ": ", 0) == 0) return a.substr(start.size() + 2);
        return "<none>";
    }

    static inline const Place kVault{"/api/v1/users/ps_ann/repos/vault", "/ps_ann/vault", "ps_ann/vault"};
    static inline const Place kApp{"/api/v1/teams/ps-core/repos/app", "/teams/ps-core/app", "teams/ps-core/app"};
    static inline const Place kOpen{"/api/v1/users/ps_ann/repos/open", "/ps_ann/open", "ps_ann/open"};
    static inline std::map<std::string, models::User> users;
    static inline std::map<std::string, std::string> tokens;
};

TEST_F(PrivateStateFaces, WhoMayNotReadAPrivateRepositoryHearsTheSameInEveryState) {
    struct Row {
        std::string who, name;
        Place at;
        bool stranger;
    };
    const std::vector<Row> rows = {
        {"", "vault", kVault, true},        {"ps_cal", "vault", kVault, true},
        {"ps_bob", "vault", kVault, true},  {"", "app", kApp, true},
        {"ps_cal", "app", kApp, true},      {"ps_ann", "vault", kVault, false},
        {"ps_sue", "vault", kVault, false}, {"ps_ann", "app", kApp, false},
        {"ps_bob", "app", kApp, false},     {"ps_sue", "app", kApp, false},
    };
    std::map<std::string, std::map<std::string, std::vector<std::string>>> heard;  // state, then row
    for (const std::string state : {"live", "archived", "deleted", "inactive"}) {
        set_state(state);
        for (const auto& row : rows) heard[state][row.who + " " + row.name] = answers(row.who, row.at);
    }
    set_state("live");

    for (const auto& row : rows) {
        const std::string key = row.who + " " + row.name;
        SCOPED_TRACE(key);
        const auto& live = heard["live"][key];
        if (row.stranger) {
            // Refused on the live repository in each face's own words...
            const bool team = row.name == "app";
            if (row.who.empty()) {
                EXPECT_EQ(answer_of(live, "rest GET "), "401 api_token: Invalid API token.");
                EXPECT_EQ(answer_of(live, "git"), "401 challenge");
            } else {
                EXPECT_EQ(answer_of(live, "rest GET "), team ? "403 staff_or_member: Only available to team members."
                                                             : "403 repo_access: You do not have access to this repo.");
                EXPECT_EQ(answer_of(live, "mcp get_repo"), "Repo not found.");
                EXPECT_EQ(answer_of(live, "page "), "403 ");
                EXPECT_EQ(answer_of(live, "git"), "403");
            }
            // ...and alike in every other state.
            for (const std::string state : {"archived", "deleted", "inactive"}) EXPECT_EQ(heard[state][key], live) << state;
            continue;
        }
        // Whoever may read it reads it live and archived, and hears that it is gone once deleted or inactive.
        EXPECT_EQ(answer_of(live, "rest GET "), "200");
        EXPECT_EQ(answer_of(live, "page "), "200 ");
        EXPECT_EQ(answer_of(live, "page /branches/main/blob/README.md"), "200 ");
        EXPECT_EQ(answer_of(live, "git"), "200");
        EXPECT_EQ(answer_of(heard["archived"][key], "rest GET "), "200");
        for (const std::string state : {"deleted", "inactive"}) {
            const auto& gone = heard[state][key];
            EXPECT_EQ(answer_of(gone, "rest GET "), "404 repo_not_found: repo with slug '" + row.name + "' not found.") << state;
            EXPECT_EQ(answer_of(gone, "rest GET /pulls"), "404 repo_not_found: repo with slug '" + row.name + "' not found.") << state;
            EXPECT_EQ(answer_of(gone, "page "), "404 ") << state;
            EXPECT_EQ(answer_of(gone, "git"), "404") << state;
        }
    }
}

TEST_F(PrivateStateFaces, APublicRepositoryDeletedOrInactiveIsNotThereForAnyone) {
    for (const std::string state : {"deleted", "inactive"}) {
        set_state(state);
        for (const std::string who : {"", "ps_cal", "ps_bob", "ps_ann", "ps_sue"}) {
            SCOPED_TRACE(state + " as " + (who.empty() ? "nobody" : who));
            auto row = answers(who, kOpen);
            if (!who.empty()) {
                EXPECT_EQ(answer_of(row, "rest GET "), "404 repo_not_found: repo with slug 'open' not found.");
                EXPECT_EQ(answer_of(row, "rest GET /threads"), "404 repo_not_found: repo with slug 'open' not found.");
            }
            EXPECT_EQ(answer_of(row, "page "), "404 ");
            EXPECT_EQ(answer_of(row, "page /threads"), "404 ");
            EXPECT_EQ(answer_of(row, "git"), "404");
        }
    }
    set_state("live");
}

}  // namespace
