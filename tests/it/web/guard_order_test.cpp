// Every page form's guards in one order: the sign-in guard first, so a visitor who is not signed in is sent to
// sign in whatever the form holds; a required field that is missing or given twice, or a body of the other form
// encoding, is the reader's refusal only for a signed-in user. Each row is a form the pages post.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_fixture.hpp"

namespace {

constexpr char kTag[] = "webguardorder";
class WebGuardOrder : public webtest::PageSuite<kTag> {};

const std::string kId = "00000000-0000-0000-0000-000000000001";
const std::string kId2 = "00000000-0000-0000-0000-000000000002";

// The path of every page form that asks for an account, with made-up names and UUIDs: the guard comes before
// anything the path names is looked up.
std::vector<std::string> signed_in_forms() {
    const std::string pr = "/profile/repos/" + kId, tr = "/profile/teams/" + kId + "/repos/" + kId2;
    std::vector<std::string> out = {
        "/profile",
        "/profile/password",
        "/profile/tokens",
        "/profile/tokens/" + kId + "/revoke",
        "/profile/tokens/" + kId + "/delete",
        "/profile/teams/new",
        "/profile/teams/" + kId,
        "/profile/teams/" + kId + "/members/new",
        "/profile/teams/" + kId + "/members/" + kId2,
        "/profile/teams/" + kId + "/members/" + kId2 + "/remove",
        "/profile/repos/new",
        pr,
        pr + "/status",
        pr + "/delete",
        "/profile/teams/" + kId + "/repos/new",
        tr,
        tr + "/status",
        tr + "/delete",
        "/profile/invites/new",
        "/profile/invites/" + kId,
        "/profile/invites/" + kId + "/delete",
        "/someone/ping",
        "/preview/markdown",
        "/staff/site-settings",
        "/staff/users/new",
        "/staff/users/" + kId,
        "/staff/users/" + kId + "/teams",
        "/staff/users/" + kId + "/tokens",
        "/staff/users/" + kId + "/password",
        "/staff/users/" + kId + "/tokens/" + kId2 + "/revoke",
        "/staff/users/" + kId + "/tokens/" + kId2 + "/delete",
        "/staff/repos/" + kId,
        "/staff/repos/" + kId + "/status",
        "/staff/repos/" + kId + "/delete",
        "/staff/teams/new",
        "/staff/teams/" + kId,
        "/staff/teams/" + kId + "/members/new",
        "/staff/teams/" + kId + "/members/" + kId2,
        "/staff/teams/" + kId + "/members/" + kId2 + "/remove",
        "/staff/teams/" + kId + "/repos/new",
        "/staff/invites/new",
        "/staff/invites/" + kId,
        "/staff/invites/" + kId + "/delete",
        "/staff/rate-limits/settings",
        "/staff/rate-limits/new",
        "/staff/rate-limits/" + kId,
        "/staff/rate-limits/" + kId + "/delete",
    };
    for (const std::string& protections : {pr + "/protections", tr + "/protections", "/staff/repos/" + kId + "/protections"}) {
        for (const std::string& tail :
             {std::string(), "/" + kId2, "/" + kId2 + "/delete", "/" + kId2 + "/approvers", "/" + kId2 + "/approvers/" + kId + "/delete"})
            out.push_back(protections + tail);
    }
    for (const std::string& repo : {std::string("/nobody/nothing"), std::string("/teams/none/nothing")}) {
        for (const std::string& tail : std::vector<std::string>{
                 "/pulls/1/merge", "/pulls/1/update", "/pulls/1/reviews", "/pulls/create", "/attachments/attach", "/attachments/upload",
                 "/attachments/detach", "/uploads", "/uploads/new", "/uploads/" + kId + "/update", "/uploads/" + kId + "/delete",
                 "/threads/new", "/threads/1/update", "/threads/1/delete", "/threads/1/replies", "/threads/1/replies/1/update",
                 "/threads/1/replies/1/status", "/threads/1/replies/1/delete", "/fork"})
            out.push_back(repo + tail);
    }
    for (const std::string& base : {std::string("/profile/timers"), "/profile/teams/" + kId + "/timers", pr + "/timers", tr + "/timers",
                                    "/staff/teams/" + kId + "/timers", "/staff/repos/" + kId + "/timers", std::string("/profile/skills"),
                                    "/profile/teams/" + kId + "/skills", pr + "/skills", tr + "/skills", "/staff/users/" + kId + "/skills",
                                    "/staff/teams/" + kId + "/skills", "/staff/repos/" + kId + "/skills"}) {
        for (const std::string& tail : {std::string(), "/" + kId2, "/" + kId2 + "/delete"}) out.push_back(base + tail);
    }
    return out;
}

// The forms whose body may be multipart (they take uploads), under either owner form.
bool takes_uploads(const std::string& path) {
    for (const std::string tail :
         {"/pulls/1/reviews", "/pulls/create", "/attachments/upload", "/uploads", "/uploads/new", "/threads/new", "/threads/1/replies"})
        if (path.ends_with(tail) && (path.starts_with("/nobody/") || path.starts_with("/teams/none/"))) return true;
    return false;
}

std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string out;
    for (const auto& [name, value] : parts)
        out += "--guard\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return out + "--guard--\r\n";
}

// The sign-in guard's answer: the sign-in redirect of the repository and people pages, the "session"
// refusal of the profile and staff posts.
std::string guard_answer(const vtest::HttpResponse& r) {
    if (r.status == 303 && r.header("location").value_or("").rfind("/signin", 0) == 0) return "sign in";
    if (r.status == 401 && webtest::error_detail(r.body) == "unauthorized: session") return "sign in";
    return std::to_string(r.status) + " " + r.header("location").value_or(r.body.substr(0, 200));
}

TEST_F(WebGuardOrder, AVisitorIsSentToSignInWhateverTheFormHolds) {
    // Fields every form might read, each twice.
    std::vector<std::pair<std::string, std::string>> twice;
    for (std::string name : {"csrf_token", "name", "title", "body", "description", "status", "next"}) {
        twice.emplace_back(name, "a");
        twice.emplace_back(name, "b");
    }
    for (const auto& path : signed_in_forms()) {
        SCOPED_TRACE(path);
        webtest::Browser b(*srv);
        EXPECT_EQ(guard_answer(b.post_form(path, {{"unrelated", "x"}})), "sign in") << "no field of the form";
        EXPECT_EQ(guard_answer(b.post_form(path, twice)), "sign in") << "fields given twice";
        if (takes_uploads(path)) {
            auto parts = b.send("POST", path, multipart({{"unrelated", "x"}, {"csrf_token", "a"}, {"csrf_token", "b"}}),
                                {{"content-type", "multipart/form-data; boundary=guard"}});
            EXPECT_EQ(guard_answer(parts), "sign in") << "a multipart body without the form's fields";
        }
    }
    // The form's own `next` still leads back after signing in, whatever else the form lacks.
    webtest::Browser b(*srv);
    auto back = b.post_form("/nobody/nothing/threads/1/replies/1/update", {{"next", "/nobody/nothing/threads/1"}});
    EXPECT_EQ(back.header("location").value_or(""), "/signin?next=%2Fnobody%2Fnothing%2Fthreads%2F1");
}

// The invite sign-up reads its form first: a body the reader refuses is its answer whether sign-ups are open
// or not and whoever is signed in; a readable form then meets the settings, then the signed-in user (sent to
// their profile), then the token.
TEST_F(WebGuardOrder, TheInviteSignUpReadsItsFormBeforeTheSettingsAndTheSession) {
    auto una = world->user("guard_una");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const Fields complete = {
        {"username", "newbie"}, {"name", "N"}, {"email", "n@example.com"}, {"password", "pw"}, {"csrf_token", "forged"}};
    Fields repeated = complete;
    repeated.emplace_back("username", "other");
    struct Case {
        bool signed_in, signups_enabled;
        Fields form;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {true, true, {{"unrelated", "x"}}, "422"},
        {true, false, {{"unrelated", "x"}}, "422"},
        {false, false, {{"unrelated", "x"}}, "422"},
        {false, true, {{"unrelated", "x"}}, "422"},
        {true, true, repeated, "422"},
        {true, false, repeated, "422"},
        {true, true, complete, "303 /profile"},
        {true, false, complete, "403 forbidden: signups_disabled"},
        {false, false, complete, "403 forbidden: signups_disabled"},
        {false, true, complete, "403 csrf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signed_in ? "signed in" : "visitor") + (c.signups_enabled ? ", open, " : ", closed, ") +
                     c.form[0].first + " (" + std::to_string(c.form.size()) + " fields)");
        world->exec(std::string("update site_settings set signups_enabled = ") + (c.signups_enabled ? "true" : "false"));
        auto b = c.signed_in ? as(una) : webtest::Browser(*srv);
        auto r = b.post_form("/signup/invite/" + kId, c.form);
        std::string answer = std::to_string(r.status);
        if (r.status == 303) answer += " " + r.header("location").value_or("");
        else if (r.status == 403) {
            const std::string detail = webtest::error_detail(r.body);
            answer += " " + (detail.starts_with("csrf: ") ? std::string("csrf") : detail);
        }
        EXPECT_EQ(answer, c.answer) << r.body.substr(0, 300);
    }
    world->exec("update site_settings set signups_enabled = true");
}

// A list page reads its address (the path's UUIDs, the query and its paging) before its guards: an address it
// cannot read is 400 for a visitor and for a user who is not staff alike, before any sign-in redirect, staff
// gate or lookup.
TEST_F(WebGuardOrder, ListPagesReadTheirAddressBeforeTheirGuards) {
    auto plain = world->user("guard_plain");
    const std::vector<std::string> unreadable = {
        "/profile/repos?per_page=-1",
        "/profile/teams/not-a-uuid/repos",
        "/profile/teams/" + kId + "/repos?per_page=-1",
        "/profile/invites?per_page=x",
        "/profile/tokens?per_page=x",
        "/profile/teams?per_page=x",
        "/profile/teams/not-a-uuid/members",
        "/profile/teams/" + kId + "/members?per_page=x",
        "/profile/timers?page=x",
        "/profile/skills?per_page=abc",
        "/profile/skills?per_page=1&per_page=2",
        "/staff/users?per_page=-1",
        "/staff/users/not-a-uuid/repos",
        "/staff/users/" + kId + "/repos?per_page=x",
        "/staff/users/not-a-uuid/password",
        "/staff/teams?per_page=x",
        "/staff/teams/not-a-uuid/members",
        "/staff/teams/" + kId + "/members?per_page=x",
        "/staff/teams/" + kId + "/repos?per_page=x",
        "/staff/repos/not-a-uuid/protections",
        "/staff/repos/" + kId + "/protections?per_page=1&per_page=2",
        "/staff/invites?per_page=x",
        "/staff/rate-limits?page=x",
        "/staff/rate-limits/not-a-uuid",
        // The repository pages read their query before the repository is looked up (and the creation page
        // before its sign-in guard): a repository that does not exist is not named.
        "/nobody/nothing/pulls/create?source_ref=a&source_ref=b",
        "/teams/none/nothing/pulls/create?target_ref=a&target_ref=b",
        "/nobody/nothing/pulls?per_page=x",
        "/nobody/nothing/commits?path=a&path=b",
        "/nobody/nothing/compare?source=a&source=b",
        "/nobody/nothing/compare-diff?source=a&source=b&index=1",
        "/nobody/nothing/tags?order=a&order=b",
        "/nobody/nothing/files/refs?ref=a&ref=b",
        "/nobody/nothing/files/find?path=a&path=b",
        "/nobody/nothing?per_page=x",
        "/teams/none/nothing/threads?page=x",
        "/nobody/nothing/pulls?status=bogus",
        "/nobody/nothing/commit/" + std::string(40, 'a') + "/diff/x",
        "/nobody/nothing/compare-diff?source=a&target=b&index=-1",
        "/nobody/nothing/pulls/4294967297/diff/1",
        "/teams/none/nothing/pulls/1/diff/x",
        "/teams/none/nothing/pulls?status=open&status=closed",
        // The home page reads its query for a visitor too, though a visitor's page has no feed to page.
        "/?before_id=x",
        "/?before_id=1&before_id=2",
        // So do the people's pages before their owner.
        "/nobody?per_page=x",
        "/nobody/history?before_id=x",
        "/teams/none?per_page=x",
        // A path segment that is no text is the router's refusal, before the owner, the repository or the
        // user it would name.
        "/nobody/tools/commit/%C3%28",
        "/nobody/%C3%28/forks",
        "/teams/%C3%28/tools/branches",
        "/users/%C3%28/card",
    };
    for (const auto& path : unreadable) {
        for (bool signed_in : {false, true}) {
            SCOPED_TRACE(path + (signed_in ? " as a user" : " as a visitor"));
            auto b = signed_in ? as(plain) : webtest::Browser(*srv);
            auto r = b.get(path);
            EXPECT_EQ(r.status, 400) << guard_answer(r);
        }
    }
}

// The profile pages read the UUIDs of their path before anything else: a segment that is no UUID is 400 for a
// visitor and for a user alike, on GET and on POST, before the sign-in guard, the form, its token or a lookup.
// Each row is a path of the profile router with one UUID written wrong, and the methods it answers.
TEST_F(WebGuardOrder, ProfilePathsReadTheirUuidsBeforeTheirGuards) {
    auto plain = world->user("guard_uuids");
    const std::string bad = "not-a-uuid";
    struct Case {
        std::string path;
        bool get, post;
    };
    std::vector<Case> cases = {
        {"/profile/teams/" + bad + "/repos", true, false},
        {"/profile/teams/" + bad + "/repos/new", true, true},
        {"/profile/teams/" + bad + "/members", true, false},
        {"/profile/teams/" + bad + "/members/new", true, true},
        {"/profile/timers/" + bad, true, true},
        {"/profile/timers/" + bad + "/delete", false, true},
        {"/profile/tokens/" + bad + "/revoke", false, true},
        {"/profile/tokens/" + bad + "/delete", false, true},
        {"/profile/teams/" + bad, true, true},
        {"/profile/repos/" + bad, true, true},
        {"/profile/teams/" + kId + "/members/" + bad, false, true},
        {"/profile/teams/" + bad + "/members/" + kId, false, true},
        {"/profile/teams/" + kId + "/members/" + bad + "/remove", false, true},
    };
    for (const std::string& repo :
         {"/profile/repos/" + bad, "/profile/teams/" + bad + "/repos/" + kId2, "/profile/teams/" + kId + "/repos/" + bad}) {
        if (!repo.starts_with("/profile/repos/")) cases.push_back({repo, true, true});
        cases.push_back({repo + "/status", false, true});
        cases.push_back({repo + "/delete", false, true});
        cases.push_back({repo + "/protections", true, true});
        cases.push_back({repo + "/protections/new", true, false});
        cases.push_back({repo + "/protections/" + kId, true, true});
        cases.push_back({repo + "/protections/" + kId + "/delete", false, true});
        cases.push_back({repo + "/protections/" + kId + "/approvers", false, true});
        cases.push_back({repo + "/protections/" + kId + "/approvers/" + kId2 + "/delete", false, true});
    }
    for (const std::string& repo : {"/profile/repos/" + kId, "/profile/teams/" + kId + "/repos/" + kId2}) {
        cases.push_back({repo + "/protections/" + bad, true, true});
        cases.push_back({repo + "/protections/" + bad + "/delete", false, true});
        cases.push_back({repo + "/protections/" + bad + "/approvers", false, true});
        cases.push_back({repo + "/protections/" + kId + "/approvers/" + bad + "/delete", false, true});
    }
    const std::vector<std::pair<std::string, std::string>> forged = {{"csrf_token", "forged"}, {"name", ""}};
    for (const auto& c : cases) {
        for (bool signed_in : {false, true}) {
            SCOPED_TRACE(c.path + (signed_in ? " as a user" : " as a visitor"));
            auto b = signed_in ? as(plain) : webtest::Browser(*srv);
            if (c.get) {
                auto r = b.get(c.path);
                EXPECT_EQ(r.status, 400) << "GET: " << guard_answer(r);
            }
            if (c.post) {
                auto r = b.post_form(c.path, forged);
                EXPECT_EQ(r.status, 400) << "POST: " << guard_answer(r);
            }
        }
    }
}

// A session whose user cannot be read for a store failure is that failure, never a sign-in: the guards that
// redirect and those that refuse answer the store's 500 to a signed-in user, while a visitor, whose session
// names nobody, is still sent to sign in.
TEST_F(WebGuardOrder, AUserTheStoreCannotReadIsNeverSentToSignIn) {
    auto plain = world->user("guard_store");
    struct Case {
        std::string method, path;
    };
    const std::vector<Case> cases = {
        {"GET", "/profile"},                      // sent to sign in when signed out
        {"GET", "/staff/users"},                  // the staff gate that sends to sign in
        {"GET", "/nobody/nothing/pulls/create"},  // a repository page's own guard, before the repository
        {"POST", "/profile/tokens"},              // refused "session" when signed out
        {"POST", "/preview/markdown"},
    };
    auto user = as(plain);
    const std::size_t logged = srv->output().size();
    {
        const auto away = webtest::table_away([&](const std::string& sql) { world->exec(sql); }, "user_");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.path);
            auto r = c.method == "GET" ? user.get(c.path) : user.post_form(c.path, {{"csrf_token", "forged"}});
            EXPECT_EQ(r.status, 500) << guard_answer(r);
            EXPECT_EQ(webtest::error_detail(r.body), "internal server error: db_error");
            webtest::Browser visitor(*srv);
            auto v = c.method == "GET" ? visitor.get(c.path) : visitor.post_form(c.path, {{"csrf_token", "forged"}});
            EXPECT_EQ(guard_answer(v), "sign in");
        }
    }
    EXPECT_EQ(user.get("/profile").status, 200);
    // Each failure is logged with its answer.
    EXPECT_EQ(webtest::await_told(*srv, logged, "request returned server error", cases.size()), cases.size());
}

// The skill pages judge the staff gate before anything their path names: a visitor is sent to sign in and a user
// who is not staff hears "staff_only", whatever the path's UUIDs are; past the gate a team repository's surface
// looks up the repository before the team.
TEST_F(WebGuardOrder, SkillPagesJudgeTheStaffGateBeforeTheirPath) {
    auto plain = world->user("guard_skills");
    const std::string signin = "sign in", staff_only = "403 forbidden: staff_only";
    struct Case {
        std::string path, visitor, user;
    };
    const std::vector<Case> cases = {
        {"/staff/teams/not-a-uuid/skills", signin, staff_only},
        {"/staff/users/" + kId + "/skills", signin, staff_only},
        {"/staff/repos/not-a-uuid/skills/new", signin, staff_only},
        {"/profile/teams/not-a-uuid/skills", signin, "404 not found: team with uuid 'not-a-uuid' not found"},
        {"/profile/teams/" + kId + "/repos/" + kId2 + "/skills", signin, "404 not found: repo with uuid '" + kId2 + "' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        webtest::Browser visitor(*srv);
        EXPECT_EQ(guard_answer(visitor.get(c.path)), c.visitor);
        auto r = as(plain).get(c.path);
        EXPECT_EQ(std::to_string(r.status) + " " + webtest::error_detail(r.body), c.user);
    }
}

// The sign-in guard comes before what a page reads: a visitor is sent to sign in from the pull creation page of
// a repository that does not exist, and from the invite pages while they are closed; a user then meets the
// invite pages' gate before the invite the path names.
TEST_F(WebGuardOrder, PagesAskForAnAccountBeforeWhatTheyRead) {
    auto plain = world->user("guard_invites");
    world->exec("update site_settings set signup_invite_creators = 'staff'");
    struct Case {
        std::string path, user;
    };
    const std::string closed = "404 not found: profile_invites";
    const std::vector<Case> cases = {
        {"/nobody/nothing/pulls/create", "404"},
        {"/teams/none/nothing/pulls/create", "404"},
        {"/nobody/nothing/fork", "404"},
        {"/nobody/nothing/uploads/" + kId + "/content", "404"},
        {"/profile/invites", closed},
        {"/profile/invites/new", closed},
        {"/profile/invites/" + kId, closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        webtest::Browser visitor(*srv);
        EXPECT_EQ(guard_answer(visitor.get(c.path)), "sign in");
        auto r = as(plain).get(c.path);
        const std::string detail = webtest::error_detail(r.body);
        EXPECT_EQ(std::to_string(r.status) + (c.user.size() > 3 ? " " + detail : ""), c.user);
    }
}

// A body declared far over the limit and never sent: the answer cannot wait for it, so a page that waited for
// the body would not answer at all.
const std::string kHeldBack = "99999999999";

TEST_F(WebGuardOrder, AVisitorIsSentToSignInWhateverLengthTheBodyDeclares) {
    for (const auto& path : signed_in_forms()) {
        SCOPED_TRACE(path);
        webtest::Browser b(*srv);
        auto r = b.send("POST", path, "", {{"content-type", "application/x-www-form-urlencoded"}, {"content-length", kHeldBack}});
        EXPECT_EQ(guard_answer(r), "sign in");
    }
}

// A declared body over the limit is the readers' to refuse, after the route and the page's guards: a path that
// matches no route is not found, a visitor is sent to sign in, a page that reads no body answers as it would,
// and a signed-in sender's form meets the bound when it is read (the token is in that form, so a stale one is
// never seen). Each request sends its head and at most the start of its body, and holds the rest back.
TEST_F(WebGuardOrder, ADeclaredBodyOverTheLimitMeetsTheRouteAndTheGuardsFirst) {
    auto ann = world->user("guard_limit_ann");
    const std::string form_type = "application/x-www-form-urlencoded";
    const std::string multipart_type = "multipart/form-data; boundary=guard";
    const std::string over = std::to_string(1024 * 1024 + 1);
    enum class Sender { Visitor, StaleToken, GoodToken };
    struct Column {
        std::string name, method, type;
    };
    const Column columns[] = {
        {"GET with a body", "GET", form_type}, {"POST form", "POST", form_type}, {"POST multipart", "POST", multipart_type}};
    struct Row {
        std::string name, path;
        Sender sender;
        std::string answers[3];  // per column: the status and the page (or text) it is
    };
    const std::string too_large = "413 Failed to buffer the request body: length limit exceeded";
    const std::string wrong_type = "415 Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    const Row rows[] = {
        {"a path no route matches", "/no/such/page/at/all", Sender::GoodToken, {"404 page", "404 page", "404 page"}},
        {"a visitor on a signed-in page", "/profile", Sender::Visitor, {"sign in", "sign in", "sign in"}},
        {"a stale form token", "/profile", Sender::StaleToken, {"200 page", too_large, wrong_type}},
        {"a good form token", "/profile", Sender::GoodToken, {"200 page", too_large, wrong_type}},
    };
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < std::size(columns); ++i) {
            const Column& col = columns[i];
            SCOPED_TRACE(row.name + ", " + col.name);
            webtest::Browser b = row.sender == Sender::Visitor ? webtest::Browser(*srv) : as(ann);
            std::string start;
            if (row.sender != Sender::Visitor) {
                const std::string token = row.sender == Sender::GoodToken ? b.csrf_token("/profile") : "stale";
                start = col.type == form_type ? "csrf_token=" + token + "&name="
                                              : "--guard\r\ncontent-disposition: form-data; name=\"csrf_token\"\r\n\r\n" + token + "\r\n";
            }
            auto r = b.send(col.method, row.path, start, {{"content-type", col.type}, {"content-length", over}});
            std::string answer;
            if (guard_answer(r) == "sign in") answer = "sign in";
            else if (r.header("content-type").value_or("").starts_with("text/html"))
                answer = std::to_string(r.status) + " " + (r.status == 413 ? webtest::error_detail(r.body) : std::string("page"));
            else answer = std::to_string(r.status) + " " + r.body;
            if (answer.starts_with("413 ") && r.header("content-type").value_or("").starts_with("text/html")) {
                EXPECT_TRUE(r.body.find("<title>Payload Too Large") != std::string::npos) << r.body.substr(0, 300);
                answer = "413 " + r.body.substr(r.body.find("Failed to buffer"),
                                                std::string("Failed to buffer the request body: length limit exceeded").size());
            }
            EXPECT_EQ(answer, row.answers[i]) << r.body.substr(0, 300);
        }
    }
}

// A refused body is never taken in whole: with 50 MiB declared and sent piece by piece, the answer comes while
// the client is still sending, and the server ends the connection long before the body's end.
TEST_F(WebGuardOrder, ARefusedBodyIsNotTakenInWhole) {
    auto ann = world->user("guard_slow_ann");
    const std::size_t declared = 50 * 1024 * 1024;
    struct Case {
        std::string name;
        bool signed_in;
        std::string status;
    };
    const Case cases[] = {{"a visitor", false, "HTTP/1.1 401 "}, {"a signed-in sender", true, "HTTP/1.1 413 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        webtest::Browser b = c.signed_in ? as(ann) : webtest::Browser(*srv);
        const std::string token = c.signed_in ? b.csrf_token("/profile") : "";
        std::string head = "POST /profile HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/x-www-form-urlencoded\r\n";
        if (!b.cookie_header().empty()) head += "cookie: " + b.cookie_header() + "\r\n";
        head += "content-length: " + std::to_string(declared) + "\r\n\r\ncsrf_token=" + token + "&activity=";
        const int fd = vtest::connect_from("127.0.0.1", srv->port());
        ASSERT_GE(fd, 0);
        timeval patience{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        std::string received;
        bool answered_whole = false;  // the server ended its side: its answer is all here
        auto take_in = [&] {
            char buf[16384];
            while (!answered_whole) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) return;
                auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) answered_whole = true;
                else received.append(buf, static_cast<std::size_t>(n));
            }
        };
        std::size_t sent = 0;
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        // The answer first: it needs none of the body.
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !answered_whole && received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) take_in();
        }
        EXPECT_TRUE(received.starts_with(c.status)) << received.substr(0, 200);
        // Then the rest of the body, until the server no longer takes it: a send that fails (the connection was
        // reset) or waits past its patience (nobody reads).
        const std::string piece(64 * 1024, 'a');
        while (sent < declared - head.size()) {
            auto n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
            take_in();
        }
        ::close(fd);
        EXPECT_LT(sent, declared / 2) << "the server took in the body whole";
    }
}

}  // namespace
