// The pull pages over HTTP against the real server: the list with its status filter, paging, visibility of
// private pulls, protection state, and who may see it on which repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vtest/git_cli.hpp"
#include "pull_fixture.hpp"

namespace webpulls {
namespace {

// The pulls are made oldest first, and the expected titles run the other way: the list shows the
// newest pull at the top. With five pulls in the table, ann's row reads draft-d, merged-c,
// secret-m, secret-b, open-a. A reader of the repository who has no right to a private pull gets
// the same list with that title left out.
TEST_F(WebPulls, ListFiltersByStatusAndShowsPrivatePullsToTheirReaders) {
    auto repo = world->repo(*ann, "pulled", {.on_disk = true});
    pull(repo, *bob, "open-a", "Open by bob");
    pull(repo, *bob, "secret-b", "Private by bob", models::RepoPullVisibility::Private);
    pull(repo, *mia, "secret-m", "Private by mia", models::RepoPullVisibility::Private);
    mark_merged(pull(repo, *bob, "merged-c", "Merged one"));
    // The draft state is written straight into the pull's row as an SQL assignment, after the pull
    // was made as an open one like the others.
    alter_pull(pull(repo, *ann, "draft-d", "Draft one"), "status = 'draft'");
    struct Case {
        const models::User* who;
        std::string query;
        int status;
        std::vector<std::string> shown;  // in this order
        std::vector<std::string> hidden;
    };
    // Without a status, or with an empty one, the list holds pulls of different states. The value
    // is trimmed (" draft " works) but compared by case, so "Merged" is refused, as are "all" and
    // a key given twice. An unknown key such as sort is ignored, while a per_page that is no
    // number is a 400. For the 400 rows the error text stands in `shown`, so the same search
    // checks it.
    const std::vector<Case> cases = {
        {nullptr, "", 200, {"Draft one", "Merged one", "Open by bob"}, {"Private by"}},
        {bob, "", 200, {"Merged one", "Private by bob", "Open by bob"}, {"Private by mia"}},
        {ann, "", 200, {"Draft one", "Merged one", "Private by mia", "Private by bob", "Open by bob"}, {}},
        {boss, "", 200, {"Private by mia", "Private by bob"}, {}},
        {mia, "", 200, {"Private by mia"}, {"Private by bob"}},
        {nullptr, "?status=merged", 200, {"Merged one"}, {"Open by bob", "Draft one"}},
        {nullptr, "?status=%20draft%20", 200, {"Draft one"}, {"Merged one"}},
        {nullptr, "?status=", 200, {"Draft one", "Open by bob"}, {}},
        {nullptr, "?sort=title", 200, {"Draft one", "Open by bob"}, {}},
        {nullptr, "?status=Merged", 400, {"Failed to deserialize query string"}, {}},
        {nullptr, "?status=all", 400, {"Failed to deserialize query string"}, {}},
        {nullptr, "?status=open&status=closed", 400, {"Failed to deserialize query string"}, {}},
        {nullptr, "?per_page=x", 400, {"Failed to deserialize query string"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " + c.query);
        // A browser per case keeps the sessions apart: no cookie of one viewer reaches the next
        // request.
        auto b = as(c.who);
        auto r = b.get("/ann/pulled/pulls" + c.query);
        EXPECT_EQ(r.status, c.status);
        // Titles and error texts are compared as a reader sees them, so the HTML escapes are
        // undone before searching.
        const std::string page = webtest::unescaped(r.body);
        // Holds where the previous title was found. Every search starts at the top of the page, so
        // a title that stands above its predecessor gives a smaller position and fails the order
        // check below.
        std::size_t last = 0;
        for (const auto& s : c.shown) {
            auto at = page.find(s);
            EXPECT_NE(at, std::string::npos) << s << "\n" << page.substr(0, 3000);
            // A missing title is reported once. Were npos stored in `last`, it would be the
            // largest possible position and the titles after it would fail as out of order too.
            if (at != std::string::npos) {
                EXPECT_GE(at, last) << s << " out of order";
                last = at;
            }
        }
        // "Private by" in the first row is a prefix of both private titles, so one entry rules out
        // bob's and mia's pull together.
        for (const auto& h : c.hidden) EXPECT_FALSE(contains(page, h)) << h;
    }
    // The frame's count of open pulls counts every open pull of the repository, whoever looks, and no draft,
    // merged or closed one: the private ones add to it without being shown.
    for (const models::User* who : std::vector<const models::User*>{nullptr, bob, ann, boss}) {
        auto v = as(who);
        // The three are open-a, secret-b and secret-m. The merged and the draft pull stay out of
        // the number, and the visitor reads 3 although the list shows that visitor one open pull.
        EXPECT_TRUE(contains(body(v, "/ann/pulled/threads"), "3 open pulls")) << (who ? who->username.value : "nobody");
        EXPECT_TRUE(contains(body(v, "/ann/pulled"), "Pulls <span class=\"badge text-bg-light border\">3</span>"))
            << (who ? who->username.value : "nobody");
    }
    auto b = as(nullptr);
    const std::string page = body(b, "/ann/pulled/pulls?status=merged");
    // A row names its source as a link to the repository, a colon and the branch in its own span,
    // so the text must match across the tags.
    EXPECT_TRUE(contains(page, "href=\"/ann/pulled\">ann/pulled</a>:<span class=\"font-monospace\">merged-c</span>")) << page;
    // The link of the chosen filter carries aria-current, which ties the query string to what the
    // filter bar marks as selected.
    EXPECT_TRUE(contains(page, "aria-current=\"page\" href=\"/ann/pulled/pulls?status=merged\""));
    // None of the five pulls is closed, so this filter gives an empty list, and its message names
    // the status asked for.
    EXPECT_TRUE(contains(body(b, "/ann/pulled/pulls?status=closed"), "No closed pulls."));
}

TEST_F(WebPulls, ListPagesAndShowsProtectionToSignedInViewers) {
    auto repo = world->repo(*ann, "guarded", {.on_disk = true});
    // The rule asks for one approval on main. Without it the badges checked below would have
    // nothing to tell apart: the repository without a rule at the end of this test shows "ok".
    protect(repo, {.branch_pattern = "main", .require_pull = true, .require_num_approvals = 1});
    std::vector<models::RepoPull> pulls;
    // Title, branch and pull number share the same digit, since numbers start at 1 in a new
    // repository. "Guarded 3" is therefore pull 3 and pulls[2] here.
    for (int i = 1; i <= 3; ++i) pulls.push_back(pull(repo, *bob, "topic-" + std::to_string(i), "Guarded " + std::to_string(i)));
    // Pull 3 gets a request for changes and the other two get no review at all, which separates a
    // failed protection from one that is merely waiting.
    world->review(pulls[2], *ann, models::RepoPullReviewStatus::Changes, "Not like this");
    auto b = as(bob);
    // Two to a page with the newest first puts pulls 3 and 2 here and leaves pull 1 for the second
    // page.
    const std::string first = body(b, "/ann/guarded/pulls?per_page=2");
    EXPECT_TRUE(contains(first, "Guarded 3"));
    EXPECT_TRUE(contains(first, "Guarded 2"));
    EXPECT_FALSE(contains(first, "Guarded 1"));
    // The paging links are absolute and carry per_page along; without it, following the link would
    // change the page size and shift which pulls it shows.
    EXPECT_TRUE(contains(first, "rel=\"next\" href=\"http://127.0.0.1/ann/guarded/pulls?per_page=2&page=2\"")) << first;
    EXPECT_FALSE(contains(first, "rel=\"prev\""));
    // One long text runs from the row's number to its protection badge, so the "failed" badge is
    // proved to belong to pull 3 and not to its neighbour. It holds the line breaks and the
    // indentation of the page, so a change of the template's whitespace has to be made here as
    // well.
    EXPECT_TRUE(contains(
        first,
        "data-pull=\"3\">\n    <div class=\"d-flex flex-wrap gap-2 align-items-baseline\">\n      <a class=\"fw-semibold d-inline-block text-truncate mw-100\" href=\"/ann/guarded/pulls/3\" title=\"Guarded 3\" data-list-title>#3 Guarded 3</a>\n      <span class=\"badge text-bg-secondary\">open</span>\n      <span class=\"badge text-bg-danger\" data-protection=\"failed\">"))
        << "changes were asked for: " << first;
    // The other row on this page is pull 2, which nobody reviewed: one approval is required and
    // none is there.
    EXPECT_TRUE(contains(first, "data-protection=\"pending\"")) << "an approval is still missing";
    const std::string second = body(b, "/ann/guarded/pulls?per_page=2&page=2");
    EXPECT_TRUE(contains(second, "Guarded 1"));
    // The link back to the first page leaves the page parameter out instead of writing page=1.
    EXPECT_TRUE(contains(second, "rel=\"prev\" href=\"http://127.0.0.1/ann/guarded/pulls?per_page=2\""));
    EXPECT_FALSE(contains(second, "rel=\"next\""));
    auto visitor = as(nullptr);
    // The attribute is missing altogether for a visitor, which differs from a badge with a neutral
    // state.
    EXPECT_FALSE(contains(body(visitor, "/ann/guarded/pulls"), "data-protection")) << "nobody signed in: nothing evaluated";
    auto unguarded = world->repo(*ann, "plain", {.on_disk = true});
    pull(unguarded, *ann, "free", "Unguarded");
    // A repository without a protection rule still shows a badge to a signed-in viewer, and its
    // state is "ok".
    EXPECT_TRUE(contains(body(b, "/ann/plain/pulls"), "data-protection=\"ok\""));
}

TEST_F(WebPulls, WhoMaySeeTheList) {
    // The fixture's repositories: public, private, a team's private one, archived and deleted.
    struct Case {
        const models::User* who;
        std::string path;
        int status;
    };
    // On a private repository a visitor is redirected with 303, while a signed-in user without
    // access gets 403. The team's repository answers under /teams/core and not under the name of
    // olga, who may read it: /olga/api is 404. A deleted repository is 404 even for its owner and
    // for boss, whereas an archived one can still be read.
    const std::vector<Case> cases = {
        {nullptr, "/ann/tools", 200},  {bob, "/ann/tools", 200},   {nullptr, "/ann/secret", 303}, {bob, "/ann/secret", 403},
        {ann, "/ann/secret", 200},     {boss, "/ann/secret", 200}, {mia, "/teams/core/api", 200}, {olga, "/teams/core/api", 200},
        {bob, "/teams/core/api", 403}, {olga, "/olga/api", 404},   {bob, "/ann/old", 200},        {ann, "/ann/gone", 404},
        {boss, "/ann/gone", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " + c.path);
        auto b = as(c.who);
        // The status is the one of the first answer: the browser leaves redirects unfollowed,
        // which is why 303 can be expected here.
        EXPECT_EQ(b.get(c.path + "/pulls").status, c.status);
    }
    auto a = as(ann);
    EXPECT_TRUE(contains(body(a, "/ann/old/pulls"), "Archived repos are read-only.")) << "no new pull there";
}

TEST_F(WebPulls, PullPageShowsCommitsFilesAndReviews) {
    auto repo = world->repo(*ann, "page", {.on_disk = true});
    // The last argument names the branch that the new one starts from; the next commit goes on top
    // of feature and needs none. Together they add two files and three lines, the numbers checked
    // on the page below.
    world->commit(repo, "feature", "a.txt", "one\ntwo\n", "main");
    world->commit(repo, "feature", "b.txt", "bee\n");
    // This call takes a branch that is already there, unlike the fixture's pull(), which makes a
    // branch with a commit of its own. The two commits above would otherwise not be what the pull
    // compares.
    auto p = world->pull(repo, *bob, {.source_ref = "feature", .title = "Feature pull"});
    world->review(p, *mia, models::RepoPullReviewStatus::Approved, "Ship it");
    // Kept because the link to this review, checked further down, is built from its uuid.
    auto not_yet = world->review(p, *ann, models::RepoPullReviewStatus::Changes, "Not yet");
    // A deleted review is shown to nobody and not counted.
    world->review(p, world->user("withdrawer"), models::RepoPullReviewStatus::Deleted, "Withdrawn words");
    const std::string path = "/ann/page/pulls/" + std::to_string(p.number);
    auto visitor = as(nullptr);
    const std::string page = body(visitor, path);
    EXPECT_TRUE(contains(page, "Feature pull"));
    // Two files, a.txt with two lines and b.txt with one, give the 2 files here and the 3
    // insertions on the next line.
    EXPECT_TRUE(contains(page, "data-files-changed=\"2\"")) << page;
    EXPECT_TRUE(contains(page, "data-insertions=\"3\""));
    EXPECT_TRUE(contains(page, "href=\"/ann/page\">ann/page</a>:<span class=\"font-monospace\" data-source-ref>feature</span>"));
    // Two commits, newest first; the first file has its rows, the second loads on demand.
    const auto first = page.find("data-commit=");
    // This must stop the test: npos + 1 wraps round to 0, so the search for a second commit would
    // start over from the top of the page.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(page.find("data-commit=", first + 1), std::string::npos);
    EXPECT_TRUE(contains(page, "data-diff-path=\"b.txt\""));
    // Cuts out one file's part of the page, from its path attribute to the end of the article, so
    // that the rows of a.txt are not taken for those of b.txt. A file that is not on the page
    // gives an empty text.
    auto card = [&](const std::string& file) {
        const auto at = page.find("data-diff-path=\"" + file + "\"");
        return at == std::string::npos ? std::string() : page.substr(at, page.find("</article>", at) - at);
    };
    EXPECT_TRUE(contains(card("a.txt"), "data-diff-rows")) << card("a.txt");
    EXPECT_FALSE(contains(card("b.txt"), "data-diff-rows")) << card("b.txt");
    // The card of the second file carries a link to its fragment instead of the rows. The number
    // in that link counts the files from 1.
    EXPECT_TRUE(contains(card("b.txt"), "href=\"" + path + "/diff/2\"")) << card("b.txt");
    struct Case {
        std::string suffix;
        int status;
        std::string expect;
    };
    // The index of the fragments starts at 1, and 0 also answers with the first file while
    // repeating the 0 that was asked for. With two files, 3 is past the end and a 404, whereas x
    // is no number and a 400.
    const std::vector<Case> fragments = {
        {"/diff/0", 200, "data-diff-body=\"0\" data-diff-path=\"a.txt\""},
        {"/diff/1", 200, "data-diff-body=\"1\" data-diff-path=\"a.txt\""},
        {"/diff/2", 200, "data-diff-body=\"2\" data-diff-path=\"b.txt\" data-additions=\"1\""},
        {"/diff/3", 404, "commit_diff"},
        {"/diff/x", 400, ""},
    };
    for (const auto& c : fragments) {
        SCOPED_TRACE(c.suffix);
        auto r = visitor.get(path + c.suffix);
        EXPECT_EQ(r.status, c.status);
        const std::string text = webtest::unescaped(r.body);
        // A fragment is searched in its unescaped body, a refusal in the detail taken out of the
        // error answer.
        EXPECT_TRUE(contains(c.status == 200 ? text : webtest::error_detail(r.body), c.expect)) << text.substr(0, 800);
    }
    // Reviews: everyone's for a visitor; a reviewer's own apart from the others.
    const std::string reviews = body(visitor, path + "?tab=reviews");
    EXPECT_TRUE(contains(reviews, "Ship it"));
    EXPECT_TRUE(contains(reviews, "Changes Requested"));
    // Three reviews were made; the number counts mia's and ann's and leaves the deleted one out.
    EXPECT_TRUE(contains(reviews, "Reviews (2)"));
    EXPECT_FALSE(contains(reviews, "Withdrawn words"));
    // Staff see no more of a deleted review than a visitor does, although they may read private
    // pulls.
    auto staff_view = as(boss);
    EXPECT_FALSE(contains(body(staff_view, path + "?tab=reviews"), "Withdrawn words"));
    // Each review links to its own place on the tab; its author's name to the author.
    EXPECT_TRUE(contains(reviews, "href=\"" + path + "?tab=reviews#review-" + not_yet.uuid.to_string() + "\" data-review-link")) << reviews;
    EXPECT_TRUE(contains(reviews, "<a class=\"fw-semibold\" href=\"/ann\">ann</a>"));
    // The repository's owner may approve, so her review counts; a team member of another team's does not.
    EXPECT_TRUE(contains(
        reviews,
        "data-review-status=\"changes\">Changes Requested</span>\n    <span class=\"badge text-bg-light border\" data-approver-role>eligible"));
    EXPECT_FALSE(contains(
        reviews, "data-review-status=\"approved\">Approved</span>\n    <span class=\"badge text-bg-light border\" data-approver-role>"))
        << reviews;
    // mia has reviewed this pull, so her page begins with her own review. If the heading were
    // missing, find would give npos, the largest position, and the comparison would fail.
    auto m = as(mia);
    const std::string own = body(m, path + "?tab=reviews");
    EXPECT_LT(own.find("Your review"), own.find("Ship it"));
    // The form tells three viewers apart: mia may not write to the repository, bob wrote the pull,
    // and ann may approve. Having reviewed before gives mia no right to approve.
    EXPECT_TRUE(contains(own, "Approved requires write access to this repo."));
    auto author = as(bob);
    EXPECT_TRUE(
        contains(body(author, path + "?tab=reviews"), "Pull authors cannot set Approved unless they are listed as trusted approvers."));
    auto owner = as(ann);
    EXPECT_TRUE(contains(body(owner, path + "?tab=reviews"), "You may approve this pull."));
}

// The changed files of a page, from its heading to the end of the section.
std::string changed_files(const std::string& page) {
    // The heading's id picks this section out, so the parts of the page that depend on the viewer
    // stay out of the comparison. A page without the section gives an empty text.
    const auto from = page.find("<section aria-labelledby=\"changed-files\"");
    if (from == std::string::npos) return "";
    // Without a closing tag the subtraction from npos gives a huge length, which substr cuts to
    // the end of the page.
    return page.substr(from, page.find("</section>", from) - from);
}

// The same page is read several times between moves of the branches. The first half asks for
// identical text, the second for a changed one, so an answer that is reused has to depend on where
// both branches stand and must not depend on the viewer.
TEST_F(WebPulls, PullPageShowsTheSameFilesAgainAndFollowsItsBranches) {
    auto repo = world->repo(*ann, "again", {.on_disk = true});
    world->commit(repo, "work", "a.txt", "one\ntwo\n", "main");
    auto p = world->pull(repo, *bob, {.source_ref = "work", .title = "Seen twice"});
    const std::string path = "/ann/again/pulls/" + std::to_string(p.number);
    auto visitor = as(nullptr);
    auto owner = as(ann);
    const std::string first = changed_files(body(visitor, path));
    // Two empty texts would be equal as well, so the comparisons below mean something only once
    // the section is known to hold the file.
    ASSERT_TRUE(contains(first, "data-diff-path=\"a.txt\"")) << first;
    EXPECT_EQ(changed_files(body(visitor, path)), first);
    EXPECT_EQ(changed_files(body(owner, path)), first) << "nothing in the files depends on who looks";
    // Each move of either branch shows the new comparison at once.
    world->commit(repo, "work", "b.txt", "bee\n");
    const std::string moved = changed_files(body(visitor, path));
    EXPECT_TRUE(contains(moved, "data-files-changed=\"2\"")) << moved;
    EXPECT_TRUE(contains(moved, "data-diff-path=\"b.txt\""));
    // main now holds the same a.txt as work, so b.txt is the one file in which the two still
    // differ. The count goes from 2 back to 1 although the source branch did not move.
    world->commit(repo, "main", "a.txt", "one\ntwo\n");
    const std::string caught_up = changed_files(body(visitor, path));
    EXPECT_TRUE(contains(caught_up, "data-files-changed=\"1\"")) << caught_up;
    EXPECT_FALSE(contains(caught_up, "data-diff-path=\"a.txt\""));
}

TEST_F(WebPulls, PullPageQueryAndVisibility) {
    auto repo = world->repo(*ann, "asked", {.on_disk = true});
    auto open = pull(repo, *bob, "asked-a", "Asked open");
    auto hidden = pull(repo, *bob, "asked-b", "Asked private", models::RepoPullVisibility::Private);
    const std::string base = "/ann/asked/pulls/";
    struct Case {
        const models::User* who;
        std::string target;
        int status;
        std::string expect;
    };
    // 0 and -3 read as integers and are simply numbers without a pull, so they give 404.
    // 2147483648 is one more than a signed 32-bit integer holds (2147483647), so it fails as a
    // path with 400. Two rows with two mistakes fix the order of the checks: the bad number wins
    // over the bad tab, and the bad tab over the repository that is not there. The private pull
    // gives a visitor and mia the same 404 text as a missing number.
    const std::vector<Case> cases = {
        {nullptr, base + std::to_string(open.number) + "?tab=protection&sort=x", 200, "Protection: ok"},
        {nullptr, base + std::to_string(open.number) + "?review_status=changes&review_action=", 200, "Asked open"},
        {nullptr, base + std::to_string(open.number) + "?tab=Reviews", 400, "Failed to deserialize query string"},
        {nullptr, base + std::to_string(open.number) + "?tab=", 400, "Failed to deserialize query string"},
        {nullptr, base + std::to_string(open.number) + "?tab=detail&tab=reviews", 400, "Failed to deserialize query string"},
        {nullptr, base + std::to_string(open.number) + "?review_status=bogus", 400, "Failed to deserialize query string"},
        {nullptr, base + "0", 404, "repo pull number '0' not found"},
        {nullptr, base + "-3", 404, "repo pull number '-3' not found"},
        {nullptr, base + "2147483648", 400, ""},
        // The path, then the query, then the repository.
        {nullptr, base + "2147483648?tab=Reviews", 400, "Invalid URL: Cannot parse `2147483648` as an integer"},
        {nullptr, "/ann/no-such/pulls/1?tab=Reviews", 400, "Failed to deserialize query string"},
        {nullptr, base + std::to_string(hidden.number), 404, "repo pull number '" + std::to_string(hidden.number) + "' not found"},
        {mia, base + std::to_string(hidden.number), 404, "repo pull number '" + std::to_string(hidden.number) + "' not found"},
        {bob, base + std::to_string(hidden.number), 200, "Asked private"},
        {ann, base + std::to_string(hidden.number), 200, "Asked private"},
        {boss, base + std::to_string(hidden.number), 200, "Asked private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + " " + c.target);
        auto b = as(c.who);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(c.status == 200 ? webtest::unescaped(r.body) : webtest::error_detail(r.body), c.expect));
    }
}

// The answer with the parts that differ between any two requests taken out (the date, the value of a
// cookie), and pull number `from` in its paths and quoted texts (plain, escaped or percent-encoded) written
// as `to`: what a client can compare.
std::string whole_answer(const vtest::HttpResponse& r, const std::string& from, const std::string& to) {
    // Works on a copy of the text, so the answer itself stays as it was for the messages of the
    // test.
    const auto swap = [&](std::string text) {
        // The number is replaced only behind one of these marks. A bare digit elsewhere, in a size
        // or a class name, stays and still takes part in the comparison.
        for (const std::string mark : {"pulls/", "pulls&#x2f;", "pulls%2F", "'", "&#x27;"}) {
            const std::string was = mark + from, now = mark + to;
            for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at)) {
                const auto end = at + was.size();
                // A digit behind the match means a longer number: with from "2", "pulls/21" is
                // left alone. The loop then goes on searching behind the match.
                if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                    at = end;
                    continue;
                }
                text.replace(at, was.size(), now);
                // Moving past the new text keeps the loop finite. The callers also pass the same
                // number as `from` and `to`, where a search from the old position would find its
                // own replacement again and again.
                at += now.size();
            }
        }
        return text;
    };
    std::string out = std::to_string(r.status) + "\n";
    for (const auto& [name, value] : r.headers) {
        if (name == "date") continue;
        // The name and the attributes stay and the value goes: "sid=abc; Path=/" becomes "sid;
        // Path=/". The min covers a cookie without attributes, since substr throws when it is
        // given npos as its start.
        if (name == "set-cookie")
            out += name + ": " + value.substr(0, value.find('=')) + value.substr(std::min(value.find(';'), value.size()));
        else out += name + ": " + swap(value);
        out += "\n";
    }
    return out + "\n" + swap(r.body);
}

// The message a page shows from the form before it: its error, else its notice.
std::string told(const std::string& page) {
    // The marks are tried in this order, so a page that carries both gives its error.
    for (const std::string mark : {"data-page-error>", "data-page-notice>"})
        if (auto at = page.find(mark); at != std::string::npos) {
            at += mark.size();
            return page.substr(at, page.find("</div>", at) - at);
        }
    // An empty text stands for a page without a message, so two pages without one compare as
    // equal.
    return "";
}

// A private pull that the viewer may not see is answered on every page and form that names a pull by its
// number exactly as a number with no pull is: the status, the headers and the page, so that nobody learns
// that the pull is there. Its readers get the pull, so each route does look at it.
TEST_F(WebPulls, HiddenPullAnswersAsAPullThatDoesNotExist) {
    auto repo = world->repo(*ann, "hush", {.on_disk = true});
    // This public pull takes number 1. The attachment forms below return to its page, which both
    // viewers may open, so the message can be read there.
    pull(repo, *bob, "hush-a", "Hush open");
    // The second pull gets number 2, and number 3, one higher, is free: the test makes no further
    // pull in this repository.
    auto hidden = pull(repo, *bob, "hush-b", "Hush private", models::RepoPullVisibility::Private);
    // A number of as many digits, so that the lengths of the two answers compare too.
    const std::string seen = std::to_string(hidden.number), none = std::to_string(hidden.number + 1);
    const std::string nobody_uuid = "00000000-0000-4000-8000-000000000000";
    // The same path can answer a plain request and an htmx one differently, so the two are kept
    // apart; the last two differ in how the form's body is encoded.
    enum class Send { Get, Htmx, Form, Multipart };
    struct Route {
        Send send;
        std::string path;  // "{n}" stands for the number
        Fields fields;
        int owner_status;  // what the repository's owner gets for the hidden pull
    };
    // The routes run in this order against one pull, and the owner's request for a route goes out
    // after those of both strangers. A later route may therefore meet the pull as an earlier form
    // of the owner left it, for instance closed when the merge is sent. The 303 of a form says
    // that it was answered with a redirect, not that the merge went through.
    const std::vector<Route> routes = {
        {Send::Get, "/ann/hush/pulls/{n}", {}, 200},
        {Send::Get, "/ann/hush/pulls/{n}?tab=reviews", {}, 200},
        {Send::Get, "/ann/hush/pulls/{n}?tab=protection", {}, 200},
        {Send::Htmx, "/ann/hush/pulls/{n}", {}, 200},
        {Send::Get, "/ann/hush/pulls/{n}/diff/0", {}, 200},
        {Send::Get, "/ann/hush/pulls/{n}/edit", {}, 200},
        {Send::Get, "/ann/hush/pulls/{n}?tab=reviews&review_action=new", {}, 200},
        {Send::Htmx, "/ann/hush/pulls/{n}/reviews/new", {}, 200},
        {Send::Htmx, "/ann/hush/pulls/{n}/reviews/edit", {}, 200},
        {Send::Form, "/ann/hush/pulls/{n}/update", {{"title", "Renamed"}, {"body", "b"}, {"status", "open"}}, 303},
        {Send::Form, "/ann/hush/pulls/{n}/update", {{"title", "Hush private"}, {"body", "b"}, {"status", "closed"}}, 303},
        {Send::Form, "/ann/hush/pulls/{n}/merge", {}, 303},
        {Send::Multipart, "/ann/hush/pulls/{n}/reviews", {{"status", "changes"}, {"body", "Looked"}}, 303},
        // The attachment forms go back to `next` with their message, which the page there shows.
        {Send::Form,
         "/ann/hush/attachments/attach",
         {{"pull_number", "{n}"}, {"upload_uuid", nobody_uuid}, {"next", "/ann/hush/pulls/1"}},
         303},
        {Send::Form,
         "/ann/hush/attachments/attach",
         {{"pull_number", "{n}"}, {"review_uuid", nobody_uuid}, {"upload_uuid", nobody_uuid}, {"next", "/ann/hush/pulls/1"}},
         303},
        {Send::Form,
         "/ann/hush/attachments/detach",
         {{"pull_number", "{n}"}, {"upload_uuid", nobody_uuid}, {"next", "/ann/hush/pulls/1"}},
         303},
    };
    // Sends one route for a given number, so that the hidden pull and the free number get requests
    // that differ in nothing else but the number and the form token.
    const auto send = [&](webtest::Browser& b, const Route& route, const std::string& number) {
        const auto numbered = [&](std::string text) {
            // One placeholder per text is replaced, which is enough for the paths and fields
            // above.
            if (auto at = text.find("{n}"); at != std::string::npos) text.replace(at, 3, number);
            return text;
        };
        const std::string path = numbered(route.path);
        Fields fields;
        // The attachment forms carry the number in a field and not in the path, so the values go
        // through the same replacement.
        for (const auto& [k, v] : route.fields) fields.emplace_back(k, numbered(v));
        switch (route.send) {
            case Send::Get: return b.get(path);
            case Send::Htmx: return b.get(path, {{"hx-request", "true"}});
            // The token is fetched from this browser for each form that is sent; a token belongs
            // to the session that posts it.
            case Send::Form: return b.post_form(path, merged(fields, {{"csrf_token", token(b)}}));
            case Send::Multipart: {
                std::vector<Part> parts{Part{"csrf_token", token(b), {}, ""}};
                for (const auto& [k, v] : fields) parts.push_back(Part{k, v, {}, ""});
                return post_multipart(b, path, parts);
            }
        }
        // Each case above returns; this gives the lambda a value on the path behind the switch.
        return vtest::HttpResponse{};
    };
    for (const auto& route : routes) {
        // Neither a visitor nor mia may read bob's private pull, but one is signed in and the
        // other is not, and the two can be turned away at different points.
        for (const models::User* who : std::vector<const models::User*>{nullptr, mia}) {
            SCOPED_TRACE(route.path + (route.send == Send::Htmx ? " (htmx)" : "") + " as " + (who ? who->username.value : "nobody"));
            auto b = as(who);
            b.get("/");  // the session's cookies, which the first answer would set
            // The attachment forms redirect to `next` whether or not the target was found, so
            // their outcome shows on the page they return to and not in the answer itself.
            const bool back = route.path.find("/attachments/") != std::string::npos;
            auto missing = send(b, route, none);
            // Read before the second form goes out, so that this message belongs to the free
            // number and not to the hidden pull.
            const std::string missing_told = back ? told(body(b, "/ann/hush/pulls/1")) : "";
            auto hidden_answer = send(b, route, seen);
            if (back) {
                // The first call keeps its numbers, and the second writes the free number as the
                // hidden one: "pulls/3" becomes "pulls/2". After that the two texts have to be
                // equal to the byte.
                EXPECT_EQ(whole_answer(hidden_answer, seen, seen), whole_answer(missing, none, seen));
                EXPECT_EQ(told(body(b, "/ann/hush/pulls/1")), missing_told);
                // The braces keep the if and else inside the macro from pairing with this if.
                // Without a signed-in user the exact message is left open and only has to be the
                // same for both numbers.
                if (who) { EXPECT_EQ(missing_told, "Attachment target not found."); }
                continue;
            }
            // Equality alone would also hold if both requests failed for some other reason, so for
            // mia the answer is pinned to the 404 that quotes the number. A visitor may be turned
            // away earlier, on the forms for example, and is held to equality alone.
            if (who) {
                EXPECT_EQ(missing.status, 404);
                EXPECT_EQ(webtest::error_detail(missing.body), "not found: repo pull number '" + none + "' not found");
            }
            EXPECT_EQ(whole_answer(hidden_answer, seen, seen), whole_answer(missing, none, seen));
        }
        SCOPED_TRACE(route.path + " as its owner");
        auto owner = as(ann);
        // The owner's status shows that the route works for the hidden pull. A route that answered
        // everybody with 404 would pass the comparison above and fail here.
        EXPECT_EQ(send(owner, route, seen).status, route.owner_status);
    }
}

// A private pull of an archived repository is still seen by its author and by those who may see the
// repository's private pulls (its owner, staff); nobody else sees it.
TEST_F(WebPulls, PrivatePullOfAnArchivedRepositoryIsSeenByItsMembers) {
    auto repo = world->repo(*ann, "shelved", {.on_disk = true});
    auto hidden = pull(repo, *bob, "shelved-a", "Shelved private", models::RepoPullVisibility::Private);
    // The repository is archived after the pull was made, by setting the column directly, so the
    // test needs no page or form for it.
    world->alter_repo(repo, "status = 'archived'");
    const std::string target = "/ann/shelved/pulls/" + std::to_string(hidden.number);
    struct Case {
        const models::User* who;
        int status;
    };
    // mia can open the repository but neither wrote the pull nor may read its private ones, so she
    // is answered like a visitor. bob is let in as the author, without being the owner or staff.
    const std::vector<Case> cases = {{nullptr, 404}, {mia, 404}, {bob, 200}, {ann, 200}, {boss, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who ? c.who->username.value : "nobody");
        auto b = as(c.who);
        auto r = b.get(target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(c.status == 200 ? webtest::unescaped(r.body) : webtest::error_detail(r.body),
                             c.status == 200 ? "Shelved private" : "repo pull number '" + std::to_string(hidden.number) + "' not found"));
        // The list shows it to the same viewers.
        auto list = b.get("/ann/shelved/pulls");
        EXPECT_EQ(list.status, 200);
        // Both sides are booleans, so this checks two directions at once: the title has to be in
        // the list of those who got the pull and absent from the list of the others, whose list
        // still answers 200.
        EXPECT_EQ(contains(webtest::unescaped(list.body), "Shelved private"), c.status == 200);
    }
}

TEST_F(WebPulls, MergePanelSaysWhatAMergeWouldDo) {
    auto repo = world->repo(*ann, "panel", {.on_disk = true});
    auto p = pull(repo, *bob, "panel-a", "Panel pull");
    const std::string path = "/ann/panel/pulls/" + std::to_string(p.number);
    auto owner = as(ann);
    // main has not moved since the branch was made from it, so it can simply be set to the head of
    // the branch.
    EXPECT_TRUE(contains(body(owner, path), "This merge fast-forwards main."));
    // A commit on main that the branch does not have makes the two diverge. The same pull now
    // needs a merge commit, without any change to the pull itself.
    world->commit(repo, "main", "main.txt", "moved on\n");
    EXPECT_TRUE(contains(body(owner, path), "This merge needs a merge commit."));
    // bob wrote this pull, and that alone does not let him merge it: the panel goes by the right
    // to write to the repository.
    auto outsider = as(bob);
    EXPECT_TRUE(contains(body(outsider, path), "Only those who may write to this repository merge its pulls."));
    // A failed merge is shown once; a text that is no record shows as it is.
    const std::string key = "repo_pull_merge_error:" + repo.uuid.to_string() + ":" + std::to_string(p.number);
    // The session is written by hand, as a failed merge would leave it, so no real conflict is
    // needed. user_uuid goes along to keep the browser signed in as ann.
    owner.set_session(
        {{"user_uuid", ann->uuid.value.to_string()},
         {key,
          R"({"kind":"content_conflict","message":"Merge conflicts.","source_ref":"panel-a","target_ref":"main","conflict_paths":["x.txt","y.txt"]})"}});
    // This first view shows the record and uses it up. The page is kept in a variable because the
    // next request, a few lines down, already has to come without the error.
    std::string page = body(owner, path);
    EXPECT_TRUE(contains(page, "data-merge-error=\"content_conflict\"")) << page;
    EXPECT_TRUE(contains(page, ">y.txt</li>"));
    EXPECT_FALSE(contains(body(owner, path), "data-merge-error"));
    // A value that does not parse as a record gets the kind "generic", and its text is shown
    // unchanged.
    owner.set_session({{"user_uuid", ann->uuid.value.to_string()}, {key, "plain words"}});
    page = body(owner, path);
    EXPECT_TRUE(contains(page, "data-merge-error=\"generic\"")) << page;
    EXPECT_TRUE(contains(page, "plain words"));
    // Nothing merges into an archived repository, and a draft is never mergeable from the page.
    auto draft = pull(repo, *ann, "panel-d", "Draft panel");
    alter_pull(draft, "status = 'draft'");
    EXPECT_TRUE(contains(body(owner, "/ann/panel/pulls/" + std::to_string(draft.number)), "This pull is draft."));
    // ann still owns the repository, yet she now reads the same sentence as bob did: archiving
    // takes the right to write away from its owner too.
    world->alter_repo(repo, "status = 'archived'");
    EXPECT_TRUE(contains(body(owner, path), "Only those who may write to this repository merge its pulls."));
}

// The form the pull page offers to ping the author while protections fail: only then, only to a viewer the
// author takes pings from, filled in to the author's ping route and returning to the protection tab, where it
// stands beside the checks; sending it pings the author.
TEST_F(WebPulls, PingFormOfTheAuthorWhileProtectionsFail) {
    // pia exists in this test alone, so changing her ping setting below touches no other user.
    auto pia = world->user("pia");
    auto repo = world->repo(*ann, "pinged", {.on_disk = true});
    // One approval is required and none is given until the last step, so the protections fail
    // during the whole middle part of the test.
    protect(repo, {.branch_pattern = "main", .require_pull = true, .require_num_approvals = 1});
    auto p = pull(repo, pia, "ping-me", "Needs an approval");
    const std::string path = "/ann/pinged/pulls/" + std::to_string(p.number);
    // Gives the form's text from its opening tag up to the closing one, or an empty text if the
    // page offers no form. The route in the tag names pia, so a form for somebody else would not
    // be found.
    auto form_of = [](const std::string& page) {
        auto at = page.find("<form method=\"post\" action=\"/pia/ping\"");
        return at == std::string::npos ? std::string() : page.substr(at, page.find("</form>", at) - at);
    };
    // Pia takes pings from teammates only, and shares no team with anyone here.
    struct Case {
        const models::User* who;
        bool team_only, offered;
    };
    // A visitor gets no form whatever the setting is. With the setting on, ann is left out because
    // she shares no team with pia, while pia herself still gets it; with it off, ann and mia both
    // do.
    const std::vector<Case> cases = {
        {nullptr, false, false}, {ann, true, false}, {&pia, true, true}, {ann, false, true}, {mia, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.who ? c.who->username.value : "nobody") + (c.team_only ? " team only" : ""));
        // The setting is written before each view. The last row leaves it off, and the rest of the
        // test relies on that: ann could not see or send the form otherwise.
        world->exec(std::string("update user_ set ping_mentions_team_only = ") + (c.team_only ? "true" : "false") +
                    " where id = " + std::to_string(pia.id.value));
        auto b = as(c.who);
        EXPECT_EQ(!form_of(body(b, path)).empty(), c.offered);
    }
    auto b = as(ann);
    const std::string page = body(b, path);
    const std::string form = form_of(page);
    // Everything after this reads from the form, so the test stops here if there is none.
    ASSERT_FALSE(form.empty()) << page;
    EXPECT_TRUE(contains(form, "name=\"body\" value=\"Pull protections are failing on ann/pinged pull " + std::to_string(p.number) +
                                   ".\" maxlength=\"240\""))
        << form;
    EXPECT_TRUE(contains(form, "name=\"next\" value=\"" + path + "?tab=protection\""));
    EXPECT_FALSE(webtest::Browser::form_value(form, "csrf_token").empty());
    EXPECT_TRUE(contains(form, "At most 240 characters."));
    // Outside the protection tab the form is the merge panel's; on that tab it follows the checks, once.
    EXPECT_GT(page.find("<form method=\"post\" action=\"/pia/ping\""), page.find("data-merge-panel"));
    const std::string tab = body(b, path + "?tab=protection");
    const auto checks = tab.find("data-protection-status=\"");
    const auto at = tab.find("<form method=\"post\" action=\"/pia/ping\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, checks);
    EXPECT_LT(at, tab.find("data-merge-panel"));
    // The first and the last occurrence are the same one, so the form is on the tab once and the
    // merge panel does not repeat it.
    EXPECT_EQ(at, tab.rfind("<form method=\"post\" action=\"/pia/ping\""));

    // The post uses the token, the text and the return address that the page offered, which shows
    // that the form works as it was filled in.
    auto sent = b.post_form("/pia/ping", {{"csrf_token", webtest::Browser::form_value(form, "csrf_token")},
                                          {"next", path + "?tab=protection"},
                                          {"body", "Pull protections are failing on ann/pinged pull " + std::to_string(p.number) + "."}});
    EXPECT_EQ(sent.status, 303);
    EXPECT_EQ(sent.header("location").value_or(""), path + "?tab=protection");
    EXPECT_TRUE(contains(body(b, path + "?tab=protection"), "Pinged @pia."));
    // The ping is looked up where it was stored: one event of this kind whose summary names pia
    // and holds the message. A count of 1 rules out both a lost ping and a doubled one.
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'pia' "
                           "and summary->>'body' like 'Pull protections are failing on ann/pinged pull %'"),
              1);

    // Passing protections offer no form: the approval arrives.
    world->review(p, *ann, models::RepoPullReviewStatus::Approved, "Fine");
    // pia's setting is still off, so ann could ping her. The form is gone because the required
    // approval has arrived.
    EXPECT_TRUE(form_of(body(b, path)).empty());
}

TEST_F(WebPulls, PullPageNoticesWhenItCannotCompare) {
    auto repo = world->repo(*ann, "lost", {.on_disk = true});
    auto p = pull(repo, *ann, "lost-branch", "Lost branch");
    // The branch is removed in the bare repository with git itself, behind the server's back. -D
    // is needed since the branch holds a commit that was not merged. The pull's row stays and
    // still names it.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " branch -q -D lost-branch");
    auto b = as(nullptr);
    const std::string page = body(b, "/ann/lost/pulls/" + std::to_string(p.number));
    EXPECT_TRUE(contains(page, "The pull diff is unavailable because the current refs for lost-branch -> main can no longer be resolved."))
        << page;
    EXPECT_TRUE(contains(page, "No commits."));
    // The page still opens with a notice, but the fragment route has no file to answer with and
    // gives 404.
    EXPECT_EQ(b.get("/ann/lost/pulls/" + std::to_string(p.number) + "/diff/1").status, 404);

    // A pull from a private repository shows its changes only to readers of that repository.
    auto target = world->repo(*ann, "upstream", {.on_disk = true});
    auto mine = world->repo(*bob, "mine", {.visibility = models::RepoVisibility::Private, .on_disk = true, .empty = true});
    // The empty repository gets main from the target, so both share a history and a branch made
    // from main here can be compared with the one there.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(target)) + " push -q " +
                       vtest::git_cli::quote(world->repo_dir(mine)) + " main:main");
    world->commit(mine, "secret", "secret.txt", "hidden words\n", "main");
    auto from_fork =
        world->pull(target, *bob,
                    {.source_ref = "secret", .source = mine, .title = "From the fork", .visibility = models::RepoPullVisibility::Private});
    const std::string path = "/ann/upstream/pulls/" + std::to_string(from_fork.number);
    // ann owns the target and may open this private pull, but she cannot read bob's repository.
    // Reading the pull and reading its source are separate rights, and the page must not reveal
    // even a file name.
    auto owner = as(ann);
    const std::string refused = body(owner, path);
    EXPECT_TRUE(contains(refused, "The changes of this pull are shown only to readers of its source repository.")) << refused;
    EXPECT_FALSE(contains(refused, "secret.txt"));
    // The fragment route makes the same check by itself; otherwise the changes hidden on the page
    // could be fetched from here.
    EXPECT_EQ(owner.get(path + "/diff/1").status, 404);
    auto reader = as(bob);
    EXPECT_TRUE(contains(body(reader, path), "secret.txt"));
}

// A merged pull is compared by the commits its merge recorded: a record that names no commit fails its diff with
// the 500 of that record, which the frame's line alone logs (the comparison builds its answer itself).
TEST_F(WebPulls, AMergedPullWhoseRecordedCommitsDoNotReadFailsItsDiff) {
    auto repo = world->repo(*ann, "recorded", {.on_disk = true});
    auto p = pull(repo, *ann, "rec-branch", "Recorded");
    const std::string source = vtest::git_cli::rev(world->repo_dir(repo), "rec-branch");
    const std::string target = vtest::git_cli::rev(world->repo_dir(repo), "main");
    struct Case {
        std::string source_oid, target_oid;
        int status;
        std::string detail;
    };
    // The first row is the control: with two real commits the diff works, so the failures come
    // from the damaged ids. The second id is one digit short, the third is no id at all, and the
    // error names the column that did not read.
    const std::vector<Case> cases = {
        {source, target, 200, ""},
        {source.substr(0, 39), target, 500, "internal server error: repo_pull_source_oid"},
        {source, "not-an-id", 500, "internal server error: repo_pull_target_before_oid"},
    };
    const std::string diff = "/ann/recorded/pulls/" + std::to_string(p.number) + "/diff/1";
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source_oid + " " + c.target_oid);
        // The row is rewritten for each case with every merge column set, so nothing is left over
        // from the case before. merge_commit_oid stays a real commit in all three, which leaves
        // the two compared columns as the only difference.
        alter_pull(p, "status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = '" + source +
                          "', source_oid_at_merge = '" + c.source_oid + "', target_oid_before_merge = '" + c.target_oid + "'");
        // Marks the end of the server's output before the request, so the checks below look at
        // what this request logged and not at earlier cases.
        const std::size_t from = srv->output().size();
        auto r = b.get(diff);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(contains(r.body, "rec-branch.txt")) << r.body.substr(0, 400);
            // An empty list means that a successful diff logs nothing of this kind.
            webtest::expect_told(srv->output().substr(from), {});
        } else {
            EXPECT_EQ(webtest::error_detail(r.body), c.detail);
            webtest::expect_told(webtest::told_after(*srv, from, "GET", diff),
                                 {{"ERROR", "request returned server error method=GET uri=" + webtest::literally(diff) +
                                                " status=500 Internal Server Error"}});
        }
    }
}

// A pull from another repository is compared through its hidden head in the target: a head that cannot be
// written there (a file stands where its folder goes) fails the diff with 500 "repo_pull_ref_failed", which the
// frame's line alone logs; once the way is clear the head is written and the diff answered.
TEST_F(WebPulls, APullWhoseHiddenHeadCannotBeWrittenFailsItsDiff) {
    auto target = world->repo(*ann, "blocked-target", {.on_disk = true});
    auto source = world->repo(*ann, "blocked-source", {.on_disk = true});
    world->commit(source, "feature", "feature.txt", "from the source\n", "main");
    // Both repositories belong to ann and are readable by a visitor, so the request gets as far as
    // writing the head and is not refused because of its source.
    auto p = world->pull(target, *ann, {.source_ref = "feature", .source = source, .title = "Blocked"});
    const std::string in_the_way = world->repo_dir(target) + "/refs/pulls/" + std::to_string(p.number);
    // An output stream creates no folders: without this one the file below would silently not be
    // written, and nothing would stand in the way.
    std::filesystem::create_directories(world->repo_dir(target) + "/refs/pulls");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the request is sent.
    std::ofstream(in_the_way) << "in the way\n";
    const std::string diff = "/ann/blocked-target/pulls/" + std::to_string(p.number) + "/diff/1";
    auto b = as(nullptr);
    const std::size_t from = srv->output().size();
    auto r = b.get(diff);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(webtest::error_detail(r.body), "internal server error: repo_pull_ref_failed");
    webtest::expect_told(
        webtest::told_after(*srv, from, "GET", diff),
        {{"ERROR", "request returned server error method=GET uri=" + webtest::literally(diff) + " status=500 Internal Server Error"}});
    // The same address is asked again with nothing changed but this file, so a failure that the
    // server had kept as the answer would show up as a second 500.
    std::filesystem::remove(in_the_way);
    auto again = b.get(diff);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(contains(again.body, "feature.txt")) << again.body.substr(0, 400);
}

}  // namespace
}  // namespace webpulls
