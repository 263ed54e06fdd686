// get_repo, update_repo and update_thread over HTTP: the repository view and its clone URL, who may change
// what (staff alone the slug and quota), the value checks, HEAD following a new default branch, and a thread's
// changes with their events and the mentions that become news.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

// Checks what get_repo, update_repo and update_thread answer and leave behind, against one server
// that the whole suite shares. Each test calls a tool as a named user, then reads the result back
// through the answer, SQL, the HEAD file on disk or the server's log. The accounts and
// repositories are made once, and tests change them, so the order of the tests matters: the view
// test reads teams/core/web before the next one gives it another slug. Counts of events are
// compared with a count taken earlier in the same test, since earlier tests leave theirs in the
// table.
class McpRepoTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Owned by the suite: made once before its first test and deleted in TearDownTestSuite, so
        // renames, visibility and quotas set by one test are still there in the next.
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcprepo"});
        for (const char* u : {"ann", "bob", "own", "mem", "dan"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "own", "owner");
        apitest::make_team(*srv, "core", "mem");
        apitest::make_team(*srv, "core", "dan");
        apitest::make_team(*srv, "core", "ann");
        apitest::make_team(*srv, "core", "bob");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "pub", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "secret", "private");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "old", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "conf", "public");
        mcpmore::make_repo(*srv, "teams/core", "tok-own", "web", "public");
        mcpmore::make_repo(*srv, "teams/core", "tok-own", "site", "public");
        // Archived by SQL once it exists. One test renames it in this state, and another lifts the
        // state for a moment to open a thread in it.
        apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // The token is "tok-" and the user name, so "bob" calls with "tok-bob". Without a name the
    // caller is ann, who owns the personal repositories here.
    static Answer tool(const std::string& name, const std::string& args, const std::string& who = "ann") {
        return mcpmore::call_tool(*srv, name, args, "tok-" + who);
    }
    // Reads HEAD from the server's storage, where a repository lies under the first three
    // characters of its uuid and then the whole uuid. A file that cannot be opened gives an empty
    // string, so a comparison with a ref fails instead of throwing.
    static std::string head_of(const std::string& uuid) {
        std::ifstream in(srv->repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid + "/HEAD");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A thread written over REST by `who` into "<user>/<repo>" or "teams/<team>/<repo>"; its number.
    static std::string thread(const std::string& repo, const std::string& who, const std::string& title, const std::string& body,
                              const std::string& status = "open") {
        // The last slash parts the owner from the slug: "teams/core/site" gives the owner
        // "teams/core" and the path /api/v1/teams/core/repos/site/threads, while "ann/pub" gives
        // /api/v1/users/ann/repos/pub/threads.
        const auto last = repo.rfind('/');
        const std::string owner = repo.substr(0, last);
        const std::string base = owner.rfind("teams/", 0) == 0 ? "/api/v1/" + owner : "/api/v1/users/" + owner;
        // The title, body and status are pasted into the JSON as they are, so a caller must not
        // pass quotes, backslashes or line breaks.
        auto r = apitest::call(*srv, "POST", base + "/repos/" + repo.substr(last + 1) + "/threads", "tok-" + who,
                               R"({"title":")" + title + R"(","body":")" + body + R"(","status":")" + status + R"("})");
        EXPECT_EQ(r.status, 201) << r.body;
        return str(apitest::json(r), "number");
    }
    // Counts over the whole database and not for one repository, so it is only of use as a
    // difference between two moments.
    static int count(const std::string& kind) {
        return std::stoi(apitest::sql(*srv, "select count(*) from event where kind = '" + kind + "'"));
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpRepoTools::srv = nullptr;

TEST_F(McpRepoTools, TheRepositoryViewAndItsCloneUrl) {
    // Asked by bob, who neither owns the repository nor is staff: a public one is readable by
    // others, and the view must be whole for them too.
    auto personal = tool("get_repo", R"({"repo":"ann/pub"})", "bob");
    ASSERT_FALSE(personal.error) << personal.text;
    auto v = personal.json();
    // Compared as a vector, so a field added, dropped or moved fails here as well as one renamed.
    EXPECT_EQ(mcpmore::keys(v),
              (std::vector<std::string>{"uuid", "created_by_uuid", "created_by_username", "team_uuid", "team_name", "name", "description",
                                        "about", "slug", "visibility", "default_branch", "public_repo_pull_policy", "require_private_pulls",
                                        "max_disk_bytes", "disk_bytes", "status", "created_at", "clone_url"}));
    // str gives a JSON null as the text "null", so this tells a personal repository's null team
    // from an empty string.
    EXPECT_EQ(str(v, "team_uuid"), "null");
    const std::string url = str(v, "clone_url");
    // Only the end is compared, because the front depends on the address the server runs at. The
    // 12 is the length of "/ann/pub.git", and the counts 19 and 24 further down follow their own
    // suffixes in the same way; a changed path needs its number changed too.
    EXPECT_EQ(url.substr(url.size() - 12), "/ann/pub.git") << url;
    auto team = tool("get_repo", R"({"repo":"teams/core/web"})", "bob").json();
    EXPECT_EQ(str(team, "team_name"), "core team");
    const std::string team_url = str(team, "clone_url");
    EXPECT_EQ(team_url.substr(team_url.size() - 19), "/teams/core/web.git") << team_url;

    // Two different answers for what bob cannot reach: a name that does not exist is "Not found.",
    // a private repository is "Repo not found.". The second entry is valid JSON but a bare string,
    // so it counts as arguments without a repo.
    const std::pair<std::string, std::string> refusals[] = {
        {"", "Missing arguments."},
        {R"("ann/pub")", "Missing required parameter 'repo'."},
        {R"({"repo":"a/b/c"})", "Invalid repo path 'a/b/c'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {R"({"repo":"ann/none"})", "Not found."},
        {R"({"repo":"ann/secret"})", "Repo not found."},
    };
    // Both tools must find the repository in the same way. For update_repo these answers also come
    // ahead of the permission check, which bob would fail on ann's repositories.
    for (const auto& [args, expected] : refusals) {
        EXPECT_EQ(outcome(tool("get_repo", args, "bob")), expected) << args;
        EXPECT_EQ(outcome(tool("update_repo", args, "bob")), expected) << args;
    }
}

TEST_F(McpRepoTools, WhoMayChangeWhatAndTheValueChecks) {
    struct Case {
        std::string args;
        std::string who;
        std::string expected;
    };
    // Run from top to bottom against the shared server, and the rows answered "ok" do change it. A
    // null slug counts as not given, but a null max_disk_bytes counts as given and is refused to
    // anyone but staff. The slug "SITE" collides with "site", so uniqueness within a team ignores
    // case. 16 EiB is 2^64 bytes, beyond the 2^63 - 1 that a signed 64-bit number holds.
    const Case cases[] = {
        {R"({"repo":"ann/pub","name":"x"})", "bob", "You do not have permission to update this repo."},
        // The repository and the right to change it come before any look at the arguments.
        {R"({"repo":"ann/secret","slug":"x"})", "bob", "Repo not found."},
        {R"({"repo":"ann/nope","default_branch":"a b"})", "ann", "Not found."},
        {R"({"repo":"ann/pub","slug":"other","max_disk_bytes":null})", "bob", "You do not have permission to update this repo."},
        {R"({"repo":"ann/pub","visibility":"Private"})", "bob", "You do not have permission to update this repo."},
        {R"({"repo":"teams/core/web","name":"Web site"})", "mem", "ok"},
        {R"({"repo":"ann/old","name":"Old but named"})", "ann", "ok"},
        {R"({"repo":"ann/pub","slug":"other"})", "ann", "Repo slug cannot be updated."},
        {R"({"repo":"ann/pub","slug":null,"max_disk_bytes":null})", "ann", "Repo max_disk_bytes cannot be updated."},
        {R"({"repo":"ann/pub","slug":null})", "ann", "ok"},
        {R"({"repo":"ann/pub","visibility":"Private"})", "ann", "Visibility must be public or private."},
        {R"({"repo":"ann/pub","default_branch":"a b"})", "ann", "Default branch is not a valid Git branch name."},
        {R"({"repo":"ann/pub","default_branch":"a..b"})", "ann", "Default branch is not a valid Git branch name."},
        {R"({"repo":"ann/pub","slug":"my repo"})", "chief", "Invalid slug 'my repo'."},
        {R"({"repo":"ann/pub","slug":"x"})", "chief", "Invalid slug 'x'."},
        {R"({"repo":"ann/pub","slug":")" + std::string(41, 's') + R"("})", "chief", "Invalid slug '" + std::string(41, 's') + "'."},
        // The store's refusals name the constraint.
        {R"({"repo":"ann/pub","slug":"settings"})", "chief", "Constraint violation: reserved_repo_slug"},
        {R"({"repo":"ann/pub","slug":"secret"})", "chief", "Constraint violation: unique_created_by_repo_slug"},
        {R"({"repo":"teams/core/web","slug":"SITE"})", "chief", "Constraint violation: unique_team_repo_slug"},
        {R"({"repo":"ann/pub","max_disk_bytes":"ten GB"})", "chief",
         "invalid byte size 'ten GB': couldn't parse \"ten GB\" into a known SI unit"},
        {R"({"repo":"ann/pub","max_disk_bytes":"16 EiB"})", "chief", "byte size '16 EiB' exceeds i64::MAX"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool("update_repo", c.args, c.who)), c.expected) << c.args << " " << c.who;

    // Units with an "i" count in powers of 1024 and the others in powers of 1000: 2 GiB is 2 *
    // 1024^3 = 2147483648, while 1.5 kb is 1500. A bare number is bytes, and the case of the unit
    // does not matter.
    const std::pair<std::string, std::string> sizes[] = {
        {"2 GiB", "2147483648"}, {"1 GB", "1000000000"}, {"1.5 kb", "1500"}, {"512", "512"}};
    for (const auto& [text, bytes] : sizes)
        EXPECT_EQ(str(tool("update_repo", R"({"repo":"ann/conf","max_disk_bytes":")" + text + R"("})", "chief").json(), "max_disk_bytes"),
                  bytes)
            << text;

    // Only the repository row changes, and only what was given.
    auto changed = tool("update_repo", R"({"repo":"ann/conf","description":"d","about":"# About","visibility":"private"})").json();
    EXPECT_EQ(str(changed, "description"), "d");
    EXPECT_EQ(str(changed, "about"), "# About");
    EXPECT_EQ(str(changed, "visibility"), "private");
    // Left by the last entry of sizes, "512", so that entry must stay last or this value must move
    // with it. It shows that an update without a quota keeps the stored one.
    EXPECT_EQ(str(changed, "max_disk_bytes"), "512");
    // An update that names no field is no error: it answers with the very text get_repo gives.
    EXPECT_EQ(tool("update_repo", R"({"repo":"ann/conf"})").text, tool("get_repo", R"({"repo":"ann/conf"})").text);

    // A new slug keeps its capitals; the clone URL follows it.
    auto renamed = tool("update_repo", R"({"repo":"teams/core/web","slug":"My-Web_2"})", "chief").json();
    EXPECT_EQ(str(renamed, "slug"), "My-Web_2");
    const std::string url = str(renamed, "clone_url");
    EXPECT_EQ(url.substr(url.size() - 24), "/teams/core/My-Web_2.git") << url;
}

TEST_F(McpRepoTools, ARefusedTokenComesFirstAndStoresNothing) {
    // A repository of this case alone: the others of the suite change theirs.
    mcpmore::make_repo(*srv, "ann", "tok-ann", "guarded", "public");
    // One change that would succeed stands beside calls that would each stop at some other check,
    // such as the value, the path or the missing arguments. Whichever it is, the refused token
    // must be answered first.
    const std::vector<apitest::McpWrite> writes{
        {"a fine change", "update_repo", R"({"repo":"ann/guarded","name":"Configured"})"},
        {"a value outside its choices", "update_repo", R"({"repo":"ann/guarded","visibility":"Private"})"},
        {"a staff-only argument", "update_repo", R"({"repo":"ann/guarded","slug":"moved"})"},
        {"no such repository", "update_repo", R"({"repo":"ann/nope","name":"x"})"},
        {"a repository it cannot read", "update_repo", R"({"repo":"ann/secret","name":"x"})"},
        {"a path that does not read", "update_repo", R"({"repo":"ann","name":"x"})"},
        {"no arguments", "update_repo", ""},
    };
    for (const auto& owner : apitest::staff_and_plain(*srv, "mr"))
        apitest::expect_mcp_refusals_first(*srv, owner, writes, {"repo", "event"});
    // The counterpart with a token that is accepted: the same change then gets the ordinary
    // permission answer.
    EXPECT_EQ(outcome(tool("update_repo", R"({"repo":"ann/guarded","name":"Configured"})", "bob")),
              "You do not have permission to update this repo.");
}

TEST_F(McpRepoTools, ANewDefaultBranchMovesHead) {
    auto view = tool("get_repo", R"({"repo":"ann/secret"})").json();
    const std::string uuid = str(view, "uuid");
    // Pins the starting point, so that the later comparison proves a move and not a HEAD that was
    // there all along.
    EXPECT_EQ(head_of(uuid), "ref: refs/heads/main\n");
    auto moved = tool("update_repo", R"({"repo":"ann/secret","default_branch":"release/1.x"})");
    ASSERT_FALSE(moved.error) << moved.text;
    EXPECT_EQ(str(moved.json(), "default_branch"), "release/1.x");
    // Read from disk because the answer alone would only show the stored row. The test creates no
    // such branch, and the slash in its name must pass into the ref unchanged.
    EXPECT_EQ(head_of(uuid), "ref: refs/heads/release/1.x\n");
    // Every change is stored as an event, so open streams judge the repository anew.
    const int before = count("repo-updated");
    ASSERT_FALSE(tool("update_repo", R"({"repo":"ann/secret","visibility":"public"})").error);
    // Also puts the repository back to private, which the thread refusals rely on: bob must still
    // hear "Repo not found." for ann/secret.
    ASSERT_FALSE(tool("update_repo", R"({"repo":"ann/secret","visibility":"private"})").error);
    EXPECT_EQ(count("repo-updated"), before + 2);
}

TEST_F(McpRepoTools, ThreadUpdateRefusals) {
    const std::string n = thread("ann/pub", "ann", "Plan", "text");
    // A JSON object left open on purpose: each case adds its fields and the closing brace. With
    // thread 1, adding ,"status":"nope"} gives
    // {"repo":"ann/pub","thread_number":1,"status":"nope"}.
    const std::string at = R"({"repo":"ann/pub","thread_number":)" + n;
    struct Case {
        std::string args;
        std::string who;
        std::string expected;
    };
    // A number given as text or with a fraction counts as missing, and a null or non-string field
    // counts as not given. The kind is judged before the status, so the row with both wrong names
    // the kind. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; it must be not found
    // rather than reach thread 1.
    const Case cases[] = {
        {"", "ann", "Missing arguments."},
        {"[]", "ann", "Missing required parameter 'repo'."},
        {R"({"repo":"ann/pub"})", "ann", "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/pub","thread_number":"3"})", "ann", "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/pub","thread_number":3.5})", "ann", "Missing required parameter 'thread_number'."},
        {at + "}", "ann", "No thread fields to update."},
        {at + R"(,"title":null,"status":7})", "ann", "No thread fields to update."},
        {at + R"(,"kind":"Task","status":"nope"})", "ann", "Invalid thread kind 'Task'."},
        {at + R"(,"status":"nope"})", "ann", "Invalid thread status 'nope'."},
        {at + R"(,"priority":"soon"})", "ann", "Invalid thread priority 'soon'."},
        {at + R"(,"size":"huge"})", "ann", "Invalid thread size 'huge'."},
        {R"({"repo":"ann/secret","thread_number":1,"title":"t"})", "bob", "Repo not found."},
        {R"({"repo":"ann/pub","thread_number":-1,"title":"t"})", "ann", "Not found."},
        {R"({"repo":"ann/pub","thread_number":4294967297,"title":"t"})", "ann", "Not found."},
        {at + R"(,"status":"done"})", "bob", "Write access to thread required."},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool("update_thread", c.args, c.who)), c.expected) << c.args << " " << c.who;

    // A team member may classify a thread of the team's repository, but not rewrite its text.
    const std::string t = R"({"repo":"teams/core/site","thread_number":)" + thread("teams/core/site", "own", "Team plan", "text");
    EXPECT_EQ(outcome(tool("update_thread", t + R"(,"status":"done","size":"large"})", "mem")), "ok");
    // The status alone would be allowed, but a text field beside it is enough to have the call
    // refused.
    EXPECT_EQ(outcome(tool("update_thread", t + R"(,"status":"open","body":"rewritten"})", "mem")), "Write access to thread required.");
}

TEST_F(McpRepoTools, ThreadChangesWithTheirEventsAndMentions) {
    const std::string n = thread("teams/core/site", "bob", "Draft", "for @mem and @dan", "draft");
    const std::string at = R"({"repo":"teams/core/site","thread_number":)" + n;
    // Both counts are taken once the draft exists, so whatever its creation stored stays out of
    // the sums below.
    const int updated = count("thread-updated");
    const int mentions = count("user-mention");

    // The author changes anything; the answer is the thread.
    auto opened = tool("update_thread", at + R"(,"status":"open","title":""})", "bob");
    ASSERT_FALSE(opened.error) << opened.text;
    auto v = opened.json();
    EXPECT_EQ(mcpmore::keys(v), (std::vector<std::string>{"uuid", "number", "title", "body", "kind", "status", "is_deleted", "priority",
                                                          "size", "created_by_uuid", "created_by_username", "created_at", "updated_at"}));
    EXPECT_EQ(str(v, "title"), "");
    EXPECT_EQ(str(v, "status"), "open");
    EXPECT_EQ(str(v, "is_deleted"), "false");
    EXPECT_EQ(count("thread-updated"), updated + 1);
    // Leaving draft makes every mention news.
    EXPECT_EQ(count("user-mention"), mentions + 2);

    ASSERT_FALSE(tool("update_thread", at + R"(,"priority":"now"})", "bob").error);
    // The names in the body were already told when the draft was opened, so a change elsewhere in
    // the thread tells nobody again.
    EXPECT_EQ(count("user-mention"), mentions + 2);
    ASSERT_FALSE(tool("update_thread", at + R"(,"body":"for @mem and @dan and @own"})", "bob").error);
    // Only own is new in the body, so the sum rises by one and not by three: mem and dan are not
    // told twice.
    EXPECT_EQ(count("user-mention"), mentions + 3);
    // Back to draft with a new name in it: nobody is told.
    ASSERT_FALSE(tool("update_thread", at + R"(,"status":"draft","body":"for @ann"})", "bob").error);
    EXPECT_EQ(count("user-mention"), mentions + 3);
    // Four accepted calls so far: opening, priority, body and back to draft. The last one stores
    // its thread-updated event although its mention stays silent.
    EXPECT_EQ(count("thread-updated"), updated + 4);

    // Who else: a writer of the repository classifies; only the author and staff rewrite the text.
    EXPECT_EQ(outcome(tool("update_thread", at + R"(,"status":"done"})", "own")), "ok");
    EXPECT_EQ(outcome(tool("update_thread", at + R"(,"title":"mine now"})", "own")), "Write access to thread required.");
    EXPECT_EQ(outcome(tool("update_thread", at + R"(,"title":"staff edit","kind":"task"})", "chief")), "ok");
    // Owning a personal repository is no right over a thread someone else opened in it.
    const std::string theirs = thread("ann/pub", "chief", "By staff", "text");
    EXPECT_EQ(outcome(tool("update_thread", R"({"repo":"ann/pub","thread_number":)" + theirs + R"(,"status":"closed"})")),
              "Write access to thread required.");
    EXPECT_EQ(outcome(tool("update_thread", R"({"repo":"ann/pub","thread_number":)" + theirs + R"(,"status":"closed"})", "chief")), "ok");
    // Nothing changes while the repository is archived.
    apitest::sql(*srv, "update repo set status = 'active' where slug = 'old'");
    // The repository was made active just for this REST call, so that an existing thread can be
    // tried once it is archived again.
    const std::string old = thread("ann/old", "ann", "Kept", "text");
    apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
    EXPECT_EQ(outcome(tool("update_thread", R"({"repo":"ann/old","thread_number":)" + old + R"(,"status":"done"})")),
              "Archived repos are read-only.");
    // That is its answer before any thread is looked for: a number that names none hears it too, from anyone.
    for (const char* who : {"ann", "bob", "chief"})
        EXPECT_EQ(outcome(tool("update_thread", R"({"repo":"ann/old","thread_number":999,"status":"done"})", who)),
                  "Archived repos are read-only.")
            << who;
    // A deleted thread is not found.
    apitest::sql(
        *srv, "update repo_thread set is_deleted = true where number = " + n + " and repo_id = (select id from repo where slug = 'site')");
    // Asked by the thread's author, who could change anything in it before, so the answer comes
    // from the deletion and not from a missing right.
    EXPECT_EQ(outcome(tool("update_thread", at + R"(,"status":"open"})", "bob")), "Not found.");
}

}  // namespace

namespace {

// A thread change the store refuses: in its statement, the tools' database text; at its commit, the tool's own
// sentence and its one error line; either way the thread and its events stay as they were. An event the store
// will not take is dropped alone, with its warning, and the change stands.
TEST_F(McpRepoTools, AThreadChangeTheStoreRefusesSaysWhereAndKeepsTheThread) {
    const std::string n = thread("ann/pub", "ann", "Steady", "text");
    const std::string args = R"({"repo":"ann/pub","thread_number":)" + n + R"(,"title":"Changed"})";
    struct Case {
        const char* what;
        // The middle of a "create ... execute function" statement; the loop adds both ends. It
        // must name the trigger refuse_change, because the cleanup drops it by that name.
        const char* trigger;
        const char* answer;
        const char* line;  // the one error or warning line
        // Whether the new title stands after the call; true only where the event is refused and
        // not the thread's own row.
        bool changed;
    };
    // A before trigger raises inside the update statement itself. A constraint trigger that is
    // initially deferred lets the statement pass and raises at the commit, which is how the second
    // case reaches the other answer and the other log line.
    const Case cases[] = {
        {"the update", "trigger refuse_change before update on repo_thread for each row", "An internal error occurred.",
         "ERROR voskarn::mcp::tools::*: update_thread failed: refused by the test", false},
        {"the commit", "constraint trigger refuse_change after update on repo_thread deferrable initially deferred for each row",
         "Failed to update thread.", "ERROR voskarn::mcp::tools::*: update_thread commit failed: refused by the test", false},
        {"the event", "trigger refuse_change before insert on event for each row", "ok",
         "WARN voskarn::ops::*: could not store an event kind=thread-updated error=refused by the test", true},
    };
    const auto thread_row = [&] {
        return apitest::sql(*srv,
                            "select t.title from repo_thread t join repo r on r.id = t.repo_id where r.slug = 'pub' and t.number = " + n);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same title. This has to run before the trigger exists, since
        // the trigger would refuse this update as well.
        apitest::sql(*srv,
                     "update repo_thread t set title = 'Steady' from repo r where r.id = t.repo_id and r.slug = 'pub' and t.number = " + n);
        const int events = count("thread-updated");
        // The log grows over the whole suite, so only what is written from here on is searched for
        // this case.
        const std::size_t log_from = srv->output().size();
        // PostgreSQL drops a trigger by name and table, so the table is read out of the trigger's
        // text: "before insert on event for each row" gives event, the other two give repo_thread.
        const std::string table = std::string(c.trigger).find(" on event ") != std::string::npos ? "event" : "repo_thread";
        apitest::sql(*srv, R"(create function refuse_change() returns trigger language plpgsql as $$
                              begin raise exception 'refused by the test'; end $$;
                              create )" +
                               std::string(c.trigger) + " execute function refuse_change();");
        auto answer = tool("update_thread", args, "ann");
        // The trigger goes first because it depends on the function. Both go before the checks, so
        // the reads below and the next case meet a database without the fault.
        apitest::sql(*srv, "drop trigger refuse_change on " + table + "; drop function refuse_change();");
        EXPECT_EQ(outcome(answer), c.answer);
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, c.line).size(), 1u) << log;
        // Together with the check above, this makes the expected line the only error or warning: a
        // second report of the same failure would give 2.
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size() + vtest::lines_fitting(log, "WARN *").size(), 1u) << log;
        EXPECT_EQ(thread_row(), c.changed ? "Changed" : "Steady");
        // Holds for the third case too: the title has changed there, but its event is the one the
        // store refused.
        EXPECT_EQ(count("thread-updated"), events);
    }
}

// A repository change the store refuses, in its statement or at its commit, and a read the store cannot make:
// the tools' texts for each, one error line for a change, HEAD back on the stored branch and the row as it was.
TEST_F(McpRepoTools, ARepositoryChangeOrReadTheStoreRefusesIsAnsweredAndHeadStays) {
    mcpmore::make_repo(*srv, "ann", "tok-ann", "steady", "public");
    // Fetched before a fault is set up, because the path of HEAD is built from it.
    const std::string uuid = str(tool("get_repo", R"({"repo":"ann/steady"})").json(), "uuid");
    // The new default branch is there to make the call touch HEAD, the description to show whether
    // the row was written.
    const std::string args = R"({"repo":"ann/steady","description":"lost","default_branch":"elsewhere"})";
    struct Case {
        const char* what;
        const char* trigger;
        const char* answer;
        const char* line;
    };
    const Case cases[] = {
        {"the update", "trigger refuse_repo before update on repo for each row", "An internal error occurred.",
         "ERROR voskarn::mcp::tools::*: update_repo failed: refused by the test"},
        {"the commit", "constraint trigger refuse_repo after update on repo deferrable initially deferred for each row", "Internal error.",
         "ERROR voskarn::mcp::tools::*: update_repo commit failed: refused by the test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t log_from = srv->output().size();
        // The "when" clause limits the fault to the row with the slug steady, so updates of other
        // repositories are not refused meanwhile.
        apitest::sql(*srv, R"(create function refuse_repo() returns trigger language plpgsql as $$
                              begin raise exception 'refused by the test'; end $$;
                              create )" +
                               std::string(c.trigger) + " when (new.slug = 'steady') execute function refuse_repo();");
        auto answer = tool("update_repo", args, "ann");
        apitest::sql(*srv, "drop trigger refuse_repo on repo; drop function refuse_repo();");
        EXPECT_EQ(outcome(answer), c.answer);
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, c.line).size(), 1u) << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
        // HEAD is a file outside the database's transaction, so undoing the transaction does not
        // bring it back. It must name main here even though the call asked for another branch.
        EXPECT_EQ(head_of(uuid), "ref: refs/heads/main\n");
        // The description was never set and reads as empty, hence nothing before the colon. One
        // string covers both columns the call tried to change.
        EXPECT_EQ(apitest::sql(*srv, "select description || ':' || default_branch from repo where slug = 'steady'"), ":main");
    }
    // With the table under another name the tool's query fails in the database. The name is put
    // back before anything is checked, since later calls need the table.
    apitest::sql(*srv, "alter table repo rename to repo_away");
    auto read = tool("get_repo", R"({"repo":"ann/steady"})", "ann");
    apitest::sql(*srv, "alter table repo_away rename to repo");
    EXPECT_EQ(outcome(read), "An internal error occurred.");
    // The same read works again at once, so the failed query left nothing behind that spoils the
    // next call.
    EXPECT_EQ(outcome(tool("get_repo", R"({"repo":"ann/steady"})", "ann")), "ok");
}

}  // namespace
