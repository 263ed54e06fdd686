// What a pull changes, as every face shows it: a pull whose source is another, private repository shows its
// files, diffs and commits only to those who may read that source; a merged pull's page shows the commits
// recorded when it was merged, wherever its source branch went since, while the MCP tools compare its branch
// tips as they are now.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../mcp/collab_fixture.hpp"
#include "../shared/web_support.hpp"

namespace {

using collabtest::Answer;

class PullComparisonFaces : public collabtest::CollabWorld {
protected:
    static void SetUpTestSuite() {
        start("pullcmp");
        users["alice"] = world->user("alice");
        users["bob"] = world->user("bob");
        users["sue"] = world->user("sue", {.staff = true});
        for (const auto& [name, u] : users) tokens[name] = world->token(u);
        auto core =
            world->team("core", {{users.at("alice"), models::TeamMemberRole::Owner}, {users.at("bob"), models::TeamMemberRole::Member}});
        auto app = repo(users.at("alice"), "app", {.team = core.id, .visibility = models::RepoVisibility::Private});
        auto secret = repo(users.at("alice"), "secret", {.visibility = models::RepoVisibility::Private});
        copy_main(app, secret);
        commit(secret, "leak", "secret.txt", "hidden words\n", "main");
        auto created = call("create_pull",
                            R"({"repo":"teams/core/app","source_repo":"alice/secret","source_ref":"leak","title":"From my own"})", "alice");
        ASSERT_FALSE(created.error) << created.text;
        ASSERT_EQ(str(created.json(), "visibility"), "private");
    }
    static void TearDownTestSuite() { stop(); }

    static Answer call(const std::string& name, const std::string& args, const std::string& who) {
        return tool(name, args, tokens.at(who));
    }
    static void copy_main(const models::Repo& from, const models::Repo& to) {
        vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(from)) + " push -q -f " +
                           vtest::git_cli::quote(world->repo_dir(to)) + " main:main");
    }
    static webtest::Browser browser(const std::string& who) {
        webtest::Browser b(*srv);
        b.set_session({{"user_uuid", users.at(who).uuid.value.to_string()}});
        return b;
    }
    // Every value of `attribute` in a page, in order.
    static std::vector<std::string> attribute_values(const std::string& page, const std::string& attribute) {
        std::vector<std::string> out;
        const std::regex re(attribute + "=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
        return out;
    }

    static inline std::map<std::string, models::User> users;
    static inline std::map<std::string, std::string> tokens;
};

// What a face answered: a short word for the outcome (the HTTP status, or "ok" and the error text of a tool)
// and the text it showed.
struct Shown {
    std::string outcome;
    std::string text;
};

TEST_F(PullComparisonFaces, PrivateSourceIsShownOnlyToItsReaders) {
    // bob is a member of the target's team, yet may not read the source repository.
    EXPECT_EQ(apitest::call(*srv, "GET", "/api/v1/users/alice/repos/secret", tokens.at("bob")).status, 403);

    auto from_tool = [](const std::string& name) {
        return [name](const std::string& who) {
            auto a = call(name, R"({"repo":"teams/core/app","pull_number":1})", who);
            return Shown{outcome(a), a.text};
        };
    };
    auto from_page = [](const std::string& target) {
        return [target](const std::string& who) {
            auto b = browser(who);
            auto r = b.get(target);
            return Shown{std::to_string(r.status), webtest::unescaped(r.body)};
        };
    };
    auto from_api = [](const std::string& target) {
        return [target](const std::string& who) {
            auto r = apitest::call(*srv, "GET", "/api/v1" + target, tokens.at(who));
            return Shown{std::to_string(r.status), r.body};
        };
    };
    const std::string hidden = "The changes of this pull are shown only to readers of its source repository.";
    struct Face {
        std::string name;
        std::function<Shown(const std::string&)> ask;
        std::string reader_outcome;
        std::vector<std::string> reader_sees;  // each shown to a reader of the source
        std::string refused_outcome;           // what the others get
        std::string refused_says;              // a text their answer holds ("" for none)
    };
    const std::vector<Face> faces = {
        {"MCP get_pull_diff", from_tool("get_pull_diff"), "ok", {"\"path\":\"secret.txt\"", "+hidden words"}, hidden, ""},
        {"MCP get_pull_files", from_tool("get_pull_files"), "ok", {"\"path\":\"secret.txt\"", "\"file_count\":1"}, hidden, ""},
        {"web pull page", from_page("/teams/core/app/pulls/1"), "200", {"data-file=\"secret.txt\"", "data-commit="}, "200", hidden},
        {"web diff of one file", from_page("/teams/core/app/pulls/1/diff/1"), "200", {"hidden words"}, "404", ""},
        // The answers below show no comparison to anyone: they must not start to for the others.
        {"REST pull", from_api("/teams/core/repos/app/pulls/1"), "200", {"\"source_repo\":\"alice/secret\""}, "200", ""},
        {"REST pull protection", from_api("/teams/core/repos/app/pulls/1/protection"), "200", {}, "200", ""},
        {"MCP pull context", from_tool("get_pull_context"), "ok", {"\"source_ref\":\"leak\""}, "ok", ""},
    };
    struct Viewer {
        std::string who;
        bool reads_source;
    };
    const std::vector<Viewer> viewers = {{"alice", true}, {"sue", true}, {"bob", false}};
    for (const auto& face : faces) {
        for (const auto& v : viewers) {
            SCOPED_TRACE(face.name + " as " + v.who);
            const Shown shown = face.ask(v.who);
            if (v.reads_source) {
                EXPECT_EQ(shown.outcome, face.reader_outcome) << shown.text.substr(0, 600);
                for (const auto& part : face.reader_sees) { EXPECT_NE(shown.text.find(part), std::string::npos) << part; }
                continue;
            }
            EXPECT_EQ(shown.outcome, face.refused_outcome) << shown.text.substr(0, 600);
            if (!face.refused_says.empty()) { EXPECT_NE(shown.text.find(face.refused_says), std::string::npos); }
            for (const char* leak : {"secret.txt", "hidden words", "data-commit="}) {
                EXPECT_EQ(shown.text.find(leak), std::string::npos) << leak;
            }
        }
    }
}

// A merged pull's page shows the files and commits it merged after its source branch moved on; the MCP tools
// compare the branch tips as they are now, the hidden head of a pull from another repository brought to the
// source branch again (the merge removed it). Within one repository and from another one.
TEST_F(PullComparisonFaces, MergedPullShowsWhatItMergedOnThePageAndItsBranchTipsOverMcp) {
    struct Case {
        std::string name;
        std::string target_slug;
        std::string fork_slug;  // "" for a pull within the target
    };
    const std::vector<Case> cases = {{"within one repository", "tool", ""}, {"from another repository", "tool2", "tool2-fork"}};
    const models::User& alice = users.at("alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = repo(alice, c.target_slug);
        auto source = target;
        std::string source_arg;
        if (!c.fork_slug.empty()) {
            source = repo(alice, c.fork_slug);
            copy_main(target, source);
            source_arg = R"(,"source_repo":"alice/)" + c.fork_slug + "\"";
        }
        commit(source, "topic", "merged.txt", "merged\n", "main");
        const std::string args = R"({"repo":"alice/)" + c.target_slug + R"(","pull_number":1})";
        auto created =
            call("create_pull", R"({"repo":"alice/)" + c.target_slug + R"(","source_ref":"topic","title":"t")" + source_arg + "}", "alice");
        ASSERT_FALSE(created.error) << created.text;
        auto merged = call("merge_pull", args, "alice");
        ASSERT_FALSE(merged.error) << merged.text;
        const auto pull = merged.json().at("pull");
        const std::string recorded_source = str(pull, "source_oid_at_merge");
        ASSERT_EQ(recorded_source.size(), 40u);

        const std::string later = commit(source, "topic", "later.txt", "after the merge\n");

        auto files = call("get_pull_files", args, "alice");
        ASSERT_FALSE(files.error) << files.text;
        const auto f = files.json();
        std::vector<std::string> tool_paths;
        for (const auto& e : f.at("files").as_array()) tool_paths.push_back(str(e, "path"));
        EXPECT_EQ(tool_paths, std::vector<std::string>{"later.txt"});
        EXPECT_EQ(str(f, "source_oid"), later);
        EXPECT_EQ(str(f, "target_oid"), rev(target, "refs/heads/main"));
        auto diff = call("get_pull_diff", args, "alice");
        ASSERT_FALSE(diff.error) << diff.text;
        EXPECT_NE(str(diff.json(), "content").find("+after the merge"), std::string::npos);

        auto b = browser("alice");
        auto r = b.get("/alice/" + c.target_slug + "/pulls/1");
        ASSERT_EQ(r.status, 200);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_EQ(attribute_values(page, "data-file"), std::vector<std::string>{"merged.txt"});
        EXPECT_EQ(attribute_values(page, "data-commit"), std::vector<std::string>{recorded_source});
    }
}

// A merged or closed pull from another repository whose source branch is gone is compared over MCP against the
// hidden head it has: a merged one has none left (the merge removed it), a closed one keeps its own.
TEST_F(PullComparisonFaces, GoneSourceBranchOfAFinishedPullFromAnotherRepositoryOverMcp) {
    const models::User& alice = users.at("alice");
    auto target = repo(alice, "gone");
    auto source = repo(alice, "gone-fork");
    copy_main(target, source);
    const std::string tip = commit(source, "merged-topic", "m.txt", "m\n", "main");
    commit(source, "closed-topic", "c.txt", "c\n", "main");
    for (const char* branch : {"merged-topic", "closed-topic"}) {
        auto created = call(
            "create_pull",
            std::string(R"({"repo":"alice/gone","source_repo":"alice/gone-fork","source_ref":")") + branch + R"(","title":"t"})", "alice");
        ASSERT_FALSE(created.error) << created.text;
    }
    ASSERT_FALSE(call("merge_pull", R"({"repo":"alice/gone","pull_number":1})", "alice").error);
    ASSERT_FALSE(call("close_pull", R"({"repo":"alice/gone","pull_number":2})", "alice").error);
    for (const char* branch : {"merged-topic", "closed-topic"})
        vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(source)) + " branch -q -D " + branch);

    auto merged = call("get_pull_files", R"({"repo":"alice/gone","pull_number":1})", "alice");
    EXPECT_TRUE(merged.error);
    EXPECT_EQ(merged.text, "Source ref 'merged-topic' could not be resolved.");
    auto closed = call("get_pull_files", R"({"repo":"alice/gone","pull_number":2})", "alice");
    ASSERT_FALSE(closed.error) << closed.text;
    std::vector<std::string> paths;
    const auto listed = closed.json();
    for (const auto& e : listed.at("files").as_array()) paths.push_back(str(e, "path"));
    // main moved to the merged pull's commit since, so the comparison of the tips shows it reversed.
    EXPECT_EQ(paths, (std::vector<std::string>{"c.txt", "m.txt"}));
    EXPECT_EQ(rev(target, "refs/heads/main"), tip);
}

}  // namespace
