// The pull merge form and the review form over HTTP against the real server: who may merge on which
// repository, each refusal's message on the pull page, the merge recorded with its events, two merges of one
// pull; the review fragment, the approval rule, reviews written and changed.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/validation.hpp"
#include "pull_fixture.hpp"
#include "vtest/server_log.hpp"

namespace webpulls {
namespace {

using webthreads::Fields;

// Success and refusal answer alike, with a 303 back to the pull, so a test has to tell them apart
// by the page's message and by the stored row. The helpers below do that: merge() posts,
// merge_message() reads and uses up the message, status_of() and events() ask the database. Since
// the message shows once, read it before any other load of the same page by that browser, or keep
// that page's text.
class WebPullMerge : public WebPulls {
protected:
    // The address uses the pull's number within its repository, while the SQL helpers use the
    // row's id. The first pull of "/ann/offered" is "/ann/offered/pulls/1" whatever its id is.
    static std::string pull_path(const std::string& repo_path, const models::RepoPull& p) {
        return repo_path + "/pulls/" + std::to_string(p.number);
    }
    // Posts the merge form of the pull page as `b`'s user; `extra` replaces or adds fields.
    static vtest::HttpResponse merge(webtest::Browser& b, const std::string& path, Fields extra = {}) {
        return b.post_form(path + "/merge", merged({{"csrf_token", token(b)}}, extra));
    }
    // The merge message the pull page shows once ("" when none), with its kind: "generic: Merge failed.".
    static std::string merge_message(webtest::Browser& b, const std::string& path) {
        const std::string page = body(b, path);
        const std::string mark = "data-merge-error=\"";
        auto at = page.find(mark);
        if (at == std::string::npos) return "";
        // Cuts the kind and the text out of markup such as data-merge-error="generic">Merge
        // failed.<. The kind runs from the mark's end to the next quote, the text from after the
        // next '>' to the next '<'. Entities are not decoded, so an expected message must be
        // written as the page escapes it.
        auto kind_end = page.find('"', at + mark.size());
        auto text_at = page.find('>', kind_end) + 1;
        std::string text = page.substr(text_at, page.find('<', text_at) - text_at);
        const auto first = text.find_first_not_of(" \n");
        const auto last = text.find_last_not_of(" \n");
        // A text of blanks alone has no first character to keep. It becomes "" here, because
        // substr with npos as its start would throw.
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        return page.substr(at + mark.size(), kind_end - at - mark.size()) + ": " + text;
    }
    // Collapses the stored status to two words: draft, open and closed all read "not merged". The
    // query yields 1 or 0 in its one column, which is what count() hands back.
    static std::string status_of(const models::RepoPull& p) {
        return world->count("select case status when 'merged' then 1 else 0 end as n from repo_pull where id = " +
                            std::to_string(p.id.value)) == 1
                   ? "merged"
                   : "not merged";
    }
    // Events are matched by the slug in their summary and not by owner or id. Two repositories
    // with the same slug would be counted together, so each test that counts events gives its
    // repository a slug of its own.
    static std::int64_t events(const std::string& kind, const models::Repo& repo) {
        return world->count("select count(*) as n from event where kind = '" + kind + "' and summary->>'repo_slug' = '" + repo.slug + "'");
    }
};

TEST_F(WebPullMerge, MergesRecordsItsEventsAndASecondMergeOnlyReturns) {
    auto repo = world->repo(*ann, "merged-here", {.on_disk = true});
    auto p = pull(repo, *bob, "feature", "Feature");
    const std::string path = pull_path("/ann/merged-here", p);
    auto b = as(ann);
    auto r = merge(b, path, {{"message", "Merge feature into main"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path));
    EXPECT_EQ(status_of(p), "merged");
    // One merge stores two events, one for the pull and one for the target branch that moved. Both
    // are counted again or compared below, so a merge that stored either twice would show.
    EXPECT_EQ(events("pull-merged", repo), 1);
    EXPECT_EQ(events("repo-branch-pushed", repo), 1);
    // An empty message by itself proves little, as a lost refusal would look the same. It counts
    // here because status_of() has already said the pull is merged.
    EXPECT_EQ(merge_message(b, path), "");
    // The merge commit is a link to its page.
    EXPECT_TRUE(std::regex_search(body(b, path),
                                  std::regex("Merged as <a href=\"/ann/merged-here/commit/[0-9a-f]{40}\"><code>[0-9a-f]{40}</code></a>")));
    // Merged already: back to the pull, no message, nothing stored twice.
    EXPECT_EQ(answer(merge(b, path)), std::make_pair(303, path));
    EXPECT_EQ(merge_message(b, path), "");
    // Still one after the second post. The count would be 2 if the second merge had gone through
    // the recording step again.
    EXPECT_EQ(events("pull-merged", repo), 1);
    // The branch moved to the recorded commit.
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'repo-branch-pushed' and summary->>'repo_slug' = 'merged-here' "
                           "and summary->>'new_oid' = (select merge_commit_oid from repo_pull where id = " +
                           std::to_string(p.id.value) + ")"),
              1);
}

// Once the merge moved the branch, the page answers a refused record or commit with its db_error page (the
// commit logged with the merge it leaves) and a lost event with the merge recorded; the branch keeps the merge.
TEST_F(WebPullMerge, AMergeAfterItsBranchMovedAnswersEachLateFailure) {
    // `fault` is SQL that makes a trigger failing at one point of the merge, and `detail` is what
    // the error page then says, "" for a redirect. `told` is the log line expected, with * for any
    // run of text and {n} and {merge} filled in later. `state` is what status_of() must give
    // afterwards.
    struct Case {
        std::string name, fault;
        int status;
        std::string detail, told, state;
    };
    // The faults strike later from case to case. The before-update trigger fails the statement
    // that marks the pull merged. The deferred constraint trigger lets that statement pass and
    // raises at the commit. The last one refuses the insert of the push event, which costs the
    // event but not the merge: the answer is still 303 and the pull is recorded as merged.
    const std::vector<Case> cases = {
        {"record",
         "create function late_fault() returns trigger language plpgsql as $$ begin "
         "if new.status::text = 'merged' then raise exception 'record refused'; end if; return new; end $$; "
         "create trigger late_fault before update on repo_pull for each row execute function late_fault();",
         500, "internal server error: db_error", "", "not merged"},
        {"commit",
         "create function late_fault() returns trigger language plpgsql as $$ begin raise exception 'commit refused'; end $$; "
         "create constraint trigger late_fault after update on repo_pull deferrable initially deferred "
         "for each row when (new.status::text = 'merged') execute function late_fault();",
         500, "internal server error: db_error",
         "* voskarn::ops::pull_merge: git ref updated but db commit failed for pull merge* pull_number={n} target_ref=main merge_oid={merge}",
         "not merged"},
        {"event",
         "create function late_fault() returns trigger language plpgsql as $$ begin "
         "if new.kind = 'repo-branch-pushed' then raise exception 'event refused'; end if; return new; end $$; "
         "create trigger late_fault before insert on event for each row execute function late_fault();",
         303, "", "WARN voskarn::ops::unit_of_work: could not store an event kind=repo-branch-pushed error=*event refused*", "merged"},
    };
    auto b = as(ann);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string slug = "late-" + c.name;
        auto repo = world->repo(*ann, slug, {.on_disk = true});
        auto p = pull(repo, *bob, "feature", "Feature");
        const std::string path = pull_path("/ann/" + slug, p);
        // Asks git itself for the tip of main, because the database cannot be trusted to tell: in
        // the first two cases the row says "not merged" although the branch has moved.
        const std::string git = "git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " rev-parse main";
        const std::string before = vtest::git_cli::sh(git);
        // The trigger goes in after the pull has been made and main has been read, so that it can
        // only hit what the merge writes.
        world->exec(c.fault);
        // The length of the server's output before the merge. Cutting the output here later leaves
        // just the lines written since, so a line from an earlier case cannot satisfy this one.
        const std::size_t log_from = srv->output().size();
        auto r = merge(b, path);
        // Dropped before anything is checked, with cascade so that the trigger goes with its
        // function. The next case creates a function of the same name, which would fail if this
        // one were still there.
        world->exec("drop function late_fault() cascade");
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
        if (!c.detail.empty()) { EXPECT_EQ(webtest::error_detail(r.body), c.detail); }
        std::string merge_oid = vtest::git_cli::sh(git);
        EXPECT_NE(merge_oid, before) << "the branch keeps the merge";
        // Both outputs of git end in a newline, so they could be compared as they were. The
        // newline has to go before the id is put into the expected log line, which would otherwise
        // fit no single line.
        if (!merge_oid.empty() && merge_oid.back() == '\n') merge_oid.pop_back();
        EXPECT_EQ(status_of(p), c.state);
        // The "record" case names no log line, so it ends here, after its status, detail, branch
        // and row have been checked.
        if (c.told.empty()) continue;
        std::string told = c.told;
        // Fills in the placeholders where the pattern has them. For pull 1 the "commit" pattern
        // ends in pull_number=1 target_ref=main merge_oid= and the 40 digits git gave. The "event"
        // pattern has neither placeholder and stays as it is.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{n}", std::to_string(p.number)}, {"{merge}", merge_oid}})
            if (auto at = told.find(key); at != std::string::npos) told.replace(at, key.size(), value);
        const std::string said = srv->output().substr(log_from);
        // Exactly one line must fit: none means the failure went unreported, two mean it was
        // reported twice.
        EXPECT_EQ(vtest::lines_fitting(said, told).size(), 1u) << told << "\n" << said;
    }
}

TEST_F(WebPullMerge, TwoMergesAtOnceMergeOnce) {
    auto repo = world->repo(*ann, "raced", {.on_disk = true});
    auto p = pull(repo, *bob, "race", "Race");
    const std::string path = pull_path("/ann/raced", p);
    // The owner and a staff user may both merge this repository, so neither post can be turned
    // away for lack of access. What is left to decide between them is who comes first.
    auto first = as(ann), second = as(boss);
    // The tokens are fetched before the threads start, so that each thread does nothing but post
    // and the two posts come as close together as they can.
    const Fields f1{{"csrf_token", token(first)}}, f2{{"csrf_token", token(second)}};
    // The async policy gives each post a thread of its own. With the default policy the library
    // may put the call off until get(), which would run the two merges one after the other.
    auto a = std::async(std::launch::async, [&] { return first.post_form(path + "/merge", f1); });
    auto c = std::async(std::launch::async, [&] { return second.post_form(path + "/merge", f2); });
    auto ra = a.get(), rc = c.get();
    EXPECT_EQ(answer(ra), std::make_pair(303, path));
    EXPECT_EQ(answer(rc), std::make_pair(303, path));
    // The count shows that one of the two did the merge and the other did not repeat it. Which one
    // it was is left open, as either order is right.
    EXPECT_EQ(events("pull-merged", repo), 1);
    EXPECT_EQ(status_of(p), "merged");
    // Neither is told of a failure: one merged, the other found the pull merged.
    EXPECT_EQ(merge_message(first, path), "");
    EXPECT_EQ(merge_message(second, path), "");
}

// The pull changes while the merge waits for its row: the refusal's message names the refs of the row the merge
// judged under its lock, not those the merge read before it.
TEST_F(WebPullMerge, ARefusalNamesTheRefsOfTheLockedRow) {
    auto repo = world->repo(*ann, "relocked", {.on_disk = true});
    struct Case {
        std::string name, change;  // set clause applied while the merge waits
        std::string message, source_ref;
    };
    // The first case renames the source in the same update that closes the pull. The message text
    // would be the same from either row, but the source ref tells them apart: "relock-1" would be
    // the row as read before the lock, "moved-on" is the row under it.
    const std::vector<Case> cases = {
        {"closed meanwhile", "status = 'closed', closed_by_id = created_by_id, closed_at = now(), source_ref = 'moved-on'",
         "Pull must be open to merge.", "moved-on"},
        {"source renamed to no branch", "source_ref = 'no-such-branch'", "Unable to resolve source or target ref.", "no-such-branch"},
    };
    int n = 0;
    // The steps must keep this order: lock the row, post the merge on another thread, see it
    // waiting, change the row, commit. A change made before the merge waits could be seen by its
    // first read, and the test would prove nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = pull(repo, *bob, "relock-" + std::to_string(++n), c.name);
        const std::string path = pull_path("/ann/relocked", p);
        auto b = as(ann);
        // Taken before the row is locked and before the other thread starts. From then until the
        // merge's answer is collected the browser is in use by that thread, and this one leaves it
        // alone.
        const Fields form{{"csrf_token", token(b)}};
        // A pool of one connection just for the transaction that holds the lock, apart from the
        // connections used for the counting below.
        auto pool = world->new_pool(1);
        pg::Executor db(pool);
        auto tx = world->run(db.begin());
        ASSERT_TRUE(tx.has_value());
        pg::Executor held(*tx);
        // Takes the row lock that the merge will run into. The lock is held until the commit
        // further down.
        ASSERT_TRUE(world->run(held.execute("-- $1 - pull id\nselect 1 from repo_pull where id = $1 for update", p.id.value)).has_value());
        auto pending = std::async(std::launch::async, [&] { return b.post_form(path + "/merge", form); });
        // Counts sessions of this database that wait on a lock with a statement ending in "for
        // update of p", which is how the merge locks its row. The statement above ends in "for
        // update" and is not waiting, so it is not counted.
        const std::string waiting =
            "select count(*) as n from pg_stat_activity where datname = current_database() "
            "and wait_event_type = 'Lock' and query like '%for update of p'";
        // Watched until the merge is seen waiting or has answered without waiting (the fault this would be); on a
        // loaded machine the merge can take many seconds to come this far.
        const auto patience = std::chrono::steady_clock::now() + vtest::kProcessPatience;
        // The wait of 10 ms on the future is also the pause between two looks at the database. The
        // loop ends when the merge waits, when it has answered, or when the patience runs out; the
        // check after it tells which.
        while (world->count(waiting) == 0 && pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < patience) {}
        // The text after << is evaluated only when the check fails. That matters because a future
        // gives its value once: on success get() is still unused here and is called after the
        // commit.
        ASSERT_EQ(world->count(waiting), 1) << (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                                    ? "the merge answered without waiting for the row: " + answer(pending.get()).second
                                                    : std::string("the merge never came to the row"));
        // Runs in the transaction that holds the lock, so it does not wait for itself, and the
        // merge sees nothing of it before the commit.
        ASSERT_TRUE(
            world->run(held.execute("-- $1 - pull id\nupdate repo_pull set " + c.change + " where id = $1", p.id.value)).has_value());
        // The commit publishes the change and lets go of the lock in one step. The waiting merge
        // then goes on with the row as changed.
        ASSERT_TRUE(world->run(tx->commit()).has_value());
        EXPECT_EQ(answer(pending.get()), std::make_pair(303, path));
        // The message is read from the session, under a key of repository uuid and pull number,
        // because merge_message() gives kind and text but not the refs. No page has been loaded
        // yet that would have used it up.
        const auto flash = b.session()["repo_pull_merge_error:" + repo.uuid.to_string() + ":" + std::to_string(p.number)];
        ASSERT_FALSE(flash.empty());
        const auto value = boost::json::parse(flash).as_object();
        EXPECT_EQ(std::string(value.at("message").as_string()), c.message);
        EXPECT_EQ(std::string(value.at("source_ref").as_string()), c.source_ref);
        EXPECT_EQ(std::string(value.at("target_ref").as_string()), "main");
        EXPECT_EQ(status_of(p), "not merged");
    }
}

TEST_F(WebPullMerge, RefusalsComeBackToThePullPageWithTheirMessage) {
    auto repo = world->repo(*ann, "refusing", {.on_disk = true});
    // An empty `setup` leaves the pull open and mergeable. An empty `message` expects no word on
    // the page and a row that reads merged, whether this merge did it or `setup` had already.
    struct Case {
        std::string name;
        const models::User* who;
        std::string setup;  // SQL set clause for the pull, or a word the test arranges
        Fields extra;
        std::string message;  // "" : merged
    };
    // Well formed as a commit id but not where main stands. It therefore passes the check of the
    // form and is refused as a ref that has changed, unlike "abc", which is refused as malformed.
    const std::string stale(40, '0');
    // One character over the limit, the smallest length that must be refused: 65537 against the
    // 65536 named in the message.
    const std::string long_message(core::validation::text_limit::kBody + 1, 'm');
    // Several cases carry two faults at once, and the message expected shows which check comes
    // first: the pull's state, then the right to merge, then the contents of the form. Moving one
    // of these checks in the handler changes an answer here.
    const std::vector<Case> cases = {
        {"draft", ann, "status = 'draft'", {}, "generic: Pull must be open to merge."},
        {"closed", ann, "status = 'closed', closed_by_id = created_by_id, closed_at = now()", {}, "generic: Pull must be open to merge."},
        {"author without write access", bob, "", {}, "generic: You cannot merge this pull."},
        // The pull's state is judged before who may merge it.
        {"draft, without write access", bob, "status = 'draft'", {}, "generic: Pull must be open to merge."},
        {"merged, without write access",
         bob,
         "status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = repeat('a', 40), "
         "source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40)",
         {},
         ""},
        // Who may merge is judged before what the form says.
        {"message too long", ann, "", {{"message", long_message}}, "generic: Merge commit message must be at most 65536 characters."},
        {"message too long, without write access", bob, "", {{"message", long_message}}, "generic: You cannot merge this pull."},
        {"stale target guard", ann, "", {{"expected_target_oid", stale}}, "generic: Pull refs changed. Refresh and try again."},
        {"malformed guard",
         ann,
         "",
         {{"expected_source_oid", "abc"}},
         "generic: expected_source_oid must be a commit id of 40 hexadecimal digits."},
        {"empty guard",
         ann,
         "",
         {{"expected_target_oid", ""}},
         "generic: expected_target_oid must be a commit id of 40 hexadecimal digits."},
        {"malformed guard, without write access", bob, "", {{"expected_source_oid", "abc"}}, "generic: You cannot merge this pull."},
        {"malformed guard on a closed pull",
         ann,
         "status = 'closed', closed_by_id = created_by_id, closed_at = now()",
         {{"expected_target_oid", "abc"}},
         "generic: Pull must be open to merge."},
        {"conflict", ann, "conflict", {}, "content_conflict: This pull cannot be merged automatically."},
        {"staff", boss, "", {}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one repository, so each gets a branch of its own, "refuse-1", "refuse-2"
        // and so on. No case works on commits or a pull that an earlier one left.
        const std::string branch = "refuse-" + std::to_string(++n);
        auto p = pull(repo, *bob, branch, c.name);
        // Both sides add shared.txt after the branch was cut from main, with different text and no
        // common version, so git cannot merge it. The file then stays on main, which does no harm
        // to the staff case: its branch is cut from main afterwards.
        if (c.setup == "conflict") {
            world->commit(repo, branch, "shared.txt", "from the pull\n");
            world->commit(repo, "main", "shared.txt", "from main\n");
        } else if (!c.setup.empty()) {
            // The row is changed after pull() has written the branch, so the refs still resolve
            // and the refusal comes from the changed columns.
            alter_pull(p, c.setup);
        }
        const std::string path = pull_path("/ann/refusing", p);
        auto b = as(c.who);
        EXPECT_EQ(answer(merge(b, path, c.extra)), std::make_pair(303, path));
        EXPECT_EQ(merge_message(b, path), c.message);
        EXPECT_EQ(status_of(p), c.message.empty() ? "merged" : "not merged");
    }
    // The staff merge alone stored an event; the pull marked merged by hand stored none.
    EXPECT_EQ(events("pull-merged", repo), 1);
}

TEST_F(WebPullMerge, ConflictListsThePathsAndProtectionGivesItsReason) {
    auto repo = world->repo(*ann, "conflicted", {.on_disk = true});
    auto p = pull(repo, *bob, "clash", "Clash");
    // The same file with different text on each side, written after the branch was cut. This file
    // must be listed as the conflict; clash.txt, which pull() wrote on the branch alone, does not
    // conflict.
    world->commit(repo, "clash", "both.txt", "pull side\n");
    world->commit(repo, "main", "both.txt", "main side\n");
    const std::string path = pull_path("/ann/conflicted", p);
    auto b = as(ann);
    merge(b, path);
    // The page is taken whole instead of through merge_message(), since that would use up the one
    // showing and return the text without the list of paths.
    const std::string page = body(b, path);
    EXPECT_TRUE(contains(page, "<li class=\"font-monospace\">both.txt</li>")) << page;

    auto guarded = world->repo(*ann, "guarded-merge", {.on_disk = true});
    protect(guarded, {.branch_pattern = "main", .require_pull = true, .require_num_approvals = 1});
    auto q = pull(guarded, *bob, "wants-review", "Wants review");
    const std::string qpath = pull_path("/ann/guarded-merge", q);
    auto o = as(ann);
    // While the approval is pending the page says why beside the merge button, which is off.
    const std::string waiting = body(o, qpath);
    EXPECT_TRUE(contains(waiting, "id=\"merge-blocked\" data-merge-blocked>0/1 approvals recorded.")) << waiting;
    EXPECT_TRUE(contains(waiting, "disabled aria-describedby=\"merge-blocked\">Merge pull</button>")) << waiting;
    // Posted although the page shows the button as disabled: a disabled button keeps a browser
    // from sending the form, but the server has to hold the rule by itself.
    merge(o, qpath);
    const std::string refused = merge_message(o, qpath);
    EXPECT_TRUE(refused.starts_with("generic: ")) << refused;
    // Looks for the part of the word that "Approval" and "approvals" share, so the test does not
    // depend on the capital.
    EXPECT_TRUE(contains(refused, "pprov")) << refused;
    EXPECT_EQ(status_of(q), "not merged");
    // An approval by a writer who is not the author lets it through.
    world->review(q, *boss, models::RepoPullReviewStatus::Approved);
    EXPECT_TRUE(contains(body(o, qpath), "class=\"btn btn-sm btn-success\">Merge pull</button>")) << "on once approved";
    EXPECT_EQ(answer(merge(o, qpath)), std::make_pair(303, qpath));
    EXPECT_EQ(status_of(q), "merged");
}

// A merge held back by two checks names both beside the button, which is off; until the merge can happen the
// box offers neither what the merge would do nor a message to edit. Once approved, the one check left is said
// alone, and once the merge can happen both come back.
TEST_F(WebPullMerge, TheMergeBoxNamesEveryCheckLeftAndOffersNothingWhileOff) {
    auto repo = world->repo(*ann, "two-checks", {.on_disk = true});
    protect(repo, {.branch_pattern = "main", .require_pull = true, .require_fastforward = true, .require_num_approvals = 1});
    auto p = pull(repo, *bob, "behind", "Behind main");
    // Main moves on after the branch was cut, so the branch no longer contains main's tip. A
    // fast-forward is then impossible, which together with the missing approval makes the two
    // checks.
    world->commit(repo, "main", "moved.txt", "main moved on\n");
    const std::string path = pull_path("/ann/two-checks", p);
    auto b = as(ann);
    const std::string both = body(b, path);
    // From the merge panel to the end of the page. If the panel were missing, find() would give
    // npos and substr would throw, so the test cannot pass on a page without it.
    const auto box = both.substr(both.find("id=\"merge-panel\""));
    EXPECT_TRUE(contains(box, "This merge waits on 2 checks:")) << box;
    EXPECT_TRUE(contains(box, "<li data-merge-blocked-reason>0/1 approvals recorded.</li>"));
    EXPECT_TRUE(contains(box, "<li data-merge-blocked-reason>Merge would require a merge commit.</li>"));
    EXPECT_TRUE(contains(box, "disabled aria-describedby=\"merge-blocked\">Merge pull</button>"));
    EXPECT_FALSE(contains(box, "data-merge-mode")) << "no word of what a merge that cannot happen would do";
    EXPECT_FALSE(contains(box, "id=\"merge-message\"")) << "no message to edit for a merge that cannot happen";

    // The approval settles one of the two checks. The reason left is now the text of the
    // merge-blocked element itself, no longer an item in a list.
    world->review(p, *boss, models::RepoPullReviewStatus::Approved);
    const std::string one = body(b, path);
    const auto left = one.substr(one.find("id=\"merge-panel\""));
    EXPECT_TRUE(contains(left, "id=\"merge-blocked\" data-merge-blocked>Merge would require a merge commit.")) << left;
    EXPECT_FALSE(contains(left, "approvals recorded"));

    // Removes the whole rule, and with it the demand for a fast-forward. The pull itself is
    // unchanged and still behind main, so the page now offers the merge commit that it refused a
    // moment ago.
    world->exec("delete from branch_protection where repo_id = " + std::to_string(repo.id.value));
    const std::string free = body(b, path);
    const auto open = free.substr(free.find("id=\"merge-panel\""));
    EXPECT_FALSE(contains(open, "data-merge-blocked"));
    EXPECT_TRUE(contains(open, "data-merge-mode>This merge needs a merge commit.")) << open;
    EXPECT_TRUE(contains(open, "id=\"merge-message\" name=\"message\""));
}

// Each case has its own pull, so a merge in one case leaves the others open. The table sets the
// kinds of user against public, private, team, archived and deleted repositories; being archived
// stops even staff, and a private repository answers an outsider with 403 before the pull page is
// reached.
TEST_F(WebPullMerge, WhoMayMergeOnWhichRepository) {
    pg::Executor db = world->db();
    auto core = world->run(models::team::find_by_slug(db, "core"));
    ASSERT_TRUE(core.has_value());
    auto team_repo = world->repo(*olga, "team-merge", {.team = core->id, .on_disk = true});
    auto archived = world->repo(*ann, "shut-merge", {.on_disk = true});
    auto deleted = world->repo(*ann, "gone-merge", {.on_disk = true});
    auto priv = world->repo(*ann, "secret-merge", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    auto pub = world->repo(*ann, "open-merge", {.on_disk = true});
    struct Case {
        const models::User* who;
        const models::Repo* repo;
        std::string repo_path;
        int status;
        std::string text;  // the location of a redirect, else the error detail; "merged", or the message
    };
    const std::vector<Case> cases = {
        {nullptr, &pub, "/ann/open-merge", 303, "/signin"},
        {bob, &pub, "/ann/open-merge", 303, "generic: You cannot merge this pull."},
        {ann, &pub, "/ann/open-merge", 303, "merged"},
        {boss, &pub, "/ann/open-merge", 303, "merged"},
        {bob, &priv, "/ann/secret-merge", 403, "forbidden: repo_owner"},
        {ann, &priv, "/ann/secret-merge", 303, "merged"},
        {mia, &team_repo, "/teams/core/team-merge", 303, "merged"},
        {olga, &team_repo, "/teams/core/team-merge", 303, "merged"},
        {bob, &team_repo, "/teams/core/team-merge", 303, "generic: You cannot merge this pull."},
        {ann, &archived, "/ann/shut-merge", 303, "generic: You cannot merge this pull."},
        {boss, &archived, "/ann/shut-merge", 303, "generic: You cannot merge this pull."},
        {ann, &deleted, "/ann/gone-merge", 404, "not found: repo with slug 'gone-merge' not found"},
    };
    int n = 0;
    // Keeps pointers into `cases`, which stay valid because that vector is const and does not grow
    // after it is built.
    std::vector<std::pair<const Case*, models::RepoPull>> made;
    // The pulls are all made while the repositories are still active, and the archiving and
    // deleting follow below. The author is ann in each of them, so where bob is refused it is as
    // an outsider and not as the author.
    for (const auto& c : cases) {
        const std::string k = std::to_string(++n);
        made.emplace_back(&c, pull(*c.repo, *ann, "who-" + k, "Who " + k));
    }
    world->alter_repo(archived, "status = 'archived'");
    world->alter_repo(deleted, "status = 'deleted'");
    for (const auto& [c, p] : made) {
        SCOPED_TRACE((c->who ? c->who->username.value : "nobody") + " " + c->repo_path);
        auto b = as(c->who);
        const std::string path = pull_path(c->repo_path, p);
        const Fields fields{{"csrf_token", token(b)}};
        auto r = b.post_form(path + "/merge", fields);
        EXPECT_EQ(r.status, c->status) << r.body.substr(0, 300);
        // Compared by its start, since the sign-in address may carry the page to return to as a
        // query.
        if (r.status == 303 && c->text == "/signin") {
            EXPECT_TRUE(r.header("location").value_or("").starts_with("/signin"));
        } else if (r.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), path);
            const std::string said = merge_message(b, path);
            // The column has two readings. "merged" is compared with the stored status, so a
            // refusal shows up as "not merged"; other text is compared with the message the page
            // showed.
            EXPECT_EQ(c->text == "merged" ? status_of(p) : said, c->text);
        } else {
            EXPECT_EQ(webtest::error_detail(r.body), c->text);
        }
    }
}

// The page finds a personal repository under its owner's name in any letter case; the merge is of that
// repository, and it comes back to the pull under the name as stored.
TEST_F(WebPullMerge, AMergeUnderTheOwnersNameInOtherLettersMergesThatRepository) {
    auto repo = world->repo(*ann, "lettered", {.on_disk = true});
    auto p = pull(repo, *bob, "letters", "Letters");
    auto b = as(ann);
    // The post goes to "/ANN/lettered" and the redirect names "/ann/lettered". The message is
    // looked for under the stored name too, as that is the page the user lands on.
    auto r = merge(b, pull_path("/ANN/lettered", p));
    EXPECT_EQ(answer(r), std::make_pair(303, pull_path("/ann/lettered", p)));
    EXPECT_EQ(status_of(p), "merged");
    EXPECT_EQ(merge_message(b, pull_path("/ann/lettered", p)), "");
}

TEST_F(WebPullMerge, FormGuardsAnswerBeforeAnyLookup) {
    auto repo = world->repo(*ann, "guards-merge", {.on_disk = true});
    auto p = pull(repo, *bob, "guarded", "Guarded");
    const std::string path = pull_path("/ann/guards-merge", p);
    auto b = as(ann);
    auto r = b.post_form(path + "/merge", {{"csrf_token", "nope"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(webtest::error_detail(r.body), "csrf: Verification Failed.");
    r = b.post_form("/ann/guards-merge/pulls/99/merge", {{"csrf_token", token(b)}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(webtest::error_detail(r.body), "not found: repo pull number '99' not found");
    // A form without the token field answers 422, while a wrong token above answers 403: the first
    // is a form with a part missing, the second a failed check.
    r = b.post_form(path + "/merge", {});
    EXPECT_EQ(r.status, 422);
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1, the number of the pull made above,
    // and the post would reach that pull. The 400 shows that the number is refused as out of range
    // instead.
    r = b.post_form("/ann/guards-merge/pulls/4294967297/merge", {{"csrf_token", token(b)}});
    EXPECT_EQ(r.status, 400);
    // A private pull answers an outsider in the same words as number 99, which does not exist, so
    // the answer does not give away that there is something to find.
    auto secret = pull(repo, *ann, "hidden", "Hidden", models::RepoPullVisibility::Private);
    auto outsider = as(olga);
    r = outsider.post_form(pull_path("/ann/guards-merge", secret) + "/merge", {{"csrf_token", token(outsider)}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(webtest::error_detail(r.body), "not found: repo pull number '" + std::to_string(secret.number) + "' not found");
    // None of the posts above may have merged the pull, including the one whose number would have
    // wrapped round to it.
    EXPECT_EQ(status_of(p), "not merged");
}

TEST_F(WebPullMerge, PullPageOffersTheMergeFormToWriters) {
    auto repo = world->repo(*ann, "offered", {.on_disk = true});
    auto p = pull(repo, *bob, "offer", "Offer");
    const std::string path = pull_path("/ann/offered", p);
    auto owner = as(ann);
    const std::string page = body(owner, path);
    EXPECT_TRUE(contains(page, "action=\"/ann/offered/pulls/1/merge\" data-merge-form>")) << page;
    EXPECT_TRUE(contains(page, "name=\"expected_target_oid\" value=\""));
    // The form says where it came from, so one sent after the session ended leads back to the pull after sign-in.
    const auto form_at = page.find("data-merge-form>");
    // Cut down to the merge form before looking for `next`, because other forms on the page may
    // have a field of that name.
    const std::string form = page.substr(form_at, page.find("</form>", form_at) - form_at);
    const std::string mark = "name=\"next\" value=\"";
    const auto next_at = form.find(mark);
    const std::string next = next_at == std::string::npos
                                 ? ""
                                 : form.substr(next_at + mark.size(), form.find('"', next_at + mark.size()) - next_at - mark.size());
    EXPECT_EQ(next, path) << form;
    // A browser with nobody signed in but with a valid token of its own, so the post gets past the
    // token check and is stopped for want of a user. The `next` of the form then comes back
    // encoded in the sign-in address, each slash as %2F.
    auto ended = as(nullptr);
    auto r = ended.post_form(path + "/merge", {{"csrf_token", token(ended)}, {"next", next}});
    EXPECT_EQ(answer(r), std::make_pair(303, std::string("/signin?next=%2Fann%2Foffered%2Fpulls%2F1")));
    EXPECT_EQ(status_of(p), "not merged");
    // The pull's author, who cannot write to ann's repository, so the page leaves the form out
    // altogether.
    auto outsider = as(bob);
    EXPECT_FALSE(contains(body(outsider, path), "data-merge-form"));
}

// Reviews.

class WebPullReview : public WebPullMerge {
protected:
    // A csrf_token in `fields` takes the place of the good one, which is how a test sends a bad
    // token through this helper.
    static vtest::HttpResponse review(webtest::Browser& b, const std::string& path, Fields fields) {
        return b.post_form(path + "/reviews", merged({{"csrf_token", token(b)}}, fields));
    }
    // Returns the text of the success alert or, without one, of the page error, else "". A refused
    // review also answers 303, so this text is what tells it from a stored one. The text is cut at
    // the next '<' and is neither trimmed nor decoded.
    static std::string flash_of(webtest::Browser& b, const std::string& path) {
        const std::string page = body(b, path + "?tab=reviews");
        for (const char* mark :
             {"alert alert-success\" role=\"status\">", "alert alert-danger\" role=\"alert\" id=\"page-error\" data-page-error>"}) {
            auto at = page.find(mark);
            if (at != std::string::npos) {
                at += std::string(mark).size();
                return page.substr(at, page.find('<', at) - at);
            }
        }
        return "";
    }
    // Describes the user's review as "status:body", or "none" without a row. An open review with
    // the text "first" gives "open:first", with an empty text "open:". Only the bodies "", "first"
    // and "second" are recognised; with another text, such as "kept", the status stands alone, as
    // "open".
    static std::string stored(const models::RepoPull& p, const models::User& who) {
        const std::string where = " from repo_pull_review where repo_pull_id = " + std::to_string(p.id.value) +
                                  " and created_by_id = " + std::to_string(who.id.value);
        if (world->count("select count(*) as n" + where) == 0) return "none";
        std::string out;
        for (const char* s : {"open", "approved", "changes", "closed", "deleted"})
            if (world->count("select count(*) as n" + where + " and status = '" + s + "'") == 1) out = s;
        for (const char* b : {"", "first", "second"})
            if (world->count("select count(*) as n" + where + " and body = '" + b + "'") == 1) out += std::string(":") + b;
        return out;
    }
};

TEST_F(WebPullReview, SubmitCreatesThenUpdatesTheOneReview) {
    auto repo = world->repo(*ann, "reviewed", {.on_disk = true});
    auto p = pull(repo, *bob, "to-review", "To review");
    const std::string path = pull_path("/ann/reviewed", p);
    auto b = as(ann);
    struct Step {
        std::string name;
        Fields fields;
        std::string flash;
        std::string stored;
    };
    // The steps run on one review, each on what the last one left. They fix that the text is
    // trimmed, that a missing body clears the text just as a blank one does, and that a status can
    // move freely, from closed back to open as well.
    const std::vector<Step> steps = {
        {"first", {{"status", "changes"}, {"body", "  first  "}}, "Review submitted.", "changes:first"},
        {"update", {{"status", "open"}, {"body", "second"}}, "Review updated.", "open:second"},
        {"without body clears the text", {{"status", "closed"}}, "Review updated.", "closed:"},
        {"again", {{"status", "open"}, {"body", "first"}}, "Review updated.", "open:first"},
        {"blank body clears it", {{"status", "open"}, {"body", "   "}}, "Review updated.", "open:"},
        {"approved by a writer", {{"status", "approved"}}, "Review updated.", "approved:"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto r = review(b, path, s.fields);
        EXPECT_EQ(answer(r), std::make_pair(303, path));
        EXPECT_EQ(flash_of(b, path), s.flash);
        EXPECT_EQ(stored(p, *ann), s.stored);
    }
    EXPECT_EQ(world->count("select count(*) as n from repo_pull_review where repo_pull_id = " + std::to_string(p.id.value)), 1);
    EXPECT_EQ(events("pull-review-created", repo), 1);
    // Six submissions, of which the first created the review, leave five updates.
    EXPECT_EQ(events("pull-review-updated", repo), 5);
    // `next` on this site is followed; one elsewhere is not.
    auto r = review(b, path, {{"status", "open"}, {"next", "/ann/reviewed/pulls"}});
    EXPECT_EQ(answer(r), std::make_pair(303, std::string("/ann/reviewed/pulls")));
    // This begins with a slash like a local path, but a browser reads two slashes as the start of
    // another host's address. It is dropped, and the redirect falls back to the pull.
    r = review(b, path, {{"status", "open"}, {"next", "//elsewhere.example/x"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path));
    // Submitting "deleted" takes the review down as an update; its slot stays, so the next one is refused.
    r = review(b, path, {{"status", "deleted"}, {"body", "second"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path));
    EXPECT_EQ(stored(p, *ann), "deleted:second");
    // Five from the steps, two from the submissions with `next` and one from the deletion make
    // eight. Deleting is counted as an update and has no event of its own.
    EXPECT_EQ(events("pull-review-updated", repo), 8);
    r = review(b, path, {{"status", "open"}, {"body", "first"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(webtest::error_detail(r.body), "conflict: unique_repo_pull_review_user");
    // A deleted review keeps its author's slot: the next submission is refused and stores nothing.
    world->review(p, *mia, models::RepoPullReviewStatus::Deleted, "gone");
    // The deleted review was put in place directly through the world's builder, so mia has never
    // submitted one over HTTP. The refusal therefore depends on the row alone.
    auto m = as(mia);
    r = review(m, path, {{"status", "open"}, {"body", "first"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(webtest::error_detail(r.body), "conflict: unique_repo_pull_review_user");
    EXPECT_EQ(world->count("select count(*) as n from repo_pull_review where created_by_id = " + std::to_string(mia->id.value)), 1);
    // Still the one from ann's first submission: neither the review made by the builder nor the
    // refused post stored an event.
    EXPECT_EQ(events("pull-review-created", repo), 1);
}

// A new-review form sent again, after the review was changed since, lands on the pull and changes nothing: on
// the pull page's own form and on the fragment htmx fetches alike.
// A review whose change cannot commit answers the error page and is logged once as an internal error under
// the submit's commit step, with the store's words: a new review and a changed one alike.
TEST_F(WebPullReview, AReviewThatCannotCommitIsLoggedUnderTheSubmitsCommit) {
    auto repo = world->repo(*ann, "uncommitted-review", {.on_disk = true});
    auto p = pull(repo, *bob, "no-commit", "No commit");
    const std::string path = pull_path("/ann/uncommitted-review", p);
    // The constraint trigger is deferred, so the insert or update itself succeeds and the
    // exception comes at the commit. The condition on the pull's id keeps reviews of other pulls
    // out of it.
    world->exec(
        "create function refuse_review() returns trigger language plpgsql as $$ begin if new.repo_pull_id = " + std::to_string(p.id.value) +
        " then raise exception 'review commit refused by the test'; end if; return null; end $$;"
        "create constraint trigger refuse_review after insert or update on repo_pull_review deferrable initially deferred "
        "for each row execute function refuse_review()");
    auto b = as(ann);
    for (const char* what : {"a new review", "a changed review"}) {
        SCOPED_TRACE(what);
        // The first pass left nothing stored, so there is no review to change yet. The trigger is
        // switched off while the builder writes one, as that write would be refused too, and is on
        // again before the post.
        if (std::string(what) == "a changed review") {
            world->exec("alter table repo_pull_review disable trigger refuse_review");
            world->review(p, *ann, models::RepoPullReviewStatus::Open, "kept");
            world->exec("alter table repo_pull_review enable trigger refuse_review");
        }
        const std::size_t logged = srv->output().size();
        auto r = review(b, path, {{"status", "changes"}, {"body", "refused"}});
        EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
        const std::string tail = srv->output().substr(logged);
        std::size_t lines = 0;
        // Counts occurrences of the phrase by searching on from one character past the last hit. A
        // failure logged both where it happened and where the page is made would give 2.
        for (auto at = tail.find("web internal error"); at != std::string::npos; at = tail.find("web internal error", at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << tail;
        // The context names the same step in both passes, since creating and changing a review go
        // through one submit and its commit.
        EXPECT_TRUE(contains(tail, " code=db_error context=pull_owner_review_create.commit caller=")) << tail;
        EXPECT_TRUE(contains(tail, "review commit refused by the test")) << tail;
    }
    // The trigger goes first, because the function cannot be dropped while a trigger still depends
    // on it.
    world->exec("drop trigger refuse_review on repo_pull_review; drop function refuse_review()");
}

TEST_F(WebPullReview, ANewReviewFormSentAgainLandsWithoutChangingTheReview) {
    // The two places a new-review form comes from: the pull page with its query, and the fragment,
    // which is given as such only with the htmx header.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> forms = {
        {"?tab=reviews&review_action=new", {}}, {"/reviews/new", {{"HX-Request", "true"}}}};
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const auto& [form_path, headers] = forms[i];
        SCOPED_TRACE(form_path);
        const std::string slug = "reviewed-once-" + std::to_string(i);
        auto repo = world->repo(*ann, slug, {.on_disk = true});
        auto p = pull(repo, *bob, "once", "Once");
        const std::string path = pull_path("/ann/" + slug, p);
        auto b = as(ann);
        const std::string form = b.get(path + form_path, headers).body;
        // The one-time value is what lets the server know a form it has already taken. It must be
        // read from the form fetched, as each form is given its own.
        const std::string once = webtest::Browser::form_value(form, "form_once");
        ASSERT_EQ(once.size(), 32u) << form.substr(0, 2000);
        // Kept as one set of fields so that the third post repeats the first exactly, one-time
        // value included.
        const Fields sent = {{"status", "changes"}, {"body", "first"}, {"form_once", once}, {"csrf_token", token(b)}};
        EXPECT_EQ(answer(b.post_form(path + "/reviews", sent)), std::make_pair(303, path));
        EXPECT_EQ(answer(review(b, path, {{"status", "open"}, {"body", "second"}})), std::make_pair(303, path));
        EXPECT_EQ(answer(b.post_form(path + "/reviews", sent)), std::make_pair(303, path));
        // Had the repeated form been taken as an update, this would read "changes:first" and the
        // updates below would number two.
        EXPECT_EQ(stored(p, *ann), "open:second");
        EXPECT_EQ(events("pull-review-created", repo), 1);
        EXPECT_EQ(events("pull-review-updated", repo), 1);
    }
}

TEST_F(WebPullReview, ApprovalRuleAndFormRefusals) {
    auto repo = world->repo(*ann, "approving", {.on_disk = true});
    auto p = pull(repo, *bob, "approve-me", "Approve me");
    const std::string path = pull_path("/ann/approving", p);
    struct Case {
        std::string name;
        const models::User* who;
        Fields fields;
        int status;
        std::string text;    // location, flash or error detail
        std::string stored;  // the user's review afterwards
    };
    // The table runs in order on one pull, and `stored` is the user's review after that step.
    // Bob's refused approval leaves "none", so his comment after it is a first review. "Approved"
    // with a capital is an unknown status, as the words are matched exactly.
    const std::vector<Case> cases = {
        {"the author approving",
         bob,
         {{"status", "approved"}},
         303,
         "You cannot set Approved for this pull with your current access.",
         "none"},
        {"an outsider approving",
         olga,
         {{"status", "approved"}},
         303,
         "You cannot set Approved for this pull with your current access.",
         "none"},
        {"the author commenting", bob, {{"status", "open"}, {"body", "first"}}, 303, "Review submitted.", "open:first"},
        {"an unknown status", mia, {{"status", "Approved"}}, 400, "bad request: Invalid form submission.", "none"},
        {"a bad token", mia, {{"status", "open"}, {"csrf_token", "x"}}, 403, "csrf: Verification Failed.", "none"},
        {"a first review that is deleted", mia, {{"status", "deleted"}, {"body", "first"}}, 303, "Review submitted.", "deleted:first"},
        {"nobody", nullptr, {{"status", "open"}}, 303, "/signin", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = as(c.who);
        auto r = review(b, path, c.fields);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        if (c.status == 303 && c.text == "/signin") {
            EXPECT_TRUE(r.header("location").value_or("").starts_with("/signin"));
        } else if (c.status == 303) {
            // Refusal and success both redirect here, so the flash text is the one sign in the
            // answer of what happened; the stored review is checked after it.
            EXPECT_EQ(flash_of(b, path), c.text);
        } else {
            EXPECT_EQ(webtest::error_detail(r.body), c.text);
        }
        if (c.who) { EXPECT_EQ(stored(p, *c.who), c.stored); }
    }
    // With trusted approvers, exactly they may approve, the author among them.
    auto listed = world->repo(*ann, "trusted", {.on_disk = true});
    protect(listed, {.branch_pattern = "main", .require_pull = true});
    // Lists bob as approver by a direct insert, with the rule's id looked up through the
    // repository. This turns the default round: the author may now approve, and ann, who owns the
    // repository but is not listed, may not.
    world->exec("insert into branch_protection_approver (branch_protection_id, user_id) select id, " + std::to_string(bob->id.value) +
                " from branch_protection where repo_id = " + std::to_string(listed.id.value));
    auto q = pull(listed, *bob, "trusted-one", "Trusted");
    const std::string qpath = pull_path("/ann/trusted", q);
    auto author = as(bob), owner = as(ann);
    EXPECT_EQ(answer(review(author, qpath, {{"status", "approved"}})), std::make_pair(303, qpath));
    EXPECT_EQ(flash_of(author, qpath), "Review submitted.");
    EXPECT_EQ(answer(review(owner, qpath, {{"status", "approved"}})), std::make_pair(303, qpath));
    EXPECT_EQ(flash_of(owner, qpath), "You cannot set Approved for this pull with your current access.");
}

TEST_F(WebPullReview, AnArchivedRepositoryTakesNoReviews) {
    auto repo = world->repo(*ann, "archived-review", {.on_disk = true});
    auto p = pull(repo, *bob, "old-review", "Old review");
    // Written while the repository is still active, so that there is a review to try to change
    // once it is archived.
    world->review(p, *ann, models::RepoPullReviewStatus::Open, "kept");
    world->alter_repo(repo, "status = 'archived'");
    const std::string path = pull_path("/ann/archived-review", p);
    auto b = as(mia);
    auto r = review(b, path, {{"status", "open"}});
    EXPECT_EQ(r.status, 403);
    // A new review takes its attachments in the same step, and is refused as attaching is there.
    EXPECT_EQ(webtest::error_detail(r.body), "forbidden: attachment_create");
    EXPECT_EQ(stored(p, *mia), "none");
    // An archived repository is read-only on every face: a review already there is not changed either.
    auto owner = as(ann);
    r = review(owner, path, {{"status", "changes"}, {"body", "first"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(webtest::error_detail(r.body), "forbidden: repo_archived");
    // The text "kept" is not one that stored() recognises, so the status stands alone. Had the
    // change gone through, this would read "changes:first".
    EXPECT_EQ(stored(p, *ann), "open");
}

TEST_F(WebPullReview, ANewReviewCarriesItsFileAnUpdateNothing) {
    auto repo = world->repo(*ann, "attached-review", {.on_disk = true});
    auto p = pull(repo, *bob, "with-file", "With file");
    const std::string path = pull_path("/ann/attached-review", p);
    auto b = as(ann);
    using webthreads::Part;
    auto r = post_multipart(b, path + "/reviews",
                            {Part{"status", "open"}, Part{"body", "See the notes"}, Part{"csrf_token", token(b)},
                             Part{"attachment_file", "notes\n", std::string("notes.txt"), "text/plain"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path));
    // Counts the attachments through the reviews of this pull, so files of other tests do not
    // matter.
    const std::string attached =
        "select count(*) as n from content_attachment a join repo_pull_review v on v.id = a.pull_review_id "
        "where v.repo_pull_id = " +
        std::to_string(p.id.value);
    EXPECT_EQ(world->count(attached), 1);
    // The same user posts again, now with another file. The form counts as an update, which
    // succeeds but takes no file: the attachments stay at one, and more.txt is not even stored as
    // an upload.
    r = post_multipart(b, path + "/reviews",
                       {Part{"status", "changes"}, Part{"csrf_token", token(b)},
                        Part{"attachment_file", "more\n", std::string("more.txt"), "text/plain"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path));
    EXPECT_EQ(flash_of(b, path), "Review updated.");
    EXPECT_EQ(world->count(attached), 1);
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = 'more.txt'"), 0);
    // The form carried no body, so the text is cleared with the update.
    EXPECT_EQ(stored(p, *ann), "changes:");
}

// A review whose text or new file's description is over its bound comes back as the pull page's review form,
// with the answer's status, the refusal beside its field, and what was typed (a new review's choices and
// one-time value too); nothing is stored.
TEST_F(WebPullReview, AnOverLongReviewComesBackOnItsForm) {
    auto repo = world->repo(*ann, "long-review", {.on_disk = true});
    auto p = pull(repo, *bob, "long", "Long");
    const std::string path = pull_path("/ann/long-review", p);
    auto b = as(ann);
    using webthreads::Part;
    // One character over the bound of 65536, and the description below one over its 1000, so that
    // a limit wrong by one would show.
    const std::string long_body(65537, 'r');
    const std::string long_description(1001, 'd');
    struct Case {
        std::string what;
        std::string body;
        std::string description;  // of a new file, when there is one
        std::string field;        // the id of the field marked
        std::string error;
        std::string filename = "long-described.txt";
    };
    // One field is too long in each case, and the mark must be on that field. The file name is 252
    // letters and ".txt", 256 characters against the 255 allowed.
    const std::vector<Case> cases = {
        {"review text", long_body, "", "field-body", "Review must be at most 65536 characters."},
        {"new file's description", "Kept text", long_description, "attachment-description", "Description must be at most 1000 characters."},
        {"new file's name", "Kept text", "Short", "attachment-file", "filename must be at most 255 characters.",
         std::string(252, 'n') + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The one-time value is made up by the test, 32 characters long like a real one, so that
        // it can be looked for in the page that comes back. It differs between a form with a file
        // and one without.
        std::vector<Part> parts{Part{"csrf_token", token(b)}, Part{"status", "changes"}, Part{"body", c.body},
                                Part{"form_once", std::string(32, c.description.empty() ? 'a' : 'b')}};
        if (!c.description.empty()) {
            parts.push_back(Part{"attachment_description", c.description});
            parts.push_back(Part{"attachment_file", "long\n", c.filename, "text/plain"});
        }
        auto r = post_multipart(b, path + "/reviews", parts);
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
        webtest::expect_field_marked(r.body, c.field, c.error);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "data-review-form")) << "the review form is on the page";
        EXPECT_TRUE(contains(page, ">" + c.body + "</textarea>")) << "the text as typed";
        const auto changes = page.find("id=\"review-status-changes\"");
        // Looks for "checked" only up to the end of this radio button's tag, so that another
        // button being checked does not count.
        EXPECT_NE(page.substr(changes, page.find('>', changes) - changes).find("checked"), std::string::npos) << "the status as chosen";
        EXPECT_TRUE(contains(page, "name=\"form_once\" value=\"" + std::string(32, c.description.empty() ? 'a' : 'b') + "\""));
        if (!c.description.empty()) {
            EXPECT_TRUE(contains(page, "value=\"" + c.description + "\"")) << "the description as typed";
            // A page cannot fill in a file field again, so the user has to be told to choose the
            // file once more, whichever of the file's fields was at fault.
            EXPECT_TRUE(contains(page, "The file was not kept. Choose the file again."));
        }
    }
    EXPECT_EQ(stored(p, *ann), "none");
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = 'long-described.txt'"), 0);

    // The viewer's own review changed with too long a text: the edit form, its text as typed.
    ASSERT_EQ(answer(review(b, path, {{"status", "open"}, {"body", "first"}})), std::make_pair(303, path));
    // An update this time, as the line above stored a review. The refused text must not reach the
    // row, which keeps "open:first".
    auto r = review(b, path, {{"status", "closed"}, {"body", long_body}});
    EXPECT_EQ(r.status, 400);
    webtest::expect_field_marked(r.body, "field-body", "Review must be at most 65536 characters.");
    EXPECT_TRUE(contains(webtest::unescaped(r.body), "Edit your review"));
    EXPECT_EQ(stored(p, *ann), "open:first");
}

// A new review's file name is bounded in characters, four-byte ones counted once: one past the bound, the
// review form comes back with the refusal beside the file, the text as typed, and nothing stored; at the bound
// the review is stored with its file.
TEST_F(WebPullReview, ANewFilesNameOverItsBoundIsSaidBesideTheFile) {
    auto repo = world->repo(*ann, "named-review", {.on_disk = true});
    auto p = pull(repo, *bob, "named", "Named");
    const std::string path = pull_path("/ann/named-review", p);
    auto b = as(ann);
    using webthreads::Part;
    // Each of these characters takes four bytes in UTF-8, so 251 of them are 1004 bytes. A bound
    // counted in bytes would refuse the name that must be accepted at the end.
    std::string wide;  // 251 characters of U+1F600
    for (int i = 0; i < 251; ++i) wide += "\xF0\x9F\x98\x80";
    auto send = [&](const std::string& filename) {
        return post_multipart(b, path + "/reviews",
                              {Part{"csrf_token", token(b)}, Part{"status", "changes"}, Part{"body", "Kept text"},
                               Part{"attachment_file", "named\n", filename, "text/plain"}});
    };
    // Both names are 256 characters long, one over the bound: 256 letters in as many bytes, and
    // 251 wide characters with "x.txt" in 1009 bytes.
    for (const std::string& filename : {std::string(256, 'n'), wide + "x.txt"}) {
        SCOPED_TRACE(std::to_string(filename.size()) + " bytes");
        auto r = send(filename);
        EXPECT_EQ(r.status, 400) << webtest::error_detail(r.body).substr(0, 300);
        webtest::expect_field_marked(r.body, "attachment-file", "filename must be at most 255 characters.");
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, ">Kept text</textarea>")) << "the text as typed";
        EXPECT_TRUE(contains(page, "The file was not kept. Choose the file again."));
        EXPECT_EQ(stored(p, *ann), "none");
    }
    // Without the "x" the name is 251 + 4 = 255 characters, just at the bound, though 1008 bytes
    // long.
    EXPECT_EQ(answer(send(wide + ".txt")), std::make_pair(303, path));
    EXPECT_EQ(stored(p, *ann), "changes");
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = '" + wide + ".txt'"), 1);
}

TEST_F(WebPullReview, FormFragmentNewAndEdit) {
    auto repo = world->repo(*ann, "fragment", {.on_disk = true});
    auto p = pull(repo, *bob, "frag", "Frag");
    const std::string path = pull_path("/ann/fragment", p);
    auto b = as(ann);
    // A plain request goes to the pull page's form, even for a pull that is not there.
    auto r = b.get(path + "/reviews/new");
    EXPECT_EQ(answer(r), std::make_pair(303, path + "?tab=reviews&review_action=new"));
    // The redirect is made from the address alone. Pull 77 does not exist, and that is found out
    // by the page it leads to.
    r = b.get("/ann/fragment/pulls/77/reviews/edit");
    EXPECT_EQ(answer(r), std::make_pair(303, std::string("/ann/fragment/pulls/77?tab=reviews&review_action=edit")));
    const std::vector<std::pair<std::string, std::string>> htmx{{"HX-Request", "true"}};
    r = b.get(path + "/reviews/new", htmx);
    EXPECT_EQ(r.status, 200);
    std::string page = webtest::unescaped(r.body);
    EXPECT_TRUE(contains(page, "Write a review")) << page;
    EXPECT_TRUE(contains(page, "enctype=\"multipart/form-data\""));
    EXPECT_TRUE(contains(page, "name=\"next\" value=\"/ann/fragment/pulls/1?tab=reviews\""));
    // A fragment goes into a page that is already there, so it must not bring a document of its
    // own.
    EXPECT_FALSE(contains(page, "<html"));
    world->review(p, *ann, models::RepoPullReviewStatus::Changes, "Please rename");
    page = webtest::unescaped(b.get(path + "/reviews/edit", htmx).body);
    EXPECT_TRUE(contains(page, "Edit your review"));
    // The line break and the blanks before "checked" are part of the match, so a new layout of the
    // template's radio buttons needs a change here too.
    EXPECT_TRUE(contains(page, "value=\"changes\"\n             checked")) << page;
    EXPECT_TRUE(contains(page, ">Please rename</textarea>"));
    // The edit form is not multipart and so has no way to send a file, in keeping with updates
    // taking none.
    EXPECT_FALSE(contains(page, "multipart"));
    // The author may not approve: the choice is off, with the reason.
    auto author = as(bob);
    page = webtest::unescaped(author.get(path + "/reviews/new", htmx).body);
    EXPECT_TRUE(contains(page, "Pull authors cannot set Approved unless they are listed as trusted approvers.")) << page;
    EXPECT_TRUE(contains(page, "value=\"approved\"\n              disabled")) << page;
    // Nobody signed in is sent to sign in; a private pull is not found first.
    auto nobody = as(nullptr);
    r = nobody.get(path + "/reviews/new", htmx);
    // The htmx request is sent on by the hx-redirect header, which makes the browser load the
    // sign-in page as a whole. A plain redirect would be followed within the request and its page
    // put where the fragment belongs.
    EXPECT_TRUE(r.header("hx-redirect").value_or("").starts_with("/signin")) << r.status;
    auto hidden = pull(repo, *ann, "hidden-frag", "Hidden", models::RepoPullVisibility::Private);
    r = nobody.get(pull_path("/ann/fragment", hidden) + "/reviews/new", htmx);
    EXPECT_EQ(r.status, 404);
    // The pull page holds the same form when asked by a plain request.
    page = body(b, path + "?tab=reviews&review_action=edit");
    EXPECT_TRUE(contains(page, "data-review-form>")) << page;
    EXPECT_TRUE(contains(page, ">Please rename</textarea>"));
}

}  // namespace
}  // namespace webpulls
