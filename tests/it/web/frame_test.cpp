// The web frame over HTTP against the real server: which paths answer, the guards and the error answers of
// the frame's pages, theme selection, the home page and its feed, sign-in (with its throttling), sign-out,
// sign-up and sign-up by invite, the Markdown preview, error pages, security headers and static files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/signup_invite.hpp"
#include "vtest/server_log.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;

// A plain, case-sensitive substring search. An empty part is found in any text, so an expectation
// whose wanted text is empty would pass on whatever body it is given.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The plain Bootstrap build has no theme in its file name, so "default" needs its own case: "lux"
// gives /static/bootstrap-lux-5.3.8.min.css, "default" gives /static/bootstrap-5.3.8.min.css. The
// version is part of the name and has to change together with the served files.
std::string web_theme_href(const std::string& theme) {
    return theme == "default" ? "/static/bootstrap-5.3.8.min.css" : "/static/bootstrap-" + theme + "-5.3.8.min.css";
}

// One server process and one database serve the whole suite, so what a test stores is still there
// for the tests after it. Tests therefore make accounts under names of their own, and a test that
// changes settings, triggers or tables has to put them back before it ends, or the others run
// against the changed store.
class WebFrame : public ::testing::Test {
protected:
    // The order matters: the server comes first because the world is opened on the database URL it
    // reports, and the accounts come last because they are made through the world.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--trusted-proxies", "127.0.0.1", "--rate-limit-settings-cache", "0s"}, .tag = "webframe"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        // Kept on the heap for the suite's whole run: tests compare ann's uuid with the one in the
        // session and use ann's id as the maker of sign-up invites.
        ann = new models::User(with_password(world->user("ann", {.name = "Ann A"}), "ann secret"));
        // An inactive account that still has a valid password, so that a refused sign-in can be
        // put down to the account's state and not to its password.
        with_password(world->user("idle", {.active = false}), "idle secret");
        with_password(world->user("boss", {.staff = true}), "boss secret");
        // Given no password here, which the refusal table relies on when it tries to sign in as
        // this user.
        world->user("nopass");
        // An account by this name makes /mcp an ordinary user's page, which the path table expects
        // to answer 200.
        world->user("mcp");
    }
    // The reverse of the order of creation: the world works on the server's database, so it goes
    // before the server does.
    static void TearDownTestSuite() {
        delete ann;
        delete world;
        delete srv;
    }
    // Stores the password for a user that already exists and hands the same user back, so the call
    // can be wrapped around world->user. The returned value is the one passed in, not read again
    // from the store. EXPECT is used because ASSERT needs a function that returns void.
    static models::User with_password(models::User user, const std::string& password) {
        auto done = world->run(models::user::set_hashed_password(world->db(), user, password));
        EXPECT_TRUE(done.has_value());
        return user;
    }
    // Stores one event with the user as its actor and "user:<id>" as its first scope; more_scopes
    // adds further ones, such as "repo:7" for the repository with id 7, and must hold texts that
    // parse_scope accepts. A failed ASSERT in here leaves this helper, not the test that called
    // it, though the test is still marked as failed.
    static void event_for(const models::User& user, const std::string& kind, const std::vector<std::string>& more_scopes = {}) {
        models::NewEvent e;
        e.kind = kind;
        e.actor_user_id = user.id;
        e.scopes.push_back(*models::event_scope::parse_scope("user:" + std::to_string(user.id.value)));
        for (const auto& text : more_scopes) e.scopes.push_back(*models::event_scope::parse_scope(text));
        e.summary = boost::json::object{{"repo_slug", "app"}};
        auto stored = world->run(models::event::insert_event(world->db(), e));
        ASSERT_TRUE(stored.has_value());
    }
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User* ann;
};

// The statics need a definition outside the class. They are null until SetUpTestSuite has run, so
// nothing may use them while other globals are being initialised.
vtest::ServerProcess* WebFrame::srv = nullptr;
vtest::World* WebFrame::world = nullptr;
models::User* WebFrame::ann = nullptr;

TEST_F(WebFrame, PathsThatAnswerAndPathsThatDoNot) {
    // A path of no page answers the 404 page; machines' paths (the API with its MCP endpoint, Git, /static) an
    // empty 404.
    const std::string page = "error page";
    struct Case {
        std::string method, target;
        int status;
        std::string body;  // "*" for any
    };
    // An empty body in the table is a demand, not a gap: the answer must then have no body at all.
    // "*" leaves the body unchecked, and the shared page text asks for the full error page. GET
    // and POST of /a/b/c are both listed because an unknown path answers alike for either method.
    const std::vector<Case> cases = {
        {"GET", "/healthz", 200, "OK"},
        {"HEAD", "/healthz", 200, ""},
        {"GET", "/signout", 405, ""},
        {"GET", "/docs", 200, "*"},
        {"GET", "/profile", 303, "*"},
        {"GET", "/bob", 404, "*"},          // a user's page, of nobody
        {"GET", "/staff/users", 303, "*"},  // a staff page: a visitor is sent to sign in
        {"GET", "/ann/history", 200, "*"},
        {"GET", "/a/b/c", 404, page},
        {"POST", "/a/b/c", 404, page},
        {"GET", "/users/ann", 404, "*"},
        {"GET", "/static/nothing-here.css", 404, ""},
        {"GET", "/static/../templates/layout.html", 404, ""},
        {"GET", "/static/voskarn.css", 200, "*"},
        {"GET", "/signin", 200, "*"},
        {"POST", "/healthz", 405, ""},
        {"GET", "/api/v2/things", 404, ""},
        {"GET", "/mcp", 200, "*"},  // a user's page like any other: the MCP endpoint is under /api/v1
        {"GET", "/mcp/tools/a/b", 404, page},
        {"GET", "/ann/tools/HEAD", 404, ""},
        {"GET", "/ann/tools/objects/info/packs", 404, ""},
        {"GET", "/ann/tools.git/objects/ab/cdef", 404, ""},
    };
    Browser b(*srv);
    // This page sets the form token's cookie, so the requests of the table come from a browser
    // that has already visited a page.
    b.get("/signin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = b.send(c.method, c.target, "", {{"content-type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(r.status, c.status);
        // Three kinds of expectation: the error page is checked for its type, detail and heading;
        // any other text but "*" must equal the whole body; "*" has been checked by its status
        // alone.
        if (c.body == page) {
            EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
            EXPECT_EQ(error_detail(r.body), "not found: page");
            EXPECT_TRUE(contains(r.body, "<h1 class=\"h3\" id=\"error-title\">Not Found</h1>")) << r.body;
        } else if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
    }
    // A theme in the query changes nothing for the probe, which stays plain text.
    auto health = b.get("/healthz?theme=darkly");
    EXPECT_EQ(health.header("content-type").value_or(""), "text/plain");
    // A 405 has to name the methods that would work, and signing out takes a POST only.
    EXPECT_EQ(b.get("/signout").header("allow").value_or(""), "POST");
}

TEST_F(WebFrame, ThemeChoiceTravelsInTheSession) {
    Browser b(*srv);
    // The theme asked for in the query must style this very answer, not just the next one, and
    // must also be stored in the session, where the steps below find it.
    auto first = b.get("/?theme=darkly");
    // Attribute values are escaped in the page, so the body is unescaped before links are compared
    // in their plain form.
    first.body = unescaped(first.body);
    EXPECT_TRUE(contains(first.body, "/static/bootstrap-darkly-5.3.8.min.css"));
    EXPECT_FALSE(contains(first.body, "/static/bootstrap-voskarn-5.3.8.min.css"));
    // The layout's placeholder for the theme menu must have been replaced; if the text were still
    // in the page, the menu would be missing from it.
    EXPECT_FALSE(contains(first.body, "<!--theme-dropdown-->"));
    EXPECT_TRUE(contains(first.body, "href=\"/?theme=cosmo\"")) << first.body;
    EXPECT_EQ(b.session()["theme"], "darkly");

    struct Step {
        std::string target;
        std::string stylesheet;
    };
    // The steps share one browser and run in order, each starting from the theme the one before
    // left. The wrong case in "Darkly", the unlisted "brite" and the empty value change nothing,
    // so darkly stays. When the theme is given twice the first one counts: cosmo, not darkly.
    const std::vector<Step> steps = {
        {"/signin", "bootstrap-darkly-5.3.8"},
        {"/signin?theme=Darkly", "bootstrap-darkly-5.3.8"},
        {"/signin?theme=brite", "bootstrap-darkly-5.3.8"},
        {"/signin?theme=", "bootstrap-darkly-5.3.8"},
        {"/signin?theme=cosmo&theme=darkly", "bootstrap-cosmo-5.3.8"},
        {"/signin?theme=default", "bootstrap-5.3.8.min.css"},
        {"/signin?theme=voskarn", "bootstrap-voskarn-5.3.8"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.target);
        auto r = b.get(s.target);
        EXPECT_EQ(r.status, 200);
        // "/static/" in front keeps the default's file name apart from the themed ones:
        // "/static/bootstrap-5.3.8.min.css" cannot match a name that has a theme between
        // "bootstrap-" and the version.
        EXPECT_TRUE(contains(r.body, "/static/" + s.stylesheet)) << r.body.substr(0, 600);
    }
    // The menu's links keep the rest of the query and replace its theme. Here next=%2Fa%20b is
    // decoded and written again as %2Fa+b, and the request's own theme=lux gives way to the theme
    // each link offers.
    auto menu = unescaped(b.get("/signin?next=%2Fa%20b&theme=lux").body);
    EXPECT_TRUE(contains(menu, "href=\"/signin?next=%2Fa+b&theme=darkly\"")) << menu;
}

TEST_F(WebFrame, HomePageCountsVisitsAndShowsTheFeed) {
    Browser guest(*srv);
    // The count is kept in the visitor's session and includes the current visit, so the first page
    // says 1 and the third says 3.
    for (int i = 1; i <= 3; ++i) {
        auto r = guest.get("/");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(r.body, "Visits in this session: " + std::to_string(i))) << r.body;
    }
    // before_id must be a number and may be given once; a parameter the page does not know is
    // ignored and does not make the request a bad one.
    EXPECT_EQ(guest.get("/?before_id=abc").status, 400);
    EXPECT_EQ(guest.get("/?before_id=1&before_id=2").status, 400);
    EXPECT_EQ(guest.get("/?other=1").status, 200);

    // An account of its own, so that the feed starts empty and the counts below do not depend on
    // events that other tests have stored.
    auto feeder = world->user("feeder");
    with_password(feeder, "feed pw");
    Browser b(*srv);
    ASSERT_EQ(b.sign_in("feeder", "feed pw").status, 303);
    auto empty = b.get("/");
    EXPECT_TRUE(contains(empty.body, "data-feed-empty")) << empty.body;
    // One event more than a page of the feed holds: 21 are stored, the first page shows 20 with a
    // link to older ones, and the page behind that link shows the remaining one.
    for (int i = 0; i < 21; ++i) event_for(feeder, "user-updated");
    auto page = b.get("/");
    ASSERT_EQ(page.status, 200);
    page.body = unescaped(page.body);
    EXPECT_TRUE(contains(page.body, "Recent activity"));
    EXPECT_TRUE(contains(page.body, ">Today<"));
    std::size_t shown = 0;
    // Each round finds the next marker from `at` on, and ++at steps past its first character so
    // the same marker is not found again.
    for (std::size_t at = 0; (at = page.body.find("data-kind=\"user-updated\"", at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(shown, 20u);
    auto older = page.body.find("?before_id=");
    ASSERT_NE(older, std::string::npos);
    // The cursor is read out of the page's own link: 11 is the length of "?before_id=", and the
    // value runs up to the quote that closes the href. With the link found at 100 and the quote at
    // 115, it is the 4 characters from 111 on.
    std::string cursor = page.body.substr(older + 11, page.body.find('"', older) - older - 11);
    auto next = b.get("/?before_id=" + cursor);
    next.body = unescaped(next.body);
    shown = 0;
    for (std::size_t at = 0; (at = next.body.find("data-kind=\"user-updated\"", at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(shown, 1u);
    // The last page must offer no further one.
    EXPECT_FALSE(contains(next.body, "rel=\"next\""));
    // No event has an id below 1, so the feed before it is empty but still a normal page.
    EXPECT_TRUE(contains(b.get("/?before_id=1").body, "data-feed-empty"));
}

// An event that also concerns a repository the reader may not read (a teammate's mention in a private
// repository) stays out of the reader's feed; its owner still sees it.
TEST_F(WebFrame, TheFeedShowsOnlyWhatItsReaderMayRead) {
    auto keeper = with_password(world->user("keeper"), "keeper pw");
    auto reader = with_password(world->user("reader"), "reader pw");
    auto hidden = world->repo(keeper, "hidden", {.visibility = models::RepoVisibility::Private});
    auto open = world->repo(keeper, "open");
    // All three events are the reader's own and differ in scope alone: one also names the private
    // repository, one the open one, and the last no repository at all.
    event_for(reader, "user-updated", {"repo:" + std::to_string(hidden.id.value)});
    event_for(reader, "user-updated", {"repo:" + std::to_string(open.id.value)});
    event_for(reader, "user-updated");
    // Counts the events drawn in a page by their kind marker. It gives a number and not which
    // events they are, so the two counts of 2 below stand for different pairs.
    auto shown = [](const std::string& body) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = body.find("data-kind=\"user-updated\"", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    Browser r(*srv);
    ASSERT_EQ(r.sign_in("reader", "reader pw").status, 303);
    // The open repository's event and the plain one. The event in the private repository is left
    // out even though the reader is its actor.
    EXPECT_EQ(shown(r.get("/").body), 2u);
    Browser k(*srv);
    ASSERT_EQ(k.sign_in("keeper", "keeper pw").status, 303);
    EXPECT_EQ(shown(k.get("/").body), 2u);  // the two events of the keeper's own repositories
}

// An unknown account and a wrong password are told alike; an identifier that can name no account, and an
// inactive account, are told as such. Each check answers before the next: the form's fields, the identifier's
// shape, the account's state, then its password.
TEST_F(WebFrame, SignInRefusalsEachStepInItsTurn) {
    struct Case {
        std::string identifier, password;
        int status;
        std::string message;
    };
    // Rows that break more than one rule show which check comes first. "a" with a blank password
    // is told that the fields are required, not that the identifier is wrong; "idle" with a wrong
    // password is told that the account is inactive. The account without a password answers like a
    // wrong password, so its state is not given away.
    const std::vector<Case> cases = {
        {"ann", "wrong", 401, "Invalid email/username or password."},
        {"nobody", "ann secret", 401, "Invalid email/username or password."},
        {"nobody@example.com", "x", 401, "Invalid email/username or password."},
        {"nopass", "!", 401, "Invalid email/username or password."},
        {"a", "x", 401, "Invalid email or username."},
        {"ann smith", "ann secret", 401, "Invalid email or username."},
        {"idle", "idle secret", 401, "Account is inactive."},
        {"idle", "wrong", 401, "Account is inactive."},
        {"IDLE@example.com", "wrong", 401, "Account is inactive."},
        {"a", "   ", 200, "Email or username and password are required."},
        {"ann", "   ", 200, "Email or username and password are required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // A fresh browser for each row, so no session or message is carried over from the row
        // before.
        Browser b(*srv);
        auto r = b.sign_in(c.identifier, c.password);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(unescaped(r.body), c.message)) << r.body;
        // The form that comes back must not hold the password that was typed, not even a blank
        // one.
        EXPECT_FALSE(contains(r.body, c.password == "   " ? "value=\"   \"" : "value=\"" + c.password + "\""));
        EXPECT_EQ(b.session().count("user_uuid"), 0u);
    }
}

TEST_F(WebFrame, SignInAndOut) {
    struct Case {
        std::string identifier, password, next, location;
    };
    // The first rows show the input being normalised: the identifier is trimmed and matched
    // without regard to case, and the password is trimmed too. The rest show which `next` is
    // followed: a path of this site is, while a full URL, "//host" and "/\host" (which browsers
    // read like "//host") fall back to "/".
    const std::vector<Case> cases = {
        {"  ANN ", " ann secret  ", "", "/"},
        {"ann@EXAMPLE.com", "ann secret", "/teams/core?tab=1", "/teams/core?tab=1"},
        {"ann", "ann secret", "https://evil.example/", "/"},
        {"ann", "ann secret", "//evil.example/x", "/"},
        {"ann", "ann secret", "/\\evil.example", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + " " + c.next);
        Browser b(*srv);
        auto r = b.sign_in(c.identifier, c.password, c.next);
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("location").value_or(""), c.location);
        EXPECT_EQ(b.session()["user_uuid"], ann->uuid.to_string());
    }

    Browser b(*srv);
    ASSERT_EQ(b.sign_in("ann", "ann secret").status, 303);
    // Puts a theme into the session beside the user, so that the empty session expected after
    // sign-out shows that everything went and not just the user.
    b.get("/?theme=slate");
    // A visitor who is already signed in gets no form but is sent straight on to `next`.
    auto again = b.get("/signin?next=%2Fx");
    EXPECT_EQ(again.status, 303);
    EXPECT_EQ(again.header("location").value_or(""), "/x");
    // Signed in is asked before the form token: the form posted again with a forged one leads on, unchecked.
    auto posted_again = b.post_form("/signin", {{"identifier", "nobody"}, {"password", "x"}, {"csrf_token", "forged"}, {"next", "/x"}});
    EXPECT_EQ(posted_again.status, 303);
    EXPECT_EQ(posted_again.header("location").value_or(""), "/x");
    auto home = b.get("/");
    EXPECT_TRUE(contains(home.body, "data-current-user>ann<")) << home.body;
    // The home page's form token; the good sign-out uses it, and so does the repeated one after
    // it.
    const std::string token = Browser::form_value(home.body, "csrf_token");

    // A wrong token must change nothing: the answer is 403 and the user is still signed in. A form
    // that lacks the field altogether is refused earlier, by the form reader, with 422.
    auto wrong = b.post_form("/signout", {{"csrf_token", "nope"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(error_detail(wrong.body), "csrf: Verification Failed.");
    EXPECT_EQ(b.session()["user_uuid"], ann->uuid.to_string());
    EXPECT_EQ(b.post_form("/signout", {}).status, 422);

    auto out = b.post_form("/signout", {{"csrf_token", token}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("location").value_or(""), "/signin");
    EXPECT_TRUE(b.session().empty());
    EXPECT_EQ(b.get("/signin").status, 200);
    // The token was right a moment ago, but the session it belonged to has ended, so the answer is
    // about the missing session and not about the token.
    auto twice = b.post_form("/signout", {{"csrf_token", token}});
    EXPECT_EQ(twice.status, 401);
    EXPECT_EQ(error_detail(twice.body), "unauthorized: session");
    // Signed in is asked before the token: a visitor with a wrong one hears 401, not 403.
    auto visitor = b.post_form("/signout", {{"csrf_token", "nope"}});
    EXPECT_EQ(visitor.status, 401);
    EXPECT_EQ(error_detail(visitor.body), "unauthorized: session");
}

TEST_F(WebFrame, FormsWithoutTheirCsrfTokenAreRefused) {
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        std::string body;
    };
    // A missing token and a wrong one are told apart. Without the field the form cannot be read,
    // which is 422; an empty or forged value is a readable form that fails verification, which is
    // 403. The account and password in the sign-in rows are right, so the token is the sole reason
    // for the refusal.
    const std::vector<Case> cases = {
        {"/signin", {{"identifier", "ann"}, {"password", "ann secret"}}, 422, "*"},
        {"/signin", {{"identifier", "ann"}, {"password", "ann secret"}, {"csrf_token", ""}}, 403, "csrf: Verification Failed."},
        {"/signin", {{"identifier", "ann"}, {"password", "ann secret"}, {"csrf_token", "forged"}}, 403, "csrf: Verification Failed."},
        {"/signup",
         {{"username", "zed"}, {"name", "Zed"}, {"email", "zed@example.com"}, {"password", "p"}, {"csrf_token", "x"}},
         403,
         "csrf: Verification Failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Browser b(*srv);
        // The browser then holds a form token cookie, so the rows are refused for a value that
        // does not match and not for want of a cookie.
        b.get("/signin");
        auto r = b.post_form(c.target, c.fields);
        EXPECT_EQ(r.status, c.status);
        // The 422 is plain text and not an error page, so there is no page detail to read for that
        // row.
        if (c.body != "*") { EXPECT_EQ(error_detail(r.body), c.body); }
        EXPECT_EQ(b.session().count("user_uuid"), 0u);
    }
}

TEST_F(WebFrame, SessionValuesThatNoLongerHoldSignTheVisitorOut) {
    auto gone = world->user("gone");
    with_password(gone, "gone pw");
    Browser ok(*srv);
    ASSERT_EQ(ok.sign_in("gone", "gone pw").status, 303);
    // The account is switched off behind the server's back, after sign-in: the session cookie
    // itself is still well formed, and the next request has to notice the account's state.
    world->exec("update user_ set is_active = false where username = 'gone'");
    const std::string token = ok.csrf_token("/");
    auto r = ok.post_form("/preview/markdown", {{"csrf_token", token}, {"body", "x"}});
    EXPECT_EQ(r.status, 401);
    // The refusal also clears the session, so the browser does not go on presenting an account
    // that no longer counts.
    EXPECT_TRUE(ok.session().empty());

    // A value that is no UUID is the server's fault to see (one line at error); a UUID of nobody's is a
    // session that outlived its account, which says nothing.
    struct Case {
        std::string user_uuid;
        int preview_status;
        bool logged;
    };
    // The second value is a well-formed UUID that belongs to no account. Both rows get the same
    // answer, and the difference lies in the log alone.
    const std::vector<Case> cases = {
        {"not-a-uuid", 401, true},
        {"00000000-0000-4000-8000-000000000000", 401, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_uuid);
        Browser b(*srv);
        b.get("/signin");
        // The session is written directly in place of a sign-in, as no sign-in would produce these
        // values. The theme is added to show that the whole session is dropped and not merely the
        // user in it.
        b.set_session({{"user_uuid", c.user_uuid}, {"theme", "darkly"}});
        // The server's output grows through the whole suite; remembering its length here limits
        // the checks below to what this row causes.
        const std::size_t from = srv->output().size();
        auto preview = b.post_form("/preview/markdown", {{"csrf_token", b.csrf_token("/healthz")}, {"body", "x"}});
        EXPECT_EQ(preview.status, c.preview_status);
        EXPECT_EQ(error_detail(preview.body), "unauthorized: session");
        EXPECT_TRUE(b.session().empty()) << "theme dropped with the broken session";
        const std::string line = " code=session context=session.get ";
        // The log line may arrive after the answer, so it is polled for every 10 ms, for 60
        // seconds at most. A row that expects no line leaves the loop at once, because c.logged is
        // false.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             c.logged && srv->output().find(line, from) == std::string::npos && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string tail = srv->output().substr(from);
        webtest::expect_told(tail, c.logged ? std::vector<std::pair<std::string, std::string>>{{"ERROR", "web internal error"}}
                                            : std::vector<std::pair<std::string, std::string>>{});
        // An equality and not a plain expectation, so the row that must stay silent is checked as
        // well.
        EXPECT_EQ(contains(tail, line), c.logged) << tail;
    }
}

TEST_F(WebFrame, SigninFlashShowsOnce) {
    Browser b(*srv);
    // The message and the identifier are planted in the session, the place from which the sign-in
    // page takes them. Showing them removes them: the second visit finds neither.
    b.set_session({{"signin_error", "Your session ended."}, {"signin_identifier", "ann"}});
    auto first = b.get("/signin");
    EXPECT_TRUE(contains(first.body, "Your session ended.")) << first.body;
    EXPECT_TRUE(contains(first.body, "value=\"ann\""));
    auto second = b.get("/signin");
    EXPECT_FALSE(contains(second.body, "Your session ended."));
    EXPECT_FALSE(contains(second.body, "value=\"ann\""));
}

TEST_F(WebFrame, MarkdownPreview) {
    Browser b(*srv);
    ASSERT_EQ(b.sign_in("ann", "ann secret").status, 303);
    const std::string token = Browser::form_value(b.get("/").body, "csrf_token");
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        std::string expect;  // in the body
    };
    // A fenced block of this kind is drawn as a choice and not as code; the row that uses it looks
    // for the id "plan" on the drawn element.
    const std::string choice = "Pick:\n\n```voskarn-choice\nid: plan\nmode: one\n- a: First\n- b: Second\n```\n";
    // markdown_preview_field names the form field that holds the text, and without it the text is
    // in "body". Naming "description" while sending only "body" is therefore a bad request, and so
    // is an empty name. The last row sends no text at all and still hears about its token, which
    // shows that the token is checked first.
    const std::vector<Case> cases = {
        {{{"csrf_token", token}, {"body", "**bold** <script>x</script>"}}, 200, "<strong>bold</strong>"},
        {{{"csrf_token", token}, {"body", ""}}, 200, "data-markdown-preview"},
        {{{"csrf_token", token}, {"body", choice}}, 200, "data-voskarn-choice-id=\"plan\""},
        {{{"csrf_token", token}, {"markdown_preview_field", "description"}, {"description", "*d*"}}, 200, "<em>d</em>"},
        {{{"csrf_token", token}, {"markdown_preview_field", "description"}, {"body", "x"}}, 400, "bad request: markdown_preview_field"},
        {{{"csrf_token", token}, {"markdown_preview_field", ""}, {"body", "x"}}, 400, "bad request: markdown_preview_field"},
        {{{"csrf_token", "wrong"}}, 403, "csrf: Verification Failed."},
    };
    for (const auto& c : cases) {
        auto r = b.post_form("/preview/markdown", c.fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(contains(r.body, c.expect)) << r.body;
        // Raw HTML in the source must not reach the page as a script element, whatever the row's
        // outcome.
        EXPECT_FALSE(contains(r.body, "<script>"));
    }
    // The token is a good one, so the 401 is for the missing sign-in.
    Browser guest(*srv);
    auto anonymous = guest.post_form("/preview/markdown", {{"csrf_token", guest.csrf_token()}, {"body", "x"}});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(error_detail(anonymous.body), "unauthorized: session");
}

TEST_F(WebFrame, SignUp) {
    struct Case {
        std::string username, name, email, password, next;
        int status;
        std::string expect;  // a location for 303, a page text for 200
    };
    // The rows run in order against one store: the two "already in use" rows need the account made
    // by the first. They also show that names and emails are compared without regard to case. A
    // refusal is a 200, the form drawn again with a message. Without a usable `next` a new account
    // goes to /profile, and a foreign URL counts as none.
    const std::vector<Case> cases = {
        {" newbie ", "New Bie", "newbie@example.com", " pw ", "", 303, "/profile"},
        {"second", "Second", "second@example.com", "pw", "/teams/x", 303, "/teams/x"},
        {"third", "Third", "third@example.com", "pw", "https://evil.example/", 303, "/profile"},
        {"NEWBIE", "Dup", "other@example.com", "pw", "", 200, "That username is already in use."},
        {"fourth", "Dup", "NEWBIE@example.com", "pw", "", 200, "That email is already in use."},
        {"Staff", "Res", "res@example.com", "pw", "", 200, "That username is reserved."},
        {"x", "Short", "x@example.com", "pw", "", 200, "Username, name, email, and password are required."},
        {"fifth", "Fifth", "fifth@example.com", "   ", "", 200, "Username, name, email, and password are required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        Browser b(*srv);
        std::vector<std::pair<std::string, std::string>> fields = {{"username", c.username},
                                                                   {"name", c.name},
                                                                   {"email", c.email},
                                                                   {"password", c.password},
                                                                   {"csrf_token", b.csrf_token("/signup")}};
        // The field is left out when there is no value, so these rows test a form without `next`
        // and not one with an empty `next`.
        if (!c.next.empty()) fields.emplace_back("next", c.next);
        auto r = b.post_form("/signup", fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), c.expect);
            EXPECT_FALSE(b.session()["user_uuid"].empty());
            // Signed in, with no message waiting for the page it goes on to.
            for (const auto& [key, value] : b.session())
                EXPECT_TRUE(key == "user_uuid" || key == "signed_in_at" || key == "session_id" || key == "session_generation") << key;
            // The profile page opens and shows the new email, which proves that the session
            // belongs to the account just made.
            auto landed = b.get("/profile");
            EXPECT_EQ(landed.status, 200);
            EXPECT_TRUE(contains(unescaped(landed.body), "value=\"" + c.email + "\"")) << landed.body;
        } else {
            EXPECT_TRUE(contains(unescaped(r.body), c.expect)) << r.body;
            // As with sign-in, a refused form must not hand the typed password back, and nobody is
            // signed in by it.
            EXPECT_FALSE(contains(r.body, "value=\"" + c.password + "\""));
            EXPECT_TRUE(b.session()["user_uuid"].empty());
        }
    }
    // This browser stays signed in and is used again at the end of the test for a signed-in
    // visitor's sign-up.
    Browser b(*srv);
    auto in = b.sign_in("newbie", "pw");
    EXPECT_EQ(in.status, 303) << "the trimmed password was stored";

    // The site's settings are shared by the whole suite and are put back further down; until then
    // ordinary sign-up is closed for every test's visitor.
    world->exec("update site_settings set signups_require_invite = true");
    Browser c(*srv);
    auto page = c.get("/signup");
    EXPECT_EQ(page.status, 200);
    // The page still opens when an invite is required, and the token in this form is its own, so
    // the 403 comes from the setting. Switching sign-ups off closes the page itself as well.
    auto refused = c.post_form("/signup", {{"username", "late"},
                                           {"name", "L"},
                                           {"email", "late@example.com"},
                                           {"password", "p"},
                                           {"csrf_token", Browser::form_value(page.body, "csrf_token")}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_detail(refused.body), "forbidden: signup_invite_required");
    world->exec("update site_settings set signups_enabled = false");
    EXPECT_EQ(error_detail(c.get("/signup").body), "forbidden: signups_disabled");
    // The settings come before the signed-in visitor's redirect, and that redirect before the form token.
    const std::vector<std::pair<std::string, std::string>> signed_in_form = {
        {"username", "again"}, {"name", "A"}, {"email", "again@example.com"}, {"password", "p"}, {"csrf_token", "forged"}};
    // The forged token tells the order of the checks. With sign-ups off the answer is about the
    // setting; with them on it is the redirect to /profile; in neither case is the token
    // mentioned. The count below proves that the redirected form made no account.
    auto closed = b.post_form("/signup", signed_in_form);
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(error_detail(closed.body), "forbidden: signups_disabled");
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = false");
    auto open = b.post_form("/signup", signed_in_form);
    EXPECT_EQ(open.status, 303);
    EXPECT_EQ(open.header("location").value_or(""), "/profile");
    EXPECT_EQ(world->count("select count(*) as n from user_ where username = 'again'"), 0);
}

// The fields a refused sign-up marks, each with what is wrong with it: "field=message" in the page's order.
std::vector<std::string> marked_fields(const std::string& html) {
    std::vector<std::string> out;
    const std::string mark = "data-field-error=\"";
    // Every round starts at a marker and moves on past it, so the next search cannot find the same
    // one. The loop ends when no marker is left, and a page without marks gives an empty list.
    for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at)) {
        at += mark.size();
        const auto name_end = html.find('"', at);
        // The message runs from the end of the tag to the next "<", so it must be plain text with
        // no element inside. For example, data-field-error="email">Email is required.< becomes
        // "email=Email is required."
        const auto text_at = html.find('>', name_end) + 1;
        out.push_back(html.substr(at, name_end - at) + "=" + unescaped(html.substr(text_at, html.find('<', text_at) - text_at)));
    }
    return out;
}

// A refused sign-up says beside each wrong field what is wrong with it, marks that field and no other, and
// keeps what was typed; the form's own message above stays.
TEST_F(WebFrame, SignUpMarksEachWrongField) {
    struct Case {
        std::string username, name, email, password;
        std::vector<std::string> marked;
    };
    // Shared by the rows in which a username is given but malformed; a blank one has a message of
    // its own.
    const std::string shape = "Usernames must be 2-20 characters of letters, numbers, '_' or '-'.";
    // Each row breaks one field and keeps the others valid, except the one with everything wrong,
    // which shows that the checks do not stop at the first fault. The marks are listed in the
    // order of the page's fields, because the lists are compared as they stand. The last row has a
    // well-formed name that is taken, in another case.
    const std::vector<Case> cases = {
        {"d", "Dee Person", "dee@example.com", "pw", {"username=" + shape}},
        {"dee!", "Dee Person", "dee@example.com", "pw", {"username=" + shape}},
        {"  ", "Dee Person", "dee@example.com", "pw", {"username=Username is required."}},
        {"dee", " ", "dee@example.com", "pw", {"name=Name is required."}},
        {"dee", "Dee Person", "dee.example.com", "pw", {"email=Enter an email address such as name@example.com."}},
        {"dee", "Dee Person", "", "pw", {"email=Email is required."}},
        {"dee", "Dee Person", "dee@example.com", "  ", {"password=Password is required."}},
        {"d",
         "",
         "nope",
         "",
         {"username=" + shape, "name=Name is required.", "email=Enter an email address such as name@example.com.",
          "password=Password is required."}},
        {"ANN", "Dee Person", "dee@example.com", "pw", {"username=That username is already in use."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + "|" + c.name + "|" + c.email);
        Browser b(*srv);
        auto r = b.post_form("/signup", {{"username", c.username},
                                         {"name", c.name},
                                         {"email", c.email},
                                         {"password", c.password},
                                         {"csrf_token", b.csrf_token("/signup")}});
        EXPECT_EQ(r.status, 200);
        // Comparing the whole list also catches a mark on a field that is in order, which a search
        // for the expected marks would miss.
        EXPECT_EQ(marked_fields(r.body), c.marked) << r.body;
        for (const auto& m : c.marked) {
            const std::string field = m.substr(0, m.find('='));
            EXPECT_TRUE(contains(r.body, "id=\"" + field + "\"")) << field;
            // An input names the texts that describe it. The username also has a standing help
            // text, so its list reads "username-help username-error", while the email's is just
            // "email-error".
            EXPECT_TRUE(
                contains(r.body, "aria-describedby=\"" + std::string(field == "username" ? "username-help " : "") + field + "-error\""))
                << field;
        }
        // Relies on how the page writes an input: "is-invalid" is the last class and the id
        // follows directly. A change to that order in the template needs the same change here.
        const auto invalid = [&](std::string_view field) { return contains(r.body, "is-invalid\" id=\"" + std::string(field) + "\""); };
        for (std::string_view field : {"username", "name", "email", "password"}) {
            // The prefix test is enough because no field's name begins with another's:
            // "username=..." does not start with "name".
            const bool named = std::any_of(c.marked.begin(), c.marked.end(), [&](const std::string& m) { return m.starts_with(field); });
            EXPECT_EQ(invalid(field), named) << field;
        }
        // The rows with an empty or blank name have nothing worth keeping, so they are left out.
        if (!c.name.empty() && c.name != " ") { EXPECT_TRUE(contains(unescaped(r.body), "value=\"" + c.name + "\"")) << "kept"; }
    }
}

TEST_F(WebFrame, SignUpByInvite) {
    // Makes an invite from ann that lasts 24 hours and returns its UUID as text. expires_sql is an
    // SQL expression put into the statement as it stands, not a quoted value; it moves the end
    // afterwards, which is how an invite that has already expired comes about. Empty leaves the 24
    // hours.
    auto invite_with = [&](std::optional<std::string> email, const std::string& expires_sql) {
        models::NewSignupInvite n{ann->id, models::DateTime{base::time::now() + std::chrono::hours(24)}, std::move(email)};
        auto made = world->run(models::signup_invite::create(world->db(), n));
        EXPECT_TRUE(made.has_value());
        if (!expires_sql.empty())
            world->exec("update signup_invite set expires_at = " + expires_sql + " where uuid = '" + made->uuid.to_string() + "'");
        return made->uuid.to_string();
    };
    // Three invites for the table: one for anyone, one tied to an email address, and one whose
    // time ended an hour ago.
    const std::string open = invite_with(std::nullopt, "");
    const std::string locked = invite_with(std::string("Inv@Example.com"), "");
    const std::string expired = invite_with(std::nullopt, "now() - interval '1 hour'");

    Browser b(*srv);
    // A well-formed UUID that names no invite is "not found"; text that is no UUID fails earlier,
    // when the path is read, and is a 400.
    EXPECT_EQ(error_detail(b.get("/signup/invite/00000000-0000-4000-8000-000000000000").body), "not found: signup_invite");
    EXPECT_EQ(b.get("/signup/invite/not-a-uuid").status, 400);
    auto locked_page = b.get("/signup/invite/" + locked);
    // The address of a tied invite is filled in, in the spelling it was stored with, and cannot be
    // edited in the form.
    EXPECT_TRUE(contains(locked_page.body, "value=\"Inv@Example.com\" autocomplete=\"email\" required readonly")) << locked_page.body;
    EXPECT_TRUE(contains(b.get("/signup/invite/" + expired).body, "This invite has expired."));

    struct Case {
        std::string invite, username, email;
        int status;
        std::string expect;
    };
    // The order of the rows is part of the test. Refusals leave an invite usable: the open one is
    // refused for "x" and for "ann" and then still accepts "opener", after which "again" is told
    // it has been used. The tied invite takes its address with blanks around it and in another
    // case, but no other address.
    const std::vector<Case> cases = {
        {locked, "invitee", "other@example.com", 200, "Email must match the invite."},
        {expired, "late", "late@example.com", 200, "This invite has expired."},
        {open, "x", "x@example.com", 200, "Username, name, email, and password are required."},
        {open, "ann", "ann2@example.com", 200, "That username is already in use."},
        {locked, "invitee", " inv@example.COM ", 303, "/"},
        {open, "opener", "opener@example.com", 303, "/"},
        {open, "again", "again@example.com", 200, "This invite has already been used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.invite + " " + c.username);
        Browser v(*srv);
        const std::string path = "/signup/invite/" + c.invite;
        auto r = v.post_form(
            path, {{"username", c.username}, {"name", "N"}, {"email", c.email}, {"password", "pw"}, {"csrf_token", v.csrf_token()}});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), c.expect);
            // Signing up by invite also signs in, and the home page names the new user.
            EXPECT_TRUE(contains(v.get(c.expect).body, "data-current-user>" + c.username + "<")) << "signed in on the home page";
        } else {
            EXPECT_TRUE(contains(unescaped(r.body), c.expect)) << r.body;
        }
    }
    EXPECT_EQ(world->count("select count(*) as n from user_ where username = 'late'"), 0);
    // The accepted invite must point to the very account it was used for.
    EXPECT_EQ(world->count("select count(*) as n from signup_invite where status = 'accepted' and user_id = "
                           "(select id from user_ where username = 'invitee')"),
              1);
    // The email is stored trimmed but in the case the visitor typed, not in the invite's spelling.
    EXPECT_EQ(world->count("select count(*) as n from user_ where email = 'inv@example.COM'"), 1);
    world->exec("update signup_invite set status = 'deleted' where uuid = '" + expired + "'");
    Browser d(*srv);
    auto deleted = d.post_form("/signup/invite/" + expired,
                               {{"username", "u"}, {"name", "N"}, {"email", "e@example.com"}, {"password", "pw"}, {"csrf_token", "wrong"}});
    // The form token is checked before the invite is looked up: a forged post is refused alike for a deleted
    // invite and for one that never existed, and only a post with its token learns that the invite is gone.
    EXPECT_EQ(deleted.status, 403);
    EXPECT_TRUE(contains(deleted.body, "csrf: ")) << deleted.body.substr(0, 300);
    auto never = d.post_form("/signup/invite/00000000-0000-4000-8000-000000000000",
                             {{"username", "u"}, {"name", "N"}, {"email", "e@example.com"}, {"password", "pw"}, {"csrf_token", "wrong"}});
    EXPECT_EQ(never.status, 403);
    // The same post with a good token gets past that check and is told that the invite is not
    // there, as a deleted one counts as not found.
    auto gone =
        d.post_form("/signup/invite/" + expired,
                    {{"username", "u"}, {"name", "N"}, {"email", "e@example.com"}, {"password", "pw"}, {"csrf_token", d.csrf_token()}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(error_detail(gone.body), "not found: signup_invite");
}

// The account and the accepted invite are committed before the session is written: a session that cannot be
// written then (the account's session generation unreadable) leaves the visitor signed out where the sign-up
// was going, never on an error page for an account that exists.
TEST_F(WebFrame, ASignUpWhoseSessionCannotBeWrittenStillGoesOn) {
    // Where the log stands before the sign-ups, so that lines of earlier tests are not counted at
    // the end.
    const std::size_t logged = srv->output().size();
    // The trigger is deferred, so it runs at the commit: the sign-up's own statements still see a
    // good row, and the generation is null by the time the session is to be written. NOT NULL has
    // to go first, or the trigger's update would fail and take the account with it. Only usernames
    // starting with "nosess" are touched.
    world->exec(
        "alter table user_ alter column session_generation drop not null;"
        "create function unsessioned() returns trigger language plpgsql as $$ begin "
        "update user_ set session_generation = null where id = new.id; return null; end $$;"
        "create constraint trigger unsessioned after insert on user_ deferrable initially deferred for each row "
        "when (new.username like 'nosess%') execute function unsessioned()");
    models::NewSignupInvite n{ann->id, models::DateTime{base::time::now() + std::chrono::hours(24)}, std::nullopt};
    const auto invite = world->run(models::signup_invite::create(world->db(), n));
    ASSERT_TRUE(invite.has_value());
    struct Case {
        std::string path, username, next, location;
    };
    // One row for each place a sign-up goes on to: /profile by default, the `next` that was asked
    // for, and "/" after an invite.
    const std::vector<Case> cases = {
        {"/signup", "nosess-a", "", "/profile"},
        {"/signup", "nosess-b", "/docs", "/docs"},
        {"/signup/invite/" + invite->uuid.to_string(), "nosess-c", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        Browser b(*srv);
        std::vector<std::pair<std::string, std::string>> fields = {{"username", c.username},
                                                                   {"name", "No Session"},
                                                                   {"email", c.username + "@example.com"},
                                                                   {"password", "pw"},
                                                                   {"csrf_token", b.csrf_token(c.path)}};
        if (!c.next.empty()) fields.emplace_back("next", c.next);
        auto r = b.post_form(c.path, fields);
        EXPECT_EQ(r.status, 303) << r.body.substr(0, 400);
        EXPECT_EQ(r.header("location").value_or(""), c.location);
        EXPECT_TRUE(b.session()["user_uuid"].empty());
        // The account exists although the visitor is not signed in, so the failure came after the
        // commit and undid nothing.
        EXPECT_EQ(world->count("select count(*) as n from user_ where username = '" + c.username + "'"), 1);
    }
    EXPECT_EQ(world->count("select count(*) as n from signup_invite where status = 'accepted' and user_id = "
                           "(select id from user_ where username = 'nosess-c')"),
              1);
    // Each session that could not be written is logged once.
    EXPECT_EQ(webtest::await_told(*srv, logged, " error=unexpected NULL in column \"session_generation\"", cases.size()), cases.size());
    // The order is forced: a function cannot be dropped while its trigger uses it, and NOT NULL
    // cannot return while the three accounts made above still hold null.
    world->exec(
        "drop trigger unsessioned on user_; drop function unsessioned(); update user_ set session_generation = 0 "
        "where session_generation is null; alter table user_ alter column session_generation set not null");
}

// Sign-in, sign-up and sign-up by invite while the store fails them: 500 "db_error" and no account, no
// accepted invite; sign-in's own failure leaves only the frame's line for the answer, the writes the line of
// the failure too.
TEST_F(WebFrame, AStoreFailureOfSignInOrSignUpIsAnsweredAndLogged) {
    // The stored hash is text that cannot be read as one, so sign-in fails at comparing the
    // password and not at finding the account.
    auto hashless = world->user("hashless");
    world->exec("update user_ set hashed_password = 'no hash at all' where id = " + std::to_string(hashless.id.value));
    models::NewSignupInvite n{ann->id, models::DateTime{base::time::now() + std::chrono::hours(24)}, std::nullopt};
    const auto invite = world->run(models::signup_invite::create(world->db(), n));
    ASSERT_TRUE(invite.has_value());
    const std::string by_invite = "/signup/invite/" + invite->uuid.to_string();
    // The invite's id opens an account, so the log shows its path without it.
    const std::string hidden_invite = "/signup/invite/\\*";
    // The body of the trigger function that makes the store refuse a write; in the table it goes
    // together with the event the trigger is attached to.
    const std::string raise = "raise exception 'refused by the test';";
    struct Case {
        // `page` is where the form token is taken from, `path` is where the form is posted to, and
        // `lines` are the log entries expected, as level and text.
        std::string what, page, path;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string refusal;  // "" for none; else the trigger's timing, then the body
        std::string body;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    // The form of an account that must never come to exist. The usernames share the prefix
    // "refused-", so a single count can show that none of them was stored.
    const auto account = [](const std::string& username) {
        return std::vector<std::pair<std::string, std::string>>{
            {"username", username}, {"name", "Never Made"}, {"email", username + "@example.com"}, {"password", "pw"}};
    };
    const std::string fivexx = "request returned server error method=POST uri=";
    // The refusals are placed at successive steps of a sign-up: the account's insert, the
    // password's update, the invite's acceptance and the commit. A failure at a later step must
    // undo the earlier ones too, which the counts after each row check.
    const std::vector<Case> cases = {
        {"a stored password that cannot be read",
         "/signin",
         "/signin",
         {{"identifier", "hashless"}, {"password", "anything"}},
         "",
         "",
         {{"ERROR", fivexx + "/signin status=500 Internal Server Error"}}},
        {"an account the store refuses", "/signup", "/signup", account("refused-a"), "before insert on user_", raise,
         webtest::internal_lines("/signup")},
        {"a password the store refuses", "/signup", "/signup", account("refused-b"), "before update of hashed_password on user_", raise,
         webtest::internal_lines("/signup")},
        {"an invited account the store refuses", by_invite, by_invite, account("refused-c"), "before insert on user_", raise,
         webtest::internal_lines(hidden_invite)},
        {"an acceptance the store refuses", by_invite, by_invite, account("refused-d"), "before update on signup_invite", raise,
         webtest::internal_lines(hidden_invite)},
        // Refused at the commit: a trigger deferred to it.
        {"an account whose commit is refused", "/signup", "/signup", account("refused-f"),
         "after insert on user_ deferrable initially deferred", raise, webtest::internal_lines("/signup")},
        {"an invited account whose commit is refused", by_invite, by_invite, account("refused-g"),
         "after insert on user_ deferrable initially deferred", raise, webtest::internal_lines(hidden_invite)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Browser b(*srv);
        // Taken before the refusal is in place, so that fetching the form cannot be what fails.
        const std::string tok = b.csrf_token(c.page);
        // Sign-in's failure is the stored hash itself: no refusal to put in place or take away.
        const auto exec = [&c](const std::string& sql) {
            if (!c.refusal.empty()) world->exec(sql);
        };
        // PostgreSQL allows only constraint triggers to be deferred, so for a timing that ends in
        // "deferred" the generated "create trigger" is rewritten to "create constraint trigger".
        // The sign-in row has no refusal and passes empty SQL, which exec does not run.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, exec, b, c.path, c.fields, tok, "refuse_write",
            c.refusal.empty()                 ? std::string()
            : c.refusal.ends_with("deferred") ? std::regex_replace(webtest::refusal_sql("refuse_write", c.refusal, c.body),
                                                                   std::regex("create trigger"), "create constraint trigger")
                                              : webtest::refusal_sql("refuse_write", c.refusal, c.body));
        EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
        EXPECT_EQ(error_detail(r.body), "internal server error: db_error");
        EXPECT_TRUE(b.session()["user_uuid"].empty());
        // No account is left over, and the one invite is still pending. The rows depend on the
        // latter as well, since they all use the same invite in turn.
        EXPECT_EQ(world->count("select count(*) as n from user_ where username like 'refused-%'"), 0);
        EXPECT_EQ(
            world->count("select count(*) as n from signup_invite where status = 'pending' and uuid = '" + invite->uuid.to_string() + "'"),
            1);
        webtest::expect_told(tail, c.lines);
    }

    // The acceptance finds the invite no longer pending (it changed after it was read): the account made with
    // it is rolled back and the page says the invite is no longer valid.
    Browser b(*srv);
    const std::string tok = b.csrf_token(by_invite);
    // A row trigger that runs before an update and returns null makes PostgreSQL skip that row
    // without an error. The acceptance then changes no row, just as if the invite had been altered
    // in between, and that is an answer to the visitor and not a failure of the store.
    const auto [r, tail] = webtest::post_while_refused(
        *srv, [](const std::string& sql) { world->exec(sql); }, b, by_invite, account("refused-e"), tok, "refuse_write",
        webtest::refusal_sql("refuse_write", "before update on signup_invite", "return null;"));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    EXPECT_TRUE(contains(unescaped(r.body), "This invite is no longer valid.")) << r.body;
    EXPECT_TRUE(b.session()["user_uuid"].empty());
    EXPECT_EQ(world->count("select count(*) as n from user_ where username like 'refused-%'"), 0);
    // Nothing failed here, so nothing may be logged at error.
    webtest::expect_told(tail, {});
}

// The stored end of a session only keeps an old copy of the cookie out: when it cannot be written the
// browser is still signed out and sent on, and the failure is logged.
TEST_F(WebFrame, ASignOutWhoseEndCannotBeStoredStillSignsOut) {
    // Any write of a session's end now raises an error whose text, "refused", is looked for in the
    // log below.
    world->exec(
        "create function unended() returns trigger language plpgsql as $$ begin raise exception 'refused'; end $$;"
        "create trigger unended before insert or update on ended_session for each row execute function unended()");
    Browser b(*srv);
    ASSERT_EQ(b.sign_in("ann", "ann secret").status, 303);
    const std::string token = Browser::form_value(b.get("/").body, "csrf_token");
    const std::size_t logged = srv->output().size();
    auto out = b.post_form("/signout", {{"csrf_token", token}});
    // Taken away before anything is checked, so the sign-outs of other tests find the store in
    // order.
    world->exec("drop trigger unended on ended_session; drop function unended()");
    EXPECT_EQ(out.status, 303) << out.body.substr(0, 400);
    EXPECT_EQ(out.header("location").value_or(""), "/signin");
    EXPECT_TRUE(b.session().empty());
    EXPECT_EQ(b.get("/signin").status, 200);
    // The failure must be visible to whoever runs the server: an error line, the step it happened
    // in, and the store's own message.
    const std::string tail = srv->output().substr(logged);
    EXPECT_TRUE(contains(vtest::error_lines(tail), "web internal error")) << tail;
    EXPECT_TRUE(contains(tail, "context=session.end")) << tail;
    EXPECT_TRUE(contains(tail, "refused")) << tail;
}

// The form token's cookie goes out with an answer that carries a form, and with no other: a probe, a static
// file, the workflow skill and its download set none (nor does the probe write a session).
TEST_F(WebFrame, OnlyAnswersThatCarryAFormSetTheFormTokenCookie) {
    struct Case {
        std::string target;
        bool csrf_cookie;
    };
    // The error page counts as an answer with a form, while a missing static file is an empty 404
    // and does not. The skill is a document that is read or downloaded, so it sets no cookie
    // although it lies under /docs, whose page does.
    const std::vector<Case> cases = {
        {"/healthz", false},
        {"/static/bootstrap-5.3.8.min.css", false},
        {"/static/no-such-file.css", false},
        {"/docs/skills/voskarn-workflow-skill.md", false},
        {"/docs/skills/voskarn-workflow-skill.md?download=1", false},
        {"/signin", true},
        {"/", true},
        {"/docs", true},
        {"/no/such/page", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Sent without a Browser, so no cookie goes with the request and the answer's set-cookie
        // headers are seen as a first visit gets them.
        auto r = srv->request(vtest::HttpRequest{.method = "GET", .target = c.target});
        EXPECT_LT(r.status, 500);
        bool csrf = false, session = false;
        for (const auto& line : r.headers_named("set-cookie")) {
            csrf = csrf || line.starts_with("Csrf_Token=");
            session = session || line.starts_with("session=");
        }
        EXPECT_EQ(csrf, c.csrf_cookie);
        if (c.target == "/healthz") { EXPECT_FALSE(session); }
    }
}

// The frame's reads while the store cannot answer them (a table renamed away for the case and put back
// whatever happens): the signed-in user's lookup is the logged 500 "db_error" behind every guard, never a
// redirect to sign in, and the session stays as it was (sign-out's included); so is a list of tokens that
// cannot be read. A visit count the session holds that is no count is the logged 500 "session".
TEST_F(WebFrame, TheFramesReadsThatFailAnswerTheLogged500) {
    struct Case {
        // `away` is the table to rename for the row; empty leaves the store whole, as the failure
        // then comes from the session's own value.
        std::string what, away, method, target;
        std::vector<std::pair<std::string, std::string>> session;  // minted in place of a sign-in when given
        std::string detail;
        std::string named;  // the code and context the page's own line names
    };
    // The rows with user_ take one page behind each kind of guard, since each of them has to look
    // the user up before it can decide. A guard that took a failed lookup for "not signed in"
    // would answer with a redirect or a 401.
    const std::vector<Case> cases = {
        {"the home page's user", "user_", "GET", "/", {}, "internal server error: db_error", "code=db_error context=database driver"},
        {"a page that sends visitors to sign in",
         "user_",
         "GET",
         "/profile",
         {},
         "internal server error: db_error",
         "code=db_error context=database driver"},
        {"a page that refuses visitors",
         "user_",
         "POST",
         "/preview/markdown",
         {},
         "internal server error: db_error",
         "code=db_error context=database driver"},
        {"a staff page",
         "user_",
         "GET",
         "/staff/site-settings",
         {},
         "internal server error: db_error",
         "code=db_error context=database driver"},
        {"sign-out", "user_", "POST", "/signout", {}, "internal server error: db_error", "code=db_error context=database driver"},
        {"the token list",
         "api_token",
         "GET",
         "/profile/tokens",
         {},
         "internal server error: db_error",
         "code=db_error context=database driver"},
        {"a visit count that is none",
         "",
         "GET",
         "/",
         {{"visits", "many"}},
         "internal server error: session",
         "code=session context=session.get"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Browser b(*srv);
        // Signing in has to happen while the tables are still in place. The row with a session of
        // its own gets it written directly, as the server itself would not store "many" as a
        // count.
        if (c.session.empty()) ASSERT_EQ(b.sign_in("ann", "ann secret").status, 303);
        else b.set_session(std::map<std::string, std::string>(c.session.begin(), c.session.end()));
        // A signed-in visitor's form token, from the home page.
        const std::string token = c.method == "POST" ? Browser::form_value(b.get("/").body, "csrf_token") : std::string();
        const auto before = b.session();
        const std::size_t from = srv->output().size();
        vtest::HttpResponse r;
        {
            // The table is gone for as long as this object lives. The block ends right after the
            // request, so the store is whole again before anything below is checked and before the
            // next row.
            const auto away = webtest::table_away([](const std::string& sql) { world->exec(sql); }, c.away);
            std::vector<std::pair<std::string, std::string>> fields = {{"csrf_token", token}};
            // The preview needs its text, so that the form is complete and the failing lookup is
            // what decides the answer.
            if (c.target == "/preview/markdown") fields.emplace_back("body", "x");
            r = c.method == "POST" ? b.post_form(c.target, fields) : b.get(c.target);
        }
        EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
        EXPECT_EQ(error_detail(r.body), c.detail);
        const std::string tail = webtest::told_after(*srv, from, c.method, c.target);
        webtest::expect_told(tail, webtest::internal_lines(webtest::literally(c.target), c.method));
        EXPECT_TRUE(contains(tail, " " + c.named + " ")) << tail;
        // The row with the written session has no user to compare, so the check is for the
        // signed-in rows. It includes sign-out, where the failed request must not have ended the
        // session.
        if (c.session.empty()) {
            // Still signed in once the store answers again: the failure did not end the session.
            EXPECT_EQ(b.session().at("user_uuid"), before.at("user_uuid"));
            EXPECT_TRUE(contains(b.get("/").body, "Recent activity"));
        }
    }
}

// The feed's store failure is the store's: logged, and answered as every store failure of a page.
TEST_F(WebFrame, AFeedThatCannotBeReadAnswersAsAStoreFailure) {
    Browser b(*srv);
    ASSERT_EQ(b.sign_in("ann", "ann secret").status, 303);
    // The name is put back straight after the single request, before the expectations. The last
    // request then shows that the server recovers without a restart.
    world->exec("alter table event rename to event_away");
    auto r = b.get("/");
    world->exec("alter table event_away rename to event");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_detail(r.body), "internal server error: db_error");
    EXPECT_EQ(b.get("/").status, 200);
}

// A feed whose events cannot be drawn (the records their scopes name cannot be read, while the feed's own
// statements go through): 500 "event_render", which the page makes itself, so the frame's line alone tells it.
TEST_F(WebFrame, AFeedWhoseEventsCannotBeDrawnIsTheFramesLogged500) {
    auto reader = with_password(world->user("renderreader"), "render pw");
    // One event is needed: an empty feed would have nothing to draw and so nothing to fail at.
    event_for(reader, "user-updated");
    Browser b(*srv);
    ASSERT_EQ(b.sign_in("renderreader", "render pw").status, 303);
    const std::size_t from = srv->output().size();
    vtest::HttpResponse r;
    {
        // Reads of user_ are refused for statements that match the pattern alone, and only while
        // this object lives. The lookup of the signed-in user still works, and the request gets as
        // far as drawing the feed.
        const auto refused = webtest::refuse_reads([](const std::string& sql) { world->exec(sql); }, "user_", "%member_team_ids%");
        r = b.get("/");
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_detail(r.body), "internal server error: event_render");
    webtest::expect_told(webtest::told_after(*srv, from, "GET", "/"),
                         {{"ERROR", "request returned server error method=GET uri=/ status=500 Internal Server Error"}});
    EXPECT_EQ(b.get("/").status, 200);
}

// One sign-in from `address` (through the trusted proxy) in a fresh browser: the status, and the limit's
// answer checked whenever it is 429.
int sign_in_from(const vtest::ServerProcess& srv, const std::string& address, const std::string& identifier, const std::string& password) {
    // No cookies are carried between attempts, so the limits can tell them apart by address and
    // identifier only.
    Browser b(srv);
    const std::string token = b.csrf_token();
    auto r =
        b.post_form("/signin", {{"identifier", identifier}, {"password", password}, {"csrf_token", token}}, {{"x-forwarded-for", address}});
    // Checked here so that each refusal in the callers' loops is also proven to have its message
    // and a Retry-After, while the callers compare just the status.
    if (r.status == 429) {
        EXPECT_TRUE(contains(r.body, "Too many sign-in attempts. Try again later.")) << r.body;
        EXPECT_FALSE(r.header("retry-after").value_or("").empty());
    }
    return r.status;
}

TEST_F(WebFrame, SignInIsThrottledByDefaultWithTheSiteSwitchOff) {
    // The test is about the limits that hold without the site's switch, so it makes sure first
    // that the switch is off.
    ASSERT_EQ(world->count("select count(*) as n from site_settings where rate_limits_enabled"), 0);
    // The counts below add up only if the attempts fall into the same 15-minute window; 90 seconds
    // are allowed for them.
    webtest::within_one_window(std::chrono::minutes(15), std::chrono::seconds(90));
    // Failures for one account from one address run into the standing rule; the right password is refused
    // there too, while its owner signs in from anywhere else.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(sign_in_from(*srv, "198.51.100.20", "ann", "guess " + std::to_string(i)), 401) << i;
    EXPECT_EQ(sign_in_from(*srv, "198.51.100.20", "ann", "guess again"), 429);
    EXPECT_EQ(sign_in_from(*srv, "198.51.100.20", "ANN", "ann secret"), 429);
    EXPECT_EQ(sign_in_from(*srv, "198.51.100.21", "ann", "ann secret"), 303);
    // Successful sign-ins use nothing up.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(sign_in_from(*srv, "10.9.8.7", "boss", "boss secret"), 303) << i;
    // One address guessing across many accounts runs into the address's rule, a private address too.
    int refused = 0;
    // Each identifier is new, so the rule for one account never applies and the address's rule
    // alone can refuse: of 32 attempts 30 are let through and the last 2 are refused. After that
    // even the right password is refused from there.
    for (int i = 0; i < 32; ++i) refused += sign_in_from(*srv, "10.9.8.7", "nobody" + std::to_string(i), "x") == 429;
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(sign_in_from(*srv, "10.9.8.7", "boss", "boss secret"), 429);
}

TEST_F(WebFrame, StoredRulesTuneTheSignInLimits) {
    webtest::within_one_window(std::chrono::hours(1), std::chrono::seconds(90));
    // Three attempts for an address and two for an identifier from one address, within an hour.
    // These replace the standing numbers and are small enough to be reached in a few requests.
    world->exec(
        "insert into rate_limit_setting (scope, max_requests, window_seconds) values "
        "('web:signin', 3, 3600), ('web:signin-identifier', 2, 3600)");
    struct Attempt {
        std::string address, identifier, password;
        int status;
    };
    const std::vector<Attempt> attempts = {
        {"203.0.113.5", "ann", "wrong", 401},        {"203.0.113.5", "ann", "wrong", 401},
        {"203.0.113.5", "ann", "ann secret", 429},    // that identifier from that address is over its rule
        {"203.0.113.5", "boss", "boss secret", 429},  // the address is over its rule, even with the right password
        {"203.0.113.6", "ann", "wrong", 401},        {"203.0.113.7", "ann", "wrong", 401},
        {"203.0.113.8", "ANN", "ann secret", 303},  // the owner elsewhere is never locked out
        {"203.0.113.9", "boss", "boss secret", 303},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.address + " " + a.identifier);
        EXPECT_EQ(sign_in_from(*srv, a.address, a.identifier, a.password), a.status);
    }
    // Removes the stored rules, so that other tests meet the standing limits again.
    world->exec("delete from rate_limit_setting where scope like 'web:signin%'");
}

TEST_F(WebFrame, ErrorPagesStandInTheLayoutWithTheSignedInUser) {
    Browser visitor(*srv);
    auto missing = visitor.get("/signup/invite/00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type").value_or(""), "text/html; charset=utf-8");
    // The layout's parts around the error: the title, the skip link, a visitor's sign-in link and
    // the way back to the start page.
    for (const std::string part : {"<title>Not Found · Voskarn</title>", "Skip to content", "href=\"/signin\"", "data-error-status=\"404\"",
                                   "Back to the start page"})
        EXPECT_TRUE(contains(unescaped(missing.body), part)) << part << "\n" << missing.body;

    Browser b(*srv);
    ASSERT_EQ(b.sign_in("ann", "ann secret").status, 303);
    auto signed_in = b.get("/no/such/page/here");
    EXPECT_EQ(signed_in.status, 404);
    EXPECT_TRUE(contains(signed_in.body, "data-current-user>ann<")) << signed_in.body;
    EXPECT_FALSE(Browser::form_value(signed_in.body, "csrf_token").empty()) << "the sign-out form works there too";
    auto forged = b.post_form("/preview/markdown", {{"csrf_token", "forged"}, {"body", "x"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_TRUE(contains(forged.body, "<h1 class=\"h3\" id=\"error-title\">Forbidden</h1>")) << forged.body;
    EXPECT_EQ(error_detail(forged.body), "csrf: Verification Failed.");
    // The theme stays the visitor's own on an error page.
    auto dark = b.get("/nothing?theme=darkly");
    EXPECT_TRUE(contains(dark.body, "bootstrap-darkly-5.3.8.min.css"));
}

TEST_F(WebFrame, ReaderAndHandlerRefusalsArePagesInTheLayout) {
    // Refusals worded by a reader (query, path) or by a handler's own check, not by a page error: each is the
    // error page with the refusal's status and its text as the detail, the visitor's navbar and theme around
    // it; the form reader's 415 and 422 stay plain text, and an htmx request gets the bare text as before.
    Browser staff(*srv);
    ASSERT_EQ(staff.sign_in("boss", "boss secret").status, 303);
    Browser user(*srv);
    ASSERT_EQ(user.sign_in("ann", "ann secret").status, 303);
    Browser guest(*srv);
    guest.get("/signin");
    const std::string form = "application/x-www-form-urlencoded";
    // Complete but for is_active, whose "maybe" is neither true nor false. Staff membership and
    // token are good, so that field is what the refusal is about.
    const std::string team =
        base::url::form_serialize({{"name", "Crew"}, {"slug", "crew"}, {"is_active", "maybe"}, {"csrf_token", staff.csrf_token("/")}});
    // A well-formed sign-in form. The rows below append one more field to it, or send it under
    // another content type, so each is wrong in a single respect.
    const std::string signin = base::url::form_serialize({{"identifier", "ann"}, {"password", "x"}, {"csrf_token", guest.csrf_token()}});
    struct Case {
        // The three browsers are shared by the rows and keep their sessions, so the navbar shows
        // who is asking.
        Browser* who;
        std::string method, target, body, type;
        int status;
        std::string detail;
        std::string navbar;  // a text of the navbar this visitor sees
    };
    // The navbar's sign-in link (it names the page to come back to).
    const std::string signed_out = "data-signin-link>Sign in</a>";
    // %C3%28 is not valid UTF-8: C3 opens a two-byte character and 28 cannot continue it. %FF can
    // never occur in it at all. The row that appends such an identifier also repeats the field,
    // and the answer is about the text, so the decoding is checked before duplicates are.
    const std::vector<Case> cases = {
        {&staff, "GET", "/staff/users?page=x", "", "", 400, "Failed to deserialize query string: invalid digit found in string",
         "data-current-user>boss<"},
        {&staff, "GET", "/staff/teams?search=a&search=b", "", "", 400, "Failed to deserialize query string: duplicate field `search`",
         "data-current-user>boss<"},
        {&staff, "POST", "/staff/teams/new", team, form, 422,
         "Failed to deserialize form body: is_active: provided string was not `true` or `false`", "data-current-user>boss<"},
        {&user, "GET", "/profile/repos?per_page=-1", "", "", 400, "Failed to deserialize query string: invalid digit found in string",
         "data-current-user>ann<"},
        {&user, "GET", "/ann/history?before_id=%FF", "", "", 400, "Failed to deserialize query string: invalid UTF-8 or NUL in the text",
         "data-current-user>ann<"},
        {&guest, "POST", "/signin", "identifier=ann&password=x", form, 422, "Failed to deserialize form body: missing field `csrf_token`",
         signed_out},
        {&guest, "POST", "/signin", signin + "&password=y", form, 422, "Failed to deserialize form body: duplicate field `password`",
         signed_out},
        {&guest, "POST", "/signin", signin + "&identifier=%C3%28", form, 422,
         "Failed to deserialize form body: invalid UTF-8 or NUL in the text", signed_out},
        {&guest, "POST", "/signin", signin, "text/plain", 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`",
         signed_out},
        {&guest, "GET", "/%C3%28/history", "", "", 400, "Invalid URL: Cannot parse `%C3%28` to a `String`", signed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.type.empty()) headers.emplace_back("content-type", c.type);
        // The theme is joined with "?" or "&" depending on whether the target has a query already.
        // It also shows that an extra parameter does not change what the reader complains about.
        auto r = c.who->send(c.method, c.target + (c.target.find('?') == std::string::npos ? "?theme=darkly" : "&theme=darkly"), c.body,
                             headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 415 || c.status == 422) {
            // The form reader's own refusals are no page: their plain text, as before.
            EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
            EXPECT_EQ(r.body, c.detail);
        } else {
            EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
            EXPECT_EQ(error_detail(r.body), c.detail);
            for (const std::string& part : {"data-error-status=\"" + std::to_string(c.status) + "\"", std::string("Skip to content"),
                                            c.navbar, std::string("bootstrap-darkly-5.3.8.min.css")})
                EXPECT_TRUE(contains(r.body, part)) << part << "\n" << r.body;
            EXPECT_TRUE(r.header("content-security-policy").has_value());
        }

        // The same request once more, marked as coming from htmx and without the theme: every row
        // now answers with the bare text, those that were pages above included.
        headers.emplace_back("hx-request", "true");
        auto htmx = c.who->send(c.method, c.target, c.body, headers);
        EXPECT_EQ(htmx.status, c.status);
        EXPECT_EQ(htmx.header("content-type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(htmx.body, c.detail);
    }
    // What machines ask for keeps its own answers.
    auto api = guest.get("/api/v1/users/%C3%28");
    EXPECT_EQ(api.status, 400);
    EXPECT_EQ(api.header("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(api.body, "Invalid URL: Cannot parse `%C3%28` to a `String`");
    EXPECT_EQ(guest.get("/static/nothing-here.css").body, "");
}

TEST_F(WebFrame, PagesCarryTheSecurityHeaders) {
    Browser b(*srv);
    // The unknown path is in the list because the error page must carry the same headers as the
    // pages proper.
    for (const std::string target : {"/", "/signin", "/nothing-here"}) {
        SCOPED_TRACE(target);
        auto r = b.get(target);
        const std::string csp = r.header("content-security-policy").value_or("");
        for (const std::string part :
             {"default-src 'self'", "script-src 'self'", "style-src 'self'", "frame-ancestors 'none'", "object-src 'none'"})
            EXPECT_TRUE(contains(csp, part)) << part << " in " << csp;
        // Rules out 'unsafe-inline' and 'unsafe-eval' in any directive, which would undo the
        // restriction to the site's own scripts and styles.
        EXPECT_FALSE(contains(csp, "unsafe")) << csp;
        EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY");
        EXPECT_EQ(r.header("referrer-policy").value_or(""), "same-origin");
        EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
        // Nothing inline for the policy to refuse: every script and stylesheet comes from /static.
        EXPECT_FALSE(contains(r.body, "<script>")) << r.body;
        EXPECT_FALSE(contains(r.body, "<style")) << r.body;
        EXPECT_FALSE(contains(r.body, " style=\"")) << r.body;
    }
    EXPECT_FALSE(b.get("/healthz").header("content-security-policy")) << "a policy for HTML answers";
}

// The bytes of a gzip body.
std::string gunzip(const std::string& packed) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip format alone, so a bare
    // deflate or zlib stream fails here.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out;
    char buf[65536];
    // zlib declares its input pointer without const but does not write through it, hence the cast.
    // `packed` must outlive the loop, since the stream reads from it directly.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // Each round offers an empty buffer and appends what was filled: 100000 bytes come out as
    // 65536 and then 34464. The loop ends at the stream's end or at an error. A body cut short
    // never reaches Z_STREAM_END and fails the expectation below.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

TEST_F(WebFrame, StaticFilesAreTaggedCompressedAndAskedAgainCheaply) {
    Browser b(*srv);
    const std::string path = "/static/bootstrap-voskarn-5.3.8.min.css";
    auto plain = b.get(path);
    ASSERT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.header("content-encoding"));
    // A quoted tag of 32 hex digits. The quotes belong to the tag, which matters for the last row
    // of the table below.
    const std::string etag = plain.header("etag").value_or("");
    EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{32}\""))) << etag;
    // "no-cache" lets a browser keep the file but makes it ask again each time, and that is what
    // the 304 answers below are for.
    EXPECT_EQ(plain.header("cache-control").value_or(""), "no-cache");

    // Brotli is offered first and with the higher weight, yet gzip is what the server answers
    // with. The Vary header keeps caches from giving the packed body to a client that did not ask
    // for it.
    auto packed = b.get(path, {{"accept-encoding", "br, gzip;q=0.8"}});
    EXPECT_EQ(packed.header("content-encoding").value_or(""), "gzip");
    EXPECT_EQ(packed.header("vary").value_or(""), "accept-encoding");
    EXPECT_LT(packed.body.size(), plain.body.size() / 3);
    EXPECT_EQ(gunzip(packed.body), plain.body);
    // A weight of 0 means "not acceptable", so naming gzip this way must give the plain file.
    EXPECT_FALSE(b.get(path, {{"accept-encoding", "gzip;q=0"}}).header("content-encoding"));

    struct Case {
        std::string if_none_match;
        int status;
    };
    const std::string gz_tag = packed.header("etag").value_or("");
    // The tag matches in its weak form, inside a list and as "*", and the gzip answer's tag is
    // good for a plain request too. The last row cuts the quotes off, substr(1, 32) of the 34
    // characters, and a bare value is no tag, so the file is sent in full.
    const std::vector<Case> cases = {
        {etag, 304},
        {gz_tag, 304},
        {"W/" + etag, 304},
        {"\"other\", " + etag, 304},
        {"*", 304},
        {"\"other\"", 200},
        {etag.substr(1, etag.size() - 2), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_none_match);
        auto r = b.get(path, {{"if-none-match", c.if_none_match}});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty());
            // Whichever form of the tag matched, the 304 names the tag of the plain file.
            EXPECT_EQ(r.header("etag").value_or(""), etag);
        }
    }

    // No stylesheet asks a third party for its fonts.
    for (const std::string theme : {"darkly", "lux", "vapor", "default"}) {
        auto css = b.get(web_theme_href(theme));
        EXPECT_EQ(css.status, 200) << theme;
        EXPECT_FALSE(contains(css.body, "@import")) << theme;
        EXPECT_FALSE(contains(css.body, "googleapis")) << theme;
    }
}

TEST_F(WebFrame, DarkThemesMarkThePageDark) {
    struct Case {
        std::string theme;
        bool dark;
    };
    const std::vector<Case> cases = {
        {"darkly", true}, {"cyborg", true}, {"slate", true},    {"solar", true},    {"superhero", true},
        {"vapor", true},  {"cosmo", false}, {"voskarn", false}, {"default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        Browser b(*srv);
        auto page = b.get("/signin?theme=" + c.theme);
        // Both forms of the opening tag are checked, so a light theme must have no marker at all
        // and a dark one cannot pass by having an extra plain tag.
        EXPECT_EQ(contains(page.body, "<html lang=\"en\" data-bs-theme=\"dark\">"), c.dark);
        EXPECT_EQ(contains(page.body, "<html lang=\"en\">"), !c.dark);
        // The error page is drawn with the same marker, so a visitor with a dark theme does not
        // land on a light page when a path is wrong.
        EXPECT_TRUE(contains(b.get("/missing?theme=" + c.theme).body, c.dark ? "data-bs-theme=\"dark\"" : "<html lang=\"en\">"));
    }
}

}  // namespace
