// The documentation pages over HTTP against the real server: every page the navigation reaches answers and
// links nowhere broken, the refusals of unknown pages, the reference pages showing what the served API
// description and the MCP catalogue say, the single-upload pages with their own words, the workflow skill and
// its download, and the guides' curl examples run against a fresh server.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/skill.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::unescaped;

// Plain, case-sensitive substring test. An empty `part` is found in any text, so it checks
// nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One server, one database and one user serve the whole suite, because starting them for each test
// would be slow. What a test stores stays for the tests after it, so a new user needs a name that
// no other test here takes.
class WebDocs : public ::testing::Test {
protected:
    // The order matters: the world needs the server's database URL, the user is made through the
    // world, and the token belongs to the user. All four pointers are null until this has run.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "webdocs"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        ann = new models::User(world->user("ann"));
        token = new std::string(world->token(*ann));
    }
    // Frees in the reverse order of the set-up, so the world, which was opened on the server's
    // database, goes before the server does.
    static void TearDownTestSuite() {
        delete token;
        delete ann;
        delete world;
        delete srv;
    }
    // Asks the MCP endpoint for its tool catalogue as a JSON-RPC call with ann's token and returns
    // the raw answer. The status check does not stop the test: on a refusal the body still comes
    // back, and the caller's lookup of `result` then fails.
    static std::string mcp_tools_list() {
        vtest::HttpRequest req{.method = "POST",
                               .target = "/api/v1/mcp",
                               .headers = {{"authorization", "Bearer " + *token}, {"content-type", "application/json"}},
                               .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"};
        auto r = srv->request(req);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Pointers rather than objects, so that nothing starts during static initialisation and the
    // set-up and tear-down above decide when each one lives.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User* ann;
    static std::string* token;
};

vtest::ServerProcess* WebDocs::srv = nullptr;
vtest::World* WebDocs::world = nullptr;
models::User* WebDocs::ann = nullptr;
std::string* WebDocs::token = nullptr;

// Collects every double-quoted href in the order of the page, duplicates included. The values pass
// through `unescaped` so they can be requested as they are. Fragments and queries are kept; the
// caller decides what to do with them.
std::vector<std::string> hrefs(const std::string& html) {
    std::vector<std::string> out;
    // Static, so the pattern is compiled once and not for each page of the crawl.
    static const std::regex re("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(unescaped((*it)[1]));
    return out;
}

// From /docs, every documentation page a link reaches: each answers 200 as HTML, and every local link of each
// answers 200 too (the pages link to the API document and the SKILL.md download besides /docs).
TEST_F(WebDocs, EveryPageTheNavigationReachesAnswersAndNoLinkIsBroken) {
    Browser b(*srv);
    std::deque<std::string> todo = {"/docs"};
    std::set<std::string> seen = {"/docs"};
    std::map<std::string, int> other;
    std::size_t pages = 0, reference = 0, guides = 0;
    while (!todo.empty()) {
        std::string target = todo.front();
        todo.pop_front();
        auto r = b.get(target);
        ASSERT_EQ(r.status, 200) << target;
        ASSERT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8") << target;
        ++pages;
        // The match covers the whole target and wants exactly one segment after the surface:
        // /docs/api/locks counts, the index page /docs/api does not.
        if (std::regex_match(target, std::regex("/docs/(api|cli|mcp)/[^/]+"))) ++reference;
        // The trailing slash keeps the index /docs/guides out of the count.
        if (target.starts_with("/docs/guides/")) ++guides;
        for (auto link : hrefs(r.body)) {
            // The theme menu's links are the layout's, the same on every page.
            if (!link.starts_with("/") || link.starts_with("//") || contains(link, "theme=")) continue;
            // The fragment is cut before the lookup, so /docs/api/locks#x and /docs/api/locks are
            // one page. The loop variable is a copy, which is why it can be shortened in place.
            if (auto hash = link.find('#'); hash != std::string::npos) link.resize(hash);
            // A /docs link with a query goes to the other branch: the skill's ?download=1 answers
            // Markdown, and in the queue it would fail the HTML content type check above.
            if (link.starts_with("/docs") && link.find('?') == std::string::npos) {
                // `insert` reports whether the link is new; a link met before is not queued again.
                if (seen.insert(link).second) todo.push_back(link);
            } else if (!other.contains(link)) {
                // Requested once, at the first page that links to it. The status is judged after
                // the walk, so one broken link does not hide the others.
                other[link] = b.get(link).status;
            }
        }
    }
    // Exact counts, 207 in sum, so a page that drops out of the navigation fails here even though
    // every remaining link still works. Adding or removing a reference page means changing the
    // numbers here and in the total below.
    EXPECT_EQ(reference, 87u + 82u + 38u);
    EXPECT_EQ(guides, 11u);
    // 8 + 11 + 207 + 1 = 227 pages. The eight are /docs itself and its theme, guides, api, cli,
    // skills, work and mcp pages.
    EXPECT_EQ(pages, 8u + 11u + 87u + 82u + 38u + 1u);  // the index pages, guides, references and the workflow skill
    for (const auto& [link, status] : other) {
        // Sign-in and sign-up are the layout's; the rest are the pages' own.
        EXPECT_EQ(status, 200) << link;
    }
    // These two show that the walk did collect links outside the page queue; with an empty `other`
    // the loop above would pass without checking anything.
    EXPECT_TRUE(other.contains("/api/v1/openapi.json"));
    EXPECT_TRUE(other.contains("/docs/skills/voskarn-workflow-skill.md?download=1"));
}

TEST_F(WebDocs, UnknownPagesAreRefused) {
    // Mostly near misses of real pages: other letter case, an added or dropped extension, a
    // plural, an underscore where the address has a hyphen, a page of another surface. The last
    // entry shows that a download query does not make an unknown name answer.
    const std::vector<std::string> refused = {"/docs/guides/Locks",
                                              "/docs/guides/locks.html",
                                              "/docs/guides/guides-locks",
                                              "/docs/guides/_header",
                                              "/docs/api/Get-File-Upload",
                                              "/docs/api/get-thread-tree",
                                              "/docs/api/index",
                                              "/docs/api/_reference",
                                              "/docs/cli/check-username",
                                              "/docs/cli/get-fork-by-uuid",
                                              "/docs/cli/get-file-upload-content",
                                              "/docs/mcp/create_file_upload",
                                              "/docs/mcp/Create-File-Upload",
                                              "/docs/mcp/create-file-uploads",
                                              "/docs/mcp/get-repo",
                                              "/docs/skills/SKILL.md",
                                              "/docs/skills/voskarn-workflow-skill.MD",
                                              "/docs/skills/voskarn-workflow-skill",
                                              "/docs/skills/voskarn-workflow-skill?download=1"};
    Browser b(*srv);
    for (const auto& target : refused) {
        SCOPED_TRACE(target);
        auto r = b.get(target);
        EXPECT_EQ(r.status, 404);
        // The same wording for every surface, drawn as an HTML page and not as an API error.
        EXPECT_EQ(webtest::error_detail(r.body), "not found: docs_page");
        EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
    }
    // A page segment that is no text is the path's own refusal, before any page is looked for.
    for (const std::string surface : {"guides", "api", "cli", "mcp", "skills"}) {
        SCOPED_TRACE(surface);
        // %C3 opens a two-byte UTF-8 sequence, but %28 is "(" and cannot continue it, so the
        // decoded segment is not valid UTF-8. The answer is 400 here, against 404 for a readable
        // name that has no page.
        auto r = b.get("/docs/" + surface + "/%C3%28");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(webtest::error_detail(r.body), "Invalid URL: Cannot parse `%C3%28` to a `String`");
    }
    // The theme specimen is a single page, so a further segment below it finds nothing.
    EXPECT_EQ(b.get("/docs/theme/extra").status, 404);
    // Escapes are decoded before the lookup.
    auto escaped = b.get("/docs/guides/lo%63ks");
    // %63 is the letter c, so the request reads /docs/guides/locks.
    EXPECT_EQ(escaped.status, 200);
    EXPECT_TRUE(contains(unescaped(escaped.body), "<h1>Lease locks and ownership</h1>"));
}

TEST_F(WebDocs, PagesMarkTheirNavigationEntryAndShowTheSignedInUser) {
    // `title` is the part of the <title> before the site name. A command keeps its hyphens there,
    // while an MCP page shows the tool's own name: /docs/mcp/merge-pull is titled merge_pull.
    struct Case {
        std::string target, title, current;  // `current`: the href the navigation marks as the page
    };
    const std::vector<Case> cases = {
        {"/docs", "Documentation", "/docs"},
        {"/docs/theme", "Theme specimen", "/docs/theme"},
        {"/docs/guides", "Guides", "/docs/guides"},
        {"/docs/api", "API docs", "/docs/api"},
        {"/docs/cli", "CLI docs", "/docs/cli"},
        {"/docs/skills", "Skills docs", "/docs/skills"},
        {"/docs/work", "Work docs", "/docs/work"},
        {"/docs/mcp", "MCP docs", "/docs/mcp"},
        {"/docs/guides/locks", "Lease locks and ownership", "/docs/guides/locks"},
        {"/docs/api/locks", "Lease locks", "/docs/api/locks"},
        {"/docs/api/get-file-upload", "Get file upload", "/docs/api/get-file-upload"},
        {"/docs/cli/get-thread-tree", "get-thread-tree", "/docs/cli/get-thread-tree"},
        {"/docs/mcp/merge-pull", "merge_pull", "/docs/mcp/merge-pull"},
    };
    Browser anonymous(*srv);
    Browser signed_in(*srv);
    // The session is written straight into the browser, so no sign-in form has to be gone through
    // first.
    signed_in.set_session({{"user_uuid", ann->uuid.to_string()}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = anonymous.get(c.target);
        ASSERT_EQ(r.status, 200);
        auto page = unescaped(r.body);
        EXPECT_TRUE(contains(page, "<title>" + c.title + " · Voskarn</title>"));
        if (!c.current.empty()) { EXPECT_TRUE(contains(page, "href=\"" + c.current + "\" aria-current=\"page\"")); }
        // The first and the last mark are the same one, so no second entry is marked. A page
        // without any mark would also pass this line, as both searches find nothing; the check
        // above it rules that out.
        EXPECT_EQ(page.find("aria-current=\"page\""), page.rfind("aria-current=\"page\""));
        // This half keeps the next one honest: the user's mark must come from the session and not
        // stand on every page.
        EXPECT_FALSE(contains(page, "data-current-user"));
        auto mine = unescaped(signed_in.get(c.target).body);
        EXPECT_TRUE(contains(mine, "data-current-user>ann<"));
    }
}

// The workflow skill is one page for everyone: drawn without the documentation frame, it reads no session
// and carries no form, so a signed-out visitor and a signed-in staff user get the same page, without the
// navigation lists and without account links (a "Sign in" would tell a signed-in user they were signed out).
TEST_F(WebDocs, TheWorkflowSkillPageIsTheSameForEveryone) {
    const std::string path = "/docs/skills/voskarn-workflow-skill.md";
    // Stored in the database the whole suite shares, so this user exists for later tests too.
    auto chief = world->user("chief", {.staff = true});
    Browser anonymous(*srv);
    Browser staff(*srv);
    staff.set_session({{"user_uuid", chief.uuid.to_string()}});
    // A precondition for the comparison below. If the staff session were not accepted, both
    // browsers would be signed out and equal pages would prove nothing.
    ASSERT_TRUE(contains(staff.get("/docs").body, "data-staff-link")) << "the frame's pages show the staff user";
    auto seen = anonymous.get(path);
    auto seen_by_staff = staff.get(path);
    ASSERT_EQ(seen.status, 200);
    ASSERT_EQ(seen_by_staff.status, 200);
    // The raw bodies are compared byte for byte, so any difference that came from the session
    // would show.
    EXPECT_EQ(seen.body, seen_by_staff.body);
    const std::string page = unescaped(seen.body);
    EXPECT_TRUE(contains(page, "<title>voskarn Thread Workflow Skill · Voskarn</title>"));
    EXPECT_TRUE(contains(page, "data-frontmatter><code>name: voskarn-thread-workflow\ndescription: "));
    // Looking in the signed-out visitor's page is enough for both, since the two bodies were just
    // found equal.
    for (const std::string absent : {"data-current-user", "data-staff-link", "action=\"/signout\"", "name=\"csrf_token\"",
                                     "aria-label=\"Documentation\"", "data-signin-link", "href=\"/signup\""})
        EXPECT_FALSE(contains(page, absent)) << absent;
}

// Every operation a REST page names shows the document's summary and path; every MCP page shows the
// catalogue's description of each of its tools.
TEST_F(WebDocs, ReferencePagesSayWhatTheFacesServe) {
    Browser b(*srv);
    // A body that is not JSON makes the parser throw, which fails the test here.
    auto doc = boost::json::parse(srv->get("/api/v1/openapi.json").body).as_object();
    std::map<std::string, std::pair<std::string, std::string>> ops;  // operationId -> (path, summary)
    // Paths in the document are relative to /api/v1, so the prefix is put back:
    // /users/{username}/repos/{repo_slug}/uploads becomes
    // /api/v1/users/{username}/repos/{repo_slug}/uploads. Each member of a path item must be an
    // operation with an operationId and a summary, as `at` throws when either is missing.
    for (const auto& [path, item] : doc.at("paths").as_object())
        for (const auto& [method, op] : item.as_object())
            ops[std::string(op.at("operationId").as_string())] = {"/api/v1" + std::string(path), std::string(op.at("summary").as_string())};

    // One page documents two operations, the route under a team and the route under a user, so
    // both paths and both operation ids must be on it.
    auto create = unescaped(b.get("/docs/api/create-file-upload").body);
    EXPECT_TRUE(contains(create, "/api/v1/teams/{team_slug}/repos/{repo_slug}/uploads</code>"));
    EXPECT_TRUE(contains(create, "/api/v1/users/{username}/repos/{repo_slug}/uploads</code>"));
    EXPECT_TRUE(contains(create, "multipart/form-data"));
    EXPECT_TRUE(contains(create, "--form \"file=@./screenshot.png\""));
    // The variable stands for an address that ends in /api; the examples add /v1 themselves. The
    // guide run at the end of the suite sets it in that form.
    EXPECT_TRUE(contains(create, "\"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads\""));
    for (const std::string id : {"createTeamRepoUpload", "createUserRepoUpload"}) {
        EXPECT_TRUE(contains(create, ops.at(id).second)) << id;
        EXPECT_TRUE(contains(create, "operationId <code>" + id + "</code>")) << id;
    }
    auto locks = unescaped(b.get("/docs/api/locks").body);
    // Taken from the document and not from a list, so a new lock operation must also appear on the
    // page. The capital L matters: an id such as createBlock does not hold "Lock" and is passed
    // over.
    for (const auto& [id, what] : ops)
        if (id.find("Lock") != std::string::npos) { EXPECT_TRUE(contains(locks, "operationId <code>" + id + "</code>")) << id; }

    // `auto` keeps the array by value, because the parsed document it is taken from is a temporary
    // that is gone after this line.
    auto listed = boost::json::parse(mcp_tools_list()).at("result").at("tools").as_array();
    std::map<std::string, std::string> tools;
    for (const auto& t : listed) tools[std::string(t.at("name").as_string())] = std::string(t.at("description").as_string());
    // A page can cover several tools, four for locks and three for attachments. A tool named here
    // but absent from the catalogue makes `tools.at` throw.
    const std::map<std::string, std::vector<std::string>> pages = {
        {"locks", {"acquire_lock", "get_lock_ticket", "heartbeat_lock_ticket", "release_lock_ticket"}},
        {"create-pull-review", {"create_pull_review"}},
        {"get-file-upload-content", {"get_file_upload_content"}},
        {"attachments", {"attach_file_upload", "attach_file_upload_group", "detach_file_upload"}},
    };
    for (const auto& [slug, names] : pages) {
        auto page = unescaped(b.get("/docs/mcp/" + slug).body);
        for (const auto& n : names) {
            EXPECT_TRUE(contains(page, "<code>" + n + "</code>")) << slug << " " << n;
            EXPECT_TRUE(contains(page, tools.at(n))) << slug << " " << n;
        }
    }
    auto content = unescaped(b.get("/docs/mcp/get-file-upload-content").body);
    EXPECT_TRUE(contains(content, "\"name\": \"get_file_upload_content\""));
    EXPECT_TRUE(contains(content, "here <code>http://127.0.0.1/api/v1/mcp</code>"));

    auto cli = unescaped(b.get("/docs/cli").body);
    EXPECT_TRUE(contains(cli, "No command-line client ships with Voskarn."));
    auto command = unescaped(b.get("/docs/cli/update-pull-status").body);
    EXPECT_TRUE(contains(command, "href=\"/docs/api/update-pull-status\""));
    // One command stands for two tools: a status update is a single REST operation, while the MCP
    // side closes and reopens with separate tools, so the page links to both.
    EXPECT_TRUE(contains(command, "href=\"/docs/mcp/close-pull\""));
    EXPECT_TRUE(contains(command, "href=\"/docs/mcp/reopen-pull\""));
    EXPECT_TRUE(contains(command, "curl --request PUT"));
    EXPECT_TRUE(contains(command, "$VOSKARN_API_TOKEN"));
}

// A request member's limits the document sets (length, range, default) stand beside it on the reference
// pages, read from the document: the REST fields and parameters and the MCP tools' arguments.
TEST_F(WebDocs, ReferencePagesShowTheLimitsTheDocumentSets) {
    Browser b(*srv);
    auto doc = boost::json::parse(srv->get("/api/v1/openapi.json").body).as_object();
    // A reference into `doc`, which must outlive it.
    const auto& pulls = doc.at("paths")
                            .at("/users/{username}/repos/{repo_slug}/pulls")
                            .at("post")
                            .at("requestBody")
                            .at("content")
                            .at("application/json")
                            .at("schema");
    // Ties the literal 300 expected below to the document. If the limit changes there, the test
    // stops here with that cause and not later with a text mismatch.
    ASSERT_EQ(pulls.at("properties").at("title").at("maxLength").as_int64(), 300) << "the document this test reads";
    struct Case {
        std::string page, member, shown;
    };
    // The wording follows which limits are set: a maximum length reads "At most N characters.", a
    // range "5 to 300", and a default follows after a semicolon. A default of 0 is still shown, as
    // for wait_seconds.
    const std::vector<Case> cases = {
        {"/docs/api/create-pull", "title", "At most 300 characters."},
        {"/docs/api/create-pull", "body", "At most 65536 characters."},
        {"/docs/api/locks", "lease_seconds", "5 to 300; default 60."},
        {"/docs/api/locks", "wait_seconds", "0 to 300; default 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + " " + c.member);
        const std::string page = unescaped(b.get(c.page).body);
        const auto row = page.find("<td><code>" + c.member + "</code></td>");
        // Must stop the test: `substr` below would throw on a row that was not found.
        ASSERT_NE(row, std::string::npos) << page.substr(0, 400);
        // Cuts from the member's own cell to the end of its table row, so the limits of a
        // neighbouring member cannot satisfy the check.
        const std::string cells = page.substr(row, page.find("</tr>", row) - row);
        EXPECT_TRUE(contains(cells, "data-limits>" + c.shown + "</span>")) << cells;
    }
    // A member the document sets no limit on shows none.
    const std::string page = unescaped(b.get("/docs/api/create-pull").body);
    const auto row = page.find("<td><code>source_ref</code></td>");
    // If the row were missing, `substr` would throw and fail the test, so the absence of limits is
    // not confirmed on an empty text.
    EXPECT_FALSE(contains(page.substr(row, page.find("</tr>", row) - row), "data-limits"));
}

// The text between `open` and the next `close` after it, or "" when either is missing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    auto at = text.find(open);
    if (at == std::string::npos) return {};
    // Moves past `open`, so neither marker is part of the result and the two may even be the same
    // text. In "<b>x</b>" with "<b>" and "</b>" the result is "x".
    at += open.size();
    auto end = text.find(close, at);
    // An empty result can also mean that the markers stand side by side; callers cannot tell that
    // from a missing marker.
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

// Splits at each line feed, giving one line more than there are line feeds. Empty text gives one
// empty line and a final line feed a last empty one, so the result has at least one element and
// callers may use `front`, `back` and `size() - 1`.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    // `from` is moved before the next search, which starts at it. For "a\nb" the first round
    // stores "a" and sets `from` to 2; no further line feed is found, and the "b" is stored after
    // the loop.
    for (auto nl = text.find('\n'); nl != std::string::npos; from = nl + 1, nl = text.find('\n', from))
        out.push_back(text.substr(from, nl - from));
    out.push_back(text.substr(from));
    return out;
}

// The single-upload pages of each surface show their own words: summary, traits, routes or usage, request,
// example, answer, errors and notes, in the order written, beside what the sources say of the same routes.
TEST_F(WebDocs, CompiledReferencePagesShowTheirRecords) {
    // `example_lines` counts the lines of the page's example block, its last line included. The
    // texts in `in_order` are matched against the unescaped page, so they are written with plain
    // quotes and with the markup around them.
    struct Case {
        std::string target, title;
        std::vector<std::string> in_order;  // texts the page shows, in this order
        std::size_t example_lines;
    };
    const std::vector<Case> cases = {
        {"/docs/api/get-file-upload",
         "Get file upload",
         {"Fetch the metadata for a single repo-scoped file upload.", "data-badge>Authenticated<", "data-badge>Repo scoped<",
          "GET /api/v1/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}",
          "GET /api/v1/users/{username}/repos/{repo_slug}/uploads/{upload_uuid}",
          "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/a1b2c3d4-...\"", "Returns the upload metadata as JSON.",
          "<li>403 Forbidden when the caller cannot access the repo.</li>",
          "<li>404 Not Found when the repo or upload does not exist.</li>", "operationId <code>getTeamRepoUpload</code>",
          "operationId <code>getUserRepoUpload</code>"},
         3},
        {"/docs/api/create-file-upload",
         "Create file upload",
         {"Upload a file into a repo as multipart form data.", "<li>file (required): the binary file part</li>",
          "<li>description (optional): free-form description text</li>",
          "<li>content_type (optional): declared content type; the server normalizes it with magic-byte sniffing</li>",
          "  --form \"description=Build screenshot\" \\", "Returns <code>201 Created</code> with the created upload metadata.",
          "<li>400 Bad Request for malformed multipart payloads or invalid upload size.</li>",
          "<li>403 Forbidden when the caller cannot manage uploads in the repo.</li>",
          "<li>404 Not Found when the repo does not exist.</li>", "operationId <code>createTeamRepoUpload</code>"},
         5},
        {"/docs/api/update-file-upload",
         "Update file upload",
         {"PUT /api/v1/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}", "<li>JSON body with <code>description</code></li>",
          "  --data '{\"description\":\"updated desc\"}' \\", "<li>400 Bad Request for invalid JSON.</li>"},
         5},
        {"/docs/api/get-file-upload-content",
         "Get file upload content",
         {"Download the raw bytes for a repo-scoped file upload.",
          "GET /api/v1/users/{username}/repos/{repo_slug}/uploads/{upload_uuid}/content/{filename}", "  --output ./openapi.json</code>",
          "Returns the file bytes with attachment headers.", "operationId <code>downloadTeamRepoUploadContent</code>"},
         4},
        {"/docs/cli/create-file-upload",
         "create-file-upload",
         {"No command-line client ships with Voskarn.", "Upload a local file to a repo.",
          "voskarn-cli create-file-upload [OPTIONS] --file <FILE> <REPO>", "  --description \"Build screenshot\"</code>",
          "Usage: voskarn-cli create-file-upload [OPTIONS] --file <FILE> <REPO>",
          "  <REPO>  Repo locator (`teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`)",
          "  -h, --help                    Print help (see more with '--help')</code>",
          "<li>Reads the file from disk and sends it as multipart form data.</li>", "href=\"/docs/api/create-file-upload\"",
          "href=\"/docs/mcp/create-file-upload\""},
         3},
        {"/docs/cli/download-file-upload-content",
         "download-file-upload-content",
         {"Download the stored bytes for a file upload.", "  <UUID>  File upload UUID",
          "      --output <PATH>  Write the bytes to a file instead of stdout",
          "<li>Writes the raw bytes to stdout unless <code>--output</code> is set.</li>", "href=\"/docs/api/get-file-upload-content\""},
         1},
        {"/docs/mcp/create-file-upload",
         "create_file_upload",
         {"Upload a local file to a repo.",
          "<li>repo: repo locator such as <code>teams/team_slug/repo_slug</code> or <code>username/repo_slug</code>.</li>",
          "<li>filename: original filename to store.</li>", "<li>content_base64: base64-encoded file bytes.</li>",
          "<li>description: optional description text.</li>", "<li>content_type: optional declared content type.</li>",
          "curl -X POST https://voskarn.example.com/api/v1/mcp \\", "      \"name\": \"create_file_upload\",",
          "        \"content_type\": \"image/png\"\n      }", "<li>The tool returns the same upload resource as the REST API.</li>",
          "In the tool catalogue: <code>create_file_upload</code>"},
         18},
        {"/docs/mcp/list-file-uploads",
         "list_file_uploads",
         {"List repo-scoped file uploads.", "        \"repo\": \"teams/acme/webapp\"\n      }"},
         14},
        {"/docs/mcp/get-file-upload-content",
         "get_file_upload_content",
         {"<li>decode_text: optional boolean.", "        \"decode_text\": true\n",
          "<li>The tool always returns <code>content_base64</code>.</li>"},
         16},
    };
    Browser b(*srv);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        ASSERT_EQ(r.status, 200);
        const std::string page = unescaped(r.body);
        EXPECT_TRUE(contains(page, "<title>" + c.title + " · Voskarn</title>"));
        EXPECT_TRUE(contains(page, "<h1>" + c.title + "</h1>"));
        // Each search starts where the previous match ended, so a text that stands only earlier in
        // the page counts as missing.
        std::size_t at = 0;
        for (const auto& text : c.in_order) {
            auto found = page.find(text, at);
            EXPECT_NE(found, std::string::npos) << text;
            // After a miss the position stays where it was, so one missing text is reported alone
            // and the ones after it are still looked for.
            if (found != std::string::npos) at = found + text.size();
        }
        // Takes the first example block of the page. Without one, `between` gives "" and the count
        // is 1.
        auto example = lines_of(between(page, "data-example><code>", "</code></pre>"));
        EXPECT_EQ(example.size(), c.example_lines);
        // Shell continuations: every line of a REST or command example but the last, the first three of an MCP one.
        const std::size_t continued = c.target.starts_with("/docs/mcp/") ? 3 : example.size() - 1;
        // For a REST example of 3 lines this checks the first two; for an MCP one it checks the
        // curl lines before the JSON body, whose lines carry no backslash. The second bound covers
        // an example shorter than three lines.
        for (std::size_t i = 0; i < continued && i < example.size(); ++i) EXPECT_TRUE(example[i].ends_with(" \\")) << example[i];
    }
    // An operation without a request section has none on its page; the help text is the record's, line for line.
    const std::string get = unescaped(b.get("/docs/api/get-file-upload").body);
    EXPECT_FALSE(contains(get, "data-request-items"));
    auto help = lines_of(between(unescaped(b.get("/docs/cli/create-file-upload").body), "data-help-output><code>", "</code></pre>"));
    // Stops the test before the fixed indexes below, the highest of which is 11.
    ASSERT_EQ(help.size(), 12u);
    EXPECT_EQ(help[0], "Upload a local file to a repo.");
    EXPECT_EQ(help[1], "");
    EXPECT_EQ(help[11], "  -h, --help                    Print help (see more with '--help')");
    auto get_help = lines_of(between(unescaped(b.get("/docs/cli/get-file-upload").body), "data-help-output><code>", "</code></pre>"));
    EXPECT_EQ(get_help.front(), "Get file upload metadata.");
    EXPECT_EQ(get_help.back(), "  -h, --help  Print help");
}

TEST_F(WebDocs, TheWorkflowSkillDownloadsAsSkillMd) {
    Browser b(*srv);
    const std::string path = "/docs/skills/voskarn-workflow-skill.md";
    auto page = b.get(path);
    ASSERT_EQ(page.status, 200);
    auto html = unescaped(page.body);
    EXPECT_TRUE(contains(html, "<code>name: voskarn-thread-workflow\ndescription: "));
    EXPECT_TRUE(contains(html, "<h1>voskarn Thread Workflow Skill</h1>"));
    // The choice example sits inside an outer fence, so the page shows it as code, not as a choice widget.
    EXPECT_TRUE(contains(html, "```voskarn-choice"));
    // The marker of a drawn choice must be absent while the fence's own text is present, which
    // together show that the example was left as code.
    EXPECT_FALSE(contains(html, "data-choice"));

    auto whole = b.get(path + "?download=1");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type").value_or(""), "text/markdown; charset=utf-8");
    EXPECT_EQ(whole.header("content-disposition").value_or(""), "attachment; filename=\"SKILL.md\"");
    // The body every other spelling of the download query is compared with below.
    const std::string& doc = whole.body;
    EXPECT_TRUE(doc.starts_with("---\nname: voskarn-thread-workflow\ndescription: "));
    EXPECT_TRUE(doc.ends_with("\n"));
    EXPECT_EQ(doc.find('\r'), std::string::npos);

    // Read with the project's own skill parser, so the download must be a document that this
    // parser accepts, not just one that begins like it.
    auto parsed = models::skill::parse_document(doc);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, "voskarn-thread-workflow");
    EXPECT_TRUE(contains(parsed->description, "REST API"));
    EXPECT_TRUE(contains(parsed->description, "MCP tools"));
    // The document sends agents to curl and the MCP tools, never to a program that does not ship.
    EXPECT_FALSE(contains(doc, "voskarn-cli"));
    EXPECT_FALSE(contains(doc, "voskarn-work"));

    // What counts as a wish to download: the bare key, an empty value, 1, yes and true, in any
    // letter case tried here and with spaces around the value (%20 is a space). Other parameters
    // beside it are ignored.
    for (const std::string q :
         {"?download", "?download=", "?download=1", "?download=YES", "?download=True", "?download=%20true%20", "?x=1&download=yes"}) {
        auto r = b.get(path + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_EQ(r.body, doc) << q;
    }
    // Any other value is no error; it just shows the page. The value 2 is in the list because a
    // number other than 0 is not enough.
    for (const std::string q : {"?download=0", "?download=false", "?download=no", "?download=2", "?other=1"}) {
        auto r = b.get(path + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8") << q;
    }
    // A key given twice is refused and neither value is picked, even when both agree.
    EXPECT_EQ(b.get(path + "?download=1&download=1").status, 400);
    // The name does not exist either, yet the answer is 400 and not 404: the query is read before
    // the page is looked up.
    EXPECT_EQ(b.get("/docs/skills/nothing?download=1&download=1").status, 400);
}

// Each guide's curl examples, in order, against a server of their own: a fresh database, one user with one
// API token. A failing request (curl --fail-with-body) or a failing step ends the run.
TEST(WebDocsGuides, CurlExamplesRunAgainstAFreshServer) {
    // This server only delivers the guide pages. The examples run against others, so nothing they
    // store can change the pages being read.
    vtest::ServerProcess pages(vtest::ServerProcess::Options{.tag = "docsguides"});
    Browser b(pages);
    auto index = b.get("/docs/guides");
    ASSERT_EQ(index.status, 200);
    std::vector<std::string> guides;
    static const std::regex link("href=\"/docs/guides/([a-z-]+)\"");
    // A guide can be linked more than once on the index page; the first link counts and the order
    // of the page is kept.
    for (auto it = std::sregex_iterator(index.body.begin(), index.body.end(), link); it != std::sregex_iterator(); ++it)
        if (std::find(guides.begin(), guides.end(), (*it)[1]) == guides.end()) guides.push_back((*it)[1]);
    ASSERT_EQ(guides.size(), 11u);

    // The group is lazy so that each match ends at its own closing tags and does not run on to the
    // last block of the page. [\s\S] is used because a dot does not match line feeds. Blocks whose
    // data-example is not "curl" are left out.
    static const std::regex example("<pre[^>]*data-example=\"curl\"[^>]*><code>([\\s\\S]*?)</code></pre>");
    std::size_t ran = 0;
    for (const auto& slug : guides) {
        SCOPED_TRACE(slug);
        std::string html = b.get("/docs/guides/" + slug).body;
        // -e stops at the first failing step, and pipefail lets a failed curl count even when the
        // command it is piped into succeeds. The function gives the guides' plain curl calls the
        // failure flags without showing them in the text; `command` inside it calls the real
        // program, as the bare name would call the function again.
        std::string script = "set -eo pipefail\ncurl() { command curl --silent --show-error --fail-with-body \"$@\"; }\n";
        std::size_t steps = 0;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), example); it != std::sregex_iterator(); ++it) {
            // All blocks of a guide join one script and run in one shell, so a variable set in an
            // early step is there for the later ones.
            script += unescaped((*it)[1]) + "\n";
            ++steps;
        }
        // Skips a guide without curl blocks before a server is started for it.
        if (steps == 0) continue;
        // A new server and database for each guide, destroyed at the end of the round, so a guide
        // must create what it uses and cannot lean on an earlier one.
        vtest::ServerProcess fresh(vtest::ServerProcess::Options{.tag = "guide"});
        vtest::World world(vtest::WorldOptions{.database_url = fresh.database_url()});
        auto user = world.user("reader");
        const std::string token = world.token(user);
        // The guide gets its address and token through the environment, under the names its
        // examples use. The address ends in /api, so "$VOSKARN_API_URL/v1/..." reaches the API.
        auto run = vtest::run_program(
            "/bin/bash", {"-c", script},
            {{"VOSKARN_API_URL", "http://127.0.0.1:" + std::to_string(fresh.port()) + "/api"}, {"VOSKARN_API_TOKEN", token}});
        // The script is printed with both outputs, since the exit status alone does not tell which
        // step ended the run.
        EXPECT_EQ(run.status, 0) << script << "\n" << run.out << "\n" << run.err;
        ran += steps;
    }
    // Guards against an empty pass: if the markup changed and the pattern found no blocks, every
    // guide would be skipped and nothing above would fail.
    EXPECT_GE(ran, 20u);
}

}  // namespace
