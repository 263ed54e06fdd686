// reconcile-pulls: pulls whose source reached their target branch on disk, reported by a dry run and
// recorded merged (origin "indirect", with their event) by a real one.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "maint_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

using admtest::run_adm;
using vtest::git_cli::rev;

std::string pull_state(admtest::Forge& forge, const std::string& pull_id) {
    return forge.db().scalar(
        "select status || ' ' || merge_origin || ' ' || coalesce(merge_commit_oid, '-') || ' ' || "
        "coalesce(source_oid_at_merge, '-') || ' ' || coalesce(target_oid_before_merge, '-') || ' ' || "
        "coalesce((select username from user_ where id = merged_by_id), '-') from repo_pull where id = " +
        pull_id);
}

TEST(ReconcilePulls, DryRunReportsAndARunRecordsMerged) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_reconcile");
    auto alice = forge.add_user("alice");
    auto bob = forge.add_user("bob");
    auto target = forge.add_repo(alice, std::nullopt, "site");
    auto fork = forge.add_repo(bob, std::nullopt, "site");
    std::string repo = forge.make_repo(target);
    // The fork's pull is read through the hidden head the target keeps for it.
    vtest::git_cli::sh("git --git-dir=" + repo + " update-ref refs/pulls/3/head $(git --git-dir=" + repo + " rev-parse feature)");
    auto merged_feature = forge.add_pull(target, "main", target, "feature", 1, bob);
    auto other = forge.add_pull(target, "main", target, "other", 2, bob);
    auto from_fork = forge.add_pull(target, "main", fork, "topic", 3, bob);
    auto deleted_source = forge.add_pull(target, "main", target, "no-such-branch", 4, bob);
    forge.db().exec("update repo_pull set status = 'draft' where id = " + from_fork);
    std::vector<std::string> base{"reconcile-pulls", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--actor", "ALICE"};
    auto with = [&](std::vector<std::string> extra) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return run_adm(args);
    };

    std::string main_tip = rev(repo, "main"), feature = rev(repo, "feature");
    auto dry = with({"--all", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              fmt::format("would-reconcile\t{0}\t1\t{1}\t{2}\nwould-reconcile\t{0}\t3\t{1}\t{2}\n", target.uuid, feature, main_tip));
    EXPECT_EQ(dry.err, "pull reconciliation summary: inspected=1 matched=2 reconciled=0 failed=0 dry_run=true\n");

    // The target branch moves on disk, outside the server, to contain pull 2's source.
    vtest::git_cli::sh("git --git-dir=" + repo + " update-ref refs/heads/main $(git --git-dir=" + repo + " rev-parse other)");
    std::string new_tip = rev(repo, "main"), other_tip = rev(repo, "other");
    auto dry_again = with({target.uuid, "--dry-run"});
    EXPECT_EQ(dry_again.status, 0) << dry_again.err;
    EXPECT_EQ(dry_again.out, fmt::format("would-reconcile\t{0}\t1\t{1}\t{3}\nwould-reconcile\t{0}\t2\t{2}\t{3}\n"
                                         "would-reconcile\t{0}\t3\t{1}\t{3}\n",
                                         target.uuid, feature, other_tip, new_tip));
    for (const auto& id : {merged_feature, other, from_fork}) EXPECT_FALSE(pull_state(forge, id).starts_with("merged")) << id;
    EXPECT_EQ(forge.db().scalar("select count(*) from event where kind = 'pull-merged'"), "0");
    EXPECT_EQ(rev(repo, "refs/pulls/3/head"), feature);

    auto real = with({"alice/site"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, fmt::format("reconciled\t{0}\t1\t{1}\t{3}\nreconciled\t{0}\t2\t{2}\t{3}\n"
                                    "reconciled\t{0}\t3\t{1}\t{3}\n",
                                    target.uuid, feature, other_tip, new_tip));
    EXPECT_EQ(real.err, "pull reconciliation summary: inspected=1 matched=3 reconciled=3 failed=0 dry_run=false\n");
    EXPECT_EQ(pull_state(forge, merged_feature), fmt::format("merged indirect {} {} - alice", new_tip, feature));
    EXPECT_EQ(pull_state(forge, other), fmt::format("merged indirect {} {} - alice", new_tip, other_tip));
    EXPECT_EQ(pull_state(forge, from_fork), fmt::format("merged indirect {} {} - alice", new_tip, feature));
    EXPECT_EQ(pull_state(forge, deleted_source).substr(0, 5), "open ");
    EXPECT_EQ(forge.db().scalar("select string_agg((summary->>'pull_number') || ':' || (summary->>'merge_origin') || ':' || "
                                "(summary->>'actor_username'), ',' order by id) from event where kind = 'pull-merged'"),
              "1:indirect:alice,2:indirect:alice,3:indirect:alice");
    // The fork's hidden head went with its merge; pull 1's same-named head of the sample repository stays.
    EXPECT_NE(vtest::git_cli::run("git --git-dir=" + repo + " rev-parse -q --verify refs/pulls/3/head").status, 0);
    EXPECT_EQ(vtest::git_cli::run("git --git-dir=" + repo + " rev-parse -q --verify refs/pulls/1/head").status, 0);

    // Nothing is left to do; only the pull whose source branch is gone remains open, and it is passed over.
    auto idle = with({"--all"});
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(idle.out, "");
    EXPECT_EQ(idle.err, "pull reconciliation summary: inspected=1 matched=0 reconciled=0 failed=0 dry_run=false\n");
}

// A pull whose merge in the server was cut off after moving the branch is left to the server, which records
// it as that merge; reconciling it would record the branch's tip as an indirect merge commit.
TEST(ReconcilePulls, APullWithAnInterruptedMergeIsLeftToTheServer) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_reconcile_intent");
    auto alice = forge.add_user("alice");
    auto target = forge.add_repo(alice, std::nullopt, "site");
    forge.make_repo(target);  // its main holds feature
    auto cut_off = forge.add_pull(target, "main", target, "feature", 1, alice);
    forge.db().exec(
        "insert into repo_pull_merge_intent (pull_id, target_repo_id, pull_number, target_ref, actor_id, target_oid_before, "
        "merge_commit_oid, source_oid) select id, target_repo_id, number, target_ref, created_by_id, repeat('a', 40), "
        "repeat('b', 40), repeat('c', 40) from repo_pull where id = " +
        cut_off);
    auto run = run_adm({"reconcile-pulls", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--actor", "alice", "--all"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(pull_state(forge, cut_off).substr(0, 5), "open ");
    EXPECT_EQ(forge.db().scalar("select count(*) from event where kind = 'pull-merged'"), "0");
}

TEST(ReconcilePulls, FailuresOfTheActorAGroupOrARepository) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_reconcile_fail");
    auto alice = forge.add_user("alice");
    forge.add_user("carol", false);
    auto acme = forge.add_team("acme");
    auto target = forge.add_repo(alice, acme, "site");
    auto absent = forge.add_repo(alice, std::nullopt, "absent");  // no directory on disk
    std::string repo = forge.make_repo(target);
    forge.add_pull(target, "gone", target, "feature", 1, alice);
    forge.add_pull(target, "main", target, "feature", 2, alice);
    forge.add_pull(absent, "main", absent, "feature", 1, alice);
    auto run = [&](const std::string& actor, std::vector<std::string> extra) {
        std::vector<std::string> args{"reconcile-pulls", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--actor", actor};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_adm(args);
    };

    struct Refused {
        std::string actor;
        std::vector<std::string> values;
        std::string err;
    };
    const Refused refused[] = {
        {"nobody", {"--all"}, "load reconciliation actor nobody: not found\n"},
        {"carol", {"--all"}, "reconciliation actor carol is inactive\n"},
        {"alice",
         {"acme/site"},
         "resolve repo locator acme/site to a repository UUID: resolve repo locator acme/site: no rows returned by a "
         "query that expected to return at least one row\n"},
        {"alice", {"teams/acme"}, "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`\n"},
        {"alice", {"00000000-0000-4000-8000-000000000000"}, "load repository 00000000-0000-4000-8000-000000000000: not found\n"},
        // Two faults at once: the actor before the targets, every value resolved before any repository is loaded.
        {"nobody", {"teams/acme"}, "load reconciliation actor nobody: not found\n"},
        {"carol", {"x"}, "reconciliation actor carol is inactive\n"},
        {"alice",
         {"00000000-0000-4000-8000-000000000000", "teams/acme"},
         "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`\n"},
    };
    for (const auto& r : refused) {
        auto out = run(r.actor, r.values);
        EXPECT_EQ(out.status, 1) << r.err;
        EXPECT_EQ(out.err, r.err);
        EXPECT_EQ(out.out, "");
    }

    auto failing = run("alice", {"--all"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out, fmt::format("reconciled\t{}\t2\t{}\t{}\n", target.uuid, rev(repo, "feature"), rev(repo, "main")));
    EXPECT_EQ(failing.err, fmt::format("{0}:gone: requested object not found\n"
                                       "{1}:main: failed to open target repository\n"
                                       "pull reconciliation summary: inspected=3 matched=1 reconciled=1 failed=2 "
                                       "dry_run=false\n"
                                       "failed to reconcile 2 pull target groups or pulls\n",
                                       target.uuid, absent.uuid));
    // The team repository's event names its team.
    EXPECT_EQ(forge.db().scalar("select summary->>'team_slug' from event where kind = 'pull-merged'"), "acme");
}

// A pull whose stored target differs from the branch in letter case alone is the branch's group's too; its own
// group names no branch and fails, whichever group comes first.
TEST(ReconcilePulls, AGroupTakesThePullsWhoseTargetDiffersInLetterCaseAlone) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_reconcile_case");
    auto alice = forge.add_user("alice");
    auto target = forge.add_repo(alice, std::nullopt, "site");
    std::string repo = forge.make_repo(target);
    auto exact = forge.add_pull(target, "main", target, "feature", 1, alice);
    auto other_case = forge.add_pull(target, "Main", target, "feature", 2, alice);

    auto run =
        run_adm({"reconcile-pulls", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--actor", "alice", target.uuid});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, fmt::format("reconciled\t{0}\t1\t{1}\t{2}\nreconciled\t{0}\t2\t{1}\t{2}\n", target.uuid, rev(repo, "feature"),
                                   rev(repo, "main")));
    EXPECT_EQ(run.err, fmt::format("{}:Main: requested object not found\n"
                                   "pull reconciliation summary: inspected=2 matched=2 reconciled=2 failed=1 dry_run=false\n"
                                   "failed to reconcile 1 pull target groups or pulls\n",
                                   target.uuid));
    for (const auto& id : {exact, other_case}) EXPECT_TRUE(pull_state(forge, id).starts_with("merged indirect ")) << id;
}

TEST(ReconcilePulls, AHiddenHeadThatCannotBeRemovedIsOnlyReported) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_reconcile_head");
    auto alice = forge.add_user("alice");
    auto bob = forge.add_user("bob");
    auto target = forge.add_repo(alice, std::nullopt, "site");
    auto fork = forge.add_repo(bob, std::nullopt, "site");
    std::string repo = forge.make_repo(target);
    vtest::git_cli::sh("git --git-dir=" + repo + " update-ref refs/pulls/2/head $(git --git-dir=" + repo + " rev-parse feature)");
    // Another writer holds the reference's lock, so its removal cannot go through.
    std::ofstream(repo + "/refs/pulls/2/head.lock") << "";
    auto pull = forge.add_pull(target, "main", fork, "topic", 2, bob);

    auto run =
        run_adm({"reconcile-pulls", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--actor", "alice", target.uuid});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("reconciled\t{}\t2\t{}\t{}\n", target.uuid, rev(repo, "feature"), rev(repo, "main")));
    EXPECT_EQ(run.err, fmt::format("{}#2: delete hidden pull ref: repo_pull_ref_failed\n"
                                   "pull reconciliation summary: inspected=1 matched=1 reconciled=1 failed=0 "
                                   "dry_run=false\n",
                                   target.uuid));
    EXPECT_TRUE(pull_state(forge, pull).starts_with("merged indirect "));
    EXPECT_EQ(rev(repo, "refs/pulls/2/head"), rev(repo, "feature"));
}

// Each pull is recorded in a transaction of its own, so one the store refuses is told on its own line, counted,
// and the next pull is still recorded: a row held by another session past the lock timeout ("lock pull"), a
// recording the store refuses ("finalize pull"), a commit it refuses ("commit pull").
TEST(ReconcilePulls, APullTheStoreRefusesIsToldAndTheNextIsRecorded) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_reconcile_store");
    auto alice = forge.add_user("alice");
    auto target = forge.add_repo(alice, std::nullopt, "site");
    std::string repo = forge.make_repo(target);
    std::vector<std::string> pulls;
    // Four branches at the merged feature's commit, one pull from each.
    for (int n = 1; n <= 4; ++n) {
        const std::string branch = "done-" + std::to_string(n);
        vtest::git_cli::sh("git --git-dir=" + repo + " update-ref refs/heads/" + branch + " $(git --git-dir=" + repo +
                           " rev-parse feature)");
        pulls.push_back(forge.add_pull(target, "main", target, branch, n, alice));
    }
    forge.db().exec(
        "create function refuse_record() returns trigger language plpgsql as $$ begin raise exception 'record refused by the test'; end $$; "
        "create function refuse_commit() returns trigger language plpgsql as $$ begin raise exception 'commit refused by the test'; end $$; "
        "create trigger refuse_record before update on repo_pull for each row when (new.number = 2) execute function refuse_record(); "
        "create constraint trigger refuse_commit after update on repo_pull deferrable initially deferred for each row "
        "when (new.number = 3) execute function refuse_commit(); "
        "do $$ begin execute format('alter database %I set lock_timeout = %L', current_database(), '100ms'); end $$");
    admtest::Db holder(forge.url());
    holder.exec("begin; select id from repo_pull where number = 1 for update");

    auto run = run_adm({"reconcile-pulls", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--actor", "alice", "--all"});
    holder.exec("rollback");
    EXPECT_EQ(run.status, 1);
    const std::string feature = rev(repo, "feature"), main_tip = rev(repo, "main");
    EXPECT_EQ(run.out, fmt::format("reconciled\t{}\t4\t{}\t{}\n", target.uuid, feature, main_tip));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = run.err.find('\n'); end != std::string::npos; start = end + 1, end = run.err.find('\n', start))
        lines.push_back(run.err.substr(start, end - start));
    ASSERT_EQ(lines.size(), 5u) << run.err;
    EXPECT_TRUE(lines[0].starts_with(target.uuid + "#1: lock pull: ")) << lines[0];
    EXPECT_NE(lines[0].find("lock timeout"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(target.uuid + "#2: finalize pull: ")) << lines[1];
    EXPECT_NE(lines[1].find("record refused by the test"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(target.uuid + "#3: commit pull: ")) << lines[2];
    EXPECT_NE(lines[2].find("commit refused by the test"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "pull reconciliation summary: inspected=1 matched=4 reconciled=1 failed=3 dry_run=false");
    EXPECT_EQ(lines[4], "failed to reconcile 3 pull target groups or pulls");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pull_state(forge, pulls[i]).substr(0, 5), "open ") << i + 1;
    EXPECT_TRUE(pull_state(forge, pulls[3]).starts_with("merged indirect"));
    EXPECT_EQ(forge.db().scalar("select count(*) from event where kind = 'pull-merged'"), "1");
}

}  // namespace
