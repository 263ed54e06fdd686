// The pull create and edit forms over HTTP against the real server: what the pages fill in and offer, what the
// submissions refuse on the form again and what they store (events, hidden heads, attachments, follow-ups),
// and who reaches them on which repository.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "vtest/git_cli.hpp"
#include "pull_fixture.hpp"

namespace webpulls {
namespace {

using webthreads::Fields;
using webthreads::Part;

// Fixture for the form tests. Its helpers read controls and errors out of returned pages, build
// submissions, and query the database and the repositories on disk, so a test can compare what an
// answer says with what was stored. They are static and work through the shared `world`, so rows
// of one test can be met by another's queries: give each test repository slugs and titles of its
// own.
class WebPullForms : public WebPulls {
protected:
    static std::string field(const std::string& html, const std::string& name) { return webtest::Browser::form_value(html, name); }
    // The shown form error, decoded; empty when there is none.
    static std::string form_error(const std::string& html) {
        // The error is what stands between this marker and the next "</div>". The text is
        // unescaped here as well, although several callers pass a page they have already
        // unescaped; that works because the expected messages hold nothing that reads as an
        // entity. Without a closing tag the cut runs to the end of the page.
        const std::string mark = "data-form-error>";
        auto at = html.find(mark);
        if (at == std::string::npos) return "";
        at += mark.size();
        return webtest::unescaped(html.substr(at, html.find("</div>", at) - at));
    }
    // A submission that can pass as it stands: feature into main within ann/tools. Tests use
    // `extra` to replace a default or add a field. The token is read through `b`, so the fields
    // should be sent by that same browser; a test that sends one set from several browsers has to
    // put in each one's own token.
    static Fields create_fields(webtest::Browser& b, const std::string& title, const Fields& extra = {}) {
        return merged({{"source_repo", "ann/tools"},
                       {"source_ref", "feature"},
                       {"target_ref", "main"},
                       {"title", title},
                       {"body", "Body of " + title},
                       {"csrf_token", token(b)}},
                      extra);
    }
    // Leaves source_ref and target_ref out on purpose. Sending either of them, even empty, is
    // already a request to change the branches and is refused to a repository owner who did not
    // make the pull, so a test adds them only when it means that. The default body differs from
    // what a pull normally holds, which makes the edit a change of content.
    static Fields edit_fields(webtest::Browser& b, const std::string& title, const Fields& extra = {}) {
        return merged({{"title", title}, {"body", "edited body"}, {"status", "open"}, {"csrf_token", token(b)}}, extra);
    }
    // Counts events by the JSON summary, where ->> yields text, so the number is compared as a
    // string. The repository is matched by slug without its owner: two repositories with one slug
    // under different owners would be counted together.
    static std::int64_t events(const std::string& kind, const std::string& repo_slug, std::int32_t number) {
        return world->count("select count(*) as n from event where kind = '" + kind + "' and summary->>'repo_slug' = '" + repo_slug +
                            "' and summary->>'pull_number' = '" + std::to_string(number) + "'");
    }
    // Whether pull <number> of `repo` meets an SQL condition on its row ("status = 'draft'").
    static bool pull_is(const models::Repo& repo, std::int32_t number, const std::string& condition) {
        // The condition is pasted into the SQL as it is, so it must be a complete expression with
        // its own quotes. The result is false both when the condition fails and when no such pull
        // exists; use it for positive expectations, since a negative one would pass on a missing
        // pull.
        return world->count("select count(*) as n from repo_pull where target_repo_id = " + std::to_string(repo.id.value) +
                            " and number = " + std::to_string(number) + " and " + condition) == 1;
    }
    static std::string rev(const models::Repo& repo, const std::string& name) {
        // Asks git directly in the repository's directory, past the server. With --verify a name
        // that does not resolve makes git fail, and -q keeps it quiet, so a missing ref comes back
        // as an empty string that tests can compare with.
        auto r = vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " rev-parse -q --verify " +
                                     vtest::git_cli::quote(name));
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return r.status == 0 ? out : "";
    }
    // The number at the end of a redirect's location: "/ann/into/pulls/4" gives 4. A location with
    // no slash, or with no digits after the last one, gives 0, so a redirect to somewhere else
    // does not pass for a real pull.
    static std::int32_t number_in(const std::string& location) {
        auto at = location.rfind('/');
        return at == std::string::npos ? 0 : std::atoi(location.c_str() + at + 1);
    }
    // `count` hands back the column named n, so it serves to fetch an id as well as a total. The
    // fixture's team 'core' has to exist before this is called.
    static models::TeamId core_id() { return models::TeamId{world->count("select id as n from team where slug = 'core'")}; }
};

TEST_F(WebPullForms, CreatePageFillsTheFormFromTheQueryAndTheRepository) {
    auto a = as(ann);
    const std::string page = body(a, "/ann/tools/pulls/create");
    // With no query both branches start at main. That pair is refused on submission as identical
    // refs, so the untouched form is a starting point and not yet something that can be sent.
    EXPECT_EQ(field(page, "source_repo"), "ann/tools");
    EXPECT_EQ(field(page, "source_ref"), "main");
    EXPECT_EQ(field(page, "target_ref"), "main");
    EXPECT_EQ(field(page, "title"), "");
    // `next` carries the page's own address, query included, as the ?source_ref=fix case below
    // shows.
    EXPECT_EQ(field(page, "next"), "/ann/tools/pulls/create");
    EXPECT_TRUE(contains(page, "<title>Ann Owner / Tools create pull")) << page.substr(0, 400);
    EXPECT_TRUE(contains(page, "name=\"visibility\" value=\"private\"")) << "a public repository offers the choice";
    EXPECT_EQ(form_error(page), "");

    struct Case {
        std::string query, key, shown;
    };
    // Each row reads one control after one query. Blanks and slashes are treated differently:
    // "%20%2Fbob%2Ftools%2F%20" is " /bob/tools/ " and comes out as "bob/tools"; "%20" counts as
    // not given and falls back to ann/tools; "%2F" was given, so no default steps in, and trimming
    // the slash leaves an empty control.
    const std::vector<Case> cases = {
        {"?source_repo=%20%2Fbob%2Ftools%2F%20", "source_repo", "bob/tools"},
        {"?source_repo=%2F", "source_repo", ""},
        {"?source_repo=%20", "source_repo", "ann/tools"},
        {"?source_ref=%20fix%20", "source_ref", "fix"},
        {"?source_ref=%20%20", "source_ref", "main"},
        {"?target_ref=feature/x", "target_ref", "feature/x"},
        {"?source_ref=fix", "next", "/ann/tools/pulls/create?source_ref=fix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(field(body(a, "/ann/tools/pulls/create" + c.query), c.key), c.shown);
    }
    // A key given twice is a bad request; neither value is picked over the other.
    EXPECT_EQ(a.get("/ann/tools/pulls/create?source_ref=a&source_ref=b").status, 400);

    auto o = as(olga);
    const std::string team_page = body(o, "/teams/core/api/pulls/create");
    // A team's repository is written with the leading "teams/". Without it the submission would
    // take "core" for a username and fail to find the source.
    EXPECT_EQ(field(team_page, "source_repo"), "teams/core/api") << "the form that reads back as this repository";
    EXPECT_TRUE(contains(team_page, "This pull will be private.")) << "a private repository's pulls are private";
    EXPECT_FALSE(contains(team_page, "name=\"visibility\" value=\"private\""));

    // Nobody signed in is sent to sign in, whether the repository exists or not.
    auto v = as(nullptr);
    // One path names a repository that exists and the other does not. The answers have to look
    // alike, or a visitor could learn from them which repositories are there.
    for (const std::string path : {"/ann/tools/pulls/create?source_ref=fix", "/ann/nothing/pulls/create"}) {
        auto r = v.get(path);
        EXPECT_EQ(r.status, 303) << path;
        // rfind with position 0 is a test for a prefix: it yields 0 only when the location starts
        // with the text, and npos otherwise.
        EXPECT_EQ(r.header("location").value_or("").rfind("/signin?next=", 0), 0u) << path;
    }
    // The whole address is percent-encoded into one value: "/" becomes %2F, "?" becomes %3F and
    // "=" becomes %3D. Left bare, its own query would be hard to tell from the sign-in page's.
    EXPECT_EQ(v.get("/ann/tools/pulls/create?source_ref=fix").header("location").value_or(""),
              "/signin?next=%2Fann%2Ftools%2Fpulls%2Fcreate%3Fsource_ref%3Dfix");
}

// The same repository is opened by a member and by an outsider, since the rule depends on the
// viewer as much as on the repository. The choice and the data-force-private mark are both checked
// on both pages, so a page that shows the two together, or neither, fails.
TEST_F(WebPullForms, CreatePageOffersThePrivateChoiceByTheRepositorysRule) {
    auto strict = world->repo(*olga, "strict", {.team = core_id(), .on_disk = true});
    // The setting is written straight to the repository's row, so this test depends on how the
    // create page reads it and not on any settings form.
    world->alter_repo(strict, "require_private_pulls = true");
    auto m = as(mia);
    const std::string member_page = body(m, "/teams/core/strict/pulls/create");
    EXPECT_TRUE(contains(member_page, "name=\"visibility\" value=\"private\"")) << "a member chooses";
    EXPECT_FALSE(contains(member_page, "data-force-private"));
    auto b = as(bob);
    const std::string outsider_page = body(b, "/teams/core/strict/pulls/create");
    EXPECT_FALSE(contains(outsider_page, "name=\"visibility\" value=\"private\""));
    EXPECT_TRUE(contains(outsider_page, "data-force-private")) << "an outsider's pull is private whatever they choose";
}

TEST_F(WebPullForms, WhoReachesTheCreatePage) {
    // Two public repositories of one team that differ in policy. Under 'team' the member mia gets
    // the form; under 'owner' she is refused while olga and the staff user boss pass. The refusal
    // texts differ too, so a mix-up of the two policies shows.
    auto members_only = world->repo(*olga, "members-only", {.team = core_id(), .on_disk = true});
    world->alter_repo(members_only, "public_repo_pull_policy = 'team'");
    auto owners_only = world->repo(*olga, "owners-only", {.team = core_id(), .on_disk = true});
    world->alter_repo(owners_only, "public_repo_pull_policy = 'owner'");
    const std::string members = "Pull creation is limited to team members, repo owners, and staff for this public repo.";
    const std::string owners = "Pull creation is limited to repo owners and staff for this public repo.";
    const std::string archived = "Archived repos are read-only.";
    // The fixture's repositories: public, private, a team's private one, archived and deleted.
    struct Case {
        // Null stands for a browser with nobody signed in, here and in the other tables of this
        // kind.
        const models::User* who;
        std::string repo;
        int status;
        std::string refusal;  // the 403 form's text
    };
    // The rows also fix the order of the checks. A deleted repository gives 303 to a visitor and
    // 404 to a signed-in user, so sign-in comes before the lookup. An archived one refuses its
    // owner and staff alike, so their rights do not lift the read-only state.
    const std::vector<Case> cases = {
        {nullptr, "/ann/tools", 303, ""},
        {nullptr, "/ann/secret", 303, ""},
        {nullptr, "/ann/gone", 303, ""},
        {bob, "/ann/tools", 200, ""},
        {bob, "/ann/secret", 403, ""},
        {bob, "/teams/core/api", 403, ""},
        {bob, "/ann/old", 403, archived},
        {bob, "/ann/gone", 404, ""},
        {ann, "/ann/tools", 200, ""},
        {ann, "/ann/secret", 200, ""},
        {ann, "/ann/old", 403, archived},
        {ann, "/ann/gone", 404, ""},
        {mia, "/teams/core/api", 200, ""},
        {olga, "/teams/core/api", 200, ""},
        {boss, "/ann/secret", 200, ""},
        {boss, "/teams/core/api", 200, ""},
        {boss, "/ann/old", 403, archived},
        {boss, "/ann/gone", 404, ""},
        {bob, "/teams/core/members-only", 403, members},
        {mia, "/teams/core/members-only", 200, ""},
        {mia, "/teams/core/owners-only", 403, owners},
        {olga, "/teams/core/owners-only", 200, ""},
        {boss, "/teams/core/owners-only", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " + c.repo);
        auto b = as(c.who);
        auto r = b.get(c.repo + "/pulls/create");
        EXPECT_EQ(r.status, c.status);
        const std::string page = webtest::unescaped(r.body);
        if (c.status == 403) {
            // A private repository's refusal is expected as empty text. form_error gives "" when
            // the page holds no marked error, so this one comparison checks the exact message for
            // archived and limited repositories and the absence of any message for private ones.
            EXPECT_EQ(form_error(page), c.refusal);
            EXPECT_FALSE(contains(page, "Create pull</button>")) << "the refused form cannot be sent";
        }
        if (c.status == 200) { EXPECT_TRUE(contains(page, "Create pull</button>")); }
    }
    // The submission answers the refusal the same way, and stores nothing.
    auto b = as(bob);
    // Source and target are both main here, which would be refused as identical refs with status
    // 200 in a live repository. Getting 403 with the archive text shows that the state of the
    // repository is judged before the fields are.
    auto r = b.post_form("/ann/old/pulls/create", {{"source_repo", "ann/old"},
                                                   {"source_ref", "main"},
                                                   {"target_ref", "main"},
                                                   {"title", "Into the archive"},
                                                   {"csrf_token", token(b)}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(form_error(webtest::unescaped(r.body)), archived);
    // Searched by title over the whole table, so no other test may create a pull under this title.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where title = 'Into the archive'"), 0);
}

// A team repository is a source in the team spelling only: the two-piece spelling names a user's repository.
TEST_F(WebPullForms, ATeamSourceIsReadInTheTeamSpelling) {
    auto repo = world->repo(*olga, "team-src", {.team = core_id(), .on_disk = true});
    // The branches exist before the first case, so that a refusal can only come from the source's
    // spelling. A case that makes a pull needs a branch to itself, because a second open pull for
    // the same refs is refused; w4 can serve two cases as neither makes one.
    for (const char* branch : {"w1", "w2", "w3", "w4"}) world->commit(repo, branch, std::string(branch) + ".txt", "w\n", "main");
    // A user who shares a name with a team keeps the two-piece form, though only the team has that repository.
    world->user("samteam");
    auto same = world->team("samteam", {{*olga, models::TeamMemberRole::Owner}});
    auto theirs = world->repo(*olga, "team-src", {.team = same.id, .on_disk = true});
    // The branch is put into the samteam repository too. Were the two-piece spelling wrongly read
    // as a team, the source would be found complete and a pull made, and the case would fail
    // plainly.
    world->commit(theirs, "w4", "w4.txt", "w\n", "main");
    const std::string path = "/teams/core/team-src/pulls/create";
    struct Case {
        std::string source_repo, source_ref;
        int status;
        std::string text;  // the location of a redirect, or the form's message
    };
    // The order matters: the first two rows expect the numbers 1 and 2. "core/team-src" stops at
    // the username since no user is called core, while "samteam/team-src" gets past it, because
    // that user exists, and stops at the repository.
    const std::vector<Case> cases = {
        {"teams/core/team-src", "w1", 303, "/teams/core/team-src/pulls/1"},
        {"/teams/core/team-src/", "w2", 303, "/teams/core/team-src/pulls/2"},
        {"core/team-src", "w3", 200, "user with username 'core' not found"},
        // A source that is not there comes back on the form with the lookup's text.
        {"nobody-at-all/team-src", "w4", 200, "user with username 'nobody-at-all' not found"},
        {"samteam/team-src", "w4", 200, "repo with slug 'team-src' not found"},
    };
    auto o = as(olga);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source_repo);
        auto r =
            o.post_form(path, create_fields(o, "From " + c.source_ref, {{"source_repo", c.source_repo}, {"source_ref", c.source_ref}}));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
        if (c.status == 303) EXPECT_EQ(r.header("location").value_or(""), c.text);
        else EXPECT_TRUE(contains(webtest::unescaped(r.body), c.text)) << r.body.substr(0, 600);
    }
    // Two pulls, from w1 and w2: the refused spellings left nothing behind.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where source_repo_id = " + std::to_string(repo.id.value)), 2);
}

// A pull asked for under the owner's name in other letters, its source named so too, is made in that repository
// from that source, and the form leads to its stored spelling.
TEST_F(WebPullForms, ACreateUnderTheOwnersNameInOtherLettersMakesThePull) {
    auto repo = world->repo(*ann, "loud", {.on_disk = true});
    world->commit(repo, "feature", "f.txt", "f\n", "main");
    auto a = as(ann);
    // The path says ANN and the source field says Ann, while the stored name is ann. Comparing the
    // two as typed would take them for different repositories; the row counted below has one id on
    // both sides.
    auto r = a.post_form("/ANN/loud/pulls/create", create_fields(a, "Loud", {{"source_repo", "Ann/loud"}, {"source_ref", "feature"}}));
    EXPECT_EQ(r.status, 303) << webtest::error_detail(r.body) << webtest::unescaped(r.body).substr(0, 600);
    EXPECT_EQ(r.header("location").value_or(""), "/ann/loud/pulls/1");
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where source_repo_id = " + std::to_string(repo.id.value) +
                           " and target_repo_id = " + std::to_string(repo.id.value)),
              1);
}

TEST_F(WebPullForms, CreateRefusesOnTheFormWhatTheUserCanMend) {
    auto repo = world->repo(*ann, "mend", {.on_disk = true});
    world->commit(repo, "feature", "f.txt", "f\n", "main");
    const std::string path = "/ann/mend/pulls/create";
    // `text` is read by status: for 200 it must equal the form's error, for 303 the location, and
    // otherwise it need only appear somewhere on the page, where an empty one skips the check.
    // `field` defaults to empty so that rows whose error belongs to no single control can leave it
    // out.
    struct Case {
        const models::User* who;
        Fields extra;
        int status;
        std::string text;        // the form's error, a redirect's location, or the error page's detail
        std::string field = "";  // the control the form's error is said beside as well
    };
    const std::string kSourceRule = "Source repo should be '<username>/<repo>' or 'teams/<team>/<repo>'.";
    // Order matters at the end: the unchanged form makes pull 1, the same refs are then refused
    // because that pull is open, and a draft on those refs still passes as pull 2. Rows before
    // that must make nothing. On the source, "//" trims to nothing and counts as missing, while "/
    // /" leaves a blank between the slashes and breaks the spelling rule. "closed" is a known
    // status refused on the form, but "Open" is no known word and fails as a bad request.
    const std::vector<Case> cases = {
        {ann, {{"title", "   "}}, 200, "Source repo, refs, and title are required.", "field-title"},
        {ann, {{"source_ref", " "}}, 200, "Source repo, refs, and title are required.", "field-source_ref"},
        {ann, {{"source_repo", "/ /"}}, 200, kSourceRule, "field-source_repo"},
        {ann, {{"source_repo", "//"}}, 200, "Source repo, refs, and title are required.", "field-source_repo"},
        {ann, {{"source_repo", "ann/mend/extra"}}, 200, kSourceRule, "field-source_repo"},
        {ann, {{"source_repo", "mend"}}, 200, kSourceRule, "field-source_repo"},
        // A mistyped source comes back on the form; one the viewer may not read is refused as its pages are.
        {ann, {{"source_repo", "ann/nothing"}}, 200, "repo with slug 'nothing' not found", "field-source_repo"},
        {bob, {{"source_repo", "ann/secret"}}, 403, "repo_owner"},
        {ann, {{"source_repo", "ann/nothing"}, {"status", "closed"}}, 200, "repo with slug 'nothing' not found", "field-source_repo"},
        {ann, {{"status", "closed"}}, 200, "Status must be open or draft on create.", "field-status"},
        {ann, {{"status", "merged"}}, 200, "Status must be open or draft on create.", "field-status"},
        {ann, {{"status", "Open"}}, 400, "Invalid form submission."},
        {ann, {{"source_ref", "nope"}}, 200, "Source branch 'nope' does not exist in source repo.", "field-source_ref"},
        {ann, {{"target_ref", "gone"}}, 200, "Target branch 'gone' does not exist in target repo.", "field-target_ref"},
        {ann, {{"source_ref", "main"}}, 200, "Source and target refs cannot be identical for the same repo."},
        // Two faults at once: the earlier step answers.
        {ann, {{"title", " "}, {"source_repo", "mend"}}, 200, "Source repo, refs, and title are required.", "field-title"},
        {ann, {{"source_repo", "mend"}, {"status", "closed"}}, 200, kSourceRule, "field-source_repo"},
        {ann, {{"status", "closed"}, {"source_ref", "nope"}}, 200, "Status must be open or draft on create.", "field-status"},
        {ann,
         {{"source_ref", "nope"}, {"target_ref", "gone"}},
         200,
         "Source branch 'nope' does not exist in source repo.",
         "field-source_ref"},
        {ann, {{"csrf_token", "forged"}}, 403, ""},
        {nullptr, {}, 303, "/signin?next=%2Fann%2Fmend%2Fpulls%2Fcreate"},
        {ann, {}, 303, "/ann/mend/pulls/1"},
        {ann, {{"title", "again"}}, 200, "An open repo pull already exists for these refs."},
        {ann, {{"title", "as a draft"}, {"status", "draft"}}, 303, "/ann/mend/pulls/2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " +
                     (c.extra.empty() ? "" : c.extra[0].first + "=" + c.extra[0].second));
        auto b = as(c.who);
        // Merged twice: the repository of this test replaces the default source first, then the
        // row's own fields go on top. In the other order a row could not send a source of its own.
        Fields f = create_fields(b, "Mended", merged({{"source_repo", "ann/mend"}}, c.extra));
        // The path to return to after sign-in is taken from the submitted `next`. The update table
        // further down sends none and expects a bare /signin.
        if (!c.who) f.emplace_back("next", path);
        auto r = b.post_form(path, f);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
        const std::string page = webtest::unescaped(r.body);
        if (c.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), c.text);
        } else if (c.status == 200) {
            EXPECT_EQ(form_error(page), c.text);
            // Takes the body as received, unlike the checks around it, which work on the unescaped
            // page.
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.text);
        } else if (!c.text.empty()) {
            EXPECT_TRUE(contains(page, c.text)) << page.substr(0, 2000);
        }
    }
    // The open pull and the draft from the last rows, and nothing from the refused ones.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where target_repo_id = " + std::to_string(repo.id.value)), 2);

    // A refused form keeps what was typed (trimmed), a fresh token, and the return target only when it is local.
    auto a = as(ann);
    // Uses an unknown branch to be refused after the fields have been read and trimmed. An address
    // on another host must not survive in `next`, or the form would send the user away from the
    // site afterwards; it is replaced by the form's own path.
    auto r = a.post_form(
        path,
        create_fields(
            a, "  Kept title  ",
            {{"source_repo", "ann/mend"}, {"source_ref", " nope "}, {"body", "  kept body  "}, {"next", "https://elsewhere.example/x"}}));
    const std::string page = webtest::unescaped(r.body);
    EXPECT_EQ(field(page, "title"), "Kept title");
    EXPECT_EQ(field(page, "source_ref"), "nope");
    EXPECT_TRUE(contains(page, ">kept body</textarea>"));
    EXPECT_EQ(field(page, "next"), path);
    EXPECT_FALSE(field(page, "csrf_token").empty());
    EXPECT_TRUE(contains(page, "name=\"visibility\" value=\"private\" id")) << "the visibility choice as on the form";

    // A mistyped source repository keeps the title and the rest too.
    r = a.post_form(path, create_fields(a, "Kept again", {{"source_repo", "ann/mistyped"}, {"body", "still here"}}));
    EXPECT_EQ(r.status, 200);
    const std::string mistyped = webtest::unescaped(r.body);
    EXPECT_EQ(form_error(mistyped), "repo with slug 'mistyped' not found");
    EXPECT_EQ(field(mistyped, "title"), "Kept again");
    EXPECT_EQ(field(mistyped, "source_repo"), "ann/mistyped");
    EXPECT_TRUE(contains(mistyped, ">still here</textarea>"));
}

// Covers both ways a form arrives twice: one after the other, and at the same moment. The page
// hands out a `form_once` value, and sends that share it have to end on one pull with one created
// event.
TEST_F(WebPullForms, AFormSentAgainLandsOnThePullItMade) {
    auto repo = world->repo(*ann, "twice-pulled", {.on_disk = true});
    world->commit(repo, "one", "one.txt", "1\n", "main");
    world->commit(repo, "two", "two.txt", "2\n", "main");
    const std::string path = "/ann/twice-pulled/pulls/create";
    auto pulls = [&] {
        return world->count("select count(*) as n from repo_pull where target_repo_id = " + std::to_string(repo.id.value));
    };
    auto a = as(ann);
    const std::string once = field(body(a, path), "form_once");
    // Stops the test here if the page gave no proper value. Without one, the sends below would be
    // ordinary separate submissions and their results would say nothing about repeats.
    ASSERT_EQ(once.size(), 32u);
    const Fields fields = create_fields(a, "Once", {{"source_repo", "ann/twice-pulled"}, {"source_ref", "one"}, {"form_once", once}});
    auto first = a.post_form(path, fields);
    ASSERT_EQ(first.status, 303) << first.body.substr(0, 600);
    const std::string place = first.header("location").value_or("");
    EXPECT_EQ(place, "/ann/twice-pulled/pulls/1");
    // The second send has the same refs as a pull that is still open, so by itself it would come
    // back as a refused form with status 200. The redirect to the first pull shows that the repeat
    // was recognised before that answer was given.
    EXPECT_EQ(answer(a.post_form(path, fields)), std::make_pair(303, place)) << "not the form's 'already exists'";
    EXPECT_EQ(pulls(), 1);

    // Racing sends of one value: the second meets the first's open pull (or its note) and lands on it.
    const Fields racing = create_fields(
        a, "Raced", {{"source_repo", "ann/twice-pulled"}, {"source_ref", "two"}, {"form_once", field(body(a, path), "form_once")}});
    auto one = as(ann), two = as(ann);
    // Both browsers send the same `form_once`, but each puts in its own token, since these are
    // sessions apart from the one that loaded the page. The value therefore has to be recognised
    // across sessions of the same user.
    auto send = [&](webtest::Browser& w) { return answer(w.post_form(path, merged(racing, {{"csrf_token", token(w)}}))); };
    // launch::async forces a thread for each send; with the default policy they could run one
    // after the other at get(), and there would be no race. Each thread has a browser to itself.
    auto x = std::async(std::launch::async, [&] { return send(one); });
    auto y = std::async(std::launch::async, [&] { return send(two); });
    const auto rx = x.get(), ry = y.get();
    EXPECT_EQ(rx.first, 303) << rx.second.substr(0, 600);
    // Compares status and location together, so both senders must land on the same pull. Which of
    // the two made it is left open.
    EXPECT_EQ(rx, ry);
    EXPECT_EQ(pulls(), 2);
    // One event for the first pair and one for the raced pair: a recognised repeat announces
    // nothing again.
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'pull-created' and summary->>'repo_slug' = 'twice-pulled'"), 2);
}

TEST_F(WebPullForms, OverLongTextIsShownAgainBesideItsField) {
    world->commit(world->repo(*ann, "long-pulled", {.on_disk = true}), "feature", "f.txt", "f\n", "main");
    const std::string path = "/ann/long-pulled/pulls/create";
    struct Case {
        std::string field, title, body, message;
    };
    // One past each bound, 300 + 1 and 65536 + 1 characters, with the other field short enough.
    // Only one message can then apply, and it has to appear under the right field.
    const std::vector<Case> cases = {
        {"title", std::string(301, 't'), "fits", "Title must be at most 300 characters."},
        {"body", "Fits", std::string(65537, 'b'), "Description must be at most 65536 characters."},
    };
    auto a = as(ann);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto r = a.post_form(path, create_fields(a, c.title, {{"source_repo", "ann/long-pulled"}, {"body", c.body}}));
        // Length is refused with 400, while the faults in the table of mendable fields come back
        // with 200. The form is still shown in full in both cases.
        EXPECT_EQ(r.status, 400);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_EQ(form_error(page), "") << "said beside the field, not above the form";
        EXPECT_TRUE(contains(page, "id=\"" + c.field + "-error\">" + c.message + "</div>")) << page.substr(0, 3000);
        EXPECT_EQ(field(page, "title"), c.title);
        // The whole text must come back, all 65537 characters in the body case; a form that cut it
        // to the bound would lose what the user wrote.
        EXPECT_TRUE(contains(page, ">" + c.body + "</textarea>"));
        EXPECT_EQ(field(page, "source_repo"), "ann/long-pulled");
    }
    // A new file's name over its bound is said beside the file; what was typed stays.
    {
        // A part with four values is a file: field, content, filename and type. The name is 252
        // letters plus ".txt", 256 characters, one over the bound.
        auto r = post_multipart(a, path,
                                {{"source_repo", "ann/long-pulled"},
                                 {"source_ref", "feature"},
                                 {"target_ref", "main"},
                                 {"title", "Named too long"},
                                 {"csrf_token", token(a)},
                                 {"attachment_file", "notes", std::string(252, 'n') + ".txt", "text/plain"},
                                 {"attachment_description", "the notes"}});
        EXPECT_EQ(r.status, 400) << webtest::error_detail(r.body);
        webtest::expect_field_marked(r.body, "attachment-file", "filename must be at most 255 characters.");
        const std::string page = webtest::unescaped(r.body);
        EXPECT_EQ(form_error(page), "") << "said beside the file, not above the form";
        EXPECT_EQ(field(page, "title"), "Named too long");
        EXPECT_TRUE(contains(page, "value=\"the notes\"")) << "the description as typed";
    }
    // Counted after both the long fields and the long filename, so it covers every refused send so
    // far.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull p join repo r on r.id = p.target_repo_id where r.slug = 'long-pulled'"), 0);
    // The edit form alike; the pull keeps what it had.
    auto p = pull(world->repo(*ann, "long-edited", {.on_disk = true}), *bob, "topic", "Stored");
    const std::string update = "/ann/long-edited/pulls/" + std::to_string(p.number) + "/update";
    for (const auto& c : cases) {
        SCOPED_TRACE("edit " + c.field);
        auto r = a.post_form(update, edit_fields(a, c.title, {{"body", c.body}}));
        EXPECT_EQ(r.status, 400);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "id=\"" + c.field + "-error\">" + c.message + "</div>")) << page.substr(0, 3000);
        EXPECT_EQ(field(page, "title"), c.title);
        EXPECT_TRUE(contains(page, ">" + c.body + "</textarea>"));
    }
    EXPECT_EQ(world->count("select count(*) as n from repo_pull p join repo r on r.id = p.target_repo_id where r.slug = 'long-edited' and "
                           "p.title = 'Stored'"),
              1);
}

// The pulls are made in one repository and numbered in order: 1 from the fork, 2 the local draft,
// 3 from the private source, 4 with the file. The numbers are written out in the checks, so a new
// pull has to be added after these.
TEST_F(WebPullForms, CreateStoresThePullItsEventsHeadAndAttachments) {
    auto target = world->repo(*ann, "into", {.on_disk = true});
    auto fork = world->repo(*bob, "from", {.on_disk = true});
    const std::string tip = world->commit(fork, "work", "w.txt", "w\n", "main");
    world->commit(target, "local", "l.txt", "l\n", "main");
    auto hidden = world->repo(*ann, "hidden-src", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    world->commit(hidden, "leak", "s.txt", "s\n", "main");

    // From another repository: stored public, the created event, the hidden head at the source's tip.
    auto b = as(bob);
    // The source is sent with blanks and slashes around it and must still be found. "Private" with
    // a capital is not the exact word, and the pull ends up public.
    auto r = b.post_form(
        "/ann/into/pulls/create",
        create_fields(b, "From the fork", {{"source_repo", " /bob/from/ "}, {"source_ref", "work"}, {"visibility", "Private"}}));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 600);
    const std::int32_t first = number_in(r.header("location").value_or(""));
    EXPECT_EQ(r.header("location").value_or(""), "/ann/into/pulls/1");
    EXPECT_TRUE(pull_is(target, first, "visibility = 'public'")) << "only the exact word asks for a private pull";
    EXPECT_EQ(events("pull-created", "into", first), 1);
    // The source commit belongs to another repository, so the target keeps a ref of its own to it.
    // The ref must name exactly the fork's tip, which commit() returned above.
    EXPECT_EQ(rev(target, "refs/pulls/1/head"), tip);
    EXPECT_TRUE(contains(body(b, "/ann/into/pulls/1"), "From the fork"));

    // Within one repository no hidden head; "private" is honoured.
    auto a = as(ann);
    r = a.post_form("/ann/into/pulls/create",
                    create_fields(a, "Local one",
                                  {{"source_repo", "ann/into"}, {"source_ref", "local"}, {"visibility", "private"}, {"status", "draft"}}));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 600);
    EXPECT_TRUE(pull_is(target, 2, "visibility = 'private'"));
    EXPECT_TRUE(pull_is(target, 2, "status = 'draft'"));
    // An empty answer from rev means the ref does not resolve. Here the source branch is in the
    // target already, so no extra ref is kept.
    EXPECT_EQ(rev(target, "refs/pulls/2/head"), "");

    // A pull from a private repository other than the target is private, whatever was asked.
    r = a.post_form("/ann/into/pulls/create",
                    create_fields(a, "From hiding", {{"source_repo", "ann/hidden-src"}, {"source_ref", "leak"}, {"visibility", "public"}}));
    ASSERT_EQ(r.status, 303) << r.body.substr(0, 600);
    EXPECT_TRUE(pull_is(target, 3, "visibility = 'private'"));
    EXPECT_FALSE(contains(body(b, "/ann/into/pulls"), "From hiding")) << "bob does not see it";

    // A new file sent with the form is stored and attached in the same change; a refused form asks for it again.
    auto with_file = [&](const std::string& title) {
        // Sends local into main, the same refs as pull 2. That passes because pull 2 is a draft,
        // and drafts do not block an open pull on their refs. Were pull 2 opened, this would be
        // refused as a duplicate.
        return post_multipart(a, "/ann/into/pulls/create",
                              {{"source_repo", "ann/into"},
                               {"source_ref", "local"},
                               {"target_ref", "main"},
                               {"title", title},
                               {"csrf_token", token(a)},
                               {"attachment_file", "notes", "notes.txt", "text/plain"},
                               {"attachment_description", "the notes"}});
    };
    // A blank title is enough to be refused. The form can give back typed text but not a chosen
    // file, so it has to say that the file must be picked again.
    auto refused = with_file(" ");
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(webtest::unescaped(refused.body), "Choose the file again."));
    auto attached = with_file("With notes");
    ASSERT_EQ(attached.status, 303) << attached.body.substr(0, 600);
    const std::int32_t fourth = number_in(attached.header("location").value_or(""));
    // Joins through the pull and counts by repository and number, which shows that the file is
    // attached to this pull and not merely stored.
    EXPECT_EQ(
        world->count("select count(*) as n from content_attachment ca join repo_pull p on p.id = ca.pull_id where p.target_repo_id = " +
                     std::to_string(target.id.value) + " and p.number = " + std::to_string(fourth)),
        1);
    EXPECT_TRUE(contains(body(a, "/ann/into/pulls/" + std::to_string(fourth)), "notes.txt"));
}

// A new file's name is bounded in characters, four-byte ones counted once: at its bound the pull is made
// with the file; one past, the form comes back with the title kept and the refusal beside the file field.
TEST_F(WebPullForms, ANewFilesNameOverItsBoundIsSaidBesideTheFile) {
    auto repo = world->repo(*ann, "named-files", {.on_disk = true});
    world->commit(repo, "local", "l.txt", "l\n", "main");
    world->commit(repo, "other", "o.txt", "o\n", "main");
    std::string wide;  // 251 characters of U+1F600: with ".txt", 255 characters in 1008 bytes
    for (int i = 0; i < 251; ++i) wide += "\xF0\x9F\x98\x80";
    auto a = as(ann);
    auto send = [&](const std::string& source_ref, const std::string& filename) {
        return post_multipart(a, "/ann/named-files/pulls/create",
                              {{"source_repo", "ann/named-files"},
                               {"source_ref", source_ref},
                               {"target_ref", "main"},
                               {"title", "Named " + source_ref},
                               {"csrf_token", token(a)},
                               {"attachment_file", "notes", filename, "text/plain"}});
    };
    const auto pulls = [&] {
        return world->count("select count(*) as n from repo_pull where target_repo_id = " + std::to_string(repo.id.value));
    };
    struct Case {
        std::string source_ref, filename;
        bool made;
    };
    // The refused rows come first, while local has no pull; the last row needs another branch
    // because local then has an open one. Counted in characters: 256 letters is over, 251 wide
    // ones plus "x.txt" is 256 and over, 251 plus ".txt" is 255 and fits in 1008 bytes, and 255
    // plain letters fit as well. A bound counted in bytes would wrongly refuse the third.
    const std::vector<Case> cases = {
        {"local", std::string(256, 'n'), false},
        {"local", wide + "x.txt", false},
        {"local", wide + ".txt", true},
        {"other", std::string(251, 'n') + ".txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.filename.size()) + " bytes");
        const auto before = pulls();
        auto r = send(c.source_ref, c.filename);
        if (c.made) {
            EXPECT_EQ(r.status, 303) << webtest::error_detail(r.body).substr(0, 300);
            // Searches the whole upload table by name, so the name must be unlike any other
            // test's. It also shows that the wide characters were stored unaltered.
            EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = '" + c.filename + "'"), 1);
            EXPECT_EQ(pulls(), before + 1);
            continue;
        }
        EXPECT_EQ(r.status, 400);
        webtest::expect_field_marked(r.body, "attachment-file", "filename must be at most 255 characters.");
        EXPECT_EQ(field(r.body, "title"), "Named " + c.source_ref);
        EXPECT_TRUE(contains(webtest::unescaped(r.body), "Choose the file again."));
        EXPECT_EQ(pulls(), before);
    }
}

// The table separates three things a viewer may have: sight of the pull, its text form, and its
// branch fields. The rest checks the values filled in and how the page answers an impossible
// number or a visitor.
TEST_F(WebPullForms, EditPageShowsTheStoredPullAndWhatTheViewerMayChange) {
    auto repo = world->repo(*ann, "edits", {.on_disk = true});
    // Has to be the first pull made here, since the later checks open /pulls/1 directly.
    auto by_bob = pull(repo, *bob, "bobs", "Bob's change");
    auto secret = pull(repo, *bob, "quiet", "Quiet change", models::RepoPullVisibility::Private);
    auto merged = pull(repo, *ann, "done", "Done already");
    mark_merged(merged);
    // `form` says whether the page holds a form that posts to the update path, and `refs` whether
    // it offers the source branch. Both are compared in both directions, so an unexpected control
    // fails as surely as a missing one.
    struct Case {
        const models::User* who;
        std::int32_t number;
        int status;
        bool form, refs;
        std::string text;
    };
    // The author and staff get everything, the repository owner the text without the branches, and
    // another reader of a public repository the page without a form. A private pull answers mia
    // exactly like number 77, which does not exist, so the answer does not give it away. Once
    // merged, even ann, who is both author and owner, gets no form.
    const std::vector<Case> cases = {
        {bob, by_bob.number, 200, true, true, ""},
        {ann, by_bob.number, 200, true, false, "Only the pull's author can change its branches."},
        {boss, by_bob.number, 200, true, true, ""},
        {mia, by_bob.number, 200, false, false, "You may not change this pull."},
        {mia, secret.number, 404, false, false, "repo pull number '" + std::to_string(secret.number) + "' not found"},
        {bob, secret.number, 200, true, true, ""},
        {ann, secret.number, 200, true, false, ""},
        {ann, merged.number, 200, false, false, "This pull is merged"},
        {ann, 77, 404, false, false, "repo pull number '77' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who->username.value + " #" + std::to_string(c.number));
        auto b = as(c.who);
        auto r = b.get("/ann/edits/pulls/" + std::to_string(c.number) + "/edit");
        EXPECT_EQ(r.status, c.status);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_EQ(contains(page, "/pulls/" + std::to_string(c.number) + "/update\""), c.form);
        EXPECT_EQ(contains(page, "name=\"source_ref\""), c.refs);
        if (!c.text.empty()) { EXPECT_TRUE(contains(page, c.text)) << page.substr(0, 2000); }
    }
    auto b = as(bob);
    const std::string page = body(b, "/ann/edits/pulls/1/edit?x=1");
    EXPECT_EQ(field(page, "title"), "Bob's change");
    EXPECT_EQ(field(page, "source_ref"), "bobs");
    EXPECT_EQ(field(page, "target_ref"), "main");
    EXPECT_EQ(field(page, "next"), "/ann/edits/pulls/1/edit?x=1");
    EXPECT_TRUE(contains(page, "<option value=\"open\" selected>"));
    EXPECT_TRUE(contains(page, "href=\"/ann/edits\">ann/edits</a>:"));
    // 99999999999 is larger than 2147483647, the most a 32-bit pull number can hold, so the
    // address itself is bad and no lookup can answer it.
    EXPECT_EQ(b.get("/ann/edits/pulls/99999999999/edit").status, 400);
    auto v = as(nullptr);
    // The repository does not exist either, yet a visitor is sent to sign in first and is told
    // nothing about it.
    auto r = v.get("/ann/nothing/pulls/7/edit");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location").value_or(""), "/signin?next=%2Fann%2Fnothing%2Fpulls%2F7%2Fedit");
    // A number that fits no pull is refused before sign-in is asked for.
    EXPECT_EQ(v.get("/ann/nothing/pulls/99999999999/edit").status, 400);

    // A pull from a team's fork names the fork.
    auto team_fork = world->repo(*olga, "tfork", {.team = core_id(), .on_disk = true});
    world->commit(team_fork, "forked", "x.txt", "x\n", "main");
    auto from_team = world->pull(repo, *mia, {.source_ref = "forked", .source = team_fork, .title = "From the team"});
    auto m = as(mia);
    // The link goes to the "/teams/core/tfork" path while the shown name is the shorter
    // "core/tfork". The closing colon ties the match to the label before the branch, so the same
    // link elsewhere on the page does not count.
    EXPECT_TRUE(
        contains(body(m, "/ann/edits/pulls/" + std::to_string(from_team.number) + "/edit"), "href=\"/teams/core/tfork\">core/tfork</a>:"));
}

// First a table of refusals that must write nothing, then the edits that pass, counted by their
// events. The later steps build on one another: the source branch goes from topic to other and
// back before topic is deleted.
TEST_F(WebPullForms, UpdateRefusesOnTheFormAndWritesWhatPasses) {
    auto repo = world->repo(*ann, "upd", {.on_disk = true});
    world->commit(repo, "other", "o.txt", "o\n", "main");
    // Made first so that it is number 1, as the checks on "#1 Topic" and /pulls/1 expect.
    auto p = pull(repo, *bob, "topic", "Topic");
    auto merged = pull(repo, *bob, "was", "Was merged");
    mark_merged(merged);
    pull(repo, *bob, "twin", "Twin");
    // An open pull whose branch is gone since it was opened.
    pull(repo, *bob, "doomed", "Doomed");
    // Deletes the branch with git itself, so the server is not told and the pull stays open in the
    // database with a source that no longer exists.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " branch -D doomed");
    const std::string path = "/ann/upd/pulls/" + std::to_string(p.number) + "/update";
    struct Case {
        const models::User* who;
        std::string pull_path;
        Fields extra;
        int status;
        std::string text;
        std::string field = "";  // the branch the form's error is said beside as well
    };
    const std::string merged_path = "/ann/upd/pulls/" + std::to_string(merged.number) + "/update";
    // Rows with two faults fix the order of the checks: merged pull, then merged status, blank
    // title, the right to edit, and the right to move branches. An empty target_ref still counts
    // as sent. "MAIN" is compared with main without regard to case, and before any lookup, as no
    // such branch was made. A status that is no known word gives 422 here, where the create form
    // gives 400.
    const std::vector<Case> cases = {
        {ann, merged_path, {}, 200, "Merged pulls are read-only."},
        {bob, path, {{"status", "merged"}}, 200, "Merged status is only set by the merge operation."},
        {bob, path, {{"title", "   "}}, 200, "Title is required.", "field-title"},
        {mia, path, {}, 200, "You cannot edit this pull."},
        // What the form says of the pull and of its fields comes before who may edit it.
        {mia, merged_path, {}, 200, "Merged pulls are read-only."},
        {mia, path, {{"title", "   "}}, 200, "Title is required."},
        {ann, merged_path, {{"status", "merged"}}, 200, "Merged pulls are read-only."},
        {bob, path, {{"status", "merged"}, {"title", "   "}}, 200, "Merged status is only set by the merge operation."},
        {mia, path, {{"source_ref", "topic"}}, 200, "You cannot edit this pull."},
        {ann, path, {{"source_ref", "topic"}}, 200, "Only the pull creator can change refs."},
        {ann, path, {{"target_ref", ""}}, 200, "Only the pull creator can change refs."},
        {bob,
         path,
         {{"source_ref", "nope"}, {"target_ref", "main"}},
         200,
         "Source branch 'nope' does not exist in source repo.",
         "field-source_ref"},
        {bob,
         path,
         {{"source_ref", "topic"}, {"target_ref", "gone"}},
         200,
         "Target branch 'gone' does not exist in target repo.",
         "field-target_ref"},
        {bob, path, {{"source_ref", "main"}, {"target_ref", "main"}}, 200, "Source and target refs cannot be identical for the same repo."},
        {bob, path, {{"source_ref", "MAIN"}, {"target_ref", "main"}}, 200, "Source and target refs cannot be identical for the same repo."},
        {bob, path, {{"source_ref", "twin"}, {"target_ref", "main"}}, 409, "unique_open_repo_pull_refs"},
        // The clash is what a move onto it meets first, also when the other pull's branch is gone.
        {bob, path, {{"source_ref", "doomed"}, {"target_ref", "main"}}, 409, "unique_open_repo_pull_refs"},
        {bob, path, {{"status", "Open"}}, 422, "Failed to deserialize form body"},
        {bob, path, {{"csrf_token", "forged"}}, 403, ""},
        {nullptr, path, {}, 303, "/signin"},
        {bob, "/ann/upd/pulls/77/update", {}, 404, "repo pull number '77' not found"},
    };
    // Each row signs in a fresh browser, and the edit always carries the title "Changed" unless
    // the row replaces it, so any write that slipped through would raise an event and show in the
    // count after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " +
                     (c.extra.empty() ? "" : c.extra[0].first + "=" + c.extra[0].second));
        auto b = as(c.who);
        auto r = b.post_form(c.pull_path, edit_fields(b, "Changed", c.extra));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
        const std::string page = webtest::unescaped(r.body);
        if (c.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), c.text);
        } else if (c.status == 200) {
            EXPECT_EQ(form_error(page), c.text);
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.text);
        } else if (!c.text.empty()) {
            EXPECT_TRUE(contains(page, c.text)) << page.substr(0, 2000);
        }
    }
    EXPECT_EQ(events("pull-updated", "upd", p.number), 0) << "nothing was written";

    // A refused form shows what was sent beside the pull as stored.
    auto b = as(bob);
    // The form holds two versions at once: the controls show what was sent, trimmed, while the
    // heading and the stored branch still show the pull as it is. The user can see that nothing
    // has been saved.
    auto r = b.post_form(path, edit_fields(b, "Sent title", {{"source_ref", " nope "}, {"target_ref", "main"}}));
    const std::string page = webtest::unescaped(r.body);
    EXPECT_EQ(field(page, "title"), "Sent title");
    EXPECT_EQ(field(page, "source_ref"), "nope");
    EXPECT_TRUE(contains(page, "data-stored-source-ref>topic<"));
    EXPECT_TRUE(contains(page, "#1 Topic</a>"));

    // The owner changes the text without the refs; the author moves the refs; staff may too.
    auto a = as(ann);
    // `next` is a local address here and is still not followed: a successful update leads to the
    // pull itself. The title is stored without its surrounding blanks.
    r = a.post_form(path, edit_fields(a, "  Retitled  ", {{"next", "/elsewhere"}}));
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 600);
    EXPECT_EQ(r.header("location").value_or(""), "/ann/upd/pulls/1");
    EXPECT_TRUE(contains(body(a, "/ann/upd/pulls/1"), "#1 Retitled</h2>"));
    r = b.post_form(path, edit_fields(b, "Retitled", {{"source_ref", "other"}, {"target_ref", "main"}}));
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 600);
    auto staff = as(boss);
    // Moves the source back to topic. The last step depends on it: topic must be the stored branch
    // when it is deleted and sent again unchanged.
    r = staff.post_form(path, edit_fields(staff, "Retitled", {{"source_ref", "topic"}, {"target_ref", "main"}}));
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 600);
    // One event for each of the three edits by ann, bob and boss; the refused form just before
    // them adds none.
    EXPECT_EQ(events("pull-updated", "upd", p.number), 3);

    // Only a changed ref is looked up: a pull whose branch is gone can still be retitled by its author.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " branch -D topic");
    // Sends topic although the branch is gone. As it equals the stored ref it is not looked up,
    // while any other missing name would be refused, as "nope" was.
    r = b.post_form(path, edit_fields(b, "Branch gone", {{"source_ref", "topic"}, {"target_ref", "main"}}));
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 600);
    EXPECT_TRUE(pull_is(repo, p.number, "title = 'Branch gone'"));
}

TEST_F(WebPullForms, UpdateStoresTheEventsOfWhatChanged) {
    auto repo = world->repo(*olga, "flow", {.team = core_id(), .on_disk = true});
    auto p = pull(repo, *mia, "flowing", "Flowing");
    const std::string path = "/teams/core/flow/pulls/" + std::to_string(p.number) + "/update";
    auto m = as(mia);
    // Sends the stored title and body again unless a step says otherwise, so that a step changes
    // just what it names. With the default "edited body" the first send would already count as a
    // change of content.
    auto send = [&](const Fields& extra) {
        auto r = m.post_form(path, edit_fields(m, "Flowing", merged({{"body", p.body}}, extra)));
        EXPECT_EQ(r.status, 303) << r.body.substr(0, 600);
    };
    // The three counts are running totals after the step, not what the step adds, so steps cannot
    // be reordered or removed without working out the later rows again.
    struct Step {
        Fields extra;
        std::string status;
        std::int64_t updated, closed, reopened;
    };
    // Counts after each step: the same text and no refs is no content change.
    const std::vector<Step> steps = {
        {{}, "open", 0, 0, 0},
        {{{"status", "draft"}}, "draft", 0, 0, 0},
        {{{"status", "closed"}}, "closed", 0, 1, 0},
        {{{"status", "draft"}}, "draft", 0, 1, 0},
        {{{"status", "closed"}}, "closed", 0, 2, 0},
        {{{"status", "open"}}, "open", 0, 2, 1},
        {{{"source_ref", "flowing"}, {"target_ref", "main"}}, "open", 1, 2, 1},
        {{{"body", "new words"}}, "open", 2, 2, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.status + " " + std::to_string(s.updated));
        send(s.extra);
        EXPECT_TRUE(pull_is(repo, p.number, "status = '" + s.status + "'"));
        EXPECT_EQ(events("pull-updated", "flow", p.number), s.updated);
        EXPECT_EQ(events("pull-closed", "flow", p.number), s.closed);
        EXPECT_EQ(events("pull-reopened", "flow", p.number), s.reopened);
    }
    // A form without the body keeps it and counts as a change.
    auto r = m.post_form(path, {{"title", "Flowing"}, {"status", "open"}, {"csrf_token", token(m)}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(events("pull-updated", "flow", p.number), 3);
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where id = " + std::to_string(p.id.value) + " and body = 'new words'"), 1);

    // Mentions: only names the earlier text did not hold.
    const std::string mention =
        "select count(*) as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'olga' "
        "and summary->>'repo_slug' = 'flow'";
    // The first text brings in @olga and tells her once. The second is a different text, but the
    // name was there before, so the count stays at 1; without that rule each small edit would
    // notify her again.
    send({{"body", "asking @olga"}});
    EXPECT_EQ(world->count(mention), 1);
    send({{"body", "asking @olga again"}});
    EXPECT_EQ(world->count(mention), 1);
}

TEST_F(WebPullForms, MovingTheSourceBranchReopensApprovalsAndFollowsTheHiddenHead) {
    auto target = world->repo(*ann, "moved", {.on_disk = true});
    auto fork = world->repo(*bob, "moving", {.on_disk = true});
    const std::string first_tip = world->commit(fork, "first", "1.txt", "1\n", "main");
    const std::string second_tip = world->commit(fork, "second", "2.txt", "2\n", "main");
    auto p = world->pull(target, *bob, {.source_ref = "first", .source = fork, .title = "Moving"});
    // The approval is written straight into the table, so the test needs no review form. It has to
    // be there before the first update, or the two counts would have nothing to compare.
    world->exec("insert into repo_pull_review (repo_pull_id, created_by_id, status) values (" + std::to_string(p.id.value) + ", " +
                std::to_string(ann->id.value) + ", 'approved')");
    const std::string approved =
        "select count(*) as n from repo_pull_review where status = 'approved' and repo_pull_id = " + std::to_string(p.id.value);
    auto b = as(bob);
    const std::string path = "/ann/moved/pulls/" + std::to_string(p.number) + "/update";
    // Sends the branch already stored. Elsewhere this counts as an update for the events, but it
    // must not cost the pull its approvals.
    auto r = b.post_form(path, edit_fields(b, "Moving", {{"source_ref", "first"}, {"target_ref", "main"}}));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(world->count(approved), 1) << "the same branch again moves nothing";
    r = b.post_form(path, edit_fields(b, "Moving", {{"source_ref", "second"}, {"target_ref", "main"}}));
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 600);
    EXPECT_EQ(world->count(approved), 0);
    // The target's hidden ref has to follow the new branch; otherwise the pull would name one
    // branch and keep showing the commit of another.
    EXPECT_EQ(rev(target, "refs/pulls/" + std::to_string(p.number) + "/head"), second_tip);
    // Guards the check before it: if both branches had the same tip, a head that was not moved
    // would look right.
    EXPECT_NE(first_tip, second_tip);
}

// Who may submit an edit, by kind of repository. It is the counterpart of the table for the create
// page, with different answers where the repository is archived.
TEST_F(WebPullForms, WhoReachesTheUpdate) {
    // One pull per repository of the fixture, by its owner; each viewer sends a new title.
    auto api = world->repo(*olga, "api-upd", {.team = core_id(), .visibility = models::RepoVisibility::Private, .on_disk = true});
    auto tools = world->repo(*ann, "pub-upd", {.on_disk = true});
    auto secret = world->repo(*ann, "priv-upd", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    auto old = world->repo(*ann, "arch-upd", {.on_disk = true});
    auto gone = world->repo(*ann, "gone-upd", {.on_disk = true});
    // Each repository gets one pull, so it is number 1 in each and the loop can use a fixed path.
    pull(api, *olga, "a", "A");
    pull(tools, *bob, "t", "T");
    pull(secret, *ann, "s", "S");
    pull(old, *ann, "o", "O");
    pull(gone, *ann, "g", "G");
    // The state is changed after the pulls are in place, so each of these two repositories already
    // holds one when it becomes archived or deleted.
    world->alter_repo(old, "status = 'archived'");
    world->alter_repo(gone, "status = 'deleted'");
    const std::string cannot = "You cannot edit this pull.";
    struct Case {
        const models::User* who;
        std::string repo;
        int status;
        std::string text;  // the form's error when 200
    };
    // An archived repository answers 200 with the general refusal, even to its owner, to staff and
    // to the pull's reader, where the create page answers 403 with a text of its own. On the
    // private team repository mia may edit olga's pull as a member, while bob is kept out with
    // 403. A deleted one is 404 even for staff.
    const std::vector<Case> cases = {
        {nullptr, "/ann/pub-upd", 303, ""},    {mia, "/ann/pub-upd", 200, cannot},     {bob, "/ann/pub-upd", 303, ""},
        {ann, "/ann/pub-upd", 303, ""},        {boss, "/ann/pub-upd", 303, ""},        {bob, "/ann/priv-upd", 403, ""},
        {ann, "/ann/priv-upd", 303, ""},       {boss, "/ann/priv-upd", 303, ""},       {bob, "/teams/core/api-upd", 403, ""},
        {mia, "/teams/core/api-upd", 303, ""}, {olga, "/teams/core/api-upd", 303, ""}, {ann, "/ann/arch-upd", 200, cannot},
        {boss, "/ann/arch-upd", 200, cannot},  {bob, "/ann/arch-upd", 200, cannot},    {ann, "/ann/gone-upd", 404, ""},
        {boss, "/ann/gone-upd", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " + c.repo);
        auto b = as(c.who);
        auto r = b.post_form(c.repo + "/pulls/1/update", edit_fields(b, "By " + (c.who ? c.who->username.value : std::string("nobody"))));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
        if (c.status == 200) { EXPECT_EQ(form_error(webtest::unescaped(r.body)), c.text); }
        // A visitor's 303 leads to sign-in and not to the pull, so the location is compared only
        // for signed-in users.
        if (c.status == 303 && c.who) { EXPECT_EQ(r.header("location").value_or(""), c.repo + "/pulls/1"); }
    }
}

// A pull form's write whose event the store refuses: the pull is written and answered as usual, and the lost
// event is told once at warn with its kind and the store's words.
TEST_F(WebPullForms, AWriteWhoseEventTheStoreRefusesStandsAndIsTold) {
    auto repo = world->repo(*ann, "lost-events", {.on_disk = true});
    world->commit(repo, "feature", "f.txt", "f\n", "main");
    auto a = as(ann);
    const std::string pulls = "/ann/lost-events/pulls";
    const std::string in_repo = "repo_pull where target_repo_id = " + std::to_string(repo.id.value);
    // `check` is added to the where clause in in_repo and so has to begin with " and". The fields
    // are built once, before the loop, and share the token of the one browser that sends them.
    struct Case {
        std::string kind;
        std::string target;
        Fields fields;
        std::string check;  // one row of the repository's pulls afterwards
    };
    // The rows run in order on one pull: made, renamed, closed, opened again. The last two repeat
    // the title and body the second row stored and send no refs, so the status is the only change
    // and the refused event is the one expected.
    const std::vector<Case> cases = {
        {"pull-created", pulls + "/create", create_fields(a, "Made", {{"source_repo", "ann/lost-events"}}), " and title = 'Made'"},
        {"pull-updated", pulls + "/1/update", edit_fields(a, "Renamed"), " and title = 'Renamed' and status = 'open'"},
        {"pull-closed", pulls + "/1/update", edit_fields(a, "Renamed", {{"status", "closed"}}), " and status = 'closed'"},
        {"pull-reopened", pulls + "/1/update", edit_fields(a, "Renamed"), " and status = 'open'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Marks where the server's output stands, so that only lines written from here on are
        // searched and a message from an earlier row cannot satisfy this one.
        const std::size_t from = srv->output().size();
        // Installs a refusal in the database for inserts of this kind of event. It is dropped
        // straight after the request, before anything is checked, so it cannot reach the next row
        // or other tests.
        world->exec(webtest::refusal_sql("refuse_event", "before insert on event", webtest::refuse_event_body(c.kind)));
        const auto r = a.post_form(c.target, c.fields);
        world->exec(webtest::drop_refusal("refuse_event"));
        EXPECT_EQ(r.status, 303) << webtest::error_detail(r.body);
        EXPECT_EQ(world->count("select count(*) as n from " + in_repo + c.check), 1);
        // The line may reach the captured output later than the response, so the test waits for it
        // before reading the rest. The blank after the kind ends the match there, so a longer kind
        // with the same beginning would not do.
        webtest::wait_for_output(*srv, from, "could not store an event kind=" + c.kind + " ");
        webtest::expect_told(srv->output().substr(from), webtest::event_lost_lines(c.kind));
    }
}

}  // namespace
}  // namespace webpulls
