// The fork pages over HTTP against the real server: the form and its destinations, fork create with each
// refusal, the progress page until the clone is done, and the fork list with who sees which fork.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "vtest/git_cli.hpp"
#include "threads_fixture.hpp"

namespace webforks {
namespace {

using webthreads::contains;
using webthreads::Fields;

class WebForks : public webthreads::WebThreads {
protected:
    static models::Team team_named(const std::string& slug) {
        pg::Executor db = world->db();
        auto t = world->run(models::team::find_by_slug(db, slug));
        if (!t) throw std::runtime_error("team " + slug);
        return *t;
    }
    static Fields fork_fields(webtest::Browser& b, const std::string& owner, const std::string& slug, Fields extra = {}) {
        return merged({{"name", "Copy of " + slug}, {"slug", slug}, {"owner", owner}, {"csrf_token", token(b)}}, extra);
    }
    static std::string user_owner(const models::User& u) { return "user:" + u.uuid.value.to_string(); }
    static std::string team_owner(const models::Team& t) { return "team:" + t.uuid.value.to_string(); }
    // The form's error message ("" when none).
    static std::string form_error(const std::string& page) {
        const std::string mark = "data-form-error>";
        auto at = page.find(mark);
        if (at == std::string::npos) return "";
        at += mark.size();
        return page.substr(at, page.find('<', at) - at);
    }
    // bob's fork `copy` of ann's `upstream`, made through the fork form and followed until it is ready.
    static models::Repo bobs_fork(const std::string& upstream, const std::string& copy) {
        auto b = as(bob);
        auto r = b.post_form("/ann/" + upstream + "/fork", fork_fields(b, user_owner(*bob), copy));
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(wait_for_fork(b, r.header("location").value_or("")).status, 303);
        pg::Executor db = world->db();
        auto fork = world->run(models::repo::find_by_user_id_and_slug(db, bob->id, copy));
        if (!fork) throw std::runtime_error("no fork " + copy);
        return *fork;
    }
    // Follows the progress page until it sends the browser on; the last answer.
    static vtest::HttpResponse wait_for_fork(webtest::Browser& b, const std::string& progress) {
        vtest::HttpResponse r;
        for (int i = 0; i < 200; ++i) {
            r = b.get(progress);
            if (r.status != 200) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
};

TEST_F(WebForks, FormOffersTheDestinationsLeft) {
    auto b = as(olga);
    std::string page = body(b, "/ann/tools/fork");
    const auto core = team_named("core");
    EXPECT_TRUE(contains(page, "value=\"" + user_owner(*olga) + "\" checked>")) << page;
    EXPECT_TRUE(contains(page, "value=\"" + team_owner(core) + "\">"));
    EXPECT_TRUE(contains(page, "name=\"name\" value=\"Tools\""));
    EXPECT_TRUE(contains(page, "<option value=\"public\" selected>"));
    // Its own repository cannot go into the account that owns it; with no team nothing is left.
    auto owner = as(ann);
    page = body(owner, "/ann/tools/fork");
    EXPECT_TRUE(contains(page, "data-fork-disabled>")) << page;
    // The team's own repository: the team is offered last and disabled, the member's account is chosen.
    auto member = as(mia);
    page = body(member, "/teams/core/api/fork");
    EXPECT_TRUE(contains(page, "value=\"" + user_owner(*mia) + "\" checked>")) << page;
    EXPECT_TRUE(contains(page, "value=\"" + team_owner(core) + "\" disabled>"));
    EXPECT_TRUE(contains(page, "A fork of a private repository is private."));
    EXPECT_FALSE(contains(page, "<option value=\"public\""));
    // A visitor signs in first and comes back.
    auto nobody = as(nullptr);
    auto r = nobody.get("/ann/tools/fork");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location").value_or(""), "/signin?next=%2Fann%2Ftools%2Ffork");
    EXPECT_EQ(as(bob).get("/ann/secret/fork").status, 403);
}

TEST_F(WebForks, CreateRefusalsShowTheFormAgain) {
    const auto core = team_named("core");
    auto dormant = world->team("dormant", false);
    world->member(dormant, *bob, models::TeamMemberRole::Owner);
    world->repo(*bob, "taken-slug", {});
    struct Case {
        std::string name;
        const models::User* who;
        std::string path;
        Fields fields;  // over a personal fork of the user named `taken-copy`
        int status;
        std::string text;        // the form's error, or the error page's detail
        std::string field = "";  // what the error is said beside: the id of a field, or "owner" for the destinations
    };
    const std::vector<Case> cases = {
        {"blank name", bob, "/ann/tools", {{"name", "   "}}, 200, "Name, slug, and destination are required.", "fork-name"},
        {"blank slug", bob, "/ann/tools", {{"slug", " "}}, 200, "Name, slug, and destination are required.", "fork-slug"},
        {"long name", bob, "/ann/tools", {{"name", std::string(201, 'n')}}, 200, "Name must be at most 200 characters.", "fork-name"},
        {"no destination", bob, "/ann/tools", {{"owner", ""}}, 200, "Name, slug, and destination are required.", "owner"},
        // Several blank fields: one message, said beside the first of them in the form (the destinations come
        // first there), before anything the form names is looked up.
        {"blank name and slug",
         bob,
         "/ann/tools",
         {{"name", " "}, {"slug", " "}},
         200,
         "Name, slug, and destination are required.",
         "fork-name"},
        {"blank slug, no destination",
         bob,
         "/ann/tools",
         {{"slug", " "}, {"owner", ""}},
         200,
         "Name, slug, and destination are required.",
         "owner"},
        {"blank name, unknown team",
         bob,
         "/ann/tools",
         {{"name", " "}, {"owner", "team:00000000-0000-0000-0000-000000000001"}},
         200,
         "Name, slug, and destination are required.",
         "fork-name"},
        {"no colon", bob, "/ann/tools", {{"owner", "nocolon"}}, 200, "Select a fork destination.", "owner"},
        {"nothing after the colon", bob, "/ann/tools", {{"owner", "team:"}}, 200, "Select a fork destination.", "owner"},
        {"no uuid", bob, "/ann/tools", {{"owner", "team:abc"}}, 200, "Select a valid fork destination.", "owner"},
        {"another user", bob, "/ann/tools", {{"owner", user_owner(*ann)}}, 200, "Select a valid fork destination.", "owner"},
        {"kind in capitals",
         bob,
         "/ann/tools",
         {{"owner", "User:" + bob->uuid.value.to_string()}},
         200,
         "Select a valid fork destination.",
         "owner"},
        {"inactive team", bob, "/ann/tools", {{"owner", team_owner(dormant)}}, 200, "Select a valid fork destination.", "owner"},
        {"own repository", ann, "/ann/tools", {{"owner", user_owner(*ann)}}, 200, "Select a different destination.", "owner"},
        {"its own team", mia, "/teams/core/api", {{"owner", team_owner(core)}}, 200, "Select a different destination.", "owner"},
        {"slug in use", bob, "/ann/tools", {{"slug", "taken-slug"}}, 200, "That slug is already in use.", "fork-slug"},
        {"bad slug",
         bob,
         "/ann/tools",
         {{"slug", "a/b"}},
         200,
         "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'.",
         "fork-slug"},
        {"reserved slug", bob, "/ann/tools", {{"slug", "settings"}}, 409, "conflict: reserved_repo_slug"},
        {"unknown team",
         bob,
         "/ann/tools",
         {{"owner", "team:00000000-0000-0000-0000-000000000001"}},
         404,
         "not found: team with uuid '00000000-0000-0000-0000-000000000001' not found"},
        {"not a member", bob, "/ann/tools", {{"owner", team_owner(core)}}, 403, "forbidden: team_member"},
        // The slug is judged as the fork is stored, after the destination.
        {"not a member, bad slug", bob, "/ann/tools", {{"owner", team_owner(core)}, {"slug", "a/b"}}, 403, "forbidden: team_member"},
        {"own repository, bad slug",
         ann,
         "/ann/tools",
         {{"owner", user_owner(*ann)}, {"slug", "a/b"}},
         200,
         "Select a different destination.",
         "owner"},
        {"bad token", bob, "/ann/tools", {{"csrf_token", "x"}}, 403, "csrf: Verification Failed."},
        {"visibility in capitals", bob, "/ann/tools", {{"visibility", "Public"}}, 422, ""},
        {"private upstream read by nobody", bob, "/ann/secret", {}, 403, "forbidden: repo_owner"},
    };
    const auto before = world->count("select count(*) as n from repo_fork");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = as(c.who);
        auto r = b.post_form(c.path + "/fork", fork_fields(b, user_owner(*c.who), "taken-copy", c.fields));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
        if (c.status == 200) {
            const std::string page = webtest::unescaped(r.body);
            EXPECT_EQ(form_error(page), c.text);
            EXPECT_TRUE(contains(page, "data-fork-form>") || contains(page, "data-fork-disabled>"));
            // Beside the field, or under the destinations, which it describes.
            if (!contains(page, "data-fork-form>")) continue;
            if (c.field == "owner") {
                EXPECT_TRUE(contains(page, "aria-describedby=\"fork-owner-error\">")) << page;
                EXPECT_TRUE(contains(page, "id=\"fork-owner-error\">" + c.text + "</div>"));
            } else {
                webtest::expect_field_marked(r.body, c.field, c.text);
            }
        } else if (!c.text.empty()) {
            EXPECT_EQ(webtest::error_detail(r.body), c.text);
        }
    }
    EXPECT_EQ(world->count("select count(*) as n from repo_fork"), before);
    // Typed values come back trimmed.
    auto b = as(bob);
    auto r = b.post_form("/ann/tools/fork", fork_fields(b, "nocolon", " spaced ", {{"name", "  Spaced name  "}}));
    EXPECT_TRUE(contains(webtest::unescaped(r.body), "name=\"name\" value=\"Spaced name\""));
    EXPECT_TRUE(contains(webtest::unescaped(r.body), "name=\"slug\" value=\"spaced\""));
}

// A fork the store refuses part of: its repository row or its fork row refused is the store's failure (500,
// logged) and leaves neither row; its fork-created event refused is lost with a warning, the fork stands.
TEST_F(WebForks, AForkTheStoreRefusesIsAnsweredAndLogged) {
    auto upstream = world->repo(*ann, "refused-up", {.on_disk = true});
    auto b = as(bob);
    const std::string raise = "raise exception 'refused by the test';";
    struct Case {
        std::string what, table, body, slug;
        int status;
        std::string detail;
        bool made;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const auto internal = webtest::internal_lines("/ann/refused-up/fork");
    const std::vector<Case> cases = {
        {"its repository refused", "repo", raise, "refused-repo", 500, "internal server error: db_error", false, internal},
        {"its fork row refused", "repo_fork", raise, "refused-fork", 500, "internal server error: db_error", false, internal},
        {"its visibility refused",
         "repo",
         "raise exception using errcode = 'check_violation', constraint = 'valid_repo_visibility';",
         "refused-vis",
         400,
         "bad request: fork_visibility",
         false,
         {}},
        // A race the early checks lose: the unique indexes refuse it, in the words of the early checks.
        {"its slug taken meanwhile",
         "repo",
         "raise exception using errcode = 'unique_violation', constraint = 'unique_created_by_repo_slug';",
         "raced-slug",
         200,
         "That slug is already in use.",
         false,
         {}},
        {"its destination forked meanwhile",
         "repo_fork",
         "raise exception using errcode = 'unique_violation', constraint = 'unique_repo_fork_by_user';",
         "raced-fork",
         200,
         "That destination already has a fork.",
         false,
         {}},
        {"its event refused", "event", webtest::refuse_event_body("fork-created"), "event-lost", 303, "", true,
         webtest::event_lost_lines("fork-created")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = fork_fields(b, user_owner(*bob), c.slug);
        const std::string tok = webtest::take_field(fields, "csrf_token");
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, "/ann/refused-up/fork", fields, tok, "refuse_write",
            webtest::refusal_sql("refuse_write", "before insert on " + c.table, c.body));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
        if (c.status == 200) {
            EXPECT_EQ(form_error(webtest::unescaped(r.body)), c.detail);
        } else if (c.status != 303) {
            EXPECT_EQ(webtest::error_detail(r.body), c.detail);
        }
        EXPECT_EQ(world->count("select count(*) as n from repo where slug = '" + c.slug + "'"), c.made ? 1 : 0);
        EXPECT_EQ(world->count("select count(*) as n from repo_fork f join repo r on r.id = f.repo_id where r.slug = '" + c.slug + "'"),
                  c.made ? 1 : 0);
        webtest::expect_told(tail, c.lines);
        if (c.made) { EXPECT_EQ(answer(wait_for_fork(b, r.header("location").value_or(""))), std::make_pair(303, "/bob/" + c.slug)); }
    }
    (void)upstream;
}

// The fork pages while the store cannot give their forks: each is the logged 500 "db_error" of a driver
// failure, and shows no partial page.
TEST_F(WebForks, AForkPageWhoseForksTheStoreCannotGiveIsA500) {
    world->repo(*ann, "unread-up", {.on_disk = true});
    const auto copy = bobs_fork("unread-up", "unread-copy");
    const std::string progress = "/forks/" + world->run([&]() -> boost::asio::awaitable<std::string> {
        auto db = world->db();
        auto row = co_await db.query_one("select uuid::text as u from repo_fork where repo_id = " + std::to_string(copy.id.value));
        co_return row ? row->get<std::string>("u") : std::string();
    }());
    auto b = as(bob);
    for (const std::string& page : {std::string("/ann/unread-up/fork"), progress, std::string("/ann/unread-up/forks")}) {
        SCOPED_TRACE(page);
        webtest::expect_unreadable(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, page, "repo_fork");
    }
}

// Going back after a fork and sending its form again lands on the same fork's progress page, where another
// fork into that place would be refused.
TEST_F(WebForks, TheFormSentAgainLandsOnTheForkItMade) {
    auto upstream = world->repo(*ann, "forked-once", {.on_disk = true});
    auto b = as(bob);
    auto sent = webtest::send_form_twice(b, "/ann/forked-once/fork", "/ann/forked-once/fork",
                                         {{"name", "Once copy"}, {"slug", "once-copy"}, {"owner", user_owner(*bob)}});
    ASSERT_EQ(sent.first.status, 303) << sent.first.body.substr(0, 400);
    const std::string progress = sent.first.header("location").value_or("");
    EXPECT_TRUE(progress.starts_with("/forks/")) << progress;
    EXPECT_EQ(sent.second.status, 303) << sent.second.body.substr(0, 400);
    EXPECT_EQ(sent.second.header("location").value_or(""), progress);
    EXPECT_EQ(world->count("select count(*) as n from repo_fork where upstream_repo_id = " + std::to_string(upstream.id.value)), 1);
    EXPECT_EQ(answer(wait_for_fork(b, progress)), std::make_pair(303, std::string("/bob/once-copy")));
}

TEST_F(WebForks, ForkIsFollowedUntilReadyThenListed) {
    auto upstream = world->repo(*ann, "forked-up", {.name = "Forked up", .on_disk = true});
    auto b = as(bob);
    auto r = b.post_form("/ann/forked-up/fork", fork_fields(b, user_owner(*bob), "my-copy", {{"next", "/elsewhere"}}));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 400);
    const std::string progress = r.header("location").value_or("");
    ASSERT_TRUE(progress.starts_with("/forks/")) << progress;
    // Only its owner and staff follow it.
    EXPECT_EQ(webtest::error_detail(as(mia).get(progress).body), "forbidden: repo_owner");
    auto done = wait_for_fork(b, progress);
    EXPECT_EQ(answer(done), std::make_pair(303, std::string("/bob/my-copy")));
    EXPECT_EQ(answer(as(boss).get(progress)), std::make_pair(303, std::string("/bob/my-copy")));
    // Who may follow it is judged before a finished fork sends on: one who may not still hears so; a visitor is
    // sent to sign in before any fork is looked up.
    auto finished = as(mia).get(progress);
    EXPECT_EQ(finished.status, 403);
    EXPECT_EQ(webtest::error_detail(finished.body), "forbidden: repo_owner");
    auto visitor = webtest::Browser(*srv).get("/forks/00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(visitor.status, 303);
    EXPECT_TRUE(visitor.header("location").value_or("").starts_with("/signin")) << visitor.header("location").value_or("");
    // The page's own polling is sent on by htmx.
    auto polled = b.get(progress, {{"HX-Request", "true"}});
    EXPECT_EQ(polled.header("hx-redirect").value_or(""), "/bob/my-copy");
    EXPECT_TRUE(contains(body(b, "/bob/my-copy"), "Forked from <a href=\"/ann/forked-up\">ann/forked-up</a>"));
    // A second fork into the same place is refused.
    r = b.post_form("/ann/forked-up/fork", fork_fields(b, user_owner(*bob), "my-copy-2"));
    EXPECT_EQ(form_error(webtest::unescaped(r.body)), "That destination already has a fork.");
    // The list shows it to anyone who reads it.
    const std::string list = body(b, "/ann/forked-up/forks");
    EXPECT_TRUE(contains(list, "data-fork=\"/bob/my-copy\"")) << list;
    EXPECT_TRUE(contains(list, "data-fork-status=\"completed\""));
    EXPECT_TRUE(contains(body(b, "/ann/tools/forks"), "No forks yet."));
    (void)upstream;
}

// Every page that says what a fork was made from names the upstream as its owner and repository, as the
// repository's own header does, without the path's leading slash.
TEST_F(WebForks, EveryPageNamesTheUpstreamAsOwnerAndRepository) {
    world->repo(*ann, "named-up", {.on_disk = true});
    auto b = as(bob);
    auto r = b.post_form("/ann/named-up/fork", fork_fields(b, user_owner(*bob), "named-copy"));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 400);
    const std::string progress = r.header("location").value_or("");
    wait_for_fork(b, progress);
    const std::string fork_uuid = progress.substr(7);
    world->exec("update repo_fork set status = 'pending' where uuid = '" + fork_uuid + "'");
    pg::Executor db = world->db();
    const std::string repo_uuid = world->run(models::repo::find_by_username(db, "bob", "named-copy"))->uuid.to_string();
    auto staff = as(boss);
    struct Case {
        webtest::Browser* who;
        std::string page;
    };
    for (const auto& c : {Case{&b, progress}, Case{&b, "/bob/named-copy"}, Case{&b, "/profile/repos/" + repo_uuid},
                          Case{&staff, "/staff/repos/" + repo_uuid}}) {
        SCOPED_TRACE(c.page);
        const std::string page = body(*c.who, c.page);
        EXPECT_TRUE(contains(page, "orked from <a href=\"/ann/named-up\">ann/named-up</a>")) << page;
        EXPECT_FALSE(contains(page, ">/ann/named-up</a>"));
    }
}

TEST_F(WebForks, PrivateForksStayPrivateAndHiddenFromOthers) {
    world->repo(*ann, "shared-up", {.on_disk = true});
    const auto core = team_named("core");
    // A member forks the team's private repository; asking for public changes nothing.
    auto m = as(mia);
    auto r = m.post_form("/teams/core/api/fork", fork_fields(m, user_owner(*mia), "api-copy", {{"visibility", "public"}}));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 400);
    wait_for_fork(m, r.header("location").value_or(""));
    EXPECT_EQ(world->count("select count(*) as n from repo where slug = 'api-copy' and visibility = 'private'"), 1);
    // A private fork of a public repository, into a team.
    auto o = as(olga);
    r = o.post_form("/ann/shared-up/fork", fork_fields(o, team_owner(core), "team-copy", {{"visibility", "private"}}));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 400);
    wait_for_fork(o, r.header("location").value_or(""));
    auto p = as(bob);
    r = p.post_form("/ann/shared-up/fork", fork_fields(p, user_owner(*bob), "bob-copy"));
    ASSERT_EQ(r.status, 303);
    wait_for_fork(p, r.header("location").value_or(""));
    struct Case {
        const models::User* who;
        bool sees_team_copy;
    };
    for (const Case c : {Case{nullptr, false}, Case{bob, false}, Case{ann, false}, Case{mia, true}, Case{olga, true}, Case{boss, true}}) {
        SCOPED_TRACE(c.who ? c.who->username.value : "nobody");
        auto b = as(c.who);
        const std::string list = body(b, "/ann/shared-up/forks");
        EXPECT_TRUE(contains(list, "data-fork=\"/bob/bob-copy\"")) << list;
        EXPECT_EQ(contains(list, "data-fork=\"/teams/core/team-copy\""), c.sees_team_copy);
        if (c.sees_team_copy) { EXPECT_TRUE(contains(list, "<td><a href=\"/teams/core\">")); }
    }
    // A public fork repository that is archived is listed to everyone; one that is deleted or switched off only
    // to who may manage it (its creator) and to staff.
    struct State {
        std::string set;
        bool others_see;
    };
    for (const State& st :
         {State{"status = 'archived'", true}, State{"status = 'deleted'", false}, State{"status = 'active', is_active = false", false}}) {
        world->exec("update repo set " + st.set + " where slug = 'bob-copy'");
        for (const models::User* who : std::vector<const models::User*>{nullptr, ann, mia, bob, boss}) {
            SCOPED_TRACE(st.set + " as " + (who ? who->username.value : "nobody"));
            auto b = as(who);
            EXPECT_EQ(contains(body(b, "/ann/shared-up/forks"), "data-fork=\"/bob/bob-copy\""), st.others_see || who == bob || who == boss);
        }
    }
    world->exec("update repo set status = 'active', is_active = true where slug = 'bob-copy'");
}

TEST_F(WebForks, ProgressPageStopsOnAFailedFork) {
    world->repo(*ann, "fails-up", {.on_disk = true});
    auto b = as(bob);
    auto r = b.post_form("/ann/fails-up/fork", fork_fields(b, user_owner(*bob), "fails-copy"));
    ASSERT_EQ(r.status, 303);
    const std::string progress = r.header("location").value_or("");
    wait_for_fork(b, progress);
    world->exec("update repo_fork set status = 'failed' where uuid = '" + progress.substr(7) + "'");
    std::string page = body(b, progress);
    EXPECT_TRUE(contains(page, "data-fork-failed>")) << page;
    EXPECT_FALSE(contains(page, "hx-trigger=\"every 3s\""));
    world->exec("update repo_fork set status = 'pending' where uuid = '" + progress.substr(7) + "'");
    page = body(b, progress);
    EXPECT_TRUE(contains(page, "hx-get=\"" + progress + "\" hx-trigger=\"every 3s\"")) << page;
    EXPECT_FALSE(contains(page, "data-fork-failed>"));
    // A failed fork holds no destination: the account may fork again, under another slug.
    world->exec("update repo_fork set status = 'failed' where uuid = '" + progress.substr(7) + "'");
    r = b.post_form("/ann/fails-up/fork", fork_fields(b, user_owner(*bob), "fails-copy"));
    EXPECT_EQ(form_error(webtest::unescaped(r.body)), "That slug is already in use.");
    r = b.post_form("/ann/fails-up/fork", fork_fields(b, user_owner(*bob), "fails-copy-2"));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(b.get("/forks/not-a-uuid").status, 400);
    EXPECT_EQ(b.get("/forks/00000000-0000-0000-0000-000000000002").status, 404);
    auto nobody = as(nullptr);
    EXPECT_TRUE(nobody.get(progress).header("location").value_or("").starts_with("/signin?next="));
}

TEST_F(WebForks, APullFromAForkMergesAndLosesItsHiddenHead) {
    auto upstream = world->repo(*ann, "merge-up", {.on_disk = true});
    auto fork = bobs_fork("merge-up", "merge-copy");
    const std::string tip = world->commit(fork, "from-fork", "fork.txt", "from the fork\n", "main");
    auto p = world->pull(upstream, *bob, {.source_ref = "from-fork", .source = fork, .title = "From the fork"});
    auto o = as(ann);
    auto r = o.post_form("/ann/merge-up/pulls/" + std::to_string(p.number) + "/merge", {{"csrf_token", token(o)}});
    EXPECT_EQ(answer(r), std::make_pair(303, "/ann/merge-up/pulls/" + std::to_string(p.number)));
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where status = 'merged' and id = " + std::to_string(p.id.value)), 1);
    const std::string dir = world->repo_dir(upstream);
    EXPECT_EQ(vtest::git_cli::rev(dir, "main"), tip);
    EXPECT_EQ(vtest::git_cli::sh("git -C " + vtest::git_cli::quote(dir) + " for-each-ref refs/pulls"), "");
}

TEST_F(WebForks, CommitPagesOfAForkPullOpenToWhoSeesThePull) {
    auto upstream = world->repo(*ann, "heads-up", {.on_disk = true});
    auto fork = bobs_fork("heads-up", "heads-copy");
    auto b = as(bob);
    const std::string tip = world->commit(fork, "from-fork", "fork.txt", "from the fork\n", "main");
    auto p = world->pull(upstream, *bob, {.source_ref = "from-fork", .source = fork, .title = "From the fork"});
    const std::string pull_path = "/ann/heads-up/pulls/" + std::to_string(p.number);
    // The pull page brings the fork's commit into the upstream under the pull's hidden head, and links it.
    const std::string shown = body(b, pull_path);
    EXPECT_TRUE(contains(shown, "/ann/heads-up/commit/" + tip)) << shown;
    const std::string dir = world->repo_dir(upstream);
    ASSERT_EQ(vtest::git_cli::rev(dir, "refs/pulls/" + std::to_string(p.number) + "/head"), tip);
    const std::vector<std::string> pages = {"/ann/heads-up/commit/" + tip, "/ann/heads-up/commit/" + tip + "/diff/1",
                                            "/ann/heads-up/commit/" + tip + "/tree", "/ann/heads-up/commit/" + tip + "/tree/blob/fork.txt",
                                            "/ann/heads-up/commit/" + tip + "/tree/raw/fork.txt"};
    struct Case {
        const char* state;
        const models::User* who;
        int status;
    };
    const std::vector<Case> cases = {
        // A public pull from a public fork: whoever reads the upstream.
        {"public", nullptr, 200},
        {"public", olga, 200},
        {"public", bob, 200},
        {"public", ann, 200},
        // A private pull: its author and the upstream's writers.
        {"private pull", nullptr, 404},
        {"private pull", olga, 404},
        {"private pull", bob, 200},
        {"private pull", ann, 200},
        {"private pull", boss, 200},
        // Archived, the upstream shows the private pull to the same viewers as its pull page does.
        {"archived", nullptr, 404},
        {"archived", olga, 404},
        {"archived", bob, 200},
        {"archived", ann, 200},
        {"archived", boss, 200},
        // A pull from a private fork: only who may read the fork, the upstream's owner not included.
        {"private source", nullptr, 404},
        {"private source", olga, 404},
        {"private source", ann, 404},
        {"private source", bob, 200},
        {"private source", boss, 200},
    };
    std::string state;
    for (const Case& c : cases) {
        if (state != c.state) {
            state = c.state;
            if (state == "private pull")
                world->exec("update repo_pull set visibility = 'private' where id = " + std::to_string(p.id.value));
            if (state == "archived") world->alter_repo(upstream, "status = 'archived'");
            if (state == "private source") {
                world->alter_repo(upstream, "status = 'active'");
                world->alter_repo(fork, "visibility = 'private'");
            }
        }
        for (const auto& page : pages) {
            SCOPED_TRACE(state + " " + (c.who ? c.who->username.value : "nobody") + " " + page);
            auto v = as(c.who);
            auto answer = v.get(page);
            EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
            if (c.status == 200 && page.ends_with(tip)) { EXPECT_TRUE(contains(answer.body, tip)); }
        }
    }
}

// The tree page of a commit that only a visible pull's hidden head reaches links its comparison and its
// downloads as any commit's tree page does, and those routes serve that commit to whoever sees the pull, and
// to nobody else.
TEST_F(WebForks, TheTreeOfAForkPullsCommitLinksACompareAndDownloadsThatServeIt) {
    auto upstream = world->repo(*ann, "heads-links", {.on_disk = true});
    auto fork = bobs_fork("heads-links", "links-copy");
    const std::string tip = world->commit(fork, "linked", "linked.txt", "from the fork\n", "main");
    auto p = world->pull(upstream, *bob, {.source_ref = "linked", .source = fork, .title = "Linked"});
    // The pull page brings the commit in under the pull's hidden head.
    ASSERT_EQ(as(olga).get("/ann/heads-links/pulls/" + std::to_string(p.number)).status, 200);

    const std::string compare = "/ann/heads-links/compare?source=main&target=" + tip;
    const std::string tar = "/ann/heads-links/archive/heads-links-" + tip + ".tar.gz";
    const std::string zip = "/ann/heads-links/archive/heads-links-" + tip + ".zip";
    auto reader = as(olga);
    const std::string tree = webtest::unescaped(body(reader, "/ann/heads-links/commit/" + tip + "/tree"));
    for (const auto& link : {compare, tar, zip}) EXPECT_TRUE(contains(tree, "href=\"" + link + "\"")) << link << "\n" << tree;
    const std::string file = webtest::unescaped(body(reader, "/ann/heads-links/commit/" + tip + "/tree/blob/linked.txt"));
    EXPECT_TRUE(contains(file, "href=\"" + compare + "\"")) << file;
    // No branch of the upstream holds the commit: its History is the pull's commits, and the navigation's
    // Commits entry stays the repository's. A commit of a branch keeps the branch's history.
    const std::string pull_commits = "/ann/heads-links/pulls/" + std::to_string(p.number) + "#pull-commits-heading";
    for (const auto* page : {&tree, &file}) {
        EXPECT_TRUE(contains(*page, "href=\"" + pull_commits + "\">History</a>")) << *page;
        EXPECT_TRUE(contains(*page, "href=\"/ann/heads-links/commits\">Commits</a>"));
    }
    const std::string base = vtest::git_cli::rev(world->repo_dir(upstream), "main");
    EXPECT_TRUE(contains(webtest::unescaped(body(reader, "/ann/heads-links/commit/" + base + "/tree")),
                         "href=\"/ann/heads-links/commits\">History</a>"));

    const std::string compared = webtest::unescaped(body(reader, compare));
    EXPECT_TRUE(contains(compared, "data-compare-target=\"" + tip + "\"")) << compared.substr(0, 300);
    EXPECT_TRUE(contains(compared, "linked.txt"));
    auto one_diff = reader.get("/ann/heads-links/compare-diff?source=main&target=" + tip + "&index=1");
    EXPECT_EQ(one_diff.status, 200) << one_diff.body.substr(0, 300);
    EXPECT_TRUE(contains(one_diff.body, "from the fork"));
    for (const auto& [link, type] : {std::pair{tar, "application/gzip"}, std::pair{zip, "application/zip"}}) {
        auto download = reader.get(link);
        EXPECT_EQ(download.status, 200) << link << ": " << download.body.substr(0, 300);
        EXPECT_EQ(download.header("content-type").value_or(""), type) << link;
        EXPECT_FALSE(download.body.empty()) << link;
    }

    // Once the pull is private, a stranger to it is refused all of it, as the tree page itself refuses them.
    world->exec("update repo_pull set visibility = 'private' where id = " + std::to_string(p.id.value));
    auto stranger = as(olga);
    for (const auto& link : {"/ann/heads-links/commit/" + tip + "/tree", compare,
                             "/ann/heads-links/compare-diff?source=main&target=" + tip + "&index=1", tar, zip}) {
        auto refused = stranger.get(link);
        EXPECT_EQ(refused.status, 404) << link;
    }
    EXPECT_EQ(as(bob).get(tar).status, 200);
}

TEST_F(WebForks, AForksComparePageOffersAPullIntoItsUpstream) {
    auto upstream = world->repo(*ann, "pair-up", {.on_disk = true});
    world->commit(upstream, "up-only", "up.txt", "upstream\n", "main");
    auto fork = bobs_fork("pair-up", "pair-copy");
    auto b = as(bob);
    world->commit(fork, "one-change", "one.txt", "one\n", "main");
    world->commit(fork, "two-changes", "a.txt", "a\n", "main");
    world->commit(fork, "two-changes", "b.txt", "b\n");

    // The fork's compare page: a pull within the fork, and the same one into the upstream's branch of the base's name.
    std::string page = webtest::unescaped(body(b, "/bob/pair-copy/compare?source=main&target=one-change"));
    const std::string offer = "/ann/pair-up/pulls/create?source_repo=bob%2Fpair-copy&source_ref=one-change&target_ref=main";
    EXPECT_TRUE(contains(page, "href=\"" + offer + "\" data-create-upstream-pull>")) << page;
    EXPECT_TRUE(contains(page, "data-create-pull>"));
    // A revision compared with itself offers no pull within the fork, but still one into the upstream.
    page = webtest::unescaped(body(b, "/bob/pair-copy/compare?source=main&target=main"));
    EXPECT_FALSE(contains(page, "data-create-pull>")) << page;
    EXPECT_TRUE(contains(page, "data-pull-same>"));
    EXPECT_TRUE(contains(page, "data-create-upstream-pull>"));

    // The form the offer opens starts from the offer's texts alone: no title, no lists of repositories or
    // branches, nothing read from Git.
    auto field = [](const std::string& html, const std::string& id) {
        auto at = html.find("id=\"" + id + "\"");
        if (at == std::string::npos) return std::string();
        at = html.find("value=\"", at) + 7;
        return html.substr(at, html.find('"', at) - at);
    };
    struct Case {
        std::string url;
        std::string source_repo, source_ref;
    };
    const std::vector<Case> cases = {
        {offer, "bob/pair-copy", "one-change"},
        {"/ann/pair-up/pulls/create?source_repo=bob/pair-copy&source_ref=two-changes", "bob/pair-copy", "two-changes"},
        {"/ann/pair-up/pulls/create", "ann/pair-up", "main"},
        {"/bob/pair-copy/pulls/create?source_ref=one-change", "bob/pair-copy", "one-change"},
        {"/bob/pair-copy/pulls/create?source_ref=main", "bob/pair-copy", "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string form = webtest::unescaped(body(b, c.url));
        EXPECT_TRUE(contains(form, "id=\"field-title\"")) << form;
        EXPECT_EQ(field(form, "field-title"), "");
        EXPECT_EQ(field(form, "field-source_repo"), c.source_repo);
        EXPECT_EQ(field(form, "field-source_ref"), c.source_ref);
        EXPECT_FALSE(contains(form, "<datalist")) << form;
    }
    // The form sent as the offer filled it opens the pull into the upstream.
    Fields sent = {{"source_repo", "bob/pair-copy"},
                   {"source_ref", "one-change"},
                   {"target_ref", "main"},
                   {"title", "change one.txt"},
                   {"csrf_token", token(b)}};
    auto r = b.post_form("/ann/pair-up/pulls/create", sent);
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 400);
    EXPECT_TRUE(r.header("location").value_or("").starts_with("/ann/pair-up/pulls/"));
    // The offer leads to the upstream's own form, which refuses a viewer who no longer reads the upstream.
    world->alter_repo(upstream, "visibility = 'private'");
    page = webtest::unescaped(body(b, "/bob/pair-copy/compare?source=main&target=one-change"));
    EXPECT_TRUE(contains(page, "href=\"" + offer + "\" data-create-upstream-pull>")) << page;
    EXPECT_EQ(b.get(offer).status, 403);
}

TEST_F(WebForks, ListShowsTheNewestHundredAndSaysSo) {
    auto upstream = world->repo(*ann, "popular", {});
    const std::string up = std::to_string(upstream.id.value);
    world->exec(
        "insert into user_ (username, email, name) select 'many' || g, 'many' || g || '@example.com', "
        "case when g = 150 then '   ' else 'Many ' || g end from generate_series(1, 150) g");
    world->exec("insert into repo (created_by_id, name, slug) select id, 'Popular', 'popular' from user_ where username ~ '^many[0-9]+$'");
    // All made at one time: the later insert comes first.
    world->exec(
        "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, status, created_at) "
        "select r.id, " +
        up +
        ", r.created_by_id, r.created_by_id, 'completed', '2026-01-01T00:00:00Z' "
        "from repo r join user_ u on u.id = r.created_by_id where u.username ~ '^many[0-9]+$' order by r.id");
    auto b = as(nullptr);
    const std::string list = body(b, "/ann/popular/forks");
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = list.find("<tr data-fork=", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, 100u);
    EXPECT_TRUE(contains(list, "data-forks-cut>"));
    EXPECT_LT(list.find("data-fork=\"/many150/popular\""), list.find("data-fork=\"/many149/popular\""));
    EXPECT_FALSE(contains(list, "data-fork=\"/many50/popular\""));
    // A name of white space only shows the username.
    EXPECT_TRUE(contains(list, "<td><a href=\"/many150\">many150</a></td>")) << list.substr(0, 3000);
}

TEST_F(WebForks, TheLimitCountsOnlyTheForksTheViewerMayRead) {
    // Newest first: `hidden` private forks made after `shown` public ones; a visitor reads only the public.
    struct Case {
        std::string slug;
        int hidden, shown;
        std::size_t rows;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"crowded", 120, 3, 3, false},
        {"buried", 250, 101, 100, true},
        {"exact", 30, 100, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        auto upstream = world->repo(*ann, c.slug, {});
        const std::string up = std::to_string(upstream.id.value);
        const std::string who = "'" + c.slug + "' || g";
        world->exec("insert into user_ (username, email, name) select " + who + ", " + who +
                    " || '@example.com', 'F ' || g "
                    "from generate_series(1, " +
                    std::to_string(c.hidden + c.shown) + ") g");
        world->exec(
            "insert into repo (created_by_id, name, slug, visibility) select u.id, 'Copy', 'copy', "
            "case when substr(u.username, " +
            std::to_string(c.slug.size() + 1) + ")::int > " + std::to_string(c.shown) +
            " then 'private' else 'public' end from user_ u where u.username ~ '^" + c.slug + "[0-9]+$'");
        // The public ones first, an hour earlier; the private ones after them.
        world->exec(
            "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, status, created_at) "
            "select r.id, " +
            up +
            ", r.created_by_id, r.created_by_id, 'completed', "
            "case r.visibility when 'public' then timestamptz '2026-01-01T00:00:00Z' else timestamptz '2026-01-01T01:00:00Z' end "
            "from repo r join user_ u on u.id = r.created_by_id where u.username ~ '^" +
            c.slug + "[0-9]+$' order by r.id");
        auto b = as(nullptr);
        const std::string list = body(b, "/ann/" + c.slug + "/forks");
        std::size_t rows = 0;
        for (std::size_t at = 0; (at = list.find("<tr data-fork=", at)) != std::string::npos; ++at) ++rows;
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(contains(list, "data-forks-cut>"), c.cut);
        EXPECT_TRUE(contains(list, "data-fork=\"/" + c.slug + std::to_string(c.shown) + "/copy\"")) << "the newest public fork";
        EXPECT_FALSE(contains(list, "data-fork=\"/" + c.slug + std::to_string(c.shown + 1) + "/copy\"")) << "a private one";
        // Its owner sees a private fork among them, the newest of all.
        const auto owner = world->user(c.slug + "_own");
        const std::string own = std::to_string(owner.id.value);
        world->exec("insert into repo (created_by_id, name, slug, visibility) values (" + own + ", 'Mine', 'mine', 'private')");
        world->exec(
            "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, status, created_at) "
            "select r.id, " +
            up +
            ", r.created_by_id, r.created_by_id, 'completed', '2026-01-01T02:00:00Z' "
            "from repo r where r.created_by_id = " +
            own);
        auto o = as(&owner);
        const std::string mine = body(o, "/ann/" + c.slug + "/forks");
        EXPECT_TRUE(contains(mine, "data-fork=\"/" + c.slug + "_own/mine\""));
        EXPECT_FALSE(contains(body(b, "/ann/" + c.slug + "/forks"), "data-fork=\"/" + c.slug + "_own/mine\""));
    }
}

TEST_F(WebForks, WhoSeesTheForkPagesOfWhichRepository) {
    auto archived = world->repo(*ann, "shut-forks", {});
    world->alter_repo(archived, "status = 'archived'");
    auto deleted = world->repo(*ann, "gone-forks", {});
    world->alter_repo(deleted, "status = 'deleted'");
    struct Case {
        const models::User* who;
        std::string repo;
        int list;  // GET <repo>/forks
        int form;  // GET <repo>/fork
    };
    const std::vector<Case> cases = {
        {nullptr, "/ann/tools", 200, 303},      {bob, "/ann/tools", 200, 200},       {ann, "/ann/tools", 200, 200},
        {boss, "/ann/tools", 200, 200},         {nullptr, "/ann/secret", 303, 303},  {bob, "/ann/secret", 403, 403},
        {ann, "/ann/secret", 200, 200},         {boss, "/ann/secret", 200, 200},     {bob, "/teams/core/api", 403, 403},
        {mia, "/teams/core/api", 200, 200},     {olga, "/teams/core/api", 200, 200}, {bob, "/ann/shut-forks", 200, 200},
        {nullptr, "/ann/shut-forks", 200, 303}, {bob, "/ann/gone-forks", 404, 404},  {ann, "/ann/gone-forks", 404, 404},
        {boss, "/ann/gone-forks", 404, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " + c.repo);
        auto b = as(c.who);
        EXPECT_EQ(b.get(c.repo + "/forks").status, c.list);
        EXPECT_EQ(b.get(c.repo + "/fork").status, c.form);
    }
}

}  // namespace
}  // namespace webforks
