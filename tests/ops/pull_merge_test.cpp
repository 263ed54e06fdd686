// The shared merge operation end to end (row lock, protection gate, Git merge, record, event, hidden head),
// what a merge cut off after moving its branch leaves and who records it, and the merged-pull bookkeeping
// every merge path records through.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "db/repo_pull_merge_intent.hpp"
#include "db/repo_pull_merged.hpp"
#include "events/merged_pull.hpp"
#include "forge_fixture.hpp"
#include "ops/push_followups.hpp"
#include "ops/pull.hpp"
#include "ops/pull_merge.hpp"
#include "vtest/captured_log.hpp"
#include "vtest/test_db.hpp"

namespace {

using forge_test::ForgeTest;
using ops::pull_merge::MergePullRequest;

class PullMerge : public ForgeTest {
protected:
    models::User owner, author;
    models::Repo repo_;

    void SetUp() override {
        ForgeTest::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the lines
        // below would ask for users and a repository in a world that was not set up.
        if (IsSkipped()) return;
        owner = user("olga");
        author = user("author");
        repo_ = repo(owner, "proj");
    }

    // Reads repo_ when called, so a test that replaces repo_ gets requests for the new one without
    // further change. Tests that need another number, target or expected tip alter that one field
    // of the returned value.
    MergePullRequest request(const models::RepoPull& p, const models::User& actor) {
        return MergePullRequest{actor, repo_, std::nullopt, p.number, std::nullopt, std::nullopt, std::nullopt, true};
    }
};

TEST_F(PullMerge, MergesRecordsAndPublishesOnce) {
    std::string base = tip(repo_, "main");
    // The feature branch starts at main, and main then gets a commit of its own. With both sides
    // moved a fast-forward is impossible, so the merge has to write a commit with two parents.
    commit(repo_, "feature", "f.txt", "f\n", "main");
    std::string theirs = tip(repo_, "feature");
    std::string ours = commit(repo_, "main", "m.txt", "m\n");
    auto p = pull(repo_, author, "feature");
    // Subscribed before the merge, because the event is fetched below with try_recv, which does
    // not wait: it has to be in the channel by the time the merge returns.
    auto rx = state().events.subscribe();

    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_TRUE(merged) << merged.error().debug();
    std::string result = tip(repo_, "main");
    EXPECT_EQ(merged->outcome.mode, git::merge::MergeMode::MergeCommit);
    EXPECT_EQ(merged->outcome.result_commit.hex(), result);
    // The format prints parents, author name, author mail and subject on lines of their own. The
    // old tip of main has to come first and the feature's tip second, and the commit is authored
    // by the user who merged, not by the one who opened the pull.
    EXPECT_EQ(vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " log -1 --format=%P%n%an%n%ae%n%s main"),
              ours + " " + theirs + "\nolga\nolga@example.org\nMerge feature into main\n");

    const auto& pr = merged->pull;
    EXPECT_EQ(pr.status, models::RepoPullStatus::Merged);
    EXPECT_EQ(pr.merged_by_id, owner.id);
    EXPECT_EQ(pr.merge_commit_oid, result);
    EXPECT_EQ(pr.source_oid_at_merge, theirs);
    EXPECT_EQ(pr.target_oid_before_merge, ours);
    EXPECT_EQ(pr.merge_origin, models::RepoPullMergeOrigin::Voskarn);
    ASSERT_TRUE(merged->event);
    EXPECT_EQ(merged->event->kind, "pull-merged");
    auto live = rx.try_recv();
    ASSERT_TRUE(live);
    // The channel carries a variant, so the live message is first checked to be an event envelope;
    // its id then has to be that of the event the merge returned, which shows that both are the
    // same stored event.
    auto envelope = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*live);
    ASSERT_TRUE(envelope);
    EXPECT_EQ((*envelope)->kind, "pull-merged");
    EXPECT_EQ((*envelope)->event_id, merged->event->id.value);

    // Merging again: the pull is no longer open, and nothing moves.
    auto again = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "repo_pull_already_merged");
    EXPECT_EQ(tip(repo_, "main"), result);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-merged'"), 1);
    (void)base;

    // The repository has a single pull, so number 99 names none; everything else in the request
    // stays valid, which leaves the number as the cause of the refusal.
    auto missing = request(p, owner);
    missing.pull_number = 99;
    EXPECT_EQ(run(ops::pull_merge::merge_pull(state(), missing)).error().code(), "not_found");
}

TEST_F(PullMerge, NeedsNoSecondConnectionWhileItHoldsTheTransaction) {
    commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, author, "feature");
    models::NewBranchProtection gate;
    gate.branch_pattern = "main";
    // The pull has exactly one commit, so the rule is met and the merge may pass, but the
    // protection has to be read and judged on the way, which adds reads to those that must share
    // the one connection.
    gate.require_pull_single_commit = true;
    rule(repo_, gate);
    // With one connection, any read outside the transaction would wait for the transaction's own connection
    // until the acquire wait runs out, and fail.
    pg::PoolOptions o;
    o.url = world().url();
    o.max_connections = 1;
    // The pool is replaced after the repository, the pull and the rule are in place, so that the
    // limit of one connection bears on the merge under test.
    state().db = *pg::Pool::create(vtest::runtime().io().get_executor(), o);
    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_TRUE(merged) << merged.error().debug();
    EXPECT_EQ(merged->pull.status, models::RepoPullStatus::Merged);
}

TEST_F(PullMerge, TwoConcurrentMergesOfOnePullMoveTheBranchOnce) {
    commit(repo_, "feature", "f.txt", "f\n", "main");
    // Main moves past the point where feature began, so the winner has to write a merge commit.
    // The range from this tip to main then counts two: the feature's commit and the merge commit.
    std::string ours = commit(repo_, "main", "m.txt", "m\n");
    auto p = pull(repo_, author, "feature");
    using namespace boost::asio::experimental::awaitable_operators;
    // The lambda is called on the spot and its coroutine uses the captures by reference. The
    // closure is a temporary that lives to the end of this statement, which is long enough because
    // run() returns only with the finished pair.
    auto both = run([&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        auto a = request(p, owner);
        auto b = request(p, owner);
        auto ex = co_await boost::asio::this_coro::executor;
        auto fa = boost::asio::co_spawn(ex, ops::pull_merge::merge_pull(state(), a), boost::asio::use_awaitable);
        auto fb = boost::asio::co_spawn(ex, ops::pull_merge::merge_pull(state(), b), boost::asio::use_awaitable);
        // The && operator starts both merges and waits for both. It would cancel the other side if
        // one threw, but a refusal here is an ordinary value, so the losing merge does not cut the
        // winner short.
        auto [ra, rb] = co_await (std::move(fa) && std::move(fb));
        for (const auto* r : {&ra, &rb}) {
            if (!*r) { EXPECT_EQ((*r).error().code(), "repo_pull_already_merged"); }
        }
        co_return std::pair{ra.has_value(), rb.has_value()};
    }());
    // Two booleans differ only when one is true and the other false, so this rules out both merges
    // passing as well as both being refused.
    EXPECT_NE(both.first, both.second) << "exactly one of the two merges goes through";
    // One merge commit on top of the old tip, one recorded merge, one event.
    EXPECT_EQ(vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " rev-list --count " + ours + "..main"), "2\n");
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-merged'"), 1);
}

TEST_F(PullMerge, RefusalsLeaveThePullOpenAndTheBranchWhereItWas) {
    models::NewBranchProtection rule_values;
    rule_values.branch_pattern = "main";
    // The two branches diverge below, so a rule asking for a fast-forward would give a second
    // reason to refuse. It is switched off to leave the missing approval as the rule's sole
    // objection.
    rule_values.require_fastforward = false;
    rule_values.require_num_approvals = 1;
    rule(repo_, rule_values);
    // Both sides write README.md with different content, so the conflict is there from the start.
    // The first attempt still reports the protection rule, which shows that the gate is judged
    // before the contents are merged.
    commit(repo_, "feature", "README.md", "theirs\n", "main");
    std::string ours = commit(repo_, "main", "README.md", "ours\n");
    auto p = pull(repo_, author, "feature");

    auto blocked = run(ops::pull_merge::merge_pull(state(), request(p, author)));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), "repo_pull_merge_branch_protection");
    // The message gives approvals recorded over approvals asked for: none so far, one required by
    // the rule above.
    EXPECT_EQ(blocked.error().message(), "0/1 approvals recorded.");

    // With the owner's approval the count reaches the one required, so the same request now gets
    // past the gate and meets the conflict.
    review(p, owner, models::RepoPullReviewStatus::Approved);
    auto conflicted = run(ops::pull_merge::merge_pull(state(), request(p, author)));
    ASSERT_FALSE(conflicted);
    EXPECT_EQ(conflicted.error().code(), "repo_pull_merge_content_conflict");
    EXPECT_EQ(conflicted.error().paths(), std::vector<std::string>{"README.md"});

    auto stale = request(p, author);
    // An object id that main does not hold. The conflict is still there, yet the answer is that
    // the request is stale, so the expected tip is compared before the contents are merged.
    stale.expected_target_id = std::string(40, '0');
    EXPECT_EQ(run(ops::pull_merge::merge_pull(state(), stale)).error().code(), "repo_pull_merge_stale");

    EXPECT_EQ(tip(repo_, "main"), ours);
    EXPECT_EQ(must(models::repo_pull::find_by_id(db(), p.id)).status, models::RepoPullStatus::Open);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-merged'"), 0);
}

// A merge that waits after it judged its pull (here its planned move waits on a lock this test holds) is judged
// again where its branch moves: a change committed meanwhile is never passed over.
TEST_F(PullMerge, AChangeMadeWhileTheMergeWaitsDecidesIt) {
    // The lock taken in the trigger belongs to the inserting transaction, so the merge's insert of
    // its intent blocks for as long as another session holds the same key, and passes at once when
    // nobody does.
    exec(
        "create function hold_merge_intent() returns trigger language plpgsql as $$ begin "
        "perform pg_advisory_xact_lock(4343); return new; end $$");
    exec("create trigger hold_merge_intent before insert on repo_pull_merge_intent for each row execute function hold_merge_intent()");
    // The change takes the repository as an argument because repo_ is replaced in each round,
    // after the table has been built; the code is the refusal that this change has to bring about.
    struct Case {
        std::string what;
        std::function<void(const models::Repo&)> change;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"the repository archived",
         [&](const models::Repo& r) { exec("update repo set status = 'archived' where id = " + std::to_string(r.id.value)); },
         "repo_archived"},
        {"the repository deleted",
         [&](const models::Repo& r) { exec("update repo set status = 'deleted' where id = " + std::to_string(r.id.value)); },
         "repo_not_found"},
        {"a protection asking for an approval created",
         [&](const models::Repo& r) {
             models::NewBranchProtection gate;
             gate.branch_pattern = "main";
             gate.require_num_approvals = 1;
             rule(r, gate);
         },
         "repo_pull_merge_branch_protection"},
        {"the merging user made inactive",
         [&](const models::Repo&) { exec("update user_ set is_active = false where id = " + std::to_string(owner.id.value)); },
         "repo_access"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One of the changes deactivates the owner, who merges in every round. Restoring him first
        // keeps the rounds independent of their order; the same statement after the loop undoes it
        // when that case comes last.
        exec("update user_ set is_active = true where id = " + std::to_string(owner.id.value));
        // Archiving and deleting stick to a repository, so each round gets a new one, named held1,
        // held2 and so on.
        repo_ = repo(owner, "held" + std::to_string(++n));
        commit(repo_, "feature", "f.txt", "f\n", "main");
        const std::string before = tip(repo_, "main");
        auto p = pull(repo_, author, "feature");
        // psql runs as a process with a database session of its own and reads statements from the
        // pipe. The advisory lock it takes belongs to that session and lasts until it is unlocked
        // there or the session ends.
        FILE* holder = popen(("psql -X -q -d '" + world().url() + "' > /dev/null").c_str(), "w");
        ASSERT_NE(holder, nullptr);
        fputs("select pg_advisory_lock(4343);\n", holder);
        // The statement would otherwise sit in the stream's buffer, psql would not see it, and the
        // wait for the lock below would run out.
        fflush(holder);
        // pg_locks shows the locks of the whole server, hence the restriction to this database; a
        // small advisory key appears in objid. The argument is spliced in as SQL, so "granted"
        // counts holders and "not granted" counts waiters.
        auto locks = [&](const char* granted) {
            return count("select count(*) as n from pg_locks where locktype = 'advisory' and objid = 4343 and " +
                         vtest::in_this_database() + " and " + granted);
        };
        // Polls until the condition holds or thirty seconds have passed, and asks once more at the
        // end, so a condition that comes true during the last sleep still counts.
        auto eventually = [](auto done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done();
        };
        // The merge may start only once the other session really holds the lock. If it came first,
        // it would take the free lock itself and go through without a pause.
        ASSERT_TRUE(eventually([&] { return locks("granted") == 1; }));
        std::optional<ops::Result<ops::pull_merge::MergedPull>> merged;
        // merge_pull blocks until the lock is released, so it runs on a second thread. That thread
        // writes merged, which this one reads only after the join.
        std::thread merging([&] { merged = run(ops::pull_merge::merge_pull(state(), request(p, owner))); });
        const bool waiting = eventually([&] { return locks("not granted") == 1; });
        // No assertion is made at this point: a fatal one would return while the thread is still
        // joinable, and destroying such a thread ends the process. The lock is released, the
        // thread joined and psql closed first, and whether the merge had waited is asserted after
        // that.
        if (waiting) c.change(repo_);
        fputs("select pg_advisory_unlock(4343);\n", holder);
        fflush(holder);
        merging.join();
        pclose(holder);
        ASSERT_TRUE(waiting) << "the merge never reached its planned move";
        ASSERT_TRUE(merged);
        ASSERT_FALSE(*merged) << "merged although " << c.what;
        EXPECT_EQ(merged->error().code(), c.code);
        EXPECT_EQ(tip(repo_, "main"), before);
        EXPECT_EQ(must(models::repo_pull::find_by_id(db(), p.id)).status, models::RepoPullStatus::Open);
        // The refused merge leaves no planned move behind, so a later sweep finds nothing of this
        // pull to settle.
        EXPECT_EQ(count("select count(*) as n from repo_pull_merge_intent where pull_id = " + std::to_string(p.id.value)), 0);
    }
    exec("update user_ set is_active = true where id = " + std::to_string(owner.id.value));
    exec("drop trigger hold_merge_intent on repo_pull_merge_intent");
}

// What the merge judged where its branch moves stays held until the merge is recorded: a change to the
// merging token, the merger's account or membership, or a rule of the branch, tried while the merge records
// (stopped here on a lock this test holds), waits for the merge, which goes through as it was judged.
TEST_F(PullMerge, WhatTheMergeJudgedWhereItsBranchMovesWaitsForItsRecord) {
    // The trigger waits only when the row turns to merged, so other updates of a pull pass freely
    // and the merge is caught exactly where it writes its record.
    exec(
        "create function hold_merge_record() returns trigger language plpgsql as $$ begin "
        "if new.status = 'merged' then perform pg_advisory_xact_lock(4344); end if; return new; end $$");
    exec("create trigger hold_merge_record before update on repo_pull for each row execute function hold_merge_record()");
    auto crew = team("held-crew");
    // The repository of each round belongs to this team, which gives the merger a membership row
    // to lose; the token and the account are the other things a caller by token depends on.
    member(crew, owner);
    const std::string token = world().token(owner, "merging");
    const std::string who = std::to_string(owner.id.value);
    struct Case {
        std::string what;
        // The team, the token and the owner are shared by all rounds, so each change has an undo
        // that makes the next round's merge possible again. The change is placed between double
        // quotes on a shell command line, so its text must hold no double quote, dollar sign or
        // backtick.
        std::string change, undo;
    };
    const std::vector<Case> cases = {
        {"the token revoked", "update api_token set status = 'revoked' where user_id = " + who,
         "update api_token set status = 'active' where user_id = " + who},
        {"the merger removed from the team", "delete from team_member where user_id = " + who,
         "insert into team_member (team_id, user_id, role) values (" + std::to_string(crew.id.value) + ", " + who + ", 'member')"},
        {"the merger deactivated", "update user_ set is_active = false where id = " + who,
         "update user_ set is_active = true where id = " + who},
        {"the branch's rule made to ask for an approval", "update branch_protection set require_num_approvals = 1",
         "update branch_protection set require_num_approvals = 0"},
    };
    auto eventually = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string slug = "held-rec" + std::to_string(++n);
        repo_ = repo(owner, slug, crew.id);
        // A rule that sets nothing but its pattern: the merge passes it, and there is a row for
        // the last case to change.
        models::NewBranchProtection open_rule;
        open_rule.branch_pattern = "main";
        rule(repo_, open_rule);
        commit(repo_, "feature", "f.txt", "f\n", "main");
        auto p = pull(repo_, author, "feature");
        FILE* holder = popen(("psql -X -q -d '" + world().url() + "' > /dev/null").c_str(), "w");
        ASSERT_NE(holder, nullptr);
        fputs("select pg_advisory_lock(4344);\n", holder);
        fflush(holder);
        auto advisory = [&](const char* granted) {
            return count("select count(*) as n from pg_locks where locktype = 'advisory' and objid = 4344 and " +
                         vtest::in_this_database() + " and " + granted);
        };
        ASSERT_TRUE(eventually([&] { return advisory("granted") == 1; }));
        // This test goes through the operation that takes a caller and a locator, not through a
        // ready-made request, because the token itself has to be among the things judged.
        auto caller = ops::Caller::token(token);
        const ops::RepoLocator where{ops::RepoLocator::Team{"held-crew", slug}};
        std::optional<ops::Result<ops::pull_merge::MergedPull>> merged;
        std::thread merging([&] { merged = run(ops::pull::merge(state(), caller, where, p.number, ops::pull::MergeInput{})); });
        // One waiter on the key means that the merge has come to its update of the pull row and is
        // held there, with its judgement made and its record not yet written.
        const bool recording = eventually([&] { return advisory("not granted") == 1; });
        // The change runs in a psql of its own, since it is expected to block; popen returns at
        // once and leaves this thread free to watch it. If the merge never got to its record, no
        // change is started and the later steps skip it.
        FILE* changer =
            recording ? popen(("psql -X -q -d '" + world().url() + "' -c \"" + c.change + "\" > /dev/null").c_str(), "r") : nullptr;
        std::string quoted;
        // The change is compared as an SQL string literal below, so its single quotes are doubled:
        // 'revoked' becomes ''revoked''.
        for (char ch : c.change) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        // The server lists the text of each session's statement, so an exact match finds the
        // changer and the wait type shows that it is blocked on a lock. A change that went
        // straight through never matches, and the poll then gives false after its full sixty
        // seconds.
        const bool change_waited =
            changer && eventually([&] {
                return count(
                           "select count(*) as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' and query = '" +
                           quoted + "'") == 1;
            });
        // Once this lock is released the merge can write its record and finish, and whatever the
        // change was waiting for in that merge is let go after it.
        fputs("select pg_advisory_unlock(4344);\n", holder);
        fflush(holder);
        merging.join();
        pclose(holder);
        // Waits for the changer to exit. The undo at the end of the round must come after the
        // change, or the change would land last and spoil the next round.
        if (changer) pclose(changer);
        ASSERT_TRUE(recording) << "the merge never reached its record";
        EXPECT_TRUE(change_waited) << c.what << " went through while the merge was under way";
        ASSERT_TRUE(merged);
        // The pending change must not affect this merge: it was judged before the change could be
        // made, so it succeeds even in the round whose change asks for an approval.
        ASSERT_TRUE(*merged) << (*merged).error().debug();
        EXPECT_EQ((*merged)->pull.status, models::RepoPullStatus::Merged);
        exec(c.undo);
    }
    exec("drop trigger hold_merge_record on repo_pull");
}

TEST_F(PullMerge, ACrossRepositoryPullLosesItsHiddenHeadOnceMerged) {
    auto forker = user("forker");
    auto fork_repo = repo(forker, "proj-fork", std::nullopt, models::RepoVisibility::Public, true);
    // Gives the fork the same main as the target, so that the topic commit made there descends
    // from the target's tip.
    vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " push -q " + forge_test::quote(dir(fork_repo)) + " main");
    std::string head = commit(fork_repo, "topic", "t.txt", "t\n", "main");
    auto p = pull(repo_, forker, "topic", fork_repo);
    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_TRUE(merged);
    // Main has not moved since the fork was filled, so no merge commit is needed and main simply
    // takes on the fork's commit.
    EXPECT_EQ(merged->outcome.mode, git::merge::MergeMode::FastForward);
    EXPECT_EQ(tip(repo_, "main"), head);
    // With --verify, rev-parse fails when the name does not resolve, so a non-zero status means
    // the hidden reference is gone. The pull is the first of its repository, hence number 1.
    EXPECT_NE(vtest::git_cli::run("git -C " + forge_test::quote(dir(repo_)) + " rev-parse -q --verify refs/pulls/1/head").status, 0);
}

// A hidden head that cannot be removed (it is packed too, and another writer holds the packed references'
// lock) leaves the merge standing and says so once, naming the repository and the pull before the cause.
TEST_F(PullMerge, AHiddenHeadThatCannotBeRemovedIsLoggedAndTheMergeStands) {
    auto forker = user("forker");
    auto fork_repo = repo(forker, "proj-fork", std::nullopt, models::RepoVisibility::Public, true);
    vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " push -q " + forge_test::quote(dir(fork_repo)) + " main");
    commit(fork_repo, "topic", "t.txt", "t\n", "main");
    auto p = pull(repo_, forker, "topic", fork_repo);
    const std::string at = "git -C " + forge_test::quote(dir(repo_));
    // Packing puts the reference into the packed-refs file, so that removing it means rewriting
    // that file, for which Git needs its lock.
    vtest::git_cli::sh(at + " update-ref refs/pulls/" + std::to_string(p.number) + "/head main && " + at + " pack-refs --all");
    const std::filesystem::path held = std::filesystem::path(dir(repo_)) / "packed-refs.lock";
    {
        // An empty file is enough: Git takes this lock by creating the file, and fails as long as
        // one of that name exists.
        std::FILE* f = std::fopen(held.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    vtest::CapturedLog log;
    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_TRUE(merged) << merged.error().debug();
    EXPECT_EQ(merged->pull.status, models::RepoPullStatus::Merged);
    std::vector<std::string> told;
    for (const auto& line : log.lines())
        if (line.find("hidden pull ref") != std::string::npos) told.push_back(line);
    // Comparing with a list of one line checks two things together: that the failure is told once,
    // and that the fields come in this order with the cause last.
    EXPECT_EQ(told, std::vector<std::string>{"warning failed to delete hidden pull ref after merge repo_uuid=" + repo_.uuid.to_string() +
                                             " pull_number=" + std::to_string(p.number) + " error=RefDeleteFailed"});
    std::filesystem::remove(held);
}

// A merge's two events, the pull's and its branch's move, are confined as the store judges the repository and
// the pull the merge holds: a private pull keeps readers from its own event, a private repository from both.
TEST_F(PullMerge, ItsEventsAreConfinedAsTheStoreJudgesTheRepositoryAndThePull) {
    // Looks at the newest event of a kind and compares its stored confinement with what the
    // database function works out from its scopes. "is not distinct from" lets two nulls count as
    // equal. If there is no such event both counts are zero, and the answer carries the "not as
    // the store judges" suffix, so a missing event cannot pass for an open one.
    const auto newest = [&](const std::string& kind) {
        const std::string last = "(select confined_by, scopes from event where kind = '" + kind + "' order by id desc limit 1) e";
        const bool judged = count("select count(*)::bigint as n from " + last +
                                  " where e.confined_by is not distinct from event_confining_repo(e.scopes)") == 1;
        const bool confined = count("select count(*)::bigint as n from " + last + " where e.confined_by is not null") == 1;
        return std::string(confined ? "confined" : "open") + (judged ? "" : ", not as the store judges");
    };
    const auto hidden = repo(owner, "hidden", std::nullopt, models::RepoVisibility::Private);
    using Visibility = models::RepoPullVisibility;
    struct Case {
        const char* what;
        models::Repo target;
        Visibility visibility;
        const char* pull_merged;
        const char* branch_pushed;
    } cases[] = {
        {"a public pull of a public repository", repo_, Visibility::Public, "open", "open"},
        {"a private pull of a public repository", repo_, Visibility::Private, "confined", "open"},
        {"a pull of a private repository", hidden, Visibility::Public, "confined", "confined"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Two of the cases share a repository, so each round needs a branch and a file of its own:
        // topic1, topic2, topic3.
        const std::string branch = "topic" + std::to_string(++n);
        commit(c.target, branch, branch + ".txt", "t\n", "main");
        auto p = pull(c.target, author, branch, std::nullopt, "main", c.visibility);
        MergePullRequest req = request(p, owner);
        // request() fills in repo_, which is the wrong target for the hidden repository, so the
        // target of the case replaces it.
        req.target_repo = c.target;
        auto merged = run(ops::pull_merge::merge_pull(state(), req));
        ASSERT_TRUE(merged) << c.what << ": " << merged.error().debug();
        EXPECT_EQ(newest("pull-merged"), c.pull_merged) << c.what;
        // The branch's event follows the repository alone: a private pull of a public repository
        // confines the pull's event but leaves the push open.
        EXPECT_EQ(newest("repo-branch-pushed"), c.branch_pushed) << c.what;
    }
}

// A merge whose branch moved but whose record cannot commit says so once, naming the pull, its target branch
// and the commit the branch now holds.
TEST_F(PullMerge, ARecordThatCannotCommitIsLoggedWithItsTargetBranch) {
    commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, author, "feature");
    // A deferred constraint trigger fires at commit and not at the update. The merge's statements
    // therefore all succeed, the branch is moved, and the transaction fails at its very last step,
    // which is the state this test needs.
    world().exec(
        "create function refuse_merged() returns trigger language plpgsql as $$ begin if new.status = 'merged' then "
        "raise exception 'commit refused by the test'; end if; return null; end $$;"
        "create constraint trigger refuse_merged after update on repo_pull deferrable initially deferred for each row "
        "execute function refuse_merged()");
    vtest::CapturedLog log;
    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_FALSE(merged);
    std::vector<std::string> told;
    for (const auto& line : log.lines())
        if (line.find("git ref updated but db commit failed for pull merge") != std::string::npos) told.push_back(line);
    // A fatal check, because the next line reads the first element. On failure it prints the whole
    // log, so that a changed wording can be told from a missing line.
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(log.lines());
    // The logged commit is compared with the tip that main has now, which also shows that the
    // branch stays moved although the record was refused.
    EXPECT_EQ(told[0], "warning git ref updated but db commit failed for pull merge repo_uuid=" + repo_.uuid.to_string() +
                           " pull_number=" + std::to_string(p.number) + " target_ref=main merge_oid=" + tip(repo_, "main"));
}

// A merge cut off between moving its branch and recording it, as a process killed in that window leaves it:
// the branch holds the merge commit, the pull is open and unrecorded, the merge's intent is kept. Whoever
// touches the pull next (a start-up sweep, a second merge, the next push, an edit) records that merge as it was.
class InterruptedMerge : public PullMerge {
protected:
    void TearDown() override {
        // The switch is set through a free function and not through this test's state, so it would
        // outlast a test that ended early; it is cleared before anything else is taken down.
        ops::pull_merge::stop_after_branch_move(false);
        PullMerge::TearDown();
    }

    // A pull of `branch` that needs a merge commit, merged and cut off once its branch moved: gives the tip
    // the cut-off merge left, its merge commit.
    std::string cut_off_merge(const models::RepoPull& p) {
        // On for this one merge and off again at once, so that other merges in the same test run
        // to their end.
        ops::pull_merge::stop_after_branch_move(true);
        auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
        ops::pull_merge::stop_after_branch_move(false);
        // The helper returns a string, and the fatal assertions of GoogleTest work only in
        // functions returning void. The checks are therefore non-fatal, and the error is read only
        // when there is one.
        EXPECT_FALSE(merged);
        if (!merged) { EXPECT_EQ(merged.error().code(), "repo_pull_merge_failed"); }
        // What a killed process leaves: the branch moved, nothing recorded.
        const auto row = must(models::repo_pull::find_by_id(db(), p.id));
        EXPECT_EQ(row.status, models::RepoPullStatus::Open);
        EXPECT_FALSE(row.merge_commit_oid);
        EXPECT_EQ(events("pull-merged", p.number), 0);
        return tip(repo_, "main");
    }

    // The branch and main each get a commit with a file of its own, for instance f.txt and
    // main-f.txt. The histories diverge without a conflict, so merging succeeds and has to write a
    // merge commit, which these tests can then recognise.
    models::RepoPull diverged_pull(const std::string& branch, const std::string& file) {
        commit(repo_, branch, file, branch + "\n", "main");
        commit(repo_, "main", "main-" + file, "main\n");
        return pull(repo_, author, branch);
    }

    // Counts by the pull number in the event's summary, so in tests with two pulls the events of
    // the other one do not blur the count.
    std::int64_t events(const std::string& kind, std::int32_t number) {
        return count("select count(*) as n from event where kind = '" + kind + "' and summary->>'pull_number' = '" +
                     std::to_string(number) + "'");
    }
    std::int64_t intents() { return count("select count(*) as n from repo_pull_merge_intent"); }

    // The pull recorded as the cut-off merge made it: its own merge commit (a merge whose parents are the old
    // tip and the source), attributed to the user who merged, with its events.
    void expect_recorded_as(const models::RepoPull& p, const std::string& merge_commit) {
        // The row is read anew from the database, and the commit comes from what the cut-off merge
        // left on the branch, so a commit made later by someone else would not match.
        const auto row = must(models::repo_pull::find_by_id(db(), p.id));
        EXPECT_EQ(row.status, models::RepoPullStatus::Merged);
        EXPECT_EQ(row.merge_commit_oid, merge_commit);
        EXPECT_EQ(row.merge_origin, models::RepoPullMergeOrigin::Voskarn);
        EXPECT_EQ(row.merged_by_id, owner.id);
        // Git is asked for the parents of the commit, and they have to equal the two object ids on
        // the row, target first and source second. A record that took the branch's later tip as
        // the old target would fail here.
        const std::string parents = vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " log -1 --format=%P " + merge_commit);
        EXPECT_EQ(parents, *row.target_oid_before_merge + " " + *row.source_oid_at_merge + "\n");
        // Exactly one event of each kind: none would mean that the merge was settled in silence,
        // two that it was recorded twice.
        EXPECT_EQ(events("pull-merged", p.number), 1);
        EXPECT_EQ(
            count("select count(*) as n from event where kind = 'repo-branch-pushed' and summary->>'new_oid' = '" + merge_commit + "'"), 1);
    }
};

TEST_F(InterruptedMerge, IsRecordedAtStartWithItsOwnMergeCommit) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    // Another pull merged on top before anyone looked: the branch's head is no longer the cut-off merge.
    auto other = diverged_pull("other", "o.txt");
    ASSERT_TRUE(run(ops::pull_merge::merge_pull(state(), request(other, owner))));
    // Makes sure the setup did its work: with another merge on top, comparing the branch's tip
    // with the planned commit is not enough, and the sweep has to find the commit further back in
    // the history.
    ASSERT_NE(tip(repo_, "main"), made);

    run(ops::pull_merge::settle_all_interrupted(state()));
    expect_recorded_as(p, made);
    EXPECT_EQ(intents(), 0);
    // Settled once: a second sweep finds nothing to do.
    run(ops::pull_merge::settle_all_interrupted(state()));
    EXPECT_EQ(events("pull-merged", p.number), 1);
}

TEST_F(InterruptedMerge, ASecondMergeFindsTheRealMergeCommitAndMovesNothing) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    auto other = diverged_pull("other", "o.txt");
    ASSERT_TRUE(run(ops::pull_merge::merge_pull(state(), request(other, owner))));
    // Taken after the other pull was merged, as the tip that the repeated merge must leave alone.
    const std::string head = tip(repo_, "main");

    // The second attempt is made by the author, while the record still has to name the owner, who
    // made the interrupted merge. Attributing it to whoever happens to settle it would fail in
    // expect_recorded_as.
    auto again = run(ops::pull_merge::merge_pull(state(), request(p, author)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "repo_pull_already_merged");
    EXPECT_EQ(tip(repo_, "main"), head);
    expect_recorded_as(p, made);
    EXPECT_EQ(intents(), 0);
}

TEST_F(InterruptedMerge, TheNextPushRecordsItAsThatMergeAndNotAsIndirect) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    const std::string pushed = commit(repo_, "main", "later.txt", "later\n");
    // The push starts from the cut-off merge commit, so the pull's commits were in main before it.
    // The push therefore did not bring them in, and the kept intent tells whose merge did.
    const std::vector<git::protocol::v1::UpdatedRef> updated{{"refs/heads/main", made, pushed, false}};
    // The pusher is the author, again someone other than the merger, so that the attribution can
    // be checked.
    run(ops::push::reconcile_indirect_merges(updated, std::nullopt, state(), author, repo_));
    expect_recorded_as(p, made);
    EXPECT_EQ(count("select count(*) as n from repo_pull where merge_origin = 'indirect'"), 0);
}

TEST_F(InterruptedMerge, AnEditOfThePullRecordsItAndRefusesTheEdit) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    const ops::RepoLocator where{ops::RepoLocator::User{"olga", "proj"}};
    // Closing an open pull would be an ordinary edit. Here the operation first finds the
    // interrupted merge and records it, and then judges the edit against a pull that is now
    // merged, hence the read-only refusal.
    auto closed = run(ops::pull::set_status(state(), author, where, p.number, models::RepoPullStatus::Closed));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), "repo_pull_merged_read_only");
    expect_recorded_as(p, made);
    EXPECT_EQ(intents(), 0);
}

TEST_F(InterruptedMerge, OneCutOffBeforeTheBranchMovedLeavesThePullToBeMergedAgain) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string before = tip(repo_, "main");
    // The intent of a merge that died before moving the branch: a commit the branch does not hold.
    must(models::repo_pull_merge_intent::record(
        db(), {p.id, repo_.id, p.number, "main", owner.id, before, std::string(40, 'e'), tip(repo_, "feature")}));

    // The left-over intent names a commit that main does not hold, so it proves no merge. It must
    // neither be recorded nor stand in the way: the pull is merged normally, and main moves to a
    // new commit.
    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_TRUE(merged) << merged.error().debug();
    EXPECT_EQ(merged->pull.merge_commit_oid, tip(repo_, "main"));
    EXPECT_NE(tip(repo_, "main"), before);
    EXPECT_EQ(events("pull-merged", p.number), 1);
    // Neither the abandoned intent nor the one of the merge that has just succeeded is left.
    EXPECT_EQ(intents(), 0);

    // At start the same: dropped, the pull untouched.
    auto q = diverged_pull("second", "s.txt");
    // The object ids are, in order, the target's tip, the planned merge commit and the source's
    // tip. Both tips are real and the commit between them is made up, so the sweep has just the
    // missing commit to go by.
    must(models::repo_pull_merge_intent::record(
        db(), {q.id, repo_.id, q.number, "main", owner.id, tip(repo_, "main"), std::string(40, 'e'), tip(repo_, "second")}));
    run(ops::pull_merge::settle_all_interrupted(state()));
    EXPECT_EQ(intents(), 0);
    EXPECT_EQ(must(models::repo_pull::find_by_id(db(), q.id)).status, models::RepoPullStatus::Open);
}

TEST_F(InterruptedMerge, NothingIsSettledWhileAMergeOfThePullHoldsItsLock) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    // A merge of the pull in its window holds the merge lock on a connection of its own.
    auto session = run(state().db->session());
    ASSERT_TRUE(session);
    // The lock is tied to the session's connection, so it has to be released through the same
    // session further down. The settling below works on another connection and sees the lock as
    // taken.
    must(models::repo_pull_merge_intent::hold_merge_lock(pg::Executor(*session), p.id));
    // IfFree means that the call does not wait: with the lock taken it returns successfully but
    // empty, which differs from an error and leaves the intent for a later attempt.
    auto skipped = run(ops::pull_merge::settle_pull(state(), repo_, p.number, ops::pull_merge::Waiting::IfFree));
    ASSERT_TRUE(skipped) << skipped.error().debug();
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(intents(), 1);
    must(models::repo_pull_merge_intent::release_merge_lock(pg::Executor(*session), p.id));
    auto settled = run(ops::pull_merge::settle_pull(state(), repo_, p.number, ops::pull_merge::Waiting::IfFree));
    // Three things are asked in turn: that the call succeeded, that it is not the empty answer
    // given while the lock was taken, and that the value inside is true.
    ASSERT_TRUE(settled && *settled && **settled);
    expect_recorded_as(p, made);
}

// An edit takes the pull's merge lock before its row: while a merge of the pull holds it (its branch moving),
// the edit waits; once the merge lets go, the edit finds what the merge left, records it and is refused.
TEST_F(InterruptedMerge, AnEditWaitsForTheMergeThatHoldsThePullsLock) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    auto session = run(state().db->session());
    ASSERT_TRUE(session);
    // The test plays the part of the merge in its window: it holds the pull's lock while the
    // branch has moved and nothing is recorded.
    must(models::repo_pull_merge_intent::hold_merge_lock(pg::Executor(*session), p.id));
    const ops::RepoLocator where{ops::RepoLocator::User{"olga", "proj"}};
    // Named: the edit runs on another thread after this statement, and reads the change by reference.
    const models::RepoPullUpdate retitle{.title = std::string("Retitled")};
    // Started in the background, because the edit is expected to block on the lock that this
    // thread holds and releases only later.
    auto edit = spawn(ops::pull::update(state(), author, where, p.number, retitle));
    // Until the edit waits on the lock, or ends without having waited.
    const std::string waiting =
        "select count(*)::bigint as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' "
        "and wait_event = 'advisory'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The loop ends in one of two ways, with a session seen waiting on an advisory lock or with
    // the edit finished; the short wait on the future also paces the polling. The check after it
    // tells the two apart, since an edit already finished has not respected the lock.
    while (count(waiting) == 0 && edit.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the edit neither waited nor ended";
    ASSERT_NE(edit.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the edit went past the merge's lock";
    // While the edit waits, the intent is still there: it has settled nothing ahead of the lock.
    EXPECT_EQ(intents(), 1);
    must(models::repo_pull_merge_intent::release_merge_lock(pg::Executor(*session), p.id));
    auto edited = settle(edit);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().code(), "repo_pull_merged_read_only");
    expect_recorded_as(p, made);
    EXPECT_EQ(intents(), 0);
}

// A merge recorded as every path that merges records it: the pull row marked merged, then its event stored in
// the same transaction, which commits only when both were written.
boost::asio::awaitable<models::DbResult<std::pair<models::RepoPull, models::Event>>> record_merge(pg::Executor db, models::RepoPullId id,
                                                                                                  const models::User& actor,
                                                                                                  const models::Repo& repo,
                                                                                                  const std::optional<models::Team>& team,
                                                                                                  models::RepoPullMerge merge) {
    auto tx = co_await db.begin();
    if (!tx) co_return std::unexpected(models::DbError::driver(std::move(tx.error())));
    // merge is taken by value, so the merger can be filled in here, and the callers below leave
    // that field out.
    merge.by = actor.id;
    auto pull = co_await models::repo_pull::mark_merged(pg::Executor(*tx), id, merge);
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    std::optional<models::TeamSlug> slug;
    if (team) slug = team->slug;
    // The event is built from the row that mark_merged gave back and not from the caller's older
    // copy, so its summary carries the merge commit and the origin as they were stored.
    auto stored = co_await models::event::insert_event(pg::Executor(*tx), event_emit::pull_merged_event(actor, repo, *pull, slug));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    (void)co_await tx->commit();
    co_return std::pair{std::move(*pull), std::move(*stored)};
}

class MergedPullBookkeeping : public ForgeTest {};

TEST_F(MergedPullBookkeeping, ScopesSummaryAndColumnsFollowTheRepositoryAndThePull) {
    auto creator = user("creator");
    auto merger = user("merger");
    auto crew = team("crew");
    auto personal = repo(creator, "solo", std::nullopt, models::RepoVisibility::Public, true);
    auto team_repo = repo(creator, "shared", crew.id, models::RepoVisibility::Public, true);
    auto pub = pull(personal, creator, "feature");
    auto priv = pull(team_repo, creator, "feature", std::nullopt, "main", models::RepoPullVisibility::Private);
    // Three different object ids of the right length, so that a value written to the wrong column
    // shows. These tests write rows and events and run no Git merge, so no such commits have to
    // exist.
    std::string a(40, 'a'), b(40, 'b'), c(40, 'c');

    // The two cases differ in everything that shapes an event: a personal repository merged by its
    // owner, and a team's repository merged by someone else. In the first, owner and actor are one
    // user and yield a single user scope; in the second the creator and the merger have one each.
    struct Case {
        models::RepoPull pull;
        models::Repo repo;
        models::User actor;
        std::optional<models::Team> team;
        std::string scopes;
        std::string summary;
    } cases[] = {
        {pub, personal, creator, std::nullopt,
         "pull:" + std::to_string(personal.id.value) + "/" + std::to_string(pub.id.value) + " repo:" + std::to_string(personal.id.value) +
             " user:" + std::to_string(creator.id.value) + " ",
         R"({"pull_number":1,"pull_title":"Pull of feature","source_ref":"feature","target_ref":"main","merge_commit_oid":")" + a +
             R"(","merge_origin":"voskarn","repo_slug":"solo","team_slug":null,"owner_username":"creator","actor_username":"creator"})"},
        {priv, team_repo, merger, crew,
         "pull:" + std::to_string(team_repo.id.value) + "/" + std::to_string(priv.id.value) + " team:" + std::to_string(crew.id.value) +
             " user:" + std::to_string(creator.id.value) + " user:" + std::to_string(merger.id.value) + " ",
         R"({"pull_number":1,"pull_title":"Pull of feature","source_ref":"feature","target_ref":"main","merge_commit_oid":")" + a +
             R"(","merge_origin":"voskarn","repo_slug":"shared","team_slug":"crew","owner_username":null,"actor_username":"merger"})"},
    };
    for (const auto& k : cases) {
        // No origin is given, and the row is expected to come out as the server's own merge, as is
        // the summary.
        auto recorded = run(record_merge(db(), k.pull.id, k.actor, k.repo, k.team,
                                         {.merge_commit_oid = a, .source_oid = b, .target_oid_before = c, .origin = std::nullopt}));
        ASSERT_TRUE(recorded) << recorded.error().debug();
        const auto& [row, event] = *recorded;
        EXPECT_EQ(event.kind, "pull-merged");
        EXPECT_EQ(event.actor_user_id, k.actor.id);
        std::string scopes;
        // Each scope is followed by a space, the last one too, which is why the expected strings
        // end in one. Joining them in sequence makes their order part of what is checked.
        for (const auto& s : event.scopes) scopes += s.text() + " ";
        EXPECT_EQ(scopes, k.scopes);
        EXPECT_EQ(event.summary, boost::json::parse(k.summary));  // stored as jsonb: key order is the store's
        EXPECT_EQ(row.merge_origin, models::RepoPullMergeOrigin::Voskarn);
        EXPECT_EQ(row.target_oid_before_merge, c);
        EXPECT_EQ(row.merged_at, row.updated_at);
        // The row's stamps and the event's creation time have to be equal, not merely close, so
        // they must come from one reading of the time for the whole transaction.
        EXPECT_EQ(row.merged_at->value, event.created_at.value);
    }
}

TEST_F(MergedPullBookkeeping, OriginsTheSchemaAcceptsAndRowsThatDoNotExist) {
    auto creator = user("creator");
    auto closer = user("closer");
    auto r = repo(creator, "solo", std::nullopt, models::RepoVisibility::Public, true);
    auto p = pull(r, creator, "feature");
    std::string a(40, 'a'), b(40, 'b');
    // Keeps the object ids fixed and varies just the pull, the target before the merge and the
    // origin. The event is dropped from the result, so that the checks below deal with the row or
    // the database error.
    auto record = [&](models::RepoPullId id, std::optional<std::string> before, std::optional<models::RepoPullMergeOrigin> origin) {
        auto res = run(record_merge(db(), id, closer, r, std::nullopt,
                                    {.merge_commit_oid = a, .source_oid = b, .target_oid_before = before, .origin = origin}));
        if (!res) return models::DbResult<models::RepoPull>(std::unexpected(std::move(res.error())));
        return models::DbResult<models::RepoPull>(std::move(res->first));
    };
    // Without an origin the row is the server's own merge, which must name the target before it.
    auto refused = record(p.id, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    // The constraint's name shows which rule of the schema refused the row; a bare failure could
    // have come from anything.
    EXPECT_EQ(refused.error().constraint_name(), "valid_repo_pull_merged_metadata");
    // Everything is valid except the id, which no pull has, so this fails for want of a row and
    // not on the constraint seen above.
    auto gone = record(models::RepoPullId{987654}, std::string(40, 'c'), std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(models::DbError::Kind::NotFound));
    // Neither failed attempt left an event: the row is marked first, and the event is inserted
    // only once that has succeeded.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-merged'"), 0);

    // A closed pull found merged later keeps who closed it and when.
    auto closed = must(models::repo_pull::set_status(db(), p.id, {.status = models::RepoPullStatus::Closed, .acted_by_id = closer.id}));
    // The target before the merge is missing again, as in the first refused attempt, but the
    // origin now says indirect, and with that the schema accepts the row.
    auto indirect = record(p.id, std::nullopt, models::RepoPullMergeOrigin::Indirect);
    ASSERT_TRUE(indirect) << indirect.error().debug();
    EXPECT_EQ(indirect->status, models::RepoPullStatus::Merged);
    EXPECT_FALSE(indirect->target_oid_before_merge);
    EXPECT_EQ(indirect->merge_origin, models::RepoPullMergeOrigin::Indirect);
    EXPECT_EQ(indirect->closed_by_id, closer.id);
    // Compared with the row as it was when closed, so a merge that stamped the closing time anew
    // would show.
    EXPECT_EQ(indirect->closed_at, closed.closed_at);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-merged' and summary->>'merge_origin' = 'indirect'"), 1);
}

}  // namespace
