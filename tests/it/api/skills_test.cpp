// Skill documents over HTTP in the four owner scopes: the whole life of a skill in each, who may read and
// write where, the canonical text and its digest, list paging, and the refusals in the order they are checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::outcome;

// Name and description go into the front matter unquoted, so a caller can pass text that breaks
// the rules, such as "Bad Name", and have it reach the server as written.
std::string document(const std::string& name, const std::string& description = "How it is done", const std::string& body = "Steps.\n") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

// The serializer escapes line breaks, quotes and backslashes, so a document of several lines
// arrives as one JSON string with its text unchanged.
std::string body_of(const std::string& content) {
    boost::json::object o;
    o["content"] = content;
    return boost::json::serialize(o);
}

// "201" for a success, else the error as "<status> <error>: <detail>".
class ApiSkills : public ::testing::Test {
protected:
    // One server serves the whole suite, so rows left by one case are there for the next. A case
    // therefore removes what it made or works under an owner whose list no other case counts.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiskills"});
        for (const char* u : {"ann", "olga", "mia", "otto", "idle", "sam"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "olga", "owner");
        apitest::make_team(*srv, "core", "mia", "member");
        apitest::make_team(*srv, "gone", "olga", "owner");
        repo("/api/v1/users/ann/repos", "tok-ann", "notes");
        repo("/api/v1/users/ann/repos", "tok-ann", "arch");
        repo("/api/v1/users/ann/repos", "tok-ann", "dead");
        // Created by mia, who is a plain member of the team. The access table relies on this to
        // show that creating a repository gives no right to write its skills.
        repo("/api/v1/teams/core/repos", "tok-mia", "web");
        repo("/api/v1/teams/gone/repos", "tok-olga", "old");
        // Statuses are changed by SQL after the repositories exist, so that the creating requests
        // above meet active owners. Deactivating "gone" before its repository "old" was made would
        // turn that order round.
        apitest::sql(*srv, "update repo set status = 'archived' where slug = 'arch'");
        apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'dead'");
        apitest::sql(*srv, "update team set is_active = false where slug = 'gone'");
        apitest::sql(*srv, "update user_ set is_active = false where username = 'idle'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // The slug is pasted into the JSON without escaping, so it must be plain text. A failed ASSERT
    // leaves this helper and not the set-up that called it.
    static void repo(const std::string& path, const std::string& token, const std::string& slug) {
        auto r = call(*srv, "POST", path, token, R"({"name":"n","slug":")" + slug + R"(","visibility":"private","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << path << " " << r.body;
    }
    // `base` is the scope's path without the API prefix, such as "/teams/core" or
    // "/users/ann/repos/notes"; the answer is returned unjudged, so refusals can be tested with it
    // too.
    static vtest::HttpResponse create(const std::string& base, const std::string& token, const std::string& content) {
        return call(*srv, "POST", "/api/v1" + base + "/skills", token, body_of(content));
    }
    // A parsed Boost.JSON object keeps its members in the order of the text, so comparing this
    // list checks the order of the keys as well as their names.
    static std::vector<std::string> keys(const boost::json::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* ApiSkills::srv = nullptr;

TEST_F(ApiSkills, LifeOfASkillInEveryScope) {
    const std::vector<std::pair<std::string, std::string>> scopes = {{"/users/ann", "tok-ann"},
                                                                     {"/teams/core", "tok-olga"},
                                                                     {"/users/ann/repos/notes", "tok-ann"},
                                                                     {"/teams/core/repos/web", "tok-olga"}};
    for (const auto& [base, token] : scopes) {
        SCOPED_TRACE(base);
        const std::string api = "/api/v1" + base + "/skills";
        // The input is untidy on purpose: spaces around the description and a CRLF in the body,
        // both of which the canonical text must lose.
        auto created = create(base, token, document("deploy", "  Ship it  ", "Run\r\nthe steps.\n"));
        ASSERT_EQ(created.status, 201) << created.body;
        auto detail = apitest::json(created);
        EXPECT_EQ(keys(detail),
                  (std::vector<std::string>{"uuid", "slug", "description", "content", "content_sha256", "created_at", "updated_at"}));
        EXPECT_EQ(detail.at("slug").as_string(), "deploy");
        EXPECT_EQ(detail.at("description").as_string(), "Ship it");
        const std::string content(detail.at("content").as_string());
        // The canonical form has the description trimmed and quoted, one blank line after the
        // front matter, and CRLF turned into a bare line feed.
        EXPECT_EQ(content, "---\nname: deploy\ndescription: \"Ship it\"\n---\n\nRun\nthe steps.\n");
        // The stored digest is the digest of the canonical text, as sha256sum computes it.
        const std::string file = ::testing::TempDir() + "skill-content";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // sha256sum reads it. Binary mode keeps the bytes as they are.
        std::ofstream(file, std::ios::binary) << content;
        auto sum = apitest::sh("sha256sum " + apitest::shell_quote(file));
        // sha256sum prints 64 hexadecimal digits and then the file name, which is cut off here.
        EXPECT_EQ(sum.substr(0, 64), std::string(detail.at("content_sha256").as_string()));

        EXPECT_EQ(error_of(create(base, token, document("deploy"))),
                  "409 skill_slug: A skill with this name already exists in this scope.");

        auto got = call(*srv, "GET", api + "/deploy", token);
        ASSERT_EQ(got.status, 200) << got.body;
        // The whole objects are compared, so the timestamps and the digest must read back just as
        // the create answered them.
        EXPECT_EQ(apitest::json(got), detail);
        // The slug in a path is matched with its letter case; "Deploy" does not find "deploy".
        EXPECT_EQ(error_of(call(*srv, "GET", api + "/Deploy", token)), "404 skill: Skill not found.");

        auto list = call(*srv, "GET", api, token);
        ASSERT_EQ(list.status, 200) << list.body;
        auto page = apitest::json(list);
        EXPECT_EQ(keys(page), (std::vector<std::string>{"next", "previous", "results"}));
        // Holds because the scope has no other skill when this case runs. The refused duplicate
        // above must not appear either.
        ASSERT_EQ(page.at("results").as_array().size(), 1u);
        // List entries are the detail without `content`; the digest stays, so a reader can tell a
        // changed document without fetching it.
        EXPECT_EQ(keys(page.at("results").as_array()[0]),
                  (std::vector<std::string>{"uuid", "slug", "description", "content_sha256", "created_at", "updated_at"}));

        // A document of another name renames the skill.
        auto replaced = call(*srv, "PUT", api + "/deploy", token, body_of(document("release")));
        ASSERT_EQ(replaced.status, 200) << replaced.body;
        auto after = apitest::json(replaced);
        EXPECT_EQ(after.at("slug").as_string(), "release");
        // The same uuid and creation time under another slug show that the row was changed in
        // place and not replaced by a new one.
        EXPECT_EQ(after.at("uuid"), detail.at("uuid"));
        EXPECT_EQ(after.at("created_at"), detail.at("created_at"));
        EXPECT_EQ(error_of(call(*srv, "GET", api + "/deploy", token)), "404 skill: Skill not found.");

        auto removed = call(*srv, "DELETE", api + "/release", token);
        EXPECT_EQ(removed.status, 204);
        EXPECT_TRUE(removed.body.empty());
        // Deleting is not repeatable: the second request finds no skill and answers 404, not 204.
        EXPECT_EQ(error_of(call(*srv, "DELETE", api + "/release", token)), "404 skill: Skill not found.");
        EXPECT_EQ(error_of(call(*srv, "GET", api + "/release", token)), "404 skill: Skill not found.");
        EXPECT_TRUE(apitest::json(call(*srv, "GET", api, token)).at("results").as_array().empty());

        // The name is free again at once; the new skill is another one.
        auto again = create(base, token, document("release"));
        ASSERT_EQ(again.status, 201) << again.body;
        EXPECT_NE(apitest::json(again).at("uuid"), detail.at("uuid"));

        const std::string uuid(detail.at("uuid").as_string());
        // Events are picked by the first skill's uuid, so the creation of its successor does not
        // count. The refused duplicate and the 404 answers left no event, or the list would be
        // longer.
        EXPECT_EQ(apitest::sql(*srv, "select string_agg(kind, ',' order by id) from event where summary->>'skill_uuid' = '" + uuid + "'"),
                  "skill-created,skill-updated,skill-deleted");
        // Removal keeps the row and marks it, and a row so marked does not hold its name, as the
        // second create has shown.
        EXPECT_EQ(apitest::sql(*srv, "select count(*) from skill where uuid = '" + uuid + "' and status = 'deleted'"), "1");
        // Removes the successor, so that the scope is left with no active skill for the cases that
        // follow.
        call(*srv, "DELETE", api + "/release", token);
    }
}

// Who may read (list) and write (create) in each scope; the owner lookups and the gates answer in their words.
TEST_F(ApiSkills, AccessByScope) {
    const std::string denied = "403 skill_access: You do not have permission to access this skill scope.";
    const std::string missing = "404 skill: Skill not found.";
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    // `read` and `write` are compared with what `outcome` returns: the bare status for an accepted
    // request, the whole error text for a refused one.
    struct Case {
        std::string base;
        std::string token;
        std::string read;
        std::string write;
    };
    // The user's name is matched without regard to case in a user scope ("/users/ANN") but exactly
    // in a repository scope ("/users/Ann/repos/notes"), and "self" is understood in lower case
    // alone. Being staff opens foreign scopes but neither missing, inactive or deleted ones nor
    // writes to an archived repository. An outsider at an archived repository is told "denied", so
    // access is judged before the archive gate.
    const std::vector<Case> cases = {
        {"/users/ann", "tok-ann", "200", "201"},
        {"/users/ANN", "tok-ann", "200", "201"},
        {"/users/ann", "tok-chief", "200", "201"},
        {"/users/ann", "tok-otto", denied, denied},
        {"/users/self", "tok-otto", "200", "201"},
        {"/users/Self", "tok-otto", missing, missing},
        {"/users/nobody", "tok-chief", missing, missing},
        {"/users/idle", "tok-chief", missing, missing},
        {"/teams/core", "tok-olga", "200", "201"},
        {"/teams/core", "tok-mia", "200", denied},
        {"/teams/core", "tok-chief", "200", "201"},
        {"/teams/core", "tok-otto", denied, denied},
        {"/teams/Core", "tok-olga", missing, missing},
        {"/teams/gone", "tok-chief", missing, missing},
        {"/users/ann/repos/notes", "tok-ann", "200", "201"},
        {"/users/self/repos/notes", "tok-ann", "200", "201"},
        {"/users/ann/repos/notes", "tok-chief", "200", "201"},
        {"/users/ann/repos/notes", "tok-otto", denied, denied},
        {"/users/ann/repos/notes", "tok-mia", denied, denied},
        {"/users/Ann/repos/notes", "tok-ann", missing, missing},
        {"/users/ann/repos/NOTES", "tok-ann", missing, missing},
        {"/users/ann/repos/dead", "tok-chief", missing, missing},
        {"/users/ann/repos/dead", "tok-ann", missing, missing},
        {"/users/ann/repos/arch", "tok-ann", "200", archived},
        {"/users/ann/repos/arch", "tok-chief", "200", archived},
        {"/users/ann/repos/arch", "tok-otto", denied, denied},
        {"/teams/core/repos/web", "tok-olga", "200", "201"},
        {"/teams/core/repos/web", "tok-mia", "200", denied},  // its creator, a plain member
        {"/teams/core/repos/web", "tok-chief", "200", "201"},
        {"/teams/core/repos/web", "tok-otto", denied, denied},
        {"/teams/core/repos/web", "tok-ann", denied, denied},
        {"/users/mia/repos/web", "tok-mia", missing, missing},
        {"/teams/core/repos/notes", "tok-ann", missing, missing},
        {"/teams/gone/repos/old", "tok-chief", missing, missing},
    };
    // The counter gives each row a name of its own, access-0, access-1 and so on, so a write
    // cannot meet a 409 from a name used by an earlier row.
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "access-" + std::to_string(n++);
        EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1" + c.base + "/skills", c.token)), c.read) << c.base << " " << c.token;
        auto w = create(c.base, c.token, document(name));
        EXPECT_EQ(outcome(w), c.write) << c.base << " " << c.token;
        // Reading and removing through the path as the row spells it also tests the lookups of a
        // single skill, for instance under "/users/ANN" and "/users/self".
        if (w.status == 201) {
            // What was written is read back through the same path, then removed again.
            EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1" + c.base + "/skills/" + name, c.token)), "200") << c.base;
            EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1" + c.base + "/skills/" + name, c.token)), "204") << c.base;
        }
    }
}

TEST_F(ApiSkills, WritesOfAPlainMemberAndInArchivedRepositories) {
    // A skill the plain member and the archived repository's owner will try to change.
    ASSERT_EQ(create("/teams/core", "tok-olga", document("guarded")).status, 201);
    // The repository is opened for one request because an archived one refuses the create; the
    // skill "kept" must exist before the gate can be tested on it.
    apitest::sql(*srv, "update repo set status = 'active' where slug = 'arch'");
    ASSERT_EQ(create("/users/ann/repos/arch", "tok-ann", document("kept")).status, 201);
    apitest::sql(*srv, "update repo set status = 'archived' where slug = 'arch'");

    const std::string denied = "403 skill_access: You do not have permission to access this skill scope.";
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    const std::string bad_name = "400 skill_document: Invalid skill document: Skill name must be 1-64 lowercase kebab-case characters";
    struct Case {
        std::string method;
        std::string path;
        std::string token;
        std::string body;
        std::string expected;
    };
    // The order these rows fix for a caller who may read but not write: the skill is looked up
    // first, then the document is read, and the right to write comes last. So mia gets 404 for an
    // absent skill even with a bad document, the document's error for a present one, and "denied"
    // once the document is fine. The archive gate stands in the same last place.
    const std::vector<Case> cases = {
        {"POST", "/teams/core/skills", "tok-mia", body_of(document("Bad Name")), bad_name},
        {"POST", "/teams/core/skills", "tok-mia", body_of(document("fine")), denied},
        {"PUT", "/teams/core/skills/absent", "tok-mia", body_of(document("Bad Name")), "404 skill: Skill not found."},
        {"PUT", "/teams/core/skills/guarded", "tok-mia", body_of(document("Bad Name")), bad_name},
        {"PUT", "/teams/core/skills/guarded", "tok-mia", body_of(document("guarded")), denied},
        {"DELETE", "/teams/core/skills/absent", "tok-mia", "", "404 skill: Skill not found."},
        {"DELETE", "/teams/core/skills/guarded", "tok-mia", "", denied},
        {"GET", "/teams/core/skills/guarded", "tok-mia", "", "200"},
        {"POST", "/users/ann/repos/arch/skills", "tok-ann", body_of(document("Bad Name")), bad_name},
        {"PUT", "/users/ann/repos/arch/skills/kept", "tok-chief", body_of(document("kept")), archived},
        {"DELETE", "/users/ann/repos/arch/skills/kept", "tok-ann", "", archived},
        {"GET", "/users/ann/repos/arch/skills/kept", "tok-ann", "", "200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(*srv, c.method, "/api/v1" + c.path, c.token, c.body)), c.expected) << c.method << " " << c.path;
    // One active row left means that neither the refused replace nor the refused delete touched
    // it, and that no second one was made.
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from skill where slug = 'guarded' and status = 'active'"), "1");
}

TEST_F(ApiSkills, DocumentsAndBodies) {
    const std::string api = "/api/v1/users/self/skills";
    struct Case {
        std::string body;
        std::string content_type;
        std::string expected;
    };
    // The sizes sit just over their limits: 1025 characters against 1024, and a body of 262144
    // bytes, which the front matter in front of it pushes past the same number. An unknown JSON
    // member beside `content` is ignored, unlike an unknown field in the front matter, and a media
    // type ending in "+json" is accepted as JSON.
    const std::vector<Case> cases = {
        {body_of("no front matter"), "application/json",
         "400 skill_document: Invalid skill document: SKILL.md must begin with YAML frontmatter"},
        {body_of("---\nname: a\ndescription: b\nextra: c\n---\n"), "application/json",
         "400 skill_document: Invalid skill document: SKILL.md frontmatter must contain only name and description fields"},
        {body_of(document("a-b", std::string(1025, 'd'))), "application/json",
         "400 skill_document: Invalid skill document: Skill description must be 1-1024 characters"},
        {body_of(document("x", "d", std::string(262144, 'a'))), "application/json",
         "400 skill_document: Invalid skill document: Canonical SKILL.md content must be at most 262144 bytes"},
        // An escaped NUL is bad input, not a store failure.
        {body_of("---\nname: a\ndescription: \"x\\u0000\"\n---\n"), "application/json",
         "400 skill_document: Invalid skill document: SKILL.md frontmatter must contain only name and description fields"},
        {R"({"content":"---\nname: with-extra\ndescription: d\n---\n","note":1})", "application/json", "201"},
        {body_of(document("typed")), "application/vnd.skill+json", "201"},
    };
    // The message shows the first 60 characters, since one of the bodies is longer than 262144
    // bytes.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(*srv, "POST", api, "tok-otto", c.body, c.content_type)), c.expected) << c.body.substr(0, 60);

    // Refusals made before the operation runs answer in plain text, not as a JSON error, so status
    // and text are checked directly and without `error_of`.
    struct Plain {
        std::string token;
        std::string path;
        std::string body;
        std::string content_type;
        int status;
        std::string starts;
    };
    const std::vector<Plain> plain = {
        {"tok-otto", api, "{not json", "application/json", 400, "Failed to parse the request body as JSON"},
        {"tok-otto", api, body_of(document("x")), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"tok-otto", api, "{}", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
        {"tok-otto", api, R"({"content":5})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
        {"tok-otto", api, R"({"content":"a","content":"b"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type"},
        // A malformed body is refused before the owner is looked up.
        {"tok-otto", "/api/v1/teams/no-such-team/skills", "{not json", "application/json", 400, "Failed to parse the request body as JSON"},
        {"tok-otto", "/api/v1/users/self/skills?per_page=x", "", "", 400, "Failed to deserialize query string"},
    };
    for (const auto& p : plain) {
        // An empty body stands for a GET. That is the query string row; "{}" is not empty and is
        // still sent as a POST.
        auto r = call(*srv, p.body.empty() ? "GET" : "POST", p.path, p.token, p.body, p.content_type);
        EXPECT_EQ(r.status, p.status) << p.body;
        // A prefix test: what follows the fixed opening of the message is left open.
        EXPECT_EQ(r.body.rfind(p.starts, 0), 0u) << r.body;
    }
    // The token is judged before anything else of the request.
    EXPECT_EQ(error_of(call(*srv, "POST", "/api/v1/teams/no-such-team/skills", "tok-none", "{not json")),
              "401 api_token: Invalid API token.");
    // An empty token is judged before the query string too, though the same query with a good
    // token gets 400 above.
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/users/self/skills?per_page=x", "")), "401 api_token: Invalid API token.");
}

TEST_F(ApiSkills, ListPagesBySlug) {
    // Names are created in falling order, so a list in order of creation would fail the first row
    // below.
    for (const char* name : {"gamma", "beta", "alpha"}) ASSERT_EQ(create("/users/chief", "tok-chief", document(name)).status, 201);
    // "beta" is deleted and "delta" added later, which leaves three active skills and shows that a
    // deleted one takes no place on a page.
    ASSERT_EQ(outcome(call(*srv, "DELETE", "/api/v1/users/chief/skills/beta", "tok-chief")), "204");
    ASSERT_EQ(create("/users/chief", "tok-chief", document("delta")).status, 201);
    const std::string api = "/api/v1/users/chief/skills";
    struct Case {
        std::string query;
        std::vector<std::string> slugs;
        std::string next;      // "" for null
        std::string previous;  // "" for null
    };
    // Page links are absolute URLs, and the expected host carries no port.
    const std::string base = "http://127.0.0.1" + api;
    // With alpha, delta, gamma and two per page, page 1 holds alpha and delta and links to page 2,
    // which holds gamma. A link back to the first page leaves `page` out. per_page=0 serves one
    // entry, yet its link repeats the 0 as given. A page past the end is empty and points to the
    // page before it, 4 for 5, not to the last one with entries.
    const std::vector<Case> cases = {
        {"", {"alpha", "delta", "gamma"}, "", ""},
        {"?per_page=2", {"alpha", "delta"}, base + "?per_page=2&page=2", ""},
        {"?per_page=2&page=2", {"gamma"}, "", base + "?per_page=2"},
        {"?per_page=2&page_num=0", {"alpha", "delta"}, base + "?per_page=2&page=2", ""},
        {"?per_page=0", {"alpha"}, base + "?per_page=0&page=2", ""},
        {"?per_page=2&page=5", {}, "", base + "?per_page=2&page=4"},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, "GET", api + c.query, "tok-chief");
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        auto v = apitest::json(r);
        std::vector<std::string> slugs;
        for (const auto& s : v.at("results").as_array()) slugs.emplace_back(s.at("slug").as_string());
        EXPECT_EQ(slugs, c.slugs) << c.query;
        // A null link is turned into "" so that it can be compared with the table.
        EXPECT_EQ(v.at("next").is_null() ? "" : std::string(v.at("next").as_string()), c.next) << c.query;
        EXPECT_EQ(v.at("previous").is_null() ? "" : std::string(v.at("previous").as_string()), c.previous) << c.query;
    }
}

}  // namespace

namespace {

// The writes judge the token in their own unit of work: a token the store refuses is answered ahead of a fine
// write, a body the route refuses, a document the operation refuses, a missing skill and a scope the caller
// may not write, and neither a skill nor an event is stored or changed.
TEST_F(ApiSkills, ARefusedTokenComesFirstOnEveryWriteAndStoresNothing) {
    // The replace and delete rows need a skill that exists, or they would be answered 404 once the
    // token is fine.
    ASSERT_EQ(create("/users/sam", "tok-sam", document("kept")).status, 201);
    // The answers once the token is fine.
    const std::vector<apitest::RestWrite> writes = {
        {"a fine create", "POST", "/api/v1/users/sam/skills", body_of(document("fresh")), "201"},
        {"a body that does not read", "POST", "/api/v1/users/sam/skills", "{", "400"},
        {"a document that does not read", "POST", "/api/v1/users/sam/skills", body_of("no front matter"), "400"},
        {"another user's scope", "POST", "/api/v1/users/ann/skills", body_of(document("theirs")), "403"},
        {"a team it is not in", "POST", "/api/v1/teams/core/skills", body_of(document("theirs")), "403"},
        {"no such owner", "POST", "/api/v1/users/nobody/skills", body_of(document("theirs")), "404"},
        {"no such repository", "POST", "/api/v1/users/sam/repos/none/skills", body_of(document("theirs")), "404"},
        {"a missing skill", "PUT", "/api/v1/users/sam/skills/none", body_of(document("none")), "404"},
        {"a fine replace", "PUT", "/api/v1/users/sam/skills/kept", body_of(document("kept", "Changed")), "200"},
        {"a fine delete", "DELETE", "/api/v1/users/sam/skills/kept", "", "204"},
    };
    // Builds one text of the stored state to compare before and after. With "kept" as the sole
    // skill it would be "1:kept/How it is done/active 1", the last number counting skill events.
    // Deleted rows are included, so a change of status shows, and the order by id keeps the text
    // the same for the same rows.
    const auto stored = [] {
        return apitest::sql(
                   *srv, "select count(*) || ':' || string_agg(slug || '/' || description || '/' || status, ',' order by id) from skill") +
               " " + apitest::sql(*srv, "select count(*) from event where kind like 'skill-%'");
    };
    apitest::expect_rest_refusals_first(*srv, {"sam", "tok-sam"}, writes, stored);
}

}  // namespace
