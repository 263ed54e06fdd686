// The thread pages over HTTP against the real server: the list with its filters, sorts and pages, creating a
// thread (URL-encoded and multipart with a file or chosen uploads), the thread page with its reply tree and
// view state, replying, editing, updating, deleting and detaching, and who may do which on which repository.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "threads_fixture.hpp"

namespace webthreads {
namespace {

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    std::regex re(pattern);
    if (std::regex_search(text, m, re)) return m[1];
    return {};
}

TEST_F(WebThreads, ListFiltersSortsAndPages) {
    world->repo(*ann, "list", {.on_disk = true});
    const std::string repo = "/ann/list";
    create_thread(ann, repo, "Alpha");
    create_thread(ann, repo, "Beta", {{"status", "done"}, {"kind", "task"}});
    create_thread(ann, repo, "Gamma", {{"status", "draft"}, {"priority", "later"}});
    create_thread(ann, repo, "Delta", {{"kind", "change"}, {"size", "large"}, {"body", std::string(181, 'x')}});
    create_thread(ann, repo, "Epsilon", {{"status", "done"}, {"body", "  **bold** word\r\nnext\n\n`code` <b>  "}});
    struct Case {
        std::string query;
        int status;
        std::vector<std::string> shown;  // in this order
        std::vector<std::string> hidden;
    };
    const std::vector<Case> cases = {
        // No status asked for: the open threads, newest activity first.
        {"", 200, {"Delta", "Alpha"}, {"Beta", "Gamma"}},
        {"?status=", 200, {"Delta", "Gamma", "Beta", "Alpha"}, {}},
        {"?status=+done+", 200, {"Beta"}, {"Alpha", "Gamma", "Delta"}},
        {"?status=open&status=draft&sort=created", 200, {"Alpha", "Gamma", "Delta"}, {"Beta"}},
        {"?status=&kind=task", 200, {"Beta"}, {"Alpha"}},
        {"?status=&priority=later", 200, {"Gamma"}, {"Alpha"}},
        {"?status=&size=large", 200, {"Delta"}, {"Alpha"}},
        {"?status=&search=Gamma", 200, {"Gamma"}, {"Alpha", "Beta"}},
        {"?status=Open", 400, {"unsupported thread status 'Open'"}, {}},
        {"?status=open,closed", 400, {"unsupported thread status 'open,closed'"}, {}},
        {"?kind=Task", 400, {"unsupported thread kind 'Task'"}, {}},
        {"?sort=", 400, {"sort must use a supported thread sort value"}, {}},
        {"?sort=%20activity", 400, {"sort must use a supported thread sort value"}, {}},
        {"?per_page=x", 400, {"Failed to deserialize query string"}, {}},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = b.get(repo + "/threads" + c.query);
        EXPECT_EQ(r.status, c.status);
        const std::string page = webtest::unescaped(r.body);
        std::size_t last = 0;
        for (const auto& s : c.shown) {
            auto found = page.find(c.status == 200 ? " " + s + "</a>" : s);
            EXPECT_NE(found, std::string::npos) << s;
            if (found != std::string::npos) {
                EXPECT_GE(found, last) << s << " out of order";
                last = found;
            }
        }
        for (const auto& h : c.hidden) EXPECT_FALSE(contains(page, " " + h + "</a>")) << h;
    }
    // A preview is cut after 180 bytes; the summary line counts replies, kind, size and "now".
    const std::string all = body(b, repo + "/threads?status=");
    EXPECT_TRUE(contains(all, std::string(180, 'x') + "...")) << all.substr(0, 2000);
    EXPECT_FALSE(contains(all, std::string(181, 'x')));
    // The body as written on one line: trimmed, each line feed a space, marks and carriage returns kept.
    EXPECT_TRUE(contains(all, "**bold** word\r next  `code` <b>")) << all.substr(0, 2000);
    EXPECT_TRUE(contains(all, "0 replies · change · large · now"));
    // Pages: the list and the repository home link their next page on their own path.
    const std::string one = body(b, repo + "/threads?status=&per_page=1");
    EXPECT_TRUE(contains(one, "href=\"http://127.0.0.1/ann/list/threads?per_page=1&status=&page=2\"")) << one;
    EXPECT_FALSE(contains(one, "rel=\"prev\""));
    const std::string home = body(b, repo + "?per_page=1&page=2&status=");
    EXPECT_TRUE(contains(home, "href=\"http://127.0.0.1/ann/list?per_page=1&status=\"")) << "page 1 has no page pair";
    EXPECT_TRUE(contains(home, "href=\"http://127.0.0.1/ann/list?per_page=1&status=&page=3\""));
    const std::string past = body(b, repo + "/threads?page=9");
    EXPECT_TRUE(contains(past, "data-empty"));
    EXPECT_TRUE(contains(past, "rel=\"prev\""));
}

TEST_F(WebThreads, ListShowsParticipantsCreatorFirst) {
    world->repo(*ann, "people", {.on_disk = true});
    const int n = create_thread(ann, "/ann/people", "Who is here");
    const std::string path = "/ann/people/threads/" + std::to_string(n);
    for (const auto* u : {bob, mia, olga, boss}) ASSERT_EQ(reply(u, path, "me too").status, 303);
    ASSERT_EQ(reply(ann, path, "and me").status, 303);
    auto b = as(nullptr);
    const std::string page = body(b, "/ann/people/threads");
    const std::string people = first_match(page, "with (<a href=\"/ann\">ann</a>.*?)</span>");
    EXPECT_EQ(people,
              "<a href=\"/ann\">ann</a>, <a href=\"/bob\">bob</a>, <a href=\"/mia\">mia</a>, "
              "<a href=\"/olga\">olga</a>, <a href=\"/boss\">boss</a>")
        << page;
    EXPECT_TRUE(contains(page, "5 replies · discussion · small · now"));
}

TEST_F(WebThreads, WhoMaySeeAndOpenThreads) {
    const int open_tools = create_thread(ann, "/ann/tools", "Public talk");
    const int open_secret = create_thread(ann, "/ann/secret", "Private talk");
    const int open_api = create_thread(olga, "/teams/core/api", "Team talk");
    struct Case {
        const models::User* viewer;
        std::string method;  // GET, or POST for a new thread
        std::string target;
        int status;
        std::string expect;
    };
    const std::string t = "/threads/";
    const std::vector<Case> cases = {
        {nullptr, "GET", "/ann/tools/threads", 200, "Public talk"},
        {nullptr, "GET", "/ann/tools" + t + std::to_string(open_tools), 200, "Public talk"},
        {nullptr, "GET", "/ann/secret/threads", 303, "/signin?next=%2Fann%2Fsecret%2Fthreads"},
        {bob, "GET", "/ann/secret" + t + std::to_string(open_secret), 403, "repo_owner"},
        {ann, "GET", "/ann/secret" + t + std::to_string(open_secret), 200, "Private talk"},
        {boss, "GET", "/ann/secret/threads", 200, "Private talk"},
        {bob, "GET", "/teams/core/api/threads", 403, "team_member"},
        {mia, "GET", "/teams/core/api" + t + std::to_string(open_api), 200, "Team talk"},
        {nullptr, "GET", "/ann/old/threads", 200, "Kept from before"},
        {ann, "GET", "/ann/gone/threads", 404, "repo with slug 'gone' not found"},
        {nullptr, "GET", "/ann/tools/threads/new", 303, "/signin?next=%2Fann%2Ftools%2Fthreads%2Fnew"},
        {bob, "GET", "/ann/tools/threads/new", 200, "Create thread"},
        {ann, "GET", "/ann/old/threads/new", 200, "Create thread"},
        // Opening a thread: anyone who reads a live, writable repository.
        {nullptr, "POST", "/ann/tools/threads/new", 303, "/signin"},
        {bob, "POST", "/ann/tools/threads/new", 303, "/ann/tools/threads/"},
        {bob, "POST", "/ann/secret/threads/new", 403, "repo_owner"},
        {boss, "POST", "/ann/secret/threads/new", 303, "/ann/secret/threads/"},
        {mia, "POST", "/teams/core/api/threads/new", 303, "/teams/core/api/threads/"},
        // The thread form attaches in the same step, and an archived repository is refused as attaching is.
        {ann, "POST", "/ann/old/threads/new", 403, "attachment_create"},
        {boss, "POST", "/ann/old/threads/new", 403, "attachment_create"},
        {ann, "POST", "/ann/gone/threads/new", 404, "repo with slug 'gone' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + (c.viewer ? " as " + c.viewer->username.value : ""));
        auto b = as(c.viewer);
        auto r = c.method == "GET" ? b.get(c.target) : b.post_form(c.target, thread_fields(b, "", "Matrix"));
        auto [status, text] = answer(r);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(text, c.expect)) << text.substr(0, 800);
    }
    EXPECT_EQ(world->count("select count(*) as n from repo_thread t join repo r on r.id = t.repo_id where r.slug = 'old'"), 1)
        << "a refused thread leaves nothing behind";
}

TEST_F(WebThreads, CreateRefusalsKeepWhatWasTyped) {
    auto b = as(ann);
    struct Case {
        Fields fields;
        int status;
        std::string expect;
    };
    const std::string form_token = b.csrf_token("/ann/tools/threads/new");
    auto with = [&](const Fields& extra) {
        return merged({{"title", "A title"},
                       {"body", "text"},
                       {"kind", "task"},
                       {"status", "open"},
                       {"priority", "later"},
                       {"size", "large"},
                       {"csrf_token", form_token}},
                      extra);
    };
    const std::vector<Case> cases = {
        {with({{"title", " \t "}, {"body", "  kept body  "}}), 200, "Title is required."},
        {with({{"csrf_token", "wrong"}}), 403, "Verification Failed."},
        {with({{"kind", "Task"}}), 400, "Invalid form submission."},
        {[&] {
             auto f = with({});
             f.emplace_back("title", "twice");
             return f;
         }(),
         400, "Invalid form submission."},
        {with({{"attachment_upload_uuid", "not-a-uuid"}}), 303, "/ann/tools/threads/"},
    };
    for (const auto& c : cases) {
        auto r = b.post_form("/ann/tools/threads/new", c.fields);
        auto [status, text] = answer(r);
        EXPECT_EQ(status, c.status) << c.expect;
        EXPECT_TRUE(contains(text, c.expect)) << text.substr(0, 600);
    }
    // The form again: the body trimmed and kept, the choices kept, the title empty.
    auto again = b.post_form("/ann/tools/threads/new", with({{"title", ""}, {"body", "  kept body  "}}));
    const std::string page = webtest::unescaped(again.body);
    EXPECT_TRUE(contains(page, ">kept body</textarea>")) << page;
    EXPECT_TRUE(contains(page, "<option value=\"task\" selected>"));
    EXPECT_TRUE(contains(page, "<option value=\"later\" selected>"));
    EXPECT_TRUE(contains(page, "name=\"title\" type=\"text\" value=\"\""));
    webtest::expect_field_marked(again.body, "field-title", "Title is required.");
    // A visitor with an empty title is sent to sign in: the guard comes before the form's checks.
    auto visitor = as(nullptr);
    EXPECT_EQ(visitor.post_form("/ann/tools/threads/new", thread_fields(visitor, "", "")).status, 303);
}

TEST_F(WebThreads, AFormSentAgainLandsOnTheThreadItMade) {
    world->repo(*ann, "again", {.on_disk = true});
    auto made = [&](const std::string& title) {
        return world->count(
            "SELECT count(*) AS n FROM repo_thread t JOIN repo r ON r.id = t.repo_id WHERE r.slug = 'again' AND t.title = '" + title + "'");
    };
    auto b = as(ann);
    const std::string page = body(b, "/ann/again/threads/new");
    const std::string once = webtest::Browser::form_value(page, "form_once");
    ASSERT_EQ(once.size(), 32u) << page;
    EXPECT_NE(webtest::Browser::form_value(body(b, "/ann/again/threads/new"), "form_once"), once) << "each page its own value";
    const Fields fields = thread_fields(b, "", "Sent twice", {{"form_once", once}});

    auto first = b.post_form("/ann/again/threads/new", fields);
    ASSERT_EQ(first.status, 303) << first.body.substr(0, 400);
    const std::string place = first.header("location").value_or("");
    EXPECT_EQ(answer(b.post_form("/ann/again/threads/new", fields)), std::make_pair(303, place)) << "back and sent again";
    auto htmx = b.post_form("/ann/again/threads/new", fields, {{"hx-request", "true"}});
    EXPECT_EQ(htmx.status, 200);
    EXPECT_EQ(htmx.header("hx-redirect").value_or(""), place);
    EXPECT_EQ(made("Sent twice"), 1);

    // Two sends of one value at once: the stored key lets one make the thread, and both land on it.
    const Fields racing =
        thread_fields(b, "", "Raced", {{"form_once", webtest::Browser::form_value(body(b, "/ann/again/threads/new"), "form_once")}});
    auto one = as(ann), two = as(ann);
    auto send = [&](webtest::Browser& w) {
        return answer(w.post_form("/ann/again/threads/new", merged(racing, {{"csrf_token", token(w)}})));
    };
    auto a = std::async(std::launch::async, [&] { return send(one); });
    auto c = std::async(std::launch::async, [&] { return send(two); });
    const auto ra = a.get(), rc = c.get();
    EXPECT_EQ(ra.first, 303) << ra.second.substr(0, 400);
    EXPECT_EQ(ra, rc);
    EXPECT_EQ(made("Raced"), 1);

    // Another user's value is not theirs to land on; a form without a value (a page opened before) makes a
    // thread each time, and so does one whose value is not of the shape pages hand out.
    auto other = as(bob);
    auto theirs = other.post_form("/ann/again/threads/new", thread_fields(other, "", "Sent twice", {{"form_once", once}}));
    ASSERT_EQ(theirs.status, 303);
    EXPECT_NE(theirs.header("location").value_or(""), place);
    EXPECT_EQ(made("Sent twice"), 2);
    for (const Fields& extra : {Fields{}, Fields{{"form_once", "x"}}, Fields{{"form_once", "x"}}})
        EXPECT_EQ(b.post_form("/ann/again/threads/new", thread_fields(b, "", "Old page", extra)).status, 303);
    EXPECT_EQ(made("Old page"), 3);
}

// A one-time value holds for the form it came with: the same value sent with another form, by its user or
// by another, is that form's own first send, never a landing on the record the first form made.
TEST_F(WebThreads, AOneTimeValueLandsOnlyTheFormItCameWith) {
    world->repo(*ann, "bound-a", {.on_disk = true});
    world->repo(*ann, "bound-b", {.on_disk = true});
    world->repo(*bob, "bound-own", {.on_disk = true});
    auto made = [&](const std::string& slug, const std::string& title) {
        return world->count("SELECT count(*) AS n FROM repo_thread t JOIN repo r ON r.id = t.repo_id WHERE r.slug = '" + slug +
                            "' AND t.title = '" + title + "'");
    };
    auto b = as(ann);
    const std::string once = webtest::Browser::form_value(body(b, "/ann/bound-a/threads/new"), "form_once");
    auto first = b.post_form("/ann/bound-a/threads/new", thread_fields(b, "", "Bound", {{"form_once", once}}));
    ASSERT_EQ(first.status, 303);
    const std::string place = first.header("location").value_or("");
    // Another repository's thread form of the same user, sent with that value, makes its own thread.
    auto other_form = answer(b.post_form("/ann/bound-b/threads/new", thread_fields(b, "", "Bound", {{"form_once", once}})));
    EXPECT_EQ(other_form.first, 303);
    EXPECT_TRUE(other_form.second.starts_with("/ann/bound-b/threads/")) << other_form.second;
    EXPECT_EQ(made("bound-b", "Bound"), 1);
    // Sent again, each form lands on its own record.
    EXPECT_EQ(answer(b.post_form("/ann/bound-a/threads/new", thread_fields(b, "", "Bound", {{"form_once", once}}))),
              std::make_pair(303, place));
    EXPECT_EQ(answer(b.post_form("/ann/bound-b/threads/new", thread_fields(b, "", "Bound", {{"form_once", once}}))), other_form);
    EXPECT_EQ(made("bound-a", "Bound"), 1);
    EXPECT_EQ(made("bound-b", "Bound"), 1);

    // Bob uses a value of ann's page in his own form, then sends ann's form with it: a thread of ann's
    // repository, not a landing on his own record.
    auto bobs = as(bob);
    const std::string hers = webtest::Browser::form_value(body(b, "/ann/bound-a/threads/new"), "form_once");
    auto own = bobs.post_form("/bob/bound-own/threads/new", thread_fields(bobs, "", "Borrowed", {{"form_once", hers}}));
    ASSERT_EQ(own.status, 303);
    auto on_hers = answer(bobs.post_form("/ann/bound-a/threads/new", thread_fields(bobs, "", "Borrowed", {{"form_once", hers}})));
    EXPECT_EQ(on_hers.first, 303);
    EXPECT_TRUE(on_hers.second.starts_with("/ann/bound-a/threads/")) << on_hers.second;
    EXPECT_EQ(made("bound-a", "Borrowed"), 1);
    EXPECT_EQ(made("bound-own", "Borrowed"), 1);
}

TEST_F(WebThreads, OverLongTextIsShownAgainBesideItsField) {
    auto b = as(ann);
    const std::string once = webtest::Browser::form_value(body(b, "/ann/tools/threads/new"), "form_once");
    const std::string long_title(301, 'T');
    // Characters, not bytes: 65,536 two-byte letters are within the limit, one more is not.
    std::string long_body;
    for (int i = 0; i < 65537; ++i) long_body += "\xc3\xa9";
    struct Case {
        std::string title, body, field, message;
    };
    const std::vector<Case> cases = {
        {long_title, "short body", "title", "Title must be at most 300 characters."},
        {"Fits", long_body, "body", "Body must be at most 65536 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto r = b.post_form("/ann/tools/threads/new", thread_fields(b, "", c.title, {{"body", c.body}, {"form_once", once}}));
        ASSERT_EQ(r.status, 400);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "action=\"/ann/tools/threads/new\"")) << "the form again, not an error page";
        EXPECT_TRUE(contains(page, "id=\"" + c.field + "-error\">" + c.message + "</div>")) << page.substr(0, 3000);
        EXPECT_TRUE(contains(page, "aria-describedby=\"" + c.field + "-error\""));
        EXPECT_TRUE(contains(page, "value=\"" + c.title + "\"")) << "the title kept";
        EXPECT_TRUE(contains(page, ">" + c.body + "</textarea>")) << "the body kept";
        EXPECT_EQ(webtest::Browser::form_value(page, "form_once"), once) << "the form stays the same form";
    }
    // The edit form of a thread the same way.
    const std::string edit = "/ann/tools/threads/" + std::to_string(create_thread(ann, "/ann/tools", "Edited long"));
    for (const auto& c : cases) {
        SCOPED_TRACE("edit " + c.field);
        auto r = b.post_form(edit + "/update", thread_fields(b, "", c.title, {{"body", c.body}}));
        ASSERT_EQ(r.status, 400);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "action=\"" + edit + "/update\""));
        EXPECT_TRUE(contains(page, "id=\"" + c.field + "-error\">" + c.message + "</div>")) << page.substr(0, 3000);
        EXPECT_TRUE(contains(page, "value=\"" + c.title + "\""));
        EXPECT_TRUE(contains(page, ">" + c.body + "</textarea>"));
    }
    std::string fits;
    for (int i = 0; i < 65536; ++i) fits += "\xc3\xa9";
    EXPECT_EQ(b.post_form("/ann/tools/threads/new", thread_fields(b, "", "Fits exactly", {{"body", fits}})).status, 303);
}

// A new thread with a new file whose commit the store refuses: the error page says db_error, and the file
// written before the commit is gone again, as are its rows.
TEST_F(WebThreads, ACreateWhoseCommitIsRefusedLeavesNoFileBehind) {
    auto b = as(ann);
    const std::string form_token = b.csrf_token("/ann/tools/threads/new");
    const std::vector<Part> parts = {{"title", "Never stored"},  {"body", "see file"},
                                     {"kind", "discussion"},     {"status", "open"},
                                     {"priority", "now"},        {"size", "small"},
                                     {"csrf_token", form_token}, {"attachment_file", "bytes that must not stay", "stay.txt", "text/plain"}};
    const auto files = [&] {
        std::size_t n = 0;
        const std::filesystem::path dir = srv->work_dir() + "/uploads";
        if (std::filesystem::exists(dir))
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    const auto files_before = files();
    const auto uploads_before = world->count("select count(*) as n from file_upload");
    world->exec(
        "create function refuse_thread() returns trigger language plpgsql as $$ begin raise exception 'refused at commit'; end $$; "
        "create constraint trigger refuse_thread after insert on repo_thread deferrable initially deferred for each row "
        "when (new.title = 'Never stored') execute function refuse_thread();");
    auto r = post_multipart(b, "/ann/tools/threads/new", parts);
    world->exec("drop function refuse_thread() cascade");
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
    EXPECT_EQ(webtest::error_detail(r.body), "internal server error: db_error");
    EXPECT_EQ(files(), files_before);
    EXPECT_EQ(world->count("select count(*) as n from file_upload"), uploads_before);
    EXPECT_EQ(world->count("select count(*) as n from repo_thread where title = 'Never stored'"), 0);
    // The same form once the store takes it keeps its file where the count above looks.
    EXPECT_EQ(post_multipart(b, "/ann/tools/threads/new", parts).status, 303);
    EXPECT_EQ(files(), files_before + 1);
}

TEST_F(WebThreads, MultipartCreateAttachesAFileOrRefusesTheForm) {
    auto b = as(ann);
    const std::string form_token = b.csrf_token("/ann/tools/threads/new");
    auto fields = [&](const std::string& title) {
        return std::vector<Part>{{"title", title},    {"body", "see file"}, {"kind", "discussion"},    {"status", "open"},
                                 {"priority", "now"}, {"size", "small"},    {"csrf_token", form_token}};
    };
    auto with = [&](std::vector<Part> extra) {
        auto parts = fields("With a file");
        for (auto& p : extra) parts.push_back(std::move(p));
        return parts;
    };
    const auto uploads_before = world->count("select count(*) as n from file_upload");
    struct Case {
        std::vector<Part> parts;
        int status;
        std::string expect;
    };
    const std::vector<Case> refused = {
        {with({{"attachment_file", "a", "a.txt", "text/plain"}, {"attachment_file", "b", "b.txt", "text/plain"}}), 400,
         "Only one new attachment may be uploaded."},
        {with({{"attachment_upload_uuid", "nope"}}), 400, "Invalid attachment upload UUID."},
        {with({{"attachment_group_uuid", ""}}), 400, "Invalid attachment group UUID."},
        {with({{"attachment_file", std::string(2001, 'z'), "big.txt", "text/plain"}}), 413,
         "File upload exceeds the maximum size of 2000 bytes."},
        {with({{"attachment_file", std::string(2001, 'z'), "", "text/plain"}}), 413, "File upload exceeds the maximum size of 2000 bytes."},
        {with({{"title", "twice"}}), 400, "Invalid create form fields."},
        {with({{"attachment_upload_uuid", "00000000-0000-0000-0000-000000000001"}}), 400, "File upload not found."},
        // A part that cannot be read is named by what it is, whatever the cause (bad text, over its limit).
        {with({{"note", "bad \xff text"}}), 400, "Could not read create form field."},
        {with({{"note", std::string(1024 * 1024 + 1, 'n')}}), 400, "Could not read create form field."},
        {with({{"attachment_file", "a", "a.txt", "text/plain"}, {"attachment_description", std::string(1024 * 1024 + 1, 'd')}}), 400,
         "Could not read attachment description."},
        {with({{"attachment_upload_uuid", std::string(1024 * 1024 + 1, '0')}}), 400, "Could not read attachment selection."},
        // The new file's texts are bounded as every upload's are; its media type is text like any other.
        {with({{"attachment_file", "a", "a.txt", "text/plain"}, {"attachment_description", std::string(1001, 'd')}}), 400,
         "Description must be at most 1000 characters."},
        {with({{"attachment_file", "a", "a.txt", "text/" + std::string(251, 'x')}}), 400, "content_type must be at most 255 characters."},
        {with({{"attachment_file", "a", "a.txt", std::string("text/pl\0in", 10)}}), 400, "Invalid multipart form."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.expect);
        auto [status, text] = answer(post_multipart(b, "/ann/tools/threads/new", c.parts));
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(text, c.expect)) << text.substr(0, 600);
    }
    // A new file's name over its bound is said beside the file, the title left unmarked and kept.
    {
        auto r =
            post_multipart(b, "/ann/tools/threads/new", with({{"attachment_file", "a", std::string(252, 'n') + ".txt", "text/plain"}}));
        EXPECT_EQ(r.status, 400);
        webtest::expect_field_marked(r.body, "attachment-file", "filename must be at most 255 characters.");
        EXPECT_TRUE(contains(webtest::unescaped(r.body), "name=\"title\" type=\"text\" value=\"With a file\""))
            << r.status << webtest::error_detail(r.body).substr(0, 300);
    }
    // The form token goes ahead of the file: a file part without a good one before it is refused there, before
    // it is staged, even when a good token follows it.
    auto token_after = fields("With a file");
    token_after.pop_back();
    token_after.push_back({"attachment_file", "a", "a.txt", "text/plain"});
    token_after.push_back({"csrf_token", form_token});
    auto forged_first = fields("With a file");
    forged_first.back() = {"csrf_token", "forged"};
    forged_first.push_back({"attachment_file", "a", "a.txt", "text/plain"});
    for (const auto& [parts, status, expect] :
         {std::tuple{token_after, 400, "CSRF token is required."}, std::tuple{forged_first, 403, "Verification Failed."}}) {
        SCOPED_TRACE(expect);
        auto [got, text] = answer(post_multipart(b, "/ann/tools/threads/new", parts));
        EXPECT_EQ(got, status);
        EXPECT_TRUE(contains(text, expect)) << text.substr(0, 600);
    }
    auto visitor = as(nullptr);
    EXPECT_EQ(post_multipart(visitor, "/ann/tools/threads/new", token_after).status, 303) << "signing in comes first";
    auto no_boundary = b.send("POST", "/ann/tools/threads/new", "x", {{"content-type", "multipart/form-data"}});
    EXPECT_EQ(no_boundary.status, 400);
    EXPECT_TRUE(contains(webtest::error_detail(no_boundary.body), "Invalid multipart form."));
    EXPECT_EQ(world->count("select count(*) as n from file_upload"), uploads_before) << "a refused form stores no upload";
    EXPECT_EQ(world->count("select count(*) as n from repo_thread where title in ('With a file', 'twice')"), 0);

    // A named file with spaces around its name, an empty file input beside it, and a description.
    auto made = post_multipart(b, "/ann/tools/threads/new",
                               with({{"attachment_file", "", "", "application/octet-stream"},
                                     {"attachment_description", "first"},
                                     {"attachment_file", "hello notes", "  my notes.txt ", ""},
                                     {"attachment_description", "the notes"}}));
    ASSERT_EQ(made.status, 303) << made.body.substr(0, 600);
    const std::string thread_path = made.header("location").value_or("");
    const std::string page = body(b, thread_path);
    EXPECT_TRUE(contains(page, "href=\"/ann/tools/uploads/")) << page;
    EXPECT_TRUE(contains(page, "/content/my%20notes.txt\">my notes.txt</a>"));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = 'my notes.txt' and description = 'the notes' "
                           "and content_type = 'text/plain' and size_bytes = 11"),
              1);

    // The stored upload is offered by the picker and attaches to the next thread by its UUID.
    const std::string uuid = first_match(page, "data-attachment=\"([0-9a-f-]{36})\"");
    ASSERT_FALSE(uuid.empty());
    const std::string picker = body(b, "/ann/tools/threads/new");
    EXPECT_TRUE(contains(picker, "name=\"attachment_upload_uuid\" value=\"" + uuid + "\""));
    auto chosen = post_multipart(b, "/ann/tools/threads/new", with({{"attachment_upload_uuid", " {" + uuid + "} "}}));
    ASSERT_EQ(chosen.status, 303) << chosen.body.substr(0, 400);
    EXPECT_TRUE(contains(body(b, chosen.header("location").value_or("")), "data-attachment=\"" + uuid + "\""));
    // A title left empty brings the form back with the choice kept and the file to choose again.
    auto again = post_multipart(b, "/ann/tools/threads/new", [&] {
        auto parts = fields("");
        parts.push_back({"attachment_upload_uuid", uuid});
        parts.push_back({"attachment_file", "x", "x.txt", "text/plain"});
        return parts;
    }());
    const std::string form = webtest::unescaped(again.body);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(contains(form, "value=\"" + uuid + "\" checked")) << form;
    EXPECT_TRUE(contains(form, "Choose the file again."));
}

TEST_F(WebThreads, ThreadPageShowsTheReplyTreeAndFocus) {
    const int n = create_thread(ann, "/ann/tools", "Tree talk");
    const std::string path = "/ann/tools/threads/" + std::to_string(n);
    ASSERT_EQ(reply(bob, path, "first word").status, 303);           // r1
    ASSERT_EQ(reply(ann, path, "answer to first", 1).status, 303);   // r2 under r1
    ASSERT_EQ(reply(mia, path, "answer to answer", 2).status, 303);  // r3 under r2
    ASSERT_EQ(reply(bob, path, "second word").status, 303);          // r4
    auto b = as(nullptr);
    const std::string page = body(b, path + "?sort=created");
    auto at = [&](const std::string& s) { return page.find(s); };
    ASSERT_NE(at("id=\"reply-3\""), std::string::npos) << page;
    EXPECT_LT(at("id=\"reply-1\""), at("id=\"reply-2\""));
    EXPECT_LT(at("id=\"reply-2\""), at("id=\"reply-3\""));
    EXPECT_LT(at("id=\"reply-3\""), at("id=\"reply-4\"")) << "r3 nests inside r1, before the next top-level reply";
    EXPECT_TRUE(contains(page, "4 replies · discussion · small · now"));
    // Newest activity first: r4 is newest, until an answer deep under r1 makes r1 the most active.
    const std::string before = body(b, path);
    EXPECT_LT(before.find("id=\"reply-4\""), before.find("id=\"reply-1\""));
    ASSERT_EQ(reply(olga, path, "deep answer", 3).status, 303);  // r5 under r3
    const std::string active = body(b, path);
    EXPECT_LT(active.find("id=\"reply-1\""), active.find("id=\"reply-4\""));
    EXPECT_LT(active.find("id=\"reply-3\""), active.find("id=\"reply-5\""));
    // Focused on r2: its parent r1 above it, its child r3 below, a way back.
    const std::string focus = body(b, path + "?reply_root=2&sort=created");
    EXPECT_TRUE(contains(focus, "href=\"" + path + "?sort=created\">Back to the whole thread"));
    EXPECT_LT(focus.find("id=\"reply-1\""), focus.find("id=\"reply-2\""));
    EXPECT_LT(focus.find("id=\"reply-2\""), focus.find("id=\"reply-3\""));
    EXPECT_FALSE(contains(focus, "id=\"reply-4\""));
    // One reply a page: links to the next page keep the view.
    const std::string paged = body(b, path + "?per_page=1&sort=created");
    EXPECT_TRUE(contains(paged, "rel=\"next\" href=\"http://127.0.0.1" + path + "?per_page=1&sort=created&page=2\"")) << paged;
    struct Case {
        std::string query;
        int status;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"?reply_root=99", 404, "repo thread reply '99' not found"},
        {"?reply_root=1&version=5", 404, "repo thread reply '1' v5 not found"},
        {"?reply_root=", 400, "Failed to deserialize query string"},
        {"?page=-1", 400, "Failed to deserialize query string"},
        {"?page=1&page=2", 400, "Failed to deserialize query string"},
        {"?version=3", 200, "Tree talk"},
        {"?sort=Created", 200, "Tree talk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = b.get(path + c.query);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(webtest::unescaped(r.body), c.expect)) << r.body.substr(0, 600);
    }
    EXPECT_EQ(b.get("/ann/tools/threads/999").status, 404);
    EXPECT_TRUE(contains(webtest::error_detail(b.get("/ann/tools/threads/999").body), "repo thread number '999' not found"));
    EXPECT_EQ(b.get("/ann/tools/threads/x").status, 400);
}

TEST_F(WebThreads, RepliesReturnToTheViewAndFollowTheRules) {
    const int n = create_thread(ann, "/ann/tools", "Reply rules");
    const std::string path = "/ann/tools/threads/" + std::to_string(n);
    struct Case {
        const models::User* who;
        std::string path;
        std::optional<int> parent;
        Fields extra;
        int status;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {bob, path, std::nullopt, {{"reply_root", "1"}, {"sort", "a b&c"}, {"page", "2"}}, 303, path + "?reply_root=1&sort=a+b%26c&page=2"},
        {bob, path, 1, {}, 303, path},
        {bob, path, 77, {}, 404, "not_found"},
        {nullptr,
         path,
         std::nullopt,
         {{"next", path}},
         303,
         "/signin?next=" + std::string("%2Fann%2Ftools%2Fthreads%2F") + std::to_string(n)},
        {bob, "/ann/tools/threads/999", std::nullopt, {}, 404, "repo thread number '999' not found"},
        // A reply takes its attachments in the same step: an archived repository refuses it as attaching does.
        {ann, "/ann/old/threads/1", std::nullopt, {}, 403, "attachment_create"},
        {boss, "/ann/old/threads/1", std::nullopt, {}, 403, "attachment_create"},
        {bob, path, std::nullopt, {{"kind", "bogus"}}, 400, "Invalid form submission."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.expect);
        auto [status, text] = answer(reply(c.who, c.path, "a reply", c.parent, c.extra));
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(text, c.expect)) << text.substr(0, 600);
    }
    // A reply under a deleted reply is refused.
    world->exec(
        "update repo_thread_reply set is_deleted = true where number = 1 and thread_id = "
        "(select t.id from repo_thread t join repo r on r.id = t.repo_id where r.slug = 'tools' and t.number = " +
        std::to_string(n) + ")");
    auto [status, text] = answer(reply(bob, path, "late", 1));
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(contains(text, "parent_reply_is_deleted"));
    // The placeholder stays while its answer lives.
    auto b = as(nullptr);
    const std::string page = body(b, path);
    EXPECT_TRUE(contains(page, "[deleted]"));
    EXPECT_TRUE(contains(page, "-deleted-"));
}

TEST_F(WebThreads, EditUpdateAndDeleteFollowTheThreadRules) {
    const int mine = create_thread(olga, "/teams/core/api", "Olga's plan", {{"body", "the plan"}});
    const std::string path = "/teams/core/api/threads/" + std::to_string(mine);
    // A team member changes the classification; the text they post is not written.
    {
        auto b = as(mia);
        const std::string edit = body(b, path + "/edit");
        EXPECT_FALSE(contains(edit, "name=\"title\"")) << "no text field for a member";
        EXPECT_TRUE(contains(edit, "name=\"status\""));
        auto r = b.post_form(path + "/update", thread_fields(b, "", "Mia's title", {{"status", "done"}, {"body", "changed"}}));
        EXPECT_EQ(answer(r), std::make_pair(303, path));
        const std::string page = body(b, path);
        EXPECT_TRUE(contains(page, "Olga&#x27;s plan") || contains(page, "Olga's plan")) << page.substr(0, 800);
        EXPECT_TRUE(contains(page, ">done</span>"));
        EXPECT_FALSE(contains(page, "changed"));
    }
    struct Case {
        const models::User* who;
        std::string action;  // "update" or "delete"
        std::string target;
        Fields extra;
        int status;
        std::string expect;
    };
    const int anns = create_thread(ann, "/ann/tools", "Ann's thread");
    const std::string tools = "/ann/tools/threads/" + std::to_string(anns);
    // Owning a personal repository is no right over the threads others opened in it: no controls, and the
    // posts are refused.
    const std::string bobs = "/ann/tools/threads/" + std::to_string(create_thread(bob, "/ann/tools", "Bob's thread"));
    {
        auto a = as(ann);
        const std::string page = body(a, bobs);
        EXPECT_FALSE(contains(page, bobs + "/delete"));
        EXPECT_FALSE(contains(page, bobs + "/edit"));
    }
    const std::vector<Case> cases = {
        {ann, "update", bobs, {{"status", "done"}}, 403, "repo_thread_write_access"},
        {ann, "delete", bobs, {}, 403, "repo_thread_write_access"},
        {bob, "update", tools, {}, 403, "repo_thread_write_access"},
        {bob, "delete", tools, {}, 403, "repo_thread_write_access"},
        {ann, "update", tools, {{"title", "  "}}, 200, "Title is required."},
        {ann, "update", tools, {{"csrf_token", "nope"}}, 403, "Verification Failed."},
        {ann, "update", "/ann/tools/threads/999", {}, 404, "repo thread number '999' not found"},
        {nullptr, "update", tools, {{"next", tools + "/edit"}}, 303, "/signin?next=%2Fann%2Ftools%2Fthreads%2F"},
        {boss, "update", tools, {{"title", "Renamed by staff"}}, 303, tools},
        {ann, "update", tools, {{"title", "Ann's own name"}, {"next", "//evil.example/x"}}, 303, tools},
        {nullptr, "delete", tools, {}, 303, "/signin"},
        {ann, "update", "/ann/old/threads/1", {}, 403, "repo_archived"},
        // The archived state is the answer before the thread is looked for, before who asks and before what was
        // typed is judged.
        {ann, "update", "/ann/old/threads/999", {}, 403, "repo_archived"},
        {ann, "update", "/ann/old/threads/1", {{"title", "  "}}, 403, "repo_archived"},
        {bob, "update", "/ann/old/threads/1", {}, 403, "repo_archived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.target + " " + c.expect);
        auto b = as(c.who);
        vtest::HttpResponse r;
        if (c.action == "update") {
            r = b.post_form(c.target + "/update", thread_fields(b, "", "Updated", c.extra));
        } else {
            Fields f = {{"csrf_token", token(b)}};
            r = b.post_form(c.target + "/delete", f);
        }
        auto [status, text] = answer(r);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(text, c.expect)) << text.substr(0, 600);
        if (c.expect == "Title is required.") webtest::expect_field_marked(r.body, "field-title", c.expect);
    }
    auto b = as(nullptr);
    EXPECT_TRUE(contains(body(b, tools), "Ann's own name") || contains(body(b, tools), "Ann&#x27;s own name"));
    // A member deletes a team thread; it is gone from the list and its number answers 404.
    {
        auto m = as(mia);
        Fields f = {{"csrf_token", token(m)}};
        EXPECT_EQ(answer(m.post_form(path + "/delete", f)), std::make_pair(303, std::string("/teams/core/api/threads")));
        auto again = m.post_form(path + "/delete", f);
        EXPECT_EQ(again.status, 404);
        EXPECT_TRUE(contains(webtest::error_detail(again.body), "repo thread number '" + std::to_string(mine) + "' not found"));
        EXPECT_FALSE(contains(body(m, "/teams/core/api/threads?status="), "Olga"));
        EXPECT_EQ(m.get(path + "/edit").status, 404);
    }
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'thread-deleted'"), 1);
    // An archived repository takes no change of a thread but its deletion, which adds nothing to it: the page
    // offers only that, to whoever may delete the thread, and the delete goes through.
    {
        auto a = as(ann);
        const std::string page = body(a, "/ann/old/threads/1");
        EXPECT_TRUE(contains(page, "/ann/old/threads/1/delete")) << page.substr(0, 800);
        EXPECT_FALSE(contains(page, "/ann/old/threads/1/edit"));
        auto other = as(bob);
        EXPECT_FALSE(contains(body(other, "/ann/old/threads/1"), "/ann/old/threads/1/delete"));
        Fields f = {{"csrf_token", token(a)}};
        EXPECT_EQ(answer(a.post_form("/ann/old/threads/1/delete", f)), std::make_pair(303, std::string("/ann/old/threads")));
        EXPECT_EQ(world->count("select count(*) as n from event where kind = 'thread-deleted'"), 2);
    }
}

TEST_F(WebThreads, UpdateRefusesUnreadableFormsInPlainText) {
    const int number = create_thread(ann, "/ann/tools", "Kept as it was");
    const std::string update = "/ann/tools/threads/" + std::to_string(number) + "/update";
    auto b = as(ann);
    const std::string tok = token(b);
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        std::string body;
        std::string content_type;  // empty: none sent
        int status;
        std::string text;  // the whole answer
    };
    const std::string prefix = "Failed to deserialize form body: ";
    const std::string media = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    const std::string good = "title=Changed&kind=task&status=open&priority=now&size=small&csrf_token=" + tok;
    const std::vector<Case> cases = {
        {"size=medium&csrf_token=" + tok, form, 422, prefix + "size: unknown variant `medium`, expected `small` or `large`"},
        {"kind=Task&" + good, form, 422, prefix + "kind: unknown variant `Task`, expected one of `discussion`, `change`, `task`"},
        {good + "&title=Again", form, 422, prefix + "duplicate field `title`"},
        {"kind=task&status=open&csrf_token=" + tok, form, 422, prefix + "missing field `priority`"},
        {"status=open&priority=now&size=small", form, 422, prefix + "missing field `kind`"},
        {good, "text/plain", 415, media},
        {good, "", 415, media},
        {good, "multipart/form-data; boundary=x", 415, media},
        {good, "APPLICATION/X-WWW-FORM-URLENCODED", 415, media},
        {good, "Application/X-WWW-Form-URLEncoded; charset=UTF-8", 415, media},
        {good, "application/x-www-form-urlencoded; charset=\xc3\xa9", 415, media},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
        auto r = b.send("POST", update, c.body, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.text);
    }
    EXPECT_TRUE(contains(body(b, "/ann/tools/threads/" + std::to_string(number)), "Kept as it was")) << "nothing was changed";
    // The media type is a prefix in its own letter case: whatever follows it, a parameter or not, is not read.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"application/x-www-form-urlencoded; charset=UTF-8", "Changed-with-a-charset"},
        {"application/x-www-form-urlencodedX", "Changed-with-a-tail"},
    };
    for (const auto& [type, title] : accepted) {
        SCOPED_TRACE(type);
        auto r = b.send("POST", update, "title=" + title + good.substr(good.find('&')), {{"content-type", type}});
        EXPECT_EQ(r.status, 303) << r.body.substr(0, 300);
        EXPECT_TRUE(contains(body(b, "/ann/tools/threads/" + std::to_string(number)), title));
    }
}

TEST_F(WebThreads, ReplyLinksShowPullsOnlyToThoseWhoMayReadThem) {
    // On a public repository of ann's: a private pull of bob's, a public one of ann's, and a reply linking
    // both, a number past 32 bits, an unknown kind, a path and a branch.
    const auto linked = world->repo(*ann, "linked", {.name = "Linked", .on_disk = true});
    const auto hidden = world->pull(linked, *bob, {.title = "Bob's secret", .visibility = models::RepoPullVisibility::Private});
    const auto open = world->pull(linked, *ann, {.title = "Ann's open"});
    const int number = create_thread(ann, "/ann/linked", "Linked pulls");
    const std::string api = "/api/v1/users/ann/repos/linked/threads/" + std::to_string(number) + "/replies";
    const std::string links = R"([{"kind":"pull","target":")" + std::to_string(hidden.number) + R"("},{"kind":"pull","target":" +)" +
                              std::to_string(open.number) + R"( "},{"kind":"pull","target":"4294967297"},{"kind":"Pull","target":"1"},)" +
                              R"({"kind":"path","target":"README.md"},{"kind":"branch","target":"main"}])";
    vtest::HttpRequest made{.method = "POST",
                            .target = api,
                            .headers = {{"authorization", "Bearer " + world->token(*ann)}, {"content-type", "application/json"}},
                            .body = R"({"kind":"comment","body":"See these.","links":)" + links + "}"};
    auto made_reply = srv->request(made);
    ASSERT_EQ(made_reply.status, 201);
    const std::string path = "/ann/linked/threads/" + std::to_string(number);
    const std::string alone = path + "/replies/" + std::to_string(boost::json::parse(made_reply.body).at("number").as_int64());
    const std::string hidden_href = "href=\"/ann/linked/pulls/" + std::to_string(hidden.number) + "\"";
    const std::string open_href = "href=\"/ann/linked/pulls/" + std::to_string(open.number) + "\"";
    struct Case {
        std::string who;
        const models::User* user;
        bool sees_hidden;
    };
    const std::vector<Case> cases = {{"anonymous", nullptr, false},
                                     {"another user", olga, false},
                                     {"the pull's creator", bob, true},
                                     {"the owner", ann, true},
                                     {"staff", boss, true},
                                     {"archived: anonymous", nullptr, false},
                                     {"archived: another user", olga, false},
                                     {"archived: the pull's creator", bob, true},
                                     {"archived: the owner", ann, true},
                                     {"archived: staff", boss, true}};
    bool archived = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        // Archived, the repository shows its linked pulls to the viewers its pull pages open them to.
        if (c.who.starts_with("archived") && !archived) {
            world->alter_repo(linked, "status = 'archived'");
            archived = true;
        }
        auto b = as(c.user);
        const std::string page = webtest::unescaped(body(b, path));
        EXPECT_EQ(contains(page, hidden_href), c.sees_hidden) << page.substr(0, 400);
        EXPECT_EQ(contains(page, "Bob's secret"), c.sees_hidden);
        EXPECT_EQ(contains(page, "<span>pull:" + std::to_string(hidden.number) + "</span>"), !c.sees_hidden);
        EXPECT_TRUE(contains(page, open_href + ">Pull #" + std::to_string(open.number) + "</a>"));
        EXPECT_TRUE(contains(page, "Ann's open \xC2\xB7 open"));
        EXPECT_TRUE(contains(page, "<span>pull:4294967297</span>"));
        EXPECT_TRUE(contains(page, "<span>Pull:1</span>"));
        EXPECT_TRUE(contains(page, "href=\"/ann/linked/branches/main/blob/README.md\" class=\"font-monospace\">README.md</a>"));
        EXPECT_TRUE(contains(page, "href=\"/ann/linked/branches/main\" class=\"font-monospace\">branch main</a>"));
        // The reply shown alone (the htmx fragment) links the same pulls.
        auto fragment = b.get(alone, {{"hx-request", "true"}});
        ASSERT_EQ(fragment.status, 200);
        EXPECT_EQ(contains(webtest::unescaped(fragment.body), hidden_href), c.sees_hidden);
        EXPECT_TRUE(contains(webtest::unescaped(fragment.body), open_href));
    }
}

// A deleted reply that still has a live answer below it keeps its place, and the pull it linked stays among the
// thread's linked pulls; once nothing live is below it, its links go with it.
TEST_F(WebThreads, ADeletedReplyWithLiveAnswersKeepsItsLinkedPull) {
    const auto kept = world->repo(*ann, "kept-links", {.name = "Kept links", .on_disk = true});
    const auto pull = world->pull(kept, *ann, {.title = "Linked work"});
    const int number = create_thread(ann, "/ann/kept-links", "Links of a deleted reply");
    const std::string api = "/api/v1/users/ann/repos/kept-links/threads/" + std::to_string(number) + "/replies";
    auto send = [&](const std::string& method, const std::string& target, const std::string& json) {
        return srv->request(
            vtest::HttpRequest{.method = method,
                               .target = target,
                               .headers = {{"authorization", "Bearer " + world->token(*ann)}, {"content-type", "application/json"}},
                               .body = json});
    };
    const std::string link = R"([{"kind":"pull","target":")" + std::to_string(pull.number) + R"("}])";
    ASSERT_EQ(send("POST", api, R"({"kind":"comment","body":"Linking it.","links":)" + link + "}").status, 201);
    ASSERT_EQ(send("POST", api, R"({"kind":"comment","body":"An answer.","parent_reply_number":1})").status, 201);
    ASSERT_EQ(send("DELETE", api + "/1", "").status, 204);
    const std::string path = "/ann/kept-links/threads/" + std::to_string(number);
    const std::string pull_href = "href=\"/ann/kept-links/pulls/" + std::to_string(pull.number) + "\"";
    auto b = as(ann);
    std::string page = webtest::unescaped(body(b, path));
    EXPECT_TRUE(contains(page, "1 linked pull")) << page.substr(0, 2000);
    EXPECT_TRUE(contains(page, pull_href));
    EXPECT_TRUE(contains(page, "[deleted]"));
    ASSERT_EQ(send("DELETE", api + "/2", "").status, 204);
    page = webtest::unescaped(body(b, path));
    EXPECT_FALSE(contains(page, "linked pull")) << page.substr(0, 2000);
    EXPECT_FALSE(contains(page, pull_href));
}

TEST_F(WebThreads, DetachRemovesOneAttachmentWithAMessage) {
    auto b = as(ann);
    const std::string form_token = b.csrf_token("/ann/tools/threads/new");
    auto made = post_multipart(b, "/ann/tools/threads/new",
                               {{"title", "To detach"},
                                {"body", ""},
                                {"kind", "discussion"},
                                {"status", "open"},
                                {"priority", "now"},
                                {"size", "small"},
                                {"csrf_token", form_token},
                                {"attachment_file", "bytes", "d.txt", "text/plain"}});
    ASSERT_EQ(made.status, 303);
    const std::string path = made.header("location").value_or("");
    const std::string number = path.substr(path.rfind('/') + 1);
    const std::string uuid = first_match(body(b, path), "data-attachment=\"([0-9a-f-]{36})\"");
    ASSERT_FALSE(uuid.empty());
    auto detach = [&](webtest::Browser& who, Fields extra) {
        Fields f = {{"next", path}, {"csrf_token", token(who)}, {"thread_number", number}, {"upload_uuid", uuid}};
        for (auto& e : extra) f.push_back(e);
        return who.post_form("/ann/tools/attachments/detach", f);
    };
    // Someone who neither attached it nor may change the thread: refused, with the message on the page.
    auto stranger = as(bob);
    EXPECT_EQ(answer(detach(stranger, {})), std::make_pair(303, path));
    EXPECT_TRUE(contains(body(stranger, path), "Write access to the attachment target is required."));
    EXPECT_EQ(detach(stranger, {{"pull_number", "1"}}).status, 400);
    EXPECT_EQ(detach(stranger, {{"thread_number", "x"}}).status, 422);
    // The one who attached it removes it; the message shows once, then the upload stays, unattached.
    EXPECT_EQ(answer(detach(b, {})), std::make_pair(303, path));
    const std::string after = body(b, path);
    EXPECT_TRUE(contains(after, "Attachment removed."));
    EXPECT_FALSE(contains(after, "data-attachment=\"" + uuid + "\""));
    EXPECT_FALSE(contains(body(b, path), "Attachment removed."));
    EXPECT_EQ(answer(detach(b, {})), std::make_pair(303, path));
    EXPECT_TRUE(contains(body(b, path), "Attachment not found."));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where uuid = '" + uuid + "'"), 1);
}

// The upload picker of a new thread offers the repository's live uploads that belong to no group and each group
// that still has a live member; a grouped upload is offered only inside its group, and a deleted upload, or a
// group whose members are all deleted, is not offered at all. Another repository's uploads are not offered.
TEST_F(WebThreads, PickerOffersLiveUploadsAndGroupsWithALiveMember) {
    auto picks = world->repo(*ann, "picks", {.on_disk = true});
    auto elsewhere = world->repo(*ann, "elsewhere", {.on_disk = true});
    const std::string creator = std::to_string(ann->id.value);
    auto upload = [&](const models::Repo& repo, const std::string& uuid, const std::string& name, const std::string& status) {
        world->exec("insert into file_upload (uuid, repo_id, filename, content_type, size_bytes, created_by_id, status) values ('" + uuid +
                    "', " + std::to_string(repo.id.value) + ", '" + name + "', 'text/plain', 1, " + creator + ", '" + status + "')");
    };
    auto group = [&](const std::string& uuid, const std::string& name, const std::vector<std::string>& members) {
        world->exec("insert into file_upload_group (uuid, repo_id, name, created_by_id) values ('" + uuid + "', " +
                    std::to_string(picks.id.value) + ", '" + name + "', " + creator + ")");
        for (std::size_t i = 0; i < members.size(); ++i)
            world->exec("insert into file_upload_group_member (group_id, upload_id, position) select g.id, u.id, " + std::to_string(i) +
                        " from file_upload_group g, file_upload u where g.uuid = '" + uuid + "' and u.uuid = '" + members[i] + "'");
    };
    const std::string solo = "0a000000-0000-4000-8000-000000000001", dropped = "0a000000-0000-4000-8000-000000000002",
                      kept = "0a000000-0000-4000-8000-000000000003", lost = "0a000000-0000-4000-8000-000000000004",
                      only_lost = "0a000000-0000-4000-8000-000000000005", other = "0a000000-0000-4000-8000-000000000006",
                      pair = "0b000000-0000-4000-8000-000000000001", empty = "0b000000-0000-4000-8000-000000000002";
    upload(picks, solo, "solo.txt", "active");
    upload(picks, dropped, "dropped.txt", "deleted");
    upload(picks, kept, "kept.txt", "active");
    upload(picks, lost, "lost.txt", "deleted");
    upload(picks, only_lost, "only-lost.txt", "deleted");
    upload(elsewhere, other, "other.txt", "active");
    group(pair, "pair", {kept, lost});
    group(empty, "empty", {only_lost});

    auto b = as(ann);
    const std::string page = body(b, "/ann/picks/threads/new");
    auto offered = [&](const char* field, const std::string& uuid) {
        return contains(page, std::string("name=\"") + field + "\" value=\"" + uuid + "\"");
    };
    EXPECT_TRUE(offered("attachment_upload_uuid", solo));
    EXPECT_TRUE(offered("attachment_group_uuid", pair));
    for (const auto& uuid : {dropped, kept, lost, only_lost, other}) EXPECT_FALSE(offered("attachment_upload_uuid", uuid)) << uuid;
    EXPECT_FALSE(offered("attachment_group_uuid", empty));
}

// The thread pages while the store cannot give what they read: the logged 500 "db_error" of a driver failure.
// A team whose members cannot be read is such a failure too, never a viewer who is not a member (that would be
// a 403 for this private repository).
TEST_F(WebThreads, AThreadPageWhoseReadTheStoreCannotGiveIsA500) {
    const std::string thread = "/teams/core/api/threads/" + std::to_string(create_thread(olga, "/teams/core/api", "Unread"));
    ASSERT_EQ(reply(mia, thread, "an unread reply").status, 303);
    auto b = as(mia);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/teams/core/api/threads", "team_member"},
        {thread, "team_member"},
        {"/teams/core/api/threads", "repo_thread"},
        {thread, "repo_thread_reply"},
    };
    for (const auto& [page, table] : cases) {
        SCOPED_TRACE(page + " without " + table);
        webtest::expect_unreadable(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, page, table);
    }
}

}  // namespace
// The pages answer under the owner's name in any letter case, and so do the forms posted there: each acts on
// that repository and leads to its stored spelling.
TEST_F(WebThreads, FormsUnderTheOwnersNameInOtherLettersActOnThatRepository) {
    auto b = as(ann);
    ASSERT_EQ(b.get("/ANN/tools/threads/new").status, 200);
    auto made = b.post_form("/ANN/tools/threads/new", thread_fields(b, "", "Shouted"));
    ASSERT_EQ(made.status, 303) << webtest::error_detail(made.body);
    const std::string thread = made.header("location").value_or("");
    EXPECT_EQ(thread.rfind("/ann/tools/threads/", 0), 0u) << thread;
    const std::string shouted = "/ANN/tools/threads/" + thread.substr(thread.rfind('/') + 1);
    struct Case {
        std::string action;
        Fields fields;
    };
    for (const auto& c : std::vector<Case>{
             {"/replies", {{"kind", "comment"}, {"status", "open"}, {"body", "loud reply"}}},
             {"/replies/1/update", {{"kind", "comment"}, {"status", "open"}, {"body", "loud edit"}}},
             {"/update",
              {{"title", "Shouted again"},
               {"body", "b"},
               {"kind", "discussion"},
               {"status", "open"},
               {"priority", "now"},
               {"size", "small"}}},
             {"/replies/1/delete", {}},
             {"/delete", {}},
         }) {
        SCOPED_TRACE(c.action);
        Fields f = c.fields;
        f.emplace_back("csrf_token", token(b));
        auto r = b.post_form(shouted + c.action, f);
        EXPECT_EQ(r.status, 303) << webtest::error_detail(r.body);
        EXPECT_EQ(r.header("location").value_or("").rfind("/ann/tools", 0), 0u) << r.header("location").value_or("");
    }
    EXPECT_EQ(world->count("select count(*) as n from repo_thread_reply where body in ('loud reply', 'loud edit')"), 2);
    EXPECT_EQ(world->count("select count(*) as n from repo_thread where title = 'Shouted again' and is_deleted"), 1);
}

}  // namespace webthreads
