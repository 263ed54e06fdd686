// Threads over HTTP: the thread view and its life in both owner forms, numbering, the refusal table, who may
// patch and delete, the list with its filters, orders and pages, participants, and the events and mentions a
// change stores.
#include <algorithm>
#include <thread>
#include <tuple>

#include "../shared/refused_tokens.hpp"
#include "core/validation.hpp"
#include "thread_api_support.hpp"

namespace {

using namespace threadtest;

// The numbers in this test follow from the order of the creates: bob's thread takes 1, ann's three
// take 2, 3 and 4. Adding a create in between shifts every path below that names a number.
TEST_F(ThreadApi, LifeOfAThreadInBothOwnerForms) {
    // An unknown key is skipped rather than refused, and an empty body is fine as long as the key
    // is there; RefusalTable shows that leaving `body` out gives a 422. Kind, status, priority and
    // size are left out so that the checks below see their defaults.
    auto created = req("POST", U + "/threads", "bob", R"({"title":"Plan","body":"","unknown":1})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto view = json(created);
    // Comparing vectors makes the order count as well as the set, so a member that is added,
    // dropped or moved in the answer fails here.
    EXPECT_EQ(keys(view), (std::vector<std::string>{"uuid", "number", "title", "body", "kind", "status", "is_deleted", "priority", "size",
                                                    "created_by_uuid", "created_by_username", "created_at", "updated_at"}));
    // `str` gives any member as text, so the number 1 is compared as "1" and the boolean as
    // "false".
    EXPECT_EQ(str(view, "number"), "1");
    EXPECT_EQ(str(view, "title"), "Plan");
    EXPECT_EQ(str(view, "body"), "");
    EXPECT_EQ(str(view, "kind"), "discussion");
    EXPECT_EQ(str(view, "status"), "open");
    EXPECT_EQ(str(view, "priority"), "now");
    EXPECT_EQ(str(view, "size"), "small");
    EXPECT_EQ(str(view, "is_deleted"), "false");
    EXPECT_EQ(str(view, "created_by_username"), "bob");
    EXPECT_EQ(str(view, "created_by_uuid"), bob.uuid.to_string());
    // The time itself differs on each run, so only its last character is pinned: the answer writes
    // times in UTC with a trailing Z.
    EXPECT_EQ(str(view, "created_at").back(), 'Z');

    auto got = req("GET", U + "/threads/1", "carl");
    ASSERT_EQ(got.status, 200) << got.body;
    // Whole values are compared, timestamps included, so reading a thread must give exactly the
    // view its create answered, also to a caller who did not write it.
    EXPECT_EQ(json(got), view);

    // A null counts as a field that was not sent: `kind` stays "discussion" instead of being
    // cleared. `body` is not named at all and stays empty, which the last check of this step
    // confirms.
    auto patched = req("PATCH", U + "/threads/1", "bob", R"({"title":"Plan B","kind":null,"status":"closed"})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(str(json(patched), "title"), "Plan B");
    EXPECT_EQ(str(json(patched), "kind"), "discussion");
    EXPECT_EQ(str(json(patched), "status"), "closed");
    EXPECT_EQ(str(json(patched), "body"), "");

    // Numbers count deleted threads, so a number is never given twice.
    EXPECT_EQ(new_thread(U, "ann"), 2);
    EXPECT_EQ(new_thread(U, "ann"), 3);
    // Thread 3 is the newest one when it goes. That is the case that tells a count of all threads
    // from a count of the live ones, since the latter would hand out 3 again.
    auto deleted = req("DELETE", U + "/threads/3", "ann");
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    // To each method a deleted thread looks like one that never was. PATCH alone is sent a body,
    // an empty object, so that it gets past the JSON reader and reaches the lookup.
    for (const char* method : {"GET", "PATCH", "DELETE"})
        EXPECT_EQ(error_of(req(method, U + "/threads/3", "ann", std::string(method) == "PATCH" ? "{}" : "")),
                  "404 not_found: Resource not found.")
            << method;
    // Three threads were made before this one and one of them is deleted; the next number is still
    // 4, not 3.
    EXPECT_EQ(new_thread(U, "ann"), 4);

    // The team form numbers its repository on its own and carries every member.
    EXPECT_EQ(new_thread(T, "bob", R"({"title":"x","body":"y","kind":"task","status":"draft","priority":"later","size":"large"})"), 1);
    // Each of the four values sent differs from the default seen at the top of the test, so a
    // create that dropped one of them would show here. olga reads what bob wrote.
    auto team_thread = json(req("GET", T + "/threads/1", "olga"));
    EXPECT_EQ(str(team_thread, "kind"), "task");
    EXPECT_EQ(str(team_thread, "status"), "draft");
    EXPECT_EQ(str(team_thread, "priority"), "later");
    EXPECT_EQ(str(team_thread, "size"), "large");

    // The path exists but has no PUT, so the answer is 405 and not 404, although thread 1 is
    // there.
    EXPECT_EQ(req("PUT", U + "/threads/1", "ann", "{}").status, 405);
}

// A title or body past its bound is the store's refusal, met where the thread is written: a request that also
// names a repository or thread that is not there, one the caller may not read or change, or an archived
// repository hears that first.
TEST_F(ThreadApi, TextPastItsBoundIsJudgedAfterTheRepositoryAndTheRight) {
    // Each of these gets number 1 in its own repository, which the PATCH cases below address. They
    // are also the two rows the count at the end expects.
    new_thread(U, "ann");
    new_thread(P, "ann");
    // Built from the constant and not from a literal, so the text stays exactly one character past
    // the bound. With the 300 that the refusal names, that is 301 characters; the body below is
    // likewise 65537.
    const std::string title = R"({"title":")" + std::string(core::validation::text_limit::kTitle + 1, 't') + R"(","body":"b"})";
    const std::string body = R"({"body":")" + std::string(core::validation::text_limit::kBody + 1, 'b') + R"("})";
    const std::string too_long_title = "400 validation_error: title must be at most 300 characters.";
    const std::string too_long_body = "400 validation_error: body must be at most 65536 characters.";
    struct Case {
        const char* method;
        std::string path, who, body, expect;
    };
    // Every request here carries a text that is too long, so the expected error shows which check
    // speaks first. Carl meets a missing repository, then closed ones, and only under U, where he
    // may open threads, does the title matter. For patches thread 9 is missing, carl lacks the
    // right, and ann as author and sam as staff get through to the length.
    const std::vector<Case> cases{
        {"POST", "users/ann/repos/nope/threads", "carl", title,
         "404 not_found: personal repo with username 'ann' and slug 'nope' not found."},
        {"POST", P + "/threads", "carl", title, "403 repo_access: You do not have access to this repo."},
        {"POST", T + "/threads", "carl", title, "403 staff_or_member: Only available to team members."},
        {"POST", U + "/threads", "carl", title, too_long_title},
        {"PATCH", P + "/threads/1", "carl", body, "403 repo_access: You do not have access to this repo."},
        {"PATCH", U + "/threads/9", "ann", body, "404 not_found: Resource not found."},
        {"PATCH", U + "/threads/1", "carl", body, "403 repo_thread_write_access: Write access to thread required."},
        {"PATCH", U + "/threads/1", "ann", body, too_long_body},
        {"PATCH", U + "/threads/1", "sam", R"({"title":")" + std::string(core::validation::text_limit::kTitle + 1, 't') + R"("})",
         too_long_title},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(req(c.method, c.path, c.who, c.body)), c.expect) << c.method << " " << c.path << " by " << c.who;

    // This comes after the table because the archived state would answer for the U cases above and
    // hide the refusals they are there to show.
    world().alter_repo(pub, "status = 'archived'");
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    EXPECT_EQ(error_of(req("POST", U + "/threads", "ann", title)), archived);
    // Thread 9 does not exist, yet the answer is the archived refusal and not the 404 that the
    // same request got in the table.
    EXPECT_EQ(error_of(req("PATCH", U + "/threads/9", "ann", body)), archived);
    // Just the two threads opened at the start are stored, and no update event: a refused text
    // leaves neither a row nor an event behind.
    EXPECT_EQ(count("select count(*) as n from repo_thread"), 2);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'thread-updated'"), 0);
}

// Thirty creates race in one repository. A number read and then used without protection would show
// up as a duplicate, a failed create or a gap.
TEST_F(ThreadApi, ConcurrentCreatesGetEveryNumberOnce) {
    constexpr int kWriters = 30;
    // Sized before the writers start, so each one assigns to its own element and no lock is
    // needed. Appending from the threads would be a data race.
    std::vector<vtest::HttpResponse> answers(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            // Odd writers act as bob and even ones as ann, so the numbering has to hold across
            // callers and not just within one. `i` is captured by value because the loop variable
            // changes while the threads run.
            answers[i] = call(*srv, "POST", "/api/v1/" + T + "/threads", tok(i % 2 ? "bob" : "ann"), R"({"title":"t","body":"b"})");
        });
    // All writers are joined before any answer is looked at. The ASSERT below may leave the test
    // early, and destroying a thread that is still joinable would end the whole process.
    for (auto& w : writers) w.join();
    std::vector<int> numbers;
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 201) << a.body;
        numbers.push_back(static_cast<int>(json(a).at("number").as_int64()));
    }
    // Which writer gets which number depends on timing, so the numbers are sorted and compared
    // with 1 to 30. Equality then rules out a gap and a duplicate at once.
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> expected(kWriters);
    for (int i = 0; i < kWriters; ++i) expected[i] = i + 1;
    EXPECT_EQ(numbers, expected);
    // One stored event for each create; a retried create that stored its event twice would push
    // the count past thirty.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'thread-created'"), kWriters);
}

TEST_F(ThreadApi, RefusalTable) {
    new_thread(U, "ann");
    new_thread(P, "ann");
    new_thread(T, "ann");
    // A deleted repository is told apart from one that never existed: "gone" answers
    // `repo_not_found`, while "nope" in the table answers `not_found` with the owner and slug.
    world().alter_repo(repo(ann, "gone"), "status = 'deleted'");
    struct Case {
        const char* method;
        std::string path;
        const char* who;
        std::string body;
        std::string expect;
    };
    // Among the list queries `sort` is judged before the filters: with `size=tiny&sort=nope` the
    // sort error wins. Filter values are trimmed before they are judged, so " chat " is reported
    // as 'chat', but " created" is refused as a sort. Values are case-sensitive, so 'Open' is not
    // 'open'. Numbers 0 and -1 read as integers and simply find nothing.
    const std::vector<Case> cases{
        {"GET", U + "/threads", "", "", "401 api_token: Invalid API token."},
        {"POST", U + "/threads", "", R"({"title":"t","body":"b"})", "401 api_token: Invalid API token."},
        {"GET", "users/ann/repos/nope/threads", "ann", "", "404 not_found: personal repo with username 'ann' and slug 'nope' not found."},
        {"GET", "teams/ann/repos/pub/threads/1", "ann", "", "404 not_found: repo with team 'ann' and slug 'pub' not found."},
        {"GET", "users/core/repos/app/threads/1", "ann", "", "404 not_found: personal repo with username 'core' and slug 'app' not found."},
        {"GET", "users/ann/repos/gone/threads", "ann", "", "404 repo_not_found: repo with slug 'gone' not found."},
        {"GET", P + "/threads", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"GET", P + "/threads/1", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"GET", P + "/threads/1/participants", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"POST", P + "/threads", "bob", R"({"title":"t","body":"b"})", "403 repo_access: You do not have access to this repo."},
        {"PATCH", P + "/threads/1", "bob", "{}", "403 repo_access: You do not have access to this repo."},
        {"POST", T + "/threads", "carl", R"({"title":"t","body":"b"})", "403 staff_or_member: Only available to team members."},
        {"GET", T + "/threads/1/participants", "carl", "", "403 staff_or_member: Only available to team members."},
        {"DELETE", T + "/threads/1", "carl", "", "403 staff_or_member: Only available to team members."},
        {"GET", T + "/threads/1", "carl", "", "403 repo_access: You do not have access to this repo."},
        {"GET", U + "/threads/9", "carl", "", "404 not_found: Resource not found."},
        {"GET", U + "/threads/0", "carl", "", "404 not_found: Resource not found."},
        {"GET", U + "/threads/-1/participants", "carl", "", "404 not_found: Resource not found."},
        {"GET", U + "/threads?status=Open", "carl", "", "400 invalid_query: unsupported thread status 'Open'"},
        {"GET", U + "/threads?sort=number", "carl", "", "400 invalid_query: sort must use a supported thread sort value"},
        {"GET", U + "/threads?sort=%20created", "carl", "", "400 invalid_query: sort must use a supported thread sort value"},
        {"GET", U + "/threads?size=tiny&sort=nope", "carl", "", "400 invalid_query: sort must use a supported thread sort value"},
        {"GET", U + "/threads?priority=soon", "carl", "", "400 invalid_query: unsupported thread priority 'soon'"},
        {"GET", U + "/threads?kind=%20chat%20", "carl", "", "400 invalid_query: unsupported thread kind 'chat'"},
        {"GET", U + "/threads?size=tiny", "carl", "", "400 invalid_query: unsupported thread size 'tiny'"},
        // Access comes before the query is judged.
        {"GET", P + "/threads?sort=nope", "bob", "", "403 repo_access: You do not have access to this repo."},
    };
    for (const auto& c : cases) {
        // An empty name stands for a request without a token: `*c.who` is then the terminating
        // zero, and the token sent is the empty string.
        auto r = call(*srv, c.method, "/api/v1/" + c.path, *c.who ? tok(c.who) : "", c.body);
        EXPECT_EQ(error_of(r), c.expect) << c.method << " " << c.path;
    }

    // The readers' own plain refusals, before anything is looked up.
    struct Plain {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string starts;
    };
    // These answers are plain text, so their start is compared instead of an error code.
    // 2147483648 is one more than a signed 32-bit integer holds. `page` and `page_num` are two
    // names of one field, so sending both is refused, as is a repeated `title`. A null title
    // counts as missing. An empty `starts` leaves only the status to be checked.
    const std::vector<Plain> plain{
        {"GET", U + "/threads/abc", "", 400, "Invalid URL: Cannot parse `abc` as an integer"},
        {"GET", U + "/threads/2147483648", "", 400, "Invalid URL: Cannot parse `2147483648` as an integer"},
        {"GET", U + "/threads?per_page=x", "", 400, "Failed to deserialize query string"},
        {"GET", U + "/threads?page=1&page_num=2", "", 400, "Failed to deserialize query string"},
        {"GET", U + "/threads?search=%00", "", 400, "Failed to deserialize query string"},
        {"POST", U + "/threads", R"({"title":"t"})", 422, "Failed to deserialize the JSON body into the target type: missing field `body`"},
        {"POST", U + "/threads", R"({"title":null,"body":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `title`"},
        {"POST", U + "/threads", R"({"title":"t","body":"b","kind":"Task"})", 422, "Failed to deserialize the JSON body"},
        {"POST", U + "/threads", R"({"title":"t","body":"b","title":"u"})", 422, "Failed to deserialize the JSON body"},
        {"POST", U + "/threads", R"([1])", 422, "Failed to deserialize the JSON body"},
        {"POST", U + "/threads", R"({"title":"t",)", 400, ""},
        {"PATCH", U + "/threads/1", R"({"status":"archived"})", 422, "Failed to deserialize the JSON body"},
        {"PATCH", U + "/threads/1", R"({"title":5})", 422, "Failed to deserialize the JSON body"},
    };
    for (const auto& c : plain) {
        auto r = call(*srv, c.method, "/api/v1/" + c.path, tok("ann"), c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
        // `rfind` from position 0 can match only at the very start, so a result of 0 means "begins
        // with". Any other text gives npos, and an empty prefix always matches.
        EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.path << ": " << r.body;
    }
    // The page's own reader runs before the handler: a bad page in a repository the caller may not read, or in
    // one that does not exist, is the reader's refusal.
    for (const std::string& path : {P + "/threads?per_page=x", std::string("users/ann/repos/nope/threads?page=1&page_num=2")}) {
        // bob has no access to the repository behind P. The table above gives him 403 for
        // `sort=nope` there, because the handler judges the sort, but `per_page=x` fails while the
        // query is being read and gives 400.
        auto r = call(*srv, "GET", "/api/v1/" + path, tok("bob"), "");
        EXPECT_EQ(r.status, 400) << path << " " << r.body;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << path << ": " << r.body;
    }
    // A token the store refuses is refused ahead of any refusal of the path or the query, reads and writes alike.
    for (const std::string& path :
         {U + "/threads/abc", U + "/threads?per_page=x", U + "/threads?status=Open", U + "/threads/abc/participants",
          U + "/threads/1/participants?page=x", T + "/threads/1", std::string("teams/ann/repos/pub/threads/1")})
        EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/" + path, "no-such-token", "")), "401 api_token: Invalid API token.") << path;
    // `abc` would be a 400 with a good token; the unknown token is answered first on this write
    // too.
    EXPECT_EQ(error_of(call(*srv, "PATCH", "/api/v1/" + U + "/threads/abc", "no-such-token", "{}")), "401 api_token: Invalid API token.");
    // The body is valid JSON and ann may post here, so the declared content type is the one thing
    // left to refuse.
    auto untyped = call(*srv, "POST", "/api/v1/" + U + "/threads", tok("ann"), R"({"title":"t","body":"b"})", "text/plain");
    EXPECT_EQ(untyped.status, 415) << untyped.body;
    // The writes judge the token in their own first round: a token the store refuses is refused in its own
    // words ahead of a fine write, a bad body, a missing thread and a refused right, and stores nothing.
    const std::string fine = R"({"title":"t","body":"b"})";
    const std::string v1 = "/api/v1/";
    // The first member is the name of a case and stays empty here. The entries mix writes that
    // would succeed for carl with ones that would fail for their text, their path or his rights,
    // so a check placed ahead of the token would give itself away by its own error.
    const std::vector<apitest::RestWrite> writes{
        {"", "POST", v1 + U + "/threads", fine},
        {"", "POST", v1 + U + "/threads",
         R"({"title":")" + std::string(core::validation::text_limit::kTitle + 1, 't') + R"(","body":"b"})"},
        {"", "POST", v1 + U + "/threads", "not json"},
        {"", "POST", v1 + P + "/threads", fine},
        {"", "POST", v1 + "users/ann/repos/nope/threads", fine},
        {"", "PATCH", v1 + U + "/threads/1", R"({"title":"mine now"})"},
        {"", "PATCH", v1 + U + "/threads/1", R"({"body":")" + std::string(core::validation::text_limit::kBody + 1, 'b') + "\"}"},
        {"", "PATCH", v1 + U + "/threads/9", R"({"title":"x"})"},
        {"", "PATCH", v1 + T + "/threads/1", R"({"status":"closed"})"},
        {"", "PATCH", v1 + U + "/threads/1", R"({"status":"archived"})"},
        {"", "DELETE", v1 + U + "/threads/1", ""},
        {"", "DELETE", v1 + U + "/threads/9", ""},
    };
    // The last argument names the two tables a thread write touches; carl's good token goes along
    // with the refused ones.
    apitest::expect_rest_refusals_first(*srv, {"carl", tok("carl")}, writes, {"repo_thread", "event"});
    // None of the refused writes left a thread or an event behind.
    EXPECT_EQ(count("select count(*) as n from repo_thread"), 3);
    // The pattern takes in created, updated and deleted events alike. The three creates account
    // for all of them, so a refused patch or delete that had stored its event would be counted
    // here.
    EXPECT_EQ(count("select count(*) as n from event where kind like 'thread-%'"), 3);
    // With the token good again, the same fine write is made.
    EXPECT_EQ(req("POST", U + "/threads", "carl", fine).status, 201);
}

TEST_F(ThreadApi, WhoMayPatchAndDelete) {
    // The row is kept because the test switches this repository between active and archived
    // several times.
    const auto old = world().alter_repo(repo(ann, "old"), "status = 'archived'");
    const std::string A = "users/ann/repos/old";
    // ann wrote every thread below except where bob did.
    struct Case {
        std::string scope;
        const char* author;
        const char* who;
        const char* action;  // "text", "class" (classification only) or "delete"
        std::string expect;  // "ok" or the error
    };
    const std::string denied = "403 repo_thread_write_access: Write access to thread required.";
    // Team members hold a middle right: bob and olga may reclassify or delete ann's team thread
    // but may not touch its text. Under U there is no such middle group, and only the author or
    // sam gets through. For the archived repository the expectations split by action: each patch
    // hears the archived refusal, even carl's, who would lack the right anyway, while deletes keep
    // their usual rule.
    const std::vector<Case> cases{
        {T, "ann", "ann", "text", "ok"},
        {T, "ann", "sam", "text", "ok"},
        {T, "ann", "bob", "text", denied},
        {T, "ann", "olga", "text", denied},
        {T, "ann", "bob", "class", "ok"},
        {T, "ann", "olga", "class", "ok"},
        {T, "ann", "bob", "delete", "ok"},
        {T, "ann", "sam", "delete", "ok"},
        // Owning a personal repository is no right over the threads others opened in it.
        {U, "bob", "ann", "class", denied},
        {U, "bob", "ann", "text", denied},
        {U, "bob", "ann", "delete", denied},
        {U, "ann", "ann", "delete", "ok"},
        {U, "bob", "bob", "text", "ok"},
        {U, "bob", "carl", "class", denied},
        {U, "bob", "carl", "delete", denied},
        {U, "ann", "bob", "class", denied},
        {U, "ann", "bob", "delete", denied},
        {U, "ann", "sam", "text", "ok"},
        // Nobody changes the threads of an archived repository; deleting one adds nothing to it, and whoever may
        // delete it elsewhere may delete it there.
        {A, "ann", "ann", "text", "403 repo_archived: Archived repos are read-only."},
        {A, "ann", "ann", "class", "403 repo_archived: Archived repos are read-only."},
        {A, "ann", "sam", "class", "403 repo_archived: Archived repos are read-only."},
        {A, "ann", "carl", "text", "403 repo_archived: Archived repos are read-only."},
        {A, "ann", "ann", "delete", "ok"},
        {A, "bob", "bob", "delete", "ok"},
        {A, "ann", "sam", "delete", "ok"},
        {A, "ann", "carl", "delete", denied},
        {A, "bob", "ann", "delete", denied},
    };
    for (const auto& c : cases) {
        const std::string& scope = c.scope;
        // An archived repository takes no new thread: the threads of its cases are opened while it is active.
        if (scope == A) world().alter_repo(old, "status = 'active'");
        // Each case opens a thread of its own, so an edit or delete in one row cannot colour the
        // next.
        int number = new_thread(scope, c.author);
        if (scope == A) world().alter_repo(old, "status = 'archived'");
        // A number of 0 means that no thread was opened. Going on would test thread 0, whose 404
        // would read like a wrong refusal.
        ASSERT_NE(number, 0) << scope;
        std::string path = scope + "/threads/" + std::to_string(number);
        std::string action = c.action;
        vtest::HttpResponse r;
        // The "class" patch also sends `"title":null`. A null is a field not sent, so this must
        // still count as a change of classification only; bob's "ok" on ann's team thread depends
        // on it.
        if (action == "text") r = req("PATCH", path, c.who, R"({"body":"edited"})");
        else if (action == "class") r = req("PATCH", path, c.who, R"({"status":"done","title":null})");
        else r = req("DELETE", path, c.who);
        // A patch succeeds with 200 and a delete with 204; anything else is turned into its error
        // text, so one comparison serves all three actions.
        std::string got = r.status == 200 || r.status == 204 ? "ok" : error_of(r);
        EXPECT_EQ(got, c.expect) << scope << " by " << c.author << ": " << c.who << " " << action;
        // A refused change leaves the thread as it was.
        if (got != "ok") {
            // sam is staff and may read in every scope used here. "b" and "open" are what a thread
            // opened by `new_thread` without a body of its own starts with, so they would have
            // become "edited" or "done" had the change been made.
            auto now = json(req("GET", path, "sam"));
            EXPECT_EQ(str(now, "body"), "b") << path;
            EXPECT_EQ(str(now, "status"), "open") << path;
        }
    }
    // The archived state is the answer before any thread is looked for: a number that names no thread, or a
    // deleted one, hears it as a live thread's patch does, whoever asks.
    world().alter_repo(old, "status = 'active'");
    // The repository has to be active for this create, just as in the loop, and is archived again
    // before the patches.
    const int gone = new_thread(A, "ann");
    ASSERT_EQ(req("DELETE", A + "/threads/" + std::to_string(gone), "ann").status, 204);
    world().alter_repo(old, "status = 'archived'");
    for (const std::string& number : {std::string("999"), std::to_string(gone)})
        for (const char* who : {"ann", "sam", "carl"})
            EXPECT_EQ(error_of(req("PATCH", A + "/threads/" + number, who, R"({"status":"done"})")),
                      "403 repo_archived: Archived repos are read-only.")
                << who << " patching thread " << number;
}

TEST_F(ThreadApi, ListFiltersOrdersAndPages) {
    // Numbers 1..5 with these statuses and kinds.
    const std::vector<std::pair<std::string, std::string>> made{
        {"open", "task"}, {"done", "discussion"}, {"open", "change"}, {"closed", "task"}, {"draft", "task"}};
    // The threads are made one after the other, so the position in the list is the thread number:
    // 1 is an open task, 2 a done discussion, and so on.
    for (const auto& [status, kind] : made)
        new_thread(U, "ann", R"({"title":"t","body":"the quick fox","status":")" + status + R"(","kind":")" + kind + R"("})");
    // Thread 6 is deleted at once. It would be the newest, so any list that let it through would
    // start with 6.
    new_thread(U, "ann", R"({"title":"gone","body":"b"})");
    ASSERT_EQ(req("DELETE", U + "/threads/6", "ann").status, 204);
    // Thread 1 gets the newest activity through a reply.
    new_reply(U + "/threads/1", "bob", R"({"kind":"comment","body":"hi"})");

    struct Case {
        std::string query;
        std::vector<std::string> numbers;
    };
    // Repeated values of one filter widen the result, while different filters narrow it: tasks are
    // 1, 4 and 5, open ones 1 and 3, so both together leave 1. Blank filter values are dropped. Of
    // two sorts the last wins. The search takes the phrase as it stands, so "fox quick" finds
    // nothing. `per_page=0` still serves one thread, and page 3 at two a page holds the fifth,
    // number 1.
    const std::vector<Case> cases{
        {"", {"5", "4", "3", "2", "1"}},
        {"?status=open&status=done", {"3", "2", "1"}},
        {"?status=&status=%20open", {"3", "1"}},
        {"?status=", {"5", "4", "3", "2", "1"}},
        {"?kind=task&status=open", {"1"}},
        {"?sort=created", {"1", "2", "3", "4", "5"}},
        {"?sort=created&sort=-created", {"5", "4", "3", "2", "1"}},
        {"?sort=-activity", {"1", "5", "4", "3", "2"}},
        {"?sort=activity", {"2", "3", "4", "5", "1"}},
        {"?search=quick%20fox", {"5", "4", "3", "2", "1"}},
        {"?search=fox%20quick", {}},
        {"?search=%20%20", {"5", "4", "3", "2", "1"}},
        {"?per_page=0", {"5"}},
        {"?per_page=2&page_num=3", {"1"}},
        {"?per_page=2&page=9", {}},
    };
    for (const auto& c : cases) {
        auto r = req("GET", U + "/threads" + c.query, "carl");
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        EXPECT_EQ(column(r, "number"), c.numbers) << c.query;
    }

    const std::string base = "http://127.0.0.1/api/v1/" + U + "/threads";
    // The parameters are mixed up on purpose. Page 0 is served as the first page, so the next one
    // is 2, and the link puts them in a fixed order: page size, then the statuses sorted, then the
    // page.
    auto first = json(req("GET", U + "/threads?status=open&per_page=2&status=done&page_num=0", "carl"));
    EXPECT_EQ(keys(first), (std::vector<std::string>{"next", "previous", "results"}));
    EXPECT_EQ(str(first, "next"), base + "?per_page=2&status=done&status=open&page=2");
    EXPECT_EQ(str(first, "previous"), "null");
    // Three threads match (1, 2 and 3), so the second page of two holds the last one and has no
    // next.
    auto second = json(req("GET", U + "/threads?per_page=2&status=open&status=done&page=2", "carl"));
    EXPECT_EQ(str(second, "next"), "null");
    // The link back to the first page carries no page number at all.
    EXPECT_EQ(str(second, "previous"), base + "?per_page=2&status=done&status=open");
    // Page 9 lies far beyond the five threads. It is an empty answer and not an error, and its
    // previous link still just counts down by one, to page 8.
    auto beyond = json(req("GET", U + "/threads?per_page=2&page=9", "carl"));
    EXPECT_EQ(str(beyond, "next"), "null");
    EXPECT_EQ(str(beyond, "previous"), base + "?per_page=2&page=8");
    // Exactly a page of threads: no next page.
    auto exact = json(req("GET", U + "/threads?per_page=5", "carl"));
    // Five results on a page of five: the missing next link shows that a full page alone is not
    // taken as a sign of more.
    EXPECT_EQ(exact.at("results").as_array().size(), 5u);
    EXPECT_EQ(str(exact, "next"), "null");
}

// The thread list of each repository, for each caller and each state of the repository: whoever may read a live
// or archived repository sees its live threads, newest first (never a deleted one), and nobody else; a deleted or
// inactive repository lists nothing, to its owner and staff neither, and one that is private tells those who
// could not read it no more than while it was live.
TEST_F(ThreadApi, EachCallerListsTheThreadsOfTheRepositoriesItMayRead) {
    for (const auto& scope : {U, P, T}) {
        // Three threads are opened in each repository and the second is deleted, so the live ones
        // newest first are "3,1". The deleted one sits in the middle, where it would show as
        // "3,2,1".
        new_thread(scope, "ann");
        new_thread(scope, "ann");
        ASSERT_EQ(req("DELETE", scope + "/threads/2", "ann").status, 204);
        new_thread(scope, "ann");
    }
    const std::string listed = "3,1", no_access = "403 repo_access: You do not have access to this repo.";
    auto gone = [](const std::string& slug) { return "404 repo_not_found: repo with slug '" + slug + "' not found."; };
    struct Row {
        std::string scope, slug;
        // carl (outsider), bob (member of the team), olga (the team's owner), ann (creator), sam (staff)
        std::map<std::string, std::string> live;
    };
    const std::vector<Row> rows{
        {U, "pub", {{"carl", listed}, {"bob", listed}, {"olga", listed}, {"ann", listed}, {"sam", listed}}},
        {P, "priv", {{"carl", no_access}, {"bob", no_access}, {"olga", no_access}, {"ann", listed}, {"sam", listed}}},
        {T, "app", {{"carl", no_access}, {"bob", listed}, {"olga", listed}, {"ann", listed}, {"sam", listed}}},
    };
    // Folds an answer into one string, either the error text or the thread numbers joined by
    // commas, so that a single table can expect both kinds of outcome.
    auto outcome = [&](const std::string& scope, const std::string& who) {
        auto r = req("GET", scope + "/threads", who);
        if (r.status != 200) return error_of(r);
        std::string numbers;
        for (const auto& n : column(r, "number")) numbers += (numbers.empty() ? "" : ",") + n;
        return numbers;
    };
    for (const auto& row : rows) {
        const auto& repo_row = row.scope == U ? pub : row.scope == P ? priv : app;
        for (const auto& [state, set] :
             std::vector<std::pair<std::string, std::string>>{{"live", "status = 'active', is_active = true"},
                                                              {"archived", "status = 'archived', is_active = true"},
                                                              {"deleted", "status = 'deleted', is_active = true"},
                                                              {"inactive", "status = 'active', is_active = false"}}) {
            // Both columns are set each time, so a state never inherits anything from the one
            // before it.
            world().alter_repo(repo_row, set);
            for (const auto& [who, live] : row.live) {
                const bool is_gone = state == "deleted" || state == "inactive";
                // The condition groups as (gone and readable before) ? gone : live. For the
                // deleted "priv", ann gets the 404, while bob keeps the 403 he had when it was
                // live and so learns nothing of the deletion.
                EXPECT_EQ(outcome(row.scope, who), is_gone && live != no_access ? gone(row.slug) : live)
                    << row.slug << " " << state << " as " << who;
            }
        }
        // Back to live before the request without a caller, so that the 401 is not mixed up with
        // the answer for an inactive repository.
        world().alter_repo(repo_row, "status = 'active', is_active = true");
        EXPECT_EQ(req("GET", row.scope + "/threads", "").status, 401) << row.slug;
    }
}

TEST_F(ThreadApi, ParticipantsRankedAndPaged) {
    auto dave = user("dave");
    auto erin = user("erin");
    // The two extra users get an entry in the token map because the replies below are sent under
    // their names.
    tokens["dave"] = world().token(dave);
    tokens["erin"] = world().token(erin);
    int number = new_thread(U, "ann");
    const std::string thread = U + "/threads/" + std::to_string(number);
    auto only = json(req("GET", thread + "/participants", "carl"));
    // Before any reply the author alone is listed, with rank 1. The whole text is compared, so the
    // order of the members is pinned too.
    EXPECT_EQ(boost::json::serialize(only),
              R"({"next":null,"previous":null,"results":[{"participant_username":"ann","participant_rank":1,"participant_count":1}]})");

    // erin's first reply goes, so she is placed by her second; carl's only reply goes, so he is not listed.
    int erin_first = new_reply(thread, "erin", R"({"kind":"comment","body":"1"})");
    // Replies are numbered from 1 in the order they are made, so carl's is number 3, the one
    // deleted below by its literal number.
    new_reply(thread, "dave", R"({"kind":"comment","body":"2"})");
    new_reply(thread, "carl", R"({"kind":"comment","body":"3"})");
    new_reply(thread, "bob", R"({"kind":"comment","body":"4"})");
    new_reply(thread, "erin", R"({"kind":"comment","body":"5"})");
    new_reply(thread, "ann", R"({"kind":"comment","body":"6"})");
    new_reply(thread, "sam", R"({"kind":"comment","body":"7"})");
    new_reply(thread, "dave", R"({"kind":"comment","body":"8"})");
    ASSERT_EQ(req("DELETE", thread + "/replies/" + std::to_string(erin_first), "erin").status, 204);
    ASSERT_EQ(req("DELETE", thread + "/replies/3", "carl").status, 204);

    // ann leads as the author even though her reply is the sixth. The rest stand by their earliest
    // live reply: dave 2, bob 4, erin 5, sam 7. dave's later reply 8 does not move him.
    const std::vector<std::string> order{"ann", "dave", "bob", "erin", "sam"};
    EXPECT_EQ(column(req("GET", thread + "/participants", "carl"), "participant_username"), order);
    const std::string base = "http://127.0.0.1/api/v1/" + thread + "/participants";
    struct Case {
        std::string query;
        std::vector<std::string> names;
        std::string next, previous;
    };
    // `per_page=0` serves one name, but the link repeats the 0 as it was sent. With 500 all five
    // fit on one page. Page 4 is past the end, so it is empty and links back to page 3.
    const std::vector<Case> cases{
        {"?per_page=2", {"ann", "dave"}, base + "?per_page=2&page=2", "null"},
        {"?per_page=2&page=3", {"sam"}, "null", base + "?per_page=2&page=2"},
        {"?per_page=0&page_num=0", {"ann"}, base + "?per_page=0&page=2", "null"},
        {"?per_page=500", order, "null", "null"},
        {"?per_page=2&page=4", {}, "null", base + "?per_page=2&page=3"},
    };
    for (const auto& c : cases) {
        auto r = req("GET", thread + "/participants" + c.query, "bob");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(column(r, "participant_username"), c.names) << c.query;
        auto page = json(r);
        EXPECT_EQ(str(page, "next"), c.next) << c.query;
        EXPECT_EQ(str(page, "previous"), c.previous) << c.query;
        // The count is that of all participants and not of the page: each entry says 5, even on
        // the page that holds sam alone.
        for (const auto& p : page.at("results").as_array()) EXPECT_EQ(str(p, "participant_count"), "5") << c.query;
    }
    auto ranks = column(req("GET", thread + "/participants", "bob"), "participant_rank");
    EXPECT_EQ(ranks, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    // An account switched off still took part: it keeps its place, and the count keeps it.
    exec("update user_ set is_active = false where id = " + std::to_string(dave.id.value));
    auto after = req("GET", thread + "/participants", "bob");
    EXPECT_EQ(column(after, "participant_username"), order);
    // Held in a named value because the loop walks a reference into it; a temporary would be gone
    // before the first round.
    const auto after_page = json(after);
    for (const auto& p : after_page.at("results").as_array()) EXPECT_EQ(str(p, "participant_count"), "5");
}

TEST_F(ThreadApi, ChangesStoreTheirEventsAndMentions) {
    // Team form: team slug as typed, no owner; mentions of a teammate and of a stranger.
    int team_thread = new_thread(T, "ann", R"({"title":"ask @BOB","body":"and @bob and @carl and @nobody"})");
    // A draft notifies nobody, until it leaves draft; then only names it did not hold before are news.
    int draft = new_thread(U, "ann", R"({"title":"t","body":"@olga","status":"draft"})");
    // bob is named in the title and in the body, in different case, and gets one mention. carl is
    // no member of the team and "nobody" no user, so neither gets one, and olga's name is still
    // held back by the draft.
    EXPECT_EQ(events("user-mention", "mentioned_username"), (std::vector<std::string>{"bob"}));
    ASSERT_EQ(req("PATCH", U + "/threads/" + std::to_string(draft), "ann", R"({"body":"@olga @bob"})").status, 200);
    // Adding @bob to the draft is an edit that succeeds, but the count stays at the one mention of
    // the team thread.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'user-mention'"), 1);
    // Leaving draft releases the names held so far, olga and bob. The next patch repeats both, and
    // they are not told again.
    ASSERT_EQ(req("PATCH", U + "/threads/" + std::to_string(draft), "ann", R"({"status":"open"})").status, 200);
    ASSERT_EQ(req("PATCH", U + "/threads/" + std::to_string(draft), "ann", R"({"body":"@olga @bob @sam"})").status, 200);
    auto mentioned = events("user-mention", "mentioned_username");
    // Sorted so that the check does not hang on the order in which the mentions of one change are
    // stored. The first "bob" is from the team thread, the second from the draft.
    std::sort(mentioned.begin(), mentioned.end());
    EXPECT_EQ(mentioned, (std::vector<std::string>{"bob", "bob", "olga"}));
    // The member bob deletes ann's thread, so the deleted event must name him as the actor and not
    // the author.
    ASSERT_EQ(req("DELETE", T + "/threads/" + std::to_string(team_thread), "bob").status, 204);

    // Each event names its owner in one of two ways: a team slug with a null owner, or an owner
    // with a null team.
    EXPECT_EQ(events("thread-created", "team_slug"), (std::vector<std::string>{"core", "null"}));
    EXPECT_EQ(events("thread-created", "owner_username"), (std::vector<std::string>{"null", "ann"}));
    EXPECT_EQ(events("thread-created", "thread_title"), (std::vector<std::string>{"ask @BOB", "t"}));
    // Three patches give three events, including the one made while the thread was still a draft
    // and notified nobody.
    EXPECT_EQ(events("thread-updated", "actor_username"), (std::vector<std::string>{"ann", "ann", "ann"}));
    EXPECT_EQ(events("thread-deleted", "actor_username"), (std::vector<std::string>{"bob"}));
    EXPECT_EQ(events("thread-deleted", "thread_title"), (std::vector<std::string>{"ask @BOB"}));
    // The scopes are compared as one string, so their order counts. The thread's scope joins the
    // repository id and the row id. The inner select needs exactly one thread in this repository,
    // and finds it after the delete because the row stays in the table. The user is bob, who
    // deleted it.
    EXPECT_EQ(apitest::sql(*srv, "select array_to_string(scopes, ' ') from event where kind = 'thread-deleted'"),
              "repo:" + std::to_string(app.id.value) + " team:" + std::to_string(core.id.value) +
                  " thread:" + std::to_string(app.id.value) + "/" +
                  apitest::sql(*srv, "select id from repo_thread where repo_id = " + std::to_string(app.id.value)) +
                  " user:" + std::to_string(bob.id.value));
}

}  // namespace
