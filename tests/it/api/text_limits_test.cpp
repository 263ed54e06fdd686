// Text that a lookup or an index cannot take: a NUL or invalid UTF-8 in the event list's query is refused
// as the event stream refuses it, before any scope is read; a free-text field over its length limit is
// refused with 400 and a message naming the field, however long it is, and the longest text it takes is
// stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::json;
using apitest::outcome;
using apitest::str;

// One byte per character, so the count is the same whether a limit measures characters or bytes.
std::string text(std::size_t n) { return std::string(n, 'a'); }

// `n` characters of two bytes each: limits count characters, not bytes.
std::string wide(std::size_t n) {
    // The two bytes appended are one UTF-8 character, so wide(300) is 600 bytes but 300
    // characters. A limit of 300 that counted bytes would already refuse wide(151).
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
}

// The pattern goes into the JSON as it stands, with no escaping, so it must hold no quote,
// backslash or control character. The other fields are fixed, which leaves the pattern as the one
// thing that varies between calls.
std::string rule_body(const std::string& pattern) {
    return R"({"branch_pattern":")" + pattern +
           R"(","require_pull":false,"require_pull_single_commit":false,"require_fastforward":false,"require_owner_merge":false,)"
           R"("allow_owner_bypass":false,"require_num_approvals":0})";
}

// The scope is pasted in unescaped, as in rule_body. Rules built from this body are created with
// is_enabled false.
std::string rate_body(const std::string& scope) {
    return R"({"scope":")" + scope + R"(","max_requests":5,"window_seconds":60,"is_enabled":false})";
}

// One server and one world serve the whole suite, so rows stored by one test are still there for
// the next. A test that creates something must not reuse a name or scope that another test or the
// setup has taken.
class ApiTextLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server comes first because the world is opened on the database URL it reports.
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apitextlimits"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        auto& w = *world;
        const auto ann = w.user("ann");
        staff = w.token(w.user("sam", {.staff = true}));
        token = w.token(ann);
        const auto repo = w.repo(ann, "notes");
        // This is the first thread of a new repository, and the cases below address it as
        // threads/1. Another thread created before it would shift that number.
        w.thread(repo, ann, "Plan");
        // The rule and the rate limit exist so that the PUT cases have a real uuid to aim at, and
        // the length check is reached on an update as well as on a create.
        rule_uuid = str(json(call(*srv, "POST", "/api/v1/users/ann/repos/notes/protections", staff, rule_body("main"))), "uuid");
        rate_uuid = str(json(call(*srv, "POST", "/api/v1/rate-limits", staff, rate_body("api:ping-user"))), "uuid");
    }
    static void TearDownTestSuite() {
        // Reverse order of the setup: the world works on the server's database, so it goes before
        // the server does.
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // Static because the suite-level setup and teardown are static functions, and raw pointers so
    // that both objects end in the teardown and not at program exit.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::string staff, token, rule_uuid, rate_uuid;
};

vtest::ServerProcess* ApiTextLimits::srv = nullptr;
vtest::World* ApiTextLimits::world = nullptr;
std::string ApiTextLimits::staff, ApiTextLimits::token, ApiTextLimits::rule_uuid, ApiTextLimits::rate_uuid;

TEST_F(ApiTextLimits, UnreadableTextInTheEventListQueryIsRefusedBeforeAnyLookup) {
    // Status and body are compared as one string, so the same answer is demanded for each query
    // and a mismatch prints both parts.
    const std::string refused = "400 Failed to deserialize query string: invalid UTF-8 or NUL in the text";
    // %00 decodes to a NUL and %FF to a byte that never occurs in UTF-8. The NUL is tried in the
    // scope's name, in its type and in kind, so neither parameter can be the only one checked.
    for (const std::string query :
         {"scope=user:ann%00", "scope=user%00:ann", "scope=user:ann&kind=user-created%00", "scope=user:ann&kind=%FF"}) {
        auto r = call(*srv, "GET", "/api/v1/events?" + query, token);
        EXPECT_EQ(std::to_string(r.status) + " " + r.body, refused) << query;
    }
    // The same scope and kind without the bad bytes succeed, which shows that the refusals above
    // come from the text and not from the token or the scope.
    EXPECT_EQ(call(*srv, "GET", "/api/v1/events?scope=user:ann&kind=user-created", token).status, 200);
}

TEST_F(ApiTextLimits, TextOverItsLimitIsRefusedNamingTheField) {
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        std::string expected;
    };
    const std::string repo = "/api/v1/users/ann/repos/notes";
    // A local part the address rule takes whatever its length, so only the limit stands before the index.
    const std::string long_email = text(3000) + "@example.com";
    // Fields are tried far over the limit, one character over, or both: "api:" plus 197 is 201
    // against 200, and 256 stands against 255. The expected message is the same at either size.
    const std::vector<Case> cases = {
        {"POST", "/api/v1/rate-limits", rate_body(text(900'000)), "400 rate_limit_setting: scope must be at most 200 characters."},
        {"PUT", "/api/v1/rate-limits/" + rate_uuid, R"({"scope":")" + text(900'000) + R"("})",
         "400 rate_limit_setting: scope must be at most 200 characters."},
        {"POST", "/api/v1/rate-limits", rate_body("api:" + text(197)), "400 rate_limit_setting: scope must be at most 200 characters."},
        {"POST", repo + "/protections", rule_body(text(900'000)), "400 validation_error: branch_pattern must be at most 255 characters."},
        {"PUT", repo + "/protections/" + rule_uuid, R"({"branch_pattern":")" + text(900'000) + R"("})",
         "400 validation_error: branch_pattern must be at most 255 characters."},
        {"POST", repo + "/protections", rule_body(text(256)), "400 validation_error: branch_pattern must be at most 255 characters."},
        {"POST", repo + "/threads", R"({"title":")" + wide(301) + R"(","body":""})",
         "400 validation_error: title must be at most 300 characters."},
        {"PATCH", repo + "/threads/1", R"({"body":")" + text(65537) + R"("})",
         "400 validation_error: body must be at most 65536 characters."},
        {"POST", repo + "/threads/1/replies", R"({"kind":"comment","body":")" + text(65537) + R"("})",
         "400 validation_error: body must be at most 65536 characters."},
        {"PUT", repo, R"({"description":")" + text(1001) + R"("})", "400 validation_error: description must be at most 1000 characters."},
        {"POST", "/api/v1/teams", R"({"name":")" + text(201) + R"(","slug":"crew"})",
         "400 validation_error: name must be at most 200 characters."},
        {"POST", "/api/v1/users", R"({"username":"bea","email":")" + long_email + R"(","name":"Bea"})",
         "400 validation_error: email must be at most 254 characters."},
        {"POST", "/api/v1/signup-invites", R"({"expires_at":"3d","email":")" + long_email + R"("})",
         "400 validation_error: email must be at most 254 characters."},
        {"POST", "/api/v1/api-tokens", R"({"name":")" + text(201) + R"("})", "400 validation_error: name must be at most 200 characters."},
    };
    for (const auto& c : cases) {
        // Every case is sent with the staff token, including those on ann's repository.
        auto r = call(*srv, c.method, c.target, staff, c.body);
        // EXPECT lets the remaining cases run after a failure. The message gives the body's size
        // instead of its text, which can be 900,000 characters long.
        EXPECT_EQ(outcome(r), c.expected) << c.method << " " << c.target << " (" << c.body.size() << " bytes)";
    }
}

TEST_F(ApiTextLimits, TheLongestTextAFieldTakesIsStored) {
    const std::string repo = "/api/v1/users/ann/repos/notes";
    // "release/" is 8 characters, and 8 + 247 = 255, exactly the limit.
    const std::string pattern = "release/" + text(247);
    auto rule = call(*srv, "POST", repo + "/protections", staff, rule_body(pattern));
    // ASSERT, because the next line reads a field that an error answer need not have.
    ASSERT_EQ(outcome(rule), "201");
    EXPECT_EQ(str(json(rule), "branch_pattern"), pattern);
    // 4 + 196 = 200 characters, one fewer than the shortest scope refused above.
    auto rate = call(*srv, "POST", "/api/v1/rate-limits", staff, rate_body("api:" + text(196)));
    ASSERT_EQ(outcome(rate), "201");
    EXPECT_EQ(str(json(rate), "scope").size(), 200u);
    // 300 characters in 600 bytes, so this passes only if the limit counts characters.
    const std::string title = wide(300);
    auto thread = call(*srv, "POST", repo + "/threads", token, R"({"title":")" + title + R"(","body":""})");
    ASSERT_EQ(outcome(thread), "201");
    // Comparing the whole title, not its length, also catches text cut or altered on the way
    // through storage.
    EXPECT_EQ(str(json(thread), "title"), title);
}

}  // namespace
