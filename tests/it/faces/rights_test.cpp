// The rights an operation enforces and the pages read for their controls, each held to one rule on every face
// that asks it: who may change a pull's refs, who sees a user's e-mail address, staff or the user themself,
// who manages a team's timers, and a staff change of an archived or deleted repository's settings. Each table
// runs one row per caller through every face; a face that decides the right on its own answers a row otherwise.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "../mcp/more_fixture.hpp"
#include "../shared/api_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr char kTag[] = "rightsfaces";
class RightsFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.database_url = vtest::fresh_database(kTag)});
        world->state().repos_dir = srv->repos_dir();
        ann = new models::User(world->user("rt_ann"));
        bob = new models::User(world->user("rt_bob"));
        sam = new models::User(world->user("rt_sam", {.staff = true}));
        carl = new models::User(world->user("rt_carl"));
        team = new models::Team(world->team("rt-team", {{*ann, models::TeamMemberRole::Owner}, {*bob, models::TeamMemberRole::Member}}));
        auto repo = world->repo(*ann, "refs", {.on_disk = true});
        world->commit(repo, "topic", "topic.txt", "a change\n", "main");
        auto pull = world->pull(repo, *bob, {.source_ref = "topic"});
        world->review(pull, *bob);
        world->repo(*bob, "secret", {.visibility = models::RepoVisibility::Private});
        world->repo(*ann, "frozen", {.on_disk = true});
        world->exec("update repo set status = 'archived' where slug = 'frozen'");
        world->repo(*ann, "gone", {.on_disk = true});
        world->exec("update repo set status = 'deleted' where slug = 'gone'");
        for (const auto* u : {ann, bob, sam, carl}) tokens.push_back(world->token(*u));
    }
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, sam, carl}) delete u;
        delete team;
        PageSuite::TearDownTestSuite();
    }
    static const std::string& token_of(const models::User* u) {
        const std::vector<const models::User*> all{ann, bob, sam, carl};
        return tokens[static_cast<std::size_t>(std::find(all.begin(), all.end(), u) - all.begin())];
    }
    static boost::json::value mcp_json(const models::User* u, const std::string& tool, const boost::json::object& args) {
        auto a = mcpmore::call_tool(*srv, tool, boost::json::serialize(args), token_of(u));
        if (a.error) return boost::json::value(nullptr);
        return boost::json::parse(a.text);
    }

    static inline models::User *ann = nullptr, *bob = nullptr, *sam = nullptr, *carl = nullptr;
    static inline models::Team* team = nullptr;
    static inline std::vector<std::string> tokens;
};

// The refs of a pull are its author's and staff's to change, and only where the pull may be changed at all:
// the repository's owner may change its title but not its refs; a reader neither.
TEST_F(RightsFaces, WhoMayChangeAPullsRefs) {
    const std::string pull = "/rt_ann/refs/pulls/1";
    auto rest = [&](const models::User* u) {
        auto r = apitest::call(*srv, "PUT", "/api/v1/users/rt_ann/repos/refs/pulls/1", token_of(u), R"({"target_ref":"main"})");
        if (r.status == 200) return std::string("allowed");
        if (holds(r.body, "repo_pull_ref_write_access")) return std::string("refs refused");
        return r.status == 403 || r.status == 404 ? std::string("no right") : "other: " + apitest::outcome(r);
    };
    auto mcp_update = [&](const models::User* u) {
        boost::json::object args{{"repo", "rt_ann/refs"}, {"pull_number", 1}, {"target_ref", "main"}};
        auto a = mcpmore::call_tool(*srv, "update_pull", boost::json::serialize(args), token_of(u));
        if (!a.error) return std::string("allowed");
        return holds(a.text, "Write access to pull ref required.") ? std::string("refs refused") : std::string("no right");
    };
    auto mcp_shown = [&](const models::User* u) {
        auto v = mcp_json(u, "get_pull_context", {{"repo", "rt_ann/refs"}, {"pull_number", 1}});
        if (v.is_null()) return std::string("unreadable");
        const auto& p = v.at("permissions").as_object();
        if (p.at("can_update_refs").as_bool()) return std::string("allowed");
        return p.at("can_update_content").as_bool() ? std::string("refs refused") : std::string("no right");
    };
    auto web_shown = [&](const models::User* u) {
        auto r = as(*u).get(pull + "/edit");
        if (holds(r.body, "name=\"target_ref\"")) return std::string("allowed");
        if (holds(r.body, "Only the pull's author can change its branches.")) return std::string("refs refused");
        return std::string("no right");
    };
    auto web_update = [&](const models::User* u) {
        auto b = as(*u);
        const std::string token = b.csrf_token("/");
        auto r = b.post_form(pull + "/update", {{"csrf_token", token},
                                                {"title", "Pull of topic"},
                                                {"body", ""},
                                                {"status", "open"},
                                                {"source_ref", "topic"},
                                                {"target_ref", "main"}});
        if (r.status == 303) return std::string("allowed");
        return holds(r.body, "Only the pull creator can change refs.") ? std::string("refs refused") : std::string("no right");
    };
    struct Row {
        const models::User* const* caller;
        std::string expected;
    };
    for (const auto& row : std::vector<Row>{{&bob, "allowed"}, {&sam, "allowed"}, {&ann, "refs refused"}, {&carl, "no right"}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(mcp_shown(u), row.expected) << "MCP context " << u->username.value;
        EXPECT_EQ(web_shown(u), row.expected) << "edit page " << u->username.value;
        EXPECT_EQ(rest(u), row.expected) << "REST " << u->username.value;
        EXPECT_EQ(mcp_update(u), row.expected) << "MCP update " << u->username.value;
        EXPECT_EQ(web_update(u), row.expected) << "page update " << u->username.value;
    }
}

// A user's e-mail address reaches the user themself and staff, nobody else, wherever an answer shows them.
TEST_F(RightsFaces, WhoSeesAUsersEmailAddress) {
    const std::string email = "rt_bob@example.com";
    auto web_user_page = [&](const models::User* u) { return holds((u ? as(*u) : webtest::Browser(*srv)).get("/rt_bob").body, email); };
    auto rest_reviews = [&](const models::User* u) {
        auto r = apitest::call(*srv, "GET", "/api/v1/users/rt_ann/repos/refs/pulls/1/reviews", token_of(u));
        EXPECT_EQ(r.status, 200) << r.body;
        return holds(r.body, email);
    };
    auto mcp_reviews = [&](const models::User* u) {
        auto v = mcp_json(u, "get_pull_context", {{"repo", "rt_ann/refs"}, {"pull_number", 1}});
        return holds(boost::json::serialize(v), email);
    };
    struct Row {
        const models::User* const* caller;
        bool sees;
    };
    for (const auto& row : std::vector<Row>{{&bob, true}, {&sam, true}, {&ann, false}, {&carl, false}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(web_user_page(u), row.sees) << "user page " << u->username.value;
        EXPECT_EQ(rest_reviews(u), row.sees) << "REST reviews " << u->username.value;
        EXPECT_EQ(mcp_reviews(u), row.sees) << "MCP pull context " << u->username.value;
    }
    EXPECT_FALSE(web_user_page(nullptr)) << "user page signed out";
}

// What is a user's own (their account's record, their repositories' list, their tokens, their private
// repositories on their page) is theirs and staff's.
TEST_F(RightsFaces, StaffOrTheUserThemself) {
    auto rest = [&](const models::User* u, const std::string& target) {
        auto r = apitest::call(*srv, "GET", target, token_of(u));
        if (r.status == 200) return std::string("allowed");
        return holds(r.body, "staff_or_self") ? std::string("refused") : "other: " + apitest::outcome(r);
    };
    auto web = [&](const models::User* u) {
        auto r = as(*u).get("/rt_bob");
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        return holds(r.body, "data-repo=\"secret\"") ? std::string("allowed") : std::string("refused");
    };
    struct Row {
        const models::User* const* caller;
        std::string expected;
    };
    for (const auto& row : std::vector<Row>{{&bob, "allowed"}, {&sam, "allowed"}, {&ann, "refused"}, {&carl, "refused"}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(rest(u, "/api/v1/users/rt_bob"), row.expected) << "REST user " << u->username.value;
        EXPECT_EQ(rest(u, "/api/v1/users/rt_bob/repos"), row.expected) << "REST repos " << u->username.value;
        EXPECT_EQ(rest(u, "/api/v1/api-tokens?username=rt_bob"), row.expected) << "REST tokens " << u->username.value;
        EXPECT_EQ(web(u), row.expected) << "user page " << u->username.value;
    }
}

// A team's timers are its owners'; the pages, which name the team by its row, admit staff too, while REST and
// MCP, which name it by its slug, give staff no exception.
TEST_F(RightsFaces, WhoManagesATeamsTimers) {
    auto rest = [&](const models::User* u) {
        auto r = apitest::call(*srv, "GET", "/api/v1/teams/rt-team/timers", token_of(u));
        return r.status == 200 ? std::string("allowed") : r.status == 403 ? std::string("refused") : "other: " + apitest::outcome(r);
    };
    auto mcp = [&](const models::User* u) {
        auto a = mcpmore::call_tool(*srv, "list_timers", R"({"team":"rt-team"})", token_of(u));
        if (!a.error) return std::string("allowed");
        return holds(a.text, "Only a team owner can manage team timers.") ? std::string("refused") : "other: " + a.text;
    };
    auto web = [&](const models::User* u) {
        auto r = as(*u).get("/profile/teams/" + team->uuid.value.to_string() + "/timers");
        return r.status == 200 ? std::string("allowed") : r.status == 403 ? std::string("refused") : "other: " + std::to_string(r.status);
    };
    struct Row {
        const models::User* const* caller;
        std::string by_slug, by_row;
    };
    for (const auto& row : std::vector<Row>{
             {&ann, "allowed", "allowed"}, {&bob, "refused", "refused"}, {&sam, "refused", "allowed"}, {&carl, "refused", "refused"}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(rest(u), row.by_slug) << "REST " << u->username.value;
        EXPECT_EQ(mcp(u), row.by_slug) << "MCP " << u->username.value;
        EXPECT_EQ(web(u), row.by_row) << "timers page " << u->username.value;
    }
}

// Staff change a repository's settings only while it is neither archived nor deleted, judged by the operation
// on the row it locks: the page's own earlier reading does not decide, so every form the page can send gets
// the operation's refusal, and nothing is stored.
TEST_F(RightsFaces, StaffSettingsOfAnArchivedOrDeletedRepositoryAreRefusedOnTheLockedRow) {
    struct Row {
        std::string slug, refusal;
    };
    for (const auto& row : std::vector<Row>{{"frozen", "repo_archived"}, {"gone", "repo_deleted"}}) {
        const std::string uuid = apitest::sql(*srv, "select uuid::text from repo where slug = '" + row.slug + "'");
        auto b = as(*sam);
        const std::string token = b.csrf_token("/");
        auto r = b.post_form("/staff/repos/" + uuid, {{"csrf_token", token},
                                                      {"name", "Renamed"},
                                                      {"description", ""},
                                                      {"about", ""},
                                                      {"slug", row.slug},
                                                      {"visibility", "public"},
                                                      {"default_branch", "main"},
                                                      {"max_disk_bytes", "1073741824"}});
        EXPECT_EQ(r.status, 403) << row.slug << ": " << webtest::error_detail(r.body);
        EXPECT_TRUE(holds(webtest::error_detail(r.body), row.refusal)) << row.slug << ": " << webtest::error_detail(r.body);
        EXPECT_EQ(apitest::sql(*srv, "select name from repo where slug = '" + row.slug + "'"), row.slug) << row.slug;
    }
}

}  // namespace
