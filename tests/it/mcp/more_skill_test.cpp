// The skill tools over HTTP: the scope texts and who may read or write each owner's skills, the document
// refusals, paging, renames, soft deletes that free a slug, and the events of each change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

// The name and description go in raw, with no YAML quoting, so a caller can hand in blanks or a
// bad name and see how the server treats them. doc("deploy", "  Ship it  ") sends the blanks as
// they are; CreateReadReplaceAndDelete then expects the stored text to carry "Ship it", trimmed
// and in double quotes.
std::string doc(const std::string& name, const std::string& description = "Does a thing", const std::string& body = "Body text\n") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body;
}

// `n` characters of U+1F600, four bytes each.
std::string wide(std::size_t n) {
    // The size in bytes is 4 * n, which tells a limit on characters from one on bytes: wide(1024)
    // is 4096 bytes and is taken as a description, wide(1025) is refused.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";
    return out;
}

// The result is a whole JSON string literal, its quotes included and line breaks escaped, so
// callers splice it straight after "content": and add no quotes of their own.
std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// One server and its database serve every case of the suite, and what a case stores stays for the
// next. A case that adds skills therefore uses an owner or slugs of its own, or deletes what it
// made, and a case that breaks a table puts it back before it ends.
class McpSkills : public ::testing::Test {
protected:
    // The order matters: users come first because the teams and repositories name them, and the
    // states are set by SQL last, once the rows exist. The updates pick repositories by slug
    // alone, which is enough while "old" and "dead" each occur once here. "gone" stays in the
    // table but inactive, so its scope can be told from that of a user who was never made.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcpskill"});
        for (const char* u : {"ann", "bob", "own", "mem", "gone", "sam"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        // "own" joins as owner of the team, while "mem" below gets no role argument. The right to
        // write the team's skills, and those of its repository, is tested on this difference.
        apitest::make_team(*srv, "core", "own", "owner");
        apitest::make_team(*srv, "core", "mem");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "notes", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "old", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "dead", "public");
        mcpmore::make_repo(*srv, "teams/core", "tok-own", "web", "public");
        apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
        apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'dead'");
        apitest::sql(*srv, "update user_ set is_active = false where username = 'gone'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // `args` is the raw JSON text of the arguments, not a value to be quoted. An empty string and
    // "{}" are different calls: the first is answered "Missing arguments.", the second names the
    // first parameter it lacks. The token is built from the user's name, so `who` has to be a user
    // made in SetUpTestSuite.
    static Answer tool(const std::string& name, const std::string& args, const std::string& who = "ann") {
        return mcpmore::call_tool(*srv, name, args, "tok-" + who);
    }
    // The content is escaped by json_text but the scope is pasted in as it stands, so a scope with
    // a quote or a backslash would break the JSON.
    static Answer create(const std::string& scope, const std::string& content, const std::string& who = "ann") {
        return tool("create_skill", R"({"scope":")" + scope + R"(","content":)" + json_text(content) + "}", who);
    }
    // It has to be static because googletest runs SetUpTestSuite and TearDownTestSuite without a
    // fixture object, while each test gets a fresh one.
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpSkills::srv = nullptr;

TEST_F(McpSkills, ScopeTextsAndRights) {
    // It starts with the closing quote of the scope, so a case writes the opening words and the
    // scope itself and appends this, as in "Invalid skill scope 'alone" + invalid.
    const std::string invalid = "'. Expected users/self, users/<username>, teams/<team>, teams/<team>/<repo>, or <username>/<repo>.";
    const std::string denied = "You do not have permission to access this skill scope.";
    // `expected` is "ok" for a call that succeeds, otherwise the complete text of the refusal;
    // outcome() brings an answer to the same form.
    struct Case {
        std::string args;
        std::string who;
        std::string expected;
    };
    // A text is invalid when its parts fit no form, and merely not found when they fit one but
    // name nothing. "users/self/" has an empty third part that no users form takes, so it is
    // invalid; "teams//web" fits teams/<team>/<repo> with an empty team, so it is looked up.
    // Letter case differs by form: "users/ANN" finds ann, "ANN/notes" does not. An inactive user
    // and a deleted repository are not found even for staff, who may otherwise read another user's
    // scope.
    const Case cases[] = {
        {"", "ann", "Missing arguments."},
        {"{}", "ann", "Missing required parameter 'scope'."},
        {R"({"scope":""})", "ann", "Missing required parameter 'scope'."},
        {R"({"scope":"users/self/"})", "ann", "Invalid skill scope 'users/self/" + invalid},
        {R"({"scope":"teams/a/b/c"})", "ann", "Invalid skill scope 'teams/a/b/c" + invalid},
        {R"({"scope":"alone"})", "ann", "Invalid skill scope 'alone" + invalid},
        {R"({"scope":"users/self"})", "ann", "ok"},
        {R"({"scope":"users/ANN"})", "ann", "ok"},
        {R"({"scope":"users/nobody"})", "ann", "Skill scope 'users/nobody' not found."},
        // "Users" is no keyword: this names the repository "self" of a user "Users".
        {R"({"scope":"Users/self"})", "ann", "Skill scope 'Users/self' not found."},
        {R"({"scope":"teams//web"})", "ann", "Skill scope 'teams//web' not found."},
        {R"({"scope":"users/bob"})", "ann", denied},
        {R"({"scope":"users/bob"})", "chief", "ok"},
        {R"({"scope":"users/gone"})", "chief", "Skill scope 'users/gone' not found."},
        {R"({"scope":"self/notes"})", "ann", "ok"},
        {R"({"scope":"ANN/notes"})", "ann", "Skill scope 'ANN/notes' not found."},
        // Skills of a public repository are as closed as those of a private one.
        {R"({"scope":"ann/notes"})", "bob", denied},
        {R"({"scope":"ann/dead"})", "chief", "Skill scope 'ann/dead' not found."},
        {R"({"scope":"teams/core"})", "mem", "ok"},
        {R"({"scope":"teams/core"})", "bob", denied},
        {R"({"scope":"teams/core/web"})", "mem", "ok"},
        {R"({"scope":"teams/core/web"})", "bob", denied},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool("list_skills", c.args, c.who)), c.expected) << c.args << " " << c.who;
}

TEST_F(McpSkills, CreateReadReplaceAndDelete) {
    // The object is left open on purpose: each call appends its further members, if it has some,
    // and the closing brace.
    const std::string scope = R"({"scope":"users/self")";
    // Each entry has one fault, so its text shows which check answered. In the "large" one the
    // body alone is 262144 bytes, exactly the limit, and the front matter takes the whole document
    // past it: the bound is on the document, not on the body.
    const std::pair<std::string, std::string> refusals[] = {
        {scope + "}", "Missing required parameter 'content'."},
        {scope + R"(,"content":""})", "Missing required parameter 'content'."},
        {scope + R"(,"content":"no front matter"})", "Invalid skill document: SKILL.md must begin with YAML frontmatter"},
        {scope + R"(,"content":)" + json_text(doc("Bad_Name")) + "}",
         "Invalid skill document: Skill name must be 1-64 lowercase kebab-case characters"},
        {scope + R"(,"content":)" + json_text("---\nname: x\ndescription: d\nextra: 1\n---\n") + "}",
         "Invalid skill document: SKILL.md frontmatter must contain only name and description fields"},
        // Past their bounds: a description of 1025 four-byte characters, a document past 262144 bytes.
        {scope + R"(,"content":)" + json_text(doc("wide", wide(1025))) + "}",
         "Invalid skill document: Skill description must be 1-1024 characters"},
        {scope + R"(,"content":)" + json_text(doc("large", "d", std::string(262144, 'x'))) + "}",
         "Invalid skill document: Canonical SKILL.md content must be at most 262144 bytes"},
    };
    // The arguments are cut to 200 characters in the message because the oversized document would
    // otherwise put more than 262000 characters into the log of a failed run.
    for (const auto& [args, expected] : refusals) EXPECT_EQ(outcome(tool("create_skill", args, "bob")), expected) << args.substr(0, 200);
    // A description at its bound, blanks around it dropped, is taken.
    auto widest = create("users/self", doc("widest", "  " + wide(1024) + "  "), "bob");
    // An ASSERT rather than an EXPECT, since the next line parses the text as a skill, and a
    // refusal is plain text.
    ASSERT_FALSE(widest.error) << widest.text.substr(0, 200);
    EXPECT_EQ(str(widest.json(), "description"), wide(1024));
    ASSERT_FALSE(tool("delete_skill", scope + R"(,"slug":"widest"})", "bob").error);

    // The count is taken after "widest" was created and deleted, so those two events are already
    // in it and the sum at the end covers just the changes below.
    const std::string events_before = apitest::sql(*srv, "select count(*) from event where kind like 'skill-%'");
    auto made = create("users/self", doc("deploy", "  Ship it  "), "bob");
    ASSERT_FALSE(made.error) << made.text;
    auto v = made.json();
    EXPECT_EQ(mcpmore::keys(v),
              (std::vector<std::string>{"uuid", "slug", "description", "content", "content_sha256", "created_at", "updated_at"}));
    EXPECT_EQ(str(v, "slug"), "deploy");
    EXPECT_EQ(str(v, "description"), "Ship it");
    // What comes back is the canonical form, not the text sent: the description is trimmed and put
    // in double quotes, the body is kept. A test that compared it with doc("deploy", "  Ship it
    // ") would fail.
    EXPECT_EQ(str(v, "content"), "---\nname: deploy\ndescription: \"Ship it\"\n---\n\nBody text\n");
    // A SHA-256 digest is 32 bytes, hence 64 characters in hexadecimal.
    EXPECT_EQ(str(v, "content_sha256").size(), 64u);
    // This document has another description than the stored one; the name alone makes it a
    // duplicate.
    EXPECT_EQ(outcome(create("users/self", doc("deploy"), "bob")), "A skill with this name already exists in this scope.");

    auto got = tool("get_skill", scope + R"(,"slug":"deploy"})", "bob");
    // The whole answer is compared, so reading must give the same members, order and times as
    // creating did. The next call shows that a slug, unlike the username in "users/ANN", is
    // matched by its exact letters.
    EXPECT_EQ(got.text, made.text);
    EXPECT_EQ(outcome(tool("get_skill", scope + R"(,"slug":"DEPLOY"})", "bob")), "Skill not found.");
    EXPECT_EQ(outcome(tool("get_skill", scope + "}", "bob")), "Missing required parameter 'slug'.");

    // A second live skill gives the rename below something to collide with. That refused rename
    // must leave "deploy" as it is, because the later update still has to find it by that slug.
    ASSERT_FALSE(create("users/self", doc("build"), "bob").error);
    EXPECT_EQ(outcome(tool("update_skill", scope + R"(,"slug":"deploy","content":)" + json_text(doc("build")) + "}", "bob")),
              "A skill with this name already exists in this scope.");
    // The content "x" is no valid document either, yet the missing skill is answered: the slug is
    // looked up before the document is judged.
    EXPECT_EQ(outcome(tool("update_skill", scope + R"(,"slug":"nope","content":"x"})", "bob")), "Skill not found.");
    // A rename is an update whose document carries another name: the slug argument finds the
    // skill, the name in the front matter becomes its new slug. The unchanged uuid shows that the
    // same skill was renamed and not replaced by a new one.
    auto renamed = tool("update_skill", scope + R"(,"slug":"deploy","content":)" + json_text(doc("release", "New")) + "}", "bob");
    ASSERT_FALSE(renamed.error) << renamed.text;
    EXPECT_EQ(str(renamed.json(), "slug"), "release");
    EXPECT_EQ(str(renamed.json(), "uuid"), str(v, "uuid"));

    auto removed = tool("delete_skill", scope + R"(,"slug":"release"})", "bob");
    ASSERT_FALSE(removed.error) << removed.text;
    EXPECT_EQ(str(removed.json(), "slug"), "release");
    EXPECT_EQ(outcome(tool("delete_skill", scope + R"(,"slug":"release"})", "bob")), "Skill not found.");
    EXPECT_EQ(outcome(tool("get_skill", scope + R"(,"slug":"release"})", "bob")), "Skill not found.");
    // The deleted skill's slug is free again.
    EXPECT_EQ(outcome(create("users/self", doc("release"), "bob")), "ok");
    // Five changes, five events.
    EXPECT_EQ(std::stoi(apitest::sql(*srv, "select count(*) from event where kind like 'skill-%'")), std::stoi(events_before) + 5);
}

TEST_F(McpSkills, ListPages) {
    // The names are created in an order that is neither alphabetical nor its reverse, so the lists
    // below can come out as a, b, c only by sorting on the slug. No other case stores skills in
    // ann/notes, which lets the lists be compared exactly.
    for (const char* name : {"c-one", "a-one", "b-one"}) ASSERT_FALSE(create("ann/notes", doc(name)).error);
    // The slugs are joined with a blank after each, so an empty page gives "". On the way it
    // checks that list rows leave out the content, which get_skill does return.
    auto slugs = [](const Answer& a) {
        std::string out;
        const auto v = a.json();
        for (const auto& r : v.at("results").as_array()) {
            out += std::string(r.at("slug").as_string()) + " ";
            EXPECT_EQ(r.as_object().count("content"), 0u);
        }
        return out;
    };
    EXPECT_EQ(slugs(tool("list_skills", R"({"scope":"ann/notes","per_page":2})")), "a-one b-one ");
    EXPECT_EQ(slugs(tool("list_skills", R"({"scope":"ann/notes","per_page":2,"page":2})")), "c-one ");
    EXPECT_EQ(slugs(tool("list_skills", R"({"scope":"ann/notes","per_page":2,"page":3})")), "");
    // Pairs of what is sent and what the answer echoes. Integers below the range rise to 1 and a
    // per_page above 100 falls to 100, while a fraction or a string counts as not given and yields
    // the default, page 1 or 20 rows. The page has no such cap: 150 stays 150, and 4294967295, the
    // largest 32-bit value, is still taken.
    const std::pair<std::string, std::string> paging[] = {
        {R"("per_page":0)", R"("page":1,"per_page":1)"},  {R"("per_page":500)", R"("page":1,"per_page":100)"},
        {R"("page":0)", R"("page":1,"per_page":20)"},     {R"("page":-3)", R"("page":1,"per_page":20)"},
        {R"("page":2.5)", R"("page":1,"per_page":20)"},   {R"("page":"2")", R"("page":1,"per_page":20)"},
        {R"("page":150)", R"("page":150,"per_page":20)"}, {R"("page":4294967295)", R"("page":4294967295,"per_page":20)"},
    };
    // rfind with position 0 can match only at the start, so a result of 0 means the answer begins
    // with the echoed numbers.
    for (const auto& [args, expected] : paging)
        EXPECT_EQ(tool("list_skills", R"({"scope":"ann/notes",)" + args + "}").text.rfind("{" + expected + ",", 0), 0u) << args;
    // Beyond 32 bits a number is refused, never read as the page its low bits name.
    const std::pair<std::string, std::string> refused[] = {
        {R"("per_page":4294967396)", "Parameter 'per_page' is outside the supported range."},
        {R"("page":4294967297)", "Parameter 'page' is outside the supported range."},
        {R"("page":18446744073709551615)", "Parameter 'page' is outside the supported range."},
    };
    // The numbers are chosen so that cutting them to 32 bits would give a plausible value:
    // 4294967396 is 2^32 + 100 and would become 100, 4294967297 is 2^32 + 1 and would become page
    // 1.
    for (const auto& [args, expected] : refused)
        EXPECT_EQ(outcome(tool("list_skills", R"({"scope":"ann/notes",)" + args + "}")), expected) << args;
    // A deleted skill is listed no more.
    ASSERT_FALSE(tool("delete_skill", R"({"scope":"ann/notes","slug":"b-one"})").error);
    EXPECT_EQ(slugs(tool("list_skills", R"({"scope":"ann/notes"})")), "a-one c-one ");
}

TEST_F(McpSkills, WritingNeedsTheWriteRightAndALiveRepository) {
    // A member who is no owner reads the team's skills but writes none; the document is judged first.
    ASSERT_FALSE(create("teams/core", doc("team-skill"), "own").error);
    EXPECT_EQ(outcome(tool("get_skill", R"({"scope":"teams/core","slug":"team-skill"})", "mem")), "ok");
    EXPECT_EQ(outcome(create("teams/core", "broken", "mem")), "Invalid skill document: SKILL.md must begin with YAML frontmatter");
    EXPECT_EQ(outcome(create("teams/core", doc("mine"), "mem")), "You do not have permission to access this skill scope.");
    EXPECT_EQ(outcome(tool("delete_skill", R"({"scope":"teams/core","slug":"team-skill"})", "mem")),
              "You do not have permission to access this skill scope.");
    // The rights on a team's repository follow those on the team: the plain member is refused and
    // the owner, on the next line, is not.
    EXPECT_EQ(outcome(create("teams/core/web", doc("mine"), "mem")), "You do not have permission to access this skill scope.");
    EXPECT_EQ(outcome(create("teams/core/web", doc("ours"), "own")), "ok");
    // An archived repository is read-only for everyone, staff included; reading goes on.
    apitest::sql(*srv, "update repo set status = 'active' where slug = 'old'");
    // The fixture archived this repository, so it is made active just long enough to store a
    // skill. Without "kept" the refused delete and the successful read below would have nothing to
    // name.
    ASSERT_FALSE(create("ann/old", doc("kept")).error);
    apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
    // ann owns the repository and could write to it a moment ago, so the refusal comes from its
    // state and not from her rights.
    EXPECT_EQ(outcome(create("ann/old", doc("more"))), "Archived repos are read-only.");
    EXPECT_EQ(outcome(tool("delete_skill", R"({"scope":"ann/old","slug":"kept"})")), "Archived repos are read-only.");
    EXPECT_EQ(outcome(tool("get_skill", R"({"scope":"ann/old","slug":"kept"})")), "ok");
    EXPECT_EQ(outcome(create("ann/old", doc("more"), "chief")), "Archived repos are read-only.");
}

// A write with several faults answers the first in one order, the scope, the skill the slug names, the
// document, the write right, whether the tool or the operation refused it.
TEST_F(McpSkills, AWriteAnswersItsFirstFaultInOneOrder) {
    // The calls below are made by "mem", who may read this scope but not write it. The missing
    // right is thus a fault of every call in the team's scope, and it shows only where nothing
    // earlier in the order is wrong.
    ASSERT_FALSE(create("teams/core", doc("order-skill"), "own").error);
    const std::string core = R"({"scope":"teams/core")";
    // It keeps the name "order-skill", so the update would be a plain replacement; the new
    // description is what the last check looks for.
    const std::string good = json_text(doc("order-skill", "Changed"));
    const std::string denied = "You do not have permission to access this skill scope.";
    struct Case {
        std::string tool, args, expected;
    };
    // Most entries carry two or more faults. The update with slug "nope" also lacks its content
    // and the right to write, and is answered "Skill not found."; with the slug right, the missing
    // content is next; with a good document, the right. The first two entries show that an unknown
    // scope comes even before a missing slug.
    const std::vector<Case> cases = {
        {"update_skill", R"({"scope":"users/nobody","content":"broken"})", "Skill scope 'users/nobody' not found."},
        {"delete_skill", R"({"scope":"users/nobody"})", "Skill scope 'users/nobody' not found."},
        {"update_skill", core + "}", "Missing required parameter 'slug'."},
        {"update_skill", core + R"(,"content":"broken"})", "Missing required parameter 'slug'."},
        {"delete_skill", core + R"(,"slug":""})", "Missing required parameter 'slug'."},
        {"update_skill", core + R"(,"slug":"nope"})", "Skill not found."},
        {"update_skill", core + R"(,"slug":"order-skill"})", "Missing required parameter 'content'."},
        {"update_skill", core + R"(,"slug":"order-skill","content":"broken"})",
         "Invalid skill document: SKILL.md must begin with YAML frontmatter"},
        {"update_skill", core + R"(,"slug":"order-skill","content":)" + good + "}", denied},
        {"delete_skill", core + R"(,"slug":"order-skill"})", denied},
        {"create_skill", core + "}", "Missing required parameter 'content'."},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool(c.tool, c.args, "mem")), c.expected) << c.tool << " " << c.args;
    // None of the calls may have reached the store: the description is still the default of doc(),
    // not "Changed".
    auto kept = tool("get_skill", core + R"(,"slug":"order-skill"})", "mem");
    ASSERT_FALSE(kept.error) << kept.text;
    EXPECT_EQ(str(kept.json(), "description"), "Does a thing");
}

}  // namespace

namespace {

// The writing tools judge the token in their own unit of work: a token the store refuses is answered by the
// endpoint ahead of a fine write, a missing argument, a bad scope text, a document the operation refuses, a
// missing skill and a scope the caller may not write, and neither a skill nor an event is stored or changed.
TEST_F(McpSkills, ARefusedTokenComesFirstOnEveryWriteAndStoresNothing) {
    // The last two writes of the list, the replace and the delete, need this skill to exist in
    // order to be fine. The replace stands before the delete because the delete takes the skill
    // away.
    ASSERT_EQ(outcome(create("users/self", doc("kept"), "sam")), "ok");
    // The helper closes the quote after the scope, so `rest` is either empty or starts with a
    // comma.
    const auto with = [](const std::string& scope, const std::string& rest) { return R"({"scope":")" + scope + "\"" + rest + "}"; };
    // The answers once the token is fine.
    const std::vector<apitest::McpWrite> writes = {
        {"a fine create", "create_skill", with("users/self", ",\"content\":" + json_text(doc("fresh"))), "ok"},
        {"no arguments", "create_skill", "", "Missing arguments."},
        {"a bad scope text", "create_skill", with("a/b/c/d", ",\"content\":" + json_text(doc("fresh"))), ""},
        {"no content", "create_skill", with("users/self", ""), ""},
        {"a document that does not read", "create_skill", with("users/self", ",\"content\":\"plain\""), ""},
        {"another user's scope", "create_skill", with("users/ann", ",\"content\":" + json_text(doc("theirs"))), ""},
        {"no such owner", "create_skill", with("users/nobody", ",\"content\":" + json_text(doc("theirs"))),
         "Skill scope 'users/nobody' not found."},
        {"a missing skill", "update_skill", with("users/self", ",\"slug\":\"none\",\"content\":" + json_text(doc("none"))), ""},
        {"no slug", "delete_skill", with("users/self", ""), ""},
        {"a fine replace", "update_skill", with("users/self", ",\"slug\":\"kept\",\"content\":" + json_text(doc("kept", "Changed"))), "ok"},
        {"a fine delete", "delete_skill", with("users/self", ",\"slug\":\"kept\""), "ok"},
    };
    // A snapshot in one string: the status is in it because a soft delete keeps the row, the
    // description because a replace keeps the slug. Ordering by id makes two snapshots comparable,
    // and the event count catches a write that left the skills alone but still recorded something.
    const auto stored = [] {
        return apitest::sql(
                   *srv, "select count(*) || ':' || string_agg(slug || '/' || description || '/' || status, ',' order by id) from skill") +
               " " + apitest::sql(*srv, "select count(*) from event where kind like 'skill-%'");
    };
    apitest::expect_mcp_refusals_first(*srv, {"sam", "tok-sam"}, writes, stored);
}

}  // namespace

namespace {

// The store failing under a skill tool: each answers the tools' one database text, and a write leaves the
// skill as it was.
TEST_F(McpSkills, AStoreFailureIsTheDatabaseTextAndChangesNothing) {
    // The case above uses the same owner and slug on the same server and ends its list with a
    // delete; were "kept" still live, this create would be refused as a duplicate.
    ASSERT_FALSE(create("users/self", doc("kept", "as it was"), "sam").error);
    const std::string scope = R"({"scope":"users/self")";
    struct Case {
        const char* tool;
        std::string args;
    };
    const Case cases[] = {
        {"list_skills", scope + "}"},
        {"get_skill", scope + R"(,"slug":"kept"})"},
        {"create_skill", scope + R"(,"content":)" + json_text(doc("fresh")) + "}"},
        {"update_skill", scope + R"(,"slug":"kept","content":)" + json_text(doc("kept", "changed")) + "}"},
        {"delete_skill", scope + R"(,"slug":"kept"})"},
    };
    // The content is part of the snapshot, so an update that got through would show even with the
    // slug and status the same.
    const auto stored = [] {
        return apitest::sql(*srv, "select string_agg(slug || ':' || status || ':' || content, ',' order by id) from skill");
    };
    const std::string before = stored();
    // Renaming the table makes each query on it fail while its rows stay intact, and the rename
    // back restores everything at once.
    apitest::sql(*srv, "alter table skill rename to skill_away");
    std::vector<std::string> answers;
    // The answers are collected here and judged after the table is back. No check that could end
    // the test stands in between, since leaving early would take the table away from the cases
    // that follow.
    for (const auto& c : cases) answers.push_back(outcome(tool(c.tool, c.args, "sam")));
    apitest::sql(*srv, "alter table skill_away rename to skill");
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], "An internal error occurred.") << cases[i].tool;
    EXPECT_EQ(stored(), before);
}

// A scope whose owner the store cannot look up (the team, the repository, the team's membership) is the
// database's text, never "not found" nor a refusal: the owner is there, and nothing is known of the caller.
TEST_F(McpSkills, AScopeWhoseOwnerTheStoreCannotReadIsTheDatabaseText) {
    struct Case {
        const char* table;
        const char* scope;
        const char* who;
    };
    // Each entry takes away one table that the lookup of its scope needs. Without "team_member"
    // the team is still found and only the membership is unknown, which must not turn into a
    // denial; the two forms of ann's repository, by name and by "self", are both tried.
    const Case cases[] = {
        {"team", "teams/core", "mem"}, {"team_member", "teams/core", "mem"}, {"repo", "teams/core/web", "mem"},
        {"repo", "ann/notes", "ann"},  {"repo", "self/notes", "ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + " without " + c.table);
        const std::string args = std::string(R"({"scope":")") + c.scope + R"("})";
        apitest::sql(*srv, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        // The answer is held until the table has its name again, so the server is whole whatever
        // the checks say. The same call is then repeated and must succeed, which ties the failure
        // to the missing table and shows that the server recovers from it.
        auto failed = tool("list_skills", args, c.who);
        apitest::sql(*srv, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(outcome(failed), "An internal error occurred.");
        EXPECT_EQ(outcome(tool("list_skills", args, c.who)), "ok");
    }
}

}  // namespace
