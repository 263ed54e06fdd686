// Forks: the clone of the upstream's bare repository, the checks before forking, and creation with its
// background job, its rows and its events.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "forge_fixture.hpp"
#include "git/utils/fork_clone.hpp"
#include "ops/fork.hpp"
#include "runtime/background_jobs.hpp"
#include "runtime/job_gate.hpp"
#include "vtest/captured_log.hpp"

namespace {

using forge_test::ForgeTest;
using forge_test::quote;
using vtest::git_cli::sh;
using CloneKind = git::utils::ForkCloneError::Kind;
namespace fs = std::filesystem;

class Fork : public ForgeTest {
protected:
    models::User alice, bob;
    void SetUp() override {
        ForgeTest::SetUp();
        if (IsSkipped()) return;
        alice = user("alice");
        bob = user("bob");
    }

    // A fork record in memory only: the clone reads nothing else of it.
    models::Repo fork_record(const std::string& default_branch = "main") {
        models::Repo r;
        r.uuid = *base::uuid::new_v4();
        r.default_branch = default_branch;
        return r;
    }
    std::string git(const models::Repo& r, const std::string& args) { return sh("git -C " + quote(dir(r)) + " " + args); }

    // Waits for the fork job's outcome event; the job publishes exactly one.
    core::TailEventEnvelope outcome(core::state::EventReceiver& rx) {
        return run([&]() -> boost::asio::awaitable<core::TailEventEnvelope> {
            for (;;) {
                auto item = co_await rx.recv();
                auto* ev = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&item);
                if (!ev) throw std::runtime_error("event channel lagged or closed");
                if ((*ev)->kind == "fork-completed" || (*ev)->kind == "fork-failed") co_return **ev;
            }
        }());
    }
};

TEST_F(Fork, CloneCarriesBranchesTagsAndHeadButNothingOfHiddenPullHeads) {
    auto up = repo(alice, "up");
    std::string main_tip = tip(up, "main");
    std::string dev_tip = commit(up, "dev", "dev.txt", "dev\n", "main");
    git(up, "tag -a v1 -m release main");
    std::string secret = commit(up, "secret", "secret.txt", "only in a pull\n", "main");
    git(up, "update-ref refs/pulls/1/head " + secret + " && git -C " + quote(dir(up)) + " branch -D secret");

    auto fork = fork_record();
    auto r = git::utils::clone_fork_repo(state().repos_dir, up, fork);
    ASSERT_TRUE(r) << static_cast<int>(r.error().kind) << " " << r.error().detail;
    EXPECT_EQ(git(fork,
                  "for-each-ref --format='%(refname) %(objectname)' refs/heads refs/remotes/origin/main "
                  "refs/remotes/origin/dev refs/tags"),
              "refs/heads/main " + main_tip + "\nrefs/remotes/origin/dev " + dev_tip + "\nrefs/remotes/origin/main " + main_tip +
                  "\nrefs/tags/v1 " + tip(up, "refs/tags/v1") + "\n");
    EXPECT_EQ(git(fork, "symbolic-ref refs/remotes/origin/HEAD"), "refs/remotes/origin/main\n");
    EXPECT_EQ(git(fork, "symbolic-ref HEAD"), "refs/heads/main\n");
    // The "core" section of every repository the server makes, then the remote.
    EXPECT_EQ(git(fork, "config -f config --list"),
              "core.repositoryformatversion=0\ncore.filemode=true\ncore.bare=true\ncore.logallrefupdates=false\n"
              "core.symlinks=true\ncore.ignorecase=false\ncore.precomposeunicode=false\nremote.origin.url=" +
                  dir(up) + "\nremote.origin.fetch=+refs/heads/*:refs/remotes/origin/*\n");
    EXPECT_NE(vtest::git_cli::run("git -C " + quote(dir(fork)) + " cat-file -e " + secret).status, 0);
    EXPECT_FALSE(fs::exists(dir(fork) + "/FETCH_HEAD"));
    git(fork, "fsck --strict --no-dangling");

    // Called again: the fork has a branch, so nothing changes, whatever its HEAD says.
    git(fork, "symbolic-ref HEAD refs/heads/elsewhere");
    EXPECT_TRUE(git::utils::clone_fork_repo(state().repos_dir, up, fork));
    EXPECT_EQ(git(fork, "symbolic-ref HEAD"), "refs/heads/elsewhere\n");
}

// When nothing but branches and tags reaches the upstream's commits (a pull head on a branch's commit
// included), the fork shares the upstream's pack and loose object files instead of packing them again; the
// fork's references are the same as ever.
TEST_F(Fork, CloneSharesTheUpstreamsObjectFilesWhenOnlyBranchesAndTagsReachThem) {
    auto up = repo(alice, "up");
    std::string dev_tip = commit(up, "dev", "dev.txt", "dev\n", "main");
    git(up, "tag -a v1 -m release main && git -C " + quote(dir(up)) + " repack -adq");
    std::string late = commit(up, "main", "late.txt", "late\n");  // after the repack: loose, or a pack of its own
    git(up, "update-ref refs/pulls/1/head " + dev_tip);

    auto fork = fork_record();
    auto r = git::utils::clone_fork_repo(state().repos_dir, up, fork);
    ASSERT_TRUE(r) << static_cast<int>(r.error().kind) << " " << r.error().detail;
    std::size_t shared = 0;
    const fs::path objects = fs::path(dir(up)) / "objects";
    for (const auto& e : fs::recursive_directory_iterator(objects)) {
        if (!e.is_regular_file()) continue;
        const auto parent = e.path().parent_path().filename().string();
        const auto ext = e.path().extension();
        if (!(parent == "pack" && (ext == ".pack" || ext == ".idx")) && parent.size() != 2) continue;
        const fs::path mine = fs::path(dir(fork)) / "objects" / fs::relative(e.path(), objects);
        EXPECT_TRUE(fs::exists(mine) && fs::equivalent(e.path(), mine)) << mine;
        ++shared;
    }
    EXPECT_GE(shared, 3u);  // the repacked pack and its index, and what the late push wrote
    EXPECT_EQ(git(fork, "for-each-ref --format='%(refname) %(objectname)' refs/heads refs/remotes/origin/dev refs/tags refs/pulls"),
              "refs/heads/main " + late + "\nrefs/remotes/origin/dev " + dev_tip + "\nrefs/tags/v1 " + tip(up, "refs/tags/v1") + "\n");
    git(fork, "fsck --strict --no-dangling");
}

TEST_F(Fork, CloneMirrorsRemoteBranchesWhenTheUpstreamHeadNamesNone) {
    struct Case {
        const char* name;
        std::string head;  // what the upstream's HEAD is made to hold
    } cases[] = {{"dangling", "symbolic-ref HEAD refs/heads/gone"}, {"detached", "update-ref --no-deref HEAD main"}};
    for (const auto& c : cases) {
        auto up = repo(alice, std::string("up-") + c.name);
        std::string dev = commit(up, "dev", "dev.txt", "dev\n", "main");
        git(up, c.head);
        auto fork = fork_record("trunk");
        auto r = git::utils::clone_fork_repo(state().repos_dir, up, fork);
        ASSERT_TRUE(r) << c.name << ": " << static_cast<int>(r.error().kind) << " " << r.error().detail;
        EXPECT_EQ(git(fork, "rev-parse refs/heads/dev"), dev + "\n") << c.name;
        EXPECT_EQ(git(fork, "rev-parse refs/heads/main"), tip(up, "main") + "\n") << c.name;
        EXPECT_EQ(git(fork, "symbolic-ref HEAD"), "refs/heads/trunk\n") << c.name;
    }

    // Mirroring leaves a local branch that already exists where it is, and skips the symbolic origin/HEAD.
    auto mixed = repo(alice, "mixed");
    std::string old_main = tip(mixed, "main");
    std::string newer = commit(mixed, "main", "n.txt", "n\n");
    git(mixed, "update-ref refs/remotes/origin/main " + newer + " && git -C " + quote(dir(mixed)) + " update-ref refs/heads/main " +
                   old_main + " && git -C " + quote(dir(mixed)) + " update-ref refs/remotes/origin/topic " + newer + " && git -C " +
                   quote(dir(mixed)) + " symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
    auto opened = git::open_bare(dir(mixed));
    ASSERT_TRUE(opened);
    git::utils::mirror_origin_heads(opened.get());
    EXPECT_EQ(git(mixed, "for-each-ref --format='%(refname) %(objectname)' refs/heads"),
              "refs/heads/main " + old_main + "\nrefs/heads/topic " + newer + "\n");

    // An upstream without branches gives an empty fork whose HEAD names its default branch.
    auto empty = repo(alice, "empty", std::nullopt, models::RepoVisibility::Public, true);
    auto fork = fork_record();
    ASSERT_TRUE(git::utils::clone_fork_repo(state().repos_dir, empty, fork));
    EXPECT_EQ(git(fork, "for-each-ref refs/heads"), "");
    EXPECT_EQ(git(fork, "symbolic-ref HEAD"), "refs/heads/main\n");
}

TEST_F(Fork, CloneRefusesOrRecoversWhatItFindsAtTheForkPath) {
    auto up = repo(alice, "up");

    auto bad_branch = fork_record("a..b");
    auto refused = git::utils::clone_fork_repo(state().repos_dir, up, bad_branch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CloneKind::InvalidDefaultBranch);
    EXPECT_FALSE(fs::exists(dir(bad_branch)));

    auto occupied = fork_record();
    fs::create_directories(fs::path(dir(occupied)).parent_path());
    std::ofstream(dir(occupied)) << "not a repository";
    auto blocked = git::utils::clone_fork_repo(state().repos_dir, up, occupied);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, CloneKind::DestinationExists);
    EXPECT_TRUE(fs::is_regular_file(dir(occupied)));

    // Two faults at once get the earlier step's answer: the branch name before a fork already in place, the
    // occupied path before an upstream that does not open.
    auto done = fork_record();
    ASSERT_TRUE(git::utils::clone_fork_repo(state().repos_dir, up, done));
    auto renamed = done;
    renamed.default_branch = "a..b";
    auto refused_done = git::utils::clone_fork_repo(state().repos_dir, up, renamed);
    ASSERT_FALSE(refused_done);
    EXPECT_EQ(refused_done.error().kind, CloneKind::InvalidDefaultBranch);
    EXPECT_EQ(git(done, "symbolic-ref HEAD"), "refs/heads/main\n");
    auto unopened = fork_record();  // no directory of its own
    auto blocked_first = git::utils::clone_fork_repo(state().repos_dir, unopened, occupied);
    ASSERT_FALSE(blocked_first);
    EXPECT_EQ(blocked_first.error().kind, CloneKind::DestinationExists);
    EXPECT_TRUE(fs::is_regular_file(dir(occupied)));

    // What an interrupted run left is no fork: a repository without branches; the directory a clone made in
    // place leaves when cut short in the library's initialisation (settings, hooks, objects and references
    // written, no HEAD yet, so no repository opens there); the work directory beside the path of a clone not
    // yet in place. Each is cloned afresh, and nothing but the fork stays.
    auto bucket_entries = [&](const models::Repo& r) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(dir(r)).parent_path()))
            if (e.path().filename().string().starts_with(r.uuid.to_string())) names.push_back(e.path().filename().string());
        return names;
    };
    struct Leftover {
        const char* what;
        std::string make;  // run with the fork's path as $1
    };
    const Leftover leftovers[] = {
        {"a repository without branches", "mkdir -p \"$1\" && git init -q --bare \"$1\""},
        {"a directory cut short before its HEAD", "git init -q --bare \"$1\" && rm \"$1/HEAD\""},
        {"a clone's work beside the path", "mkdir -p \"$1.voskarn-fork-AbC123/objects\" && echo x > \"$1.voskarn-fork-AbC123/objects/x\""},
    };
    for (const auto& l : leftovers) {
        SCOPED_TRACE(l.what);
        auto leftover = fork_record();
        fs::create_directories(fs::path(dir(leftover)).parent_path());
        sh("set -e; f() { " + l.make + "; }; f " + quote(dir(leftover)));
        ASSERT_TRUE(git::utils::clone_fork_repo(state().repos_dir, up, leftover));
        EXPECT_EQ(git(leftover, "rev-parse refs/heads/main"), tip(up, "main") + "\n");
        EXPECT_EQ(git(leftover, "symbolic-ref HEAD"), "refs/heads/main\n");
        EXPECT_EQ(bucket_entries(leftover), std::vector<std::string>{leftover.uuid.to_string()});
    }

    // A failed fork's directory is moved out of its path in one step, then removed with every work directory.
    auto failed = fork_record();
    ASSERT_TRUE(git::utils::clone_fork_repo(state().repos_dir, up, failed));
    ASSERT_TRUE(git::utils::withdraw_fork_dir(state().repos_dir, failed.uuid));
    EXPECT_FALSE(fs::exists(dir(failed)));
    ASSERT_EQ(bucket_entries(failed).size(), 1u);
    EXPECT_TRUE(git::utils::is_fork_work_dir(fs::path(dir(failed)).parent_path() / bucket_entries(failed)[0]));
    git::utils::remove_fork_work(state().repos_dir, failed.uuid);
    EXPECT_EQ(bucket_entries(failed), std::vector<std::string>{});
    EXPECT_TRUE(git::utils::withdraw_fork_dir(state().repos_dir, failed.uuid)) << "nothing to move is no error";

    // A fork folder whose parent cannot be made says so in its module's words.
    auto no_parent = fork_record();
    while (dir(no_parent).substr(0, dir(no_parent).size() - 37) == dir(up).substr(0, dir(up).size() - 37)) no_parent = fork_record();
    std::ofstream(fs::path(dir(no_parent)).parent_path()) << "not a folder";
    {
        vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
        auto unmade = git::utils::clone_fork_repo(state().repos_dir, up, no_parent);
        ASSERT_FALSE(unmade);
        EXPECT_EQ(unmade.error().kind, CloneKind::Io);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "error voskarn::git::utils::fork_clone failed to create fork repo directory error=" + unmade.error().detail);
    }
    fs::remove(fs::path(dir(no_parent)).parent_path());

    auto orphan = fork_record();
    models::Repo missing_upstream = fork_record();
    auto no_upstream = git::utils::clone_fork_repo(state().repos_dir, missing_upstream, orphan);
    ASSERT_FALSE(no_upstream);
    EXPECT_EQ(no_upstream.error().kind, CloneKind::OpenUpstream);
    EXPECT_FALSE(fs::exists(dir(orphan)));
}

TEST_F(Fork, PersonalForkIsPendingThenCompletedWithItsEvents) {
    auto up = repo(alice, "up");
    commit(up, "dev", "dev.txt", "dev\n", "main");
    must(models::repo::update(db(), up, {.description = "upstream text", .require_fastforward = false}));
    auto rx = state().events.subscribe();

    auto made = run(ops::fork::create_fork(state(), up, bob, "My fork", std::nullopt, "up-fork", models::RepoVisibility::Private));
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_EQ(made->status, models::RepoForkStatus::Pending);
    EXPECT_EQ(made->owner_user_id, bob.id);
    EXPECT_FALSE(made->owner_team_id);
    EXPECT_EQ(made->created_by_username.value, "bob");

    // The first event on the channel is fork-created, published before the job started.
    auto created = run([&]() -> boost::asio::awaitable<core::TailEventEnvelope> {
        auto item = co_await rx.recv();
        co_return **std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&item);
    }());
    EXPECT_EQ(created.kind, "fork-created");
    auto done = outcome(rx);
    EXPECT_EQ(done.kind, "fork-completed");

    auto fork_repo = must(models::repo::find_by_id(db(), made->repo_id));
    EXPECT_TRUE(fork_repo.is_active);
    EXPECT_EQ(fork_repo.name, "My fork");
    EXPECT_EQ(fork_repo.visibility, models::RepoVisibility::Private);
    EXPECT_EQ(fork_repo.default_branch, "main");
    EXPECT_EQ(fork_repo.description, "");
    EXPECT_TRUE(fork_repo.require_fastforward);
    EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), made->uuid)).status, models::RepoForkStatus::Completed);
    EXPECT_EQ(git(fork_repo, "rev-parse refs/heads/main refs/remotes/origin/dev"), tip(up, "main") + "\n" + tip(up, "dev") + "\n");

    std::string ids = std::to_string(up.id.value) + "," + std::to_string(fork_repo.id.value);
    auto row = [&](const std::string& kind) {
        auto r =
            run(db().query_one("select actor_user_id, array_to_string(scopes, ' ') as scopes, summary::text as summary from event "
                               "where kind = $1",
                               kind));
        if (!r) throw std::runtime_error(r.error().message);
        return std::tuple{r->get<std::optional<std::int64_t>>("actor_user_id"), r->get<std::string>("scopes"),
                          boost::json::serialize(boost::json::parse(r->get<std::string>("summary")))};
    };
    std::string scopes =
        "repo:" + std::to_string(up.id.value) + " repo:" + std::to_string(fork_repo.id.value) + " user:" + std::to_string(bob.id.value);
    auto [created_actor, created_scopes, created_summary] = row("fork-created");
    EXPECT_EQ(created_actor, bob.id.value);
    EXPECT_EQ(created_scopes, scopes);
    EXPECT_EQ(boost::json::parse(created_summary),
              boost::json::parse(R"({"source_repo_slug":"up","source_team_slug":null,"source_owner_username":"alice",)"
                                 R"("fork_repo_slug":"up-fork","fork_team_slug":null,"fork_owner_username":"bob",)"
                                 R"("actor_username":"bob"})"));
    auto [done_actor, done_scopes, done_summary] = row("fork-completed");
    EXPECT_FALSE(done_actor);
    EXPECT_EQ(done_scopes, scopes);
    EXPECT_FALSE(boost::json::parse(done_summary).as_object().contains("actor_username"));
}

TEST_F(Fork, TeamForkOfATeamRepositoryNamesBothTeams) {
    auto upstream_team = team("makers");
    auto dest = team("forkers");
    member(dest, bob);
    auto up = repo(alice, "tool", upstream_team.id);
    auto rx = state().events.subscribe();
    auto made = run(ops::fork::create_fork(state(), up, bob, "tool", dest, "tool", models::RepoVisibility::Public));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->owner_team_id, dest.id);
    EXPECT_EQ(outcome(rx).kind, "fork-completed");
    auto r = run(db().query_one("select summary::text as s, array_length(scopes, 1) as n from event where kind = 'fork-completed'"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<std::int32_t>("n"), 5);  // two repositories, two teams, the fork's creator
    auto summary = boost::json::parse(r->get<std::string>("s")).as_object();
    EXPECT_EQ(summary.at("source_team_slug").as_string(), "makers");
    EXPECT_EQ(summary.at("fork_team_slug").as_string(), "forkers");
    EXPECT_TRUE(summary.at("source_owner_username").is_null());
    EXPECT_EQ(summary.at("fork_owner_username").as_string(), "bob");
}

TEST_F(Fork, AForkWhoseCloneFailsIsMarkedFailedAndStaysInactive) {
    auto up = repo(alice, "up");
    fs::remove_all(dir(up));
    auto rx = state().events.subscribe();
    vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
    auto made = run(ops::fork::create_fork(state(), up, bob, "up", std::nullopt, "up", models::RepoVisibility::Public));
    ASSERT_TRUE(made);
    auto done = outcome(rx);
    EXPECT_EQ(done.kind, "fork-failed");
    // The job keeps no reason: an upstream that does not open is a failure nobody logs.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("error ")) << line;
    EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), made->uuid)).status, models::RepoForkStatus::Failed);
    EXPECT_FALSE(must(models::repo::find_by_id(db(), made->repo_id)).is_active);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'fork-failed' and actor_user_id is null"), 1);
    auto row = run(
        db().query_one("select array_to_string(scopes, ' ') as scopes, summary::text as summary from event where kind = 'fork-failed'"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::string>("scopes"), "repo:" + std::to_string(up.id.value) + " repo:" + std::to_string(made->repo_id.value) +
                                                   " user:" + std::to_string(bob.id.value));
    EXPECT_EQ(boost::json::parse(row->get<std::string>("summary")),
              boost::json::parse(R"({"source_repo_slug":"up","source_team_slug":null,"source_owner_username":"alice",)"
                                 R"("fork_repo_slug":"up","fork_team_slug":null,"fork_owner_username":"bob"})"));
}

// Forks whose clone job was lost with an ended process: each is cloned again at start, what its path holds
// taken for not begun, and ends completed, or failed with nothing of it left on disk; its owner may fork
// again. Forks made since the cutoff are left alone.
TEST_F(Fork, ForksLeftPendingByAnEndedProcessAreFinishedOrFailedAtStart) {
    auto carol = user("carol");
    auto up = repo(alice, "up");
    auto gone = repo(alice, "gone");
    fs::remove_all(dir(gone));
    // A pending fork row and what its killed clone left at the fork's path.
    auto pending = [&](const models::User& owner, const models::Repo& upstream, const std::string& slug) {
        auto made = must(models::repo::create_fork_repo(db(), owner.id, std::nullopt, slug, slug, models::RepoVisibility::Public, "main"));
        auto fork = must(models::repo_fork::create_for_user(db(), made.id, upstream.id, owner.id, owner.id));
        return std::pair{made, fork};
    };
    auto [half_repo, half] = pending(bob, up, "up-bob");
    // Killed in the library's initialisation: settings, hooks, objects and references written, no HEAD yet.
    sh("git init -q --bare " + quote(dir(half_repo)) + " && rm " + quote(dir(half_repo) + "/HEAD"));
    auto [lost_repo, lost] = pending(bob, gone, "gone-bob");
    fs::create_directories(dir(lost_repo) + "/objects");
    std::ofstream(dir(lost_repo) + "/objects/tmp_pack_x") << "x";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cutoff = std::chrono::system_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto [recent_repo, recent] = pending(carol, up, "up-carol");  // a running server's clone job is on it

    run(ops::fork::resume_pending_forks(state(), cutoff, "resuming-server"));
    EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), half.uuid)).status, models::RepoForkStatus::Completed);
    EXPECT_EQ(tip(half_repo, "main"), tip(up, "main"));
    EXPECT_TRUE(must(models::repo::find_by_id(db(), half_repo.id)).is_active);
    EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), lost.uuid)).status, models::RepoForkStatus::Failed);
    EXPECT_FALSE(fs::exists(dir(lost_repo))) << "a failed fork leaves its files";
    EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), recent.uuid)).status, models::RepoForkStatus::Pending);
    EXPECT_EQ(count("select count(*) as n from event where kind in ('fork-completed', 'fork-failed')"), 2);

    // The owner of the failed fork may fork that upstream again.
    auto checked = run(ops::fork::check_fork_request(db(), bob, gone, std::nullopt));
    EXPECT_TRUE(checked);
    auto rx = state().events.subscribe();
    auto again = run(ops::fork::create_fork(state(), gone, bob, "again", std::nullopt, "gone-again", models::RepoVisibility::Public));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, models::RepoForkStatus::Pending);
    outcome(rx);  // its job ends before the world does
}

// Fork clones take their turns through the background Git gate: a user's jobs wait while that user is at the
// per-user bound, everyone's wait while the gate is full, each stays pending meanwhile, and every one of them
// completes once places free. The test holds places itself so that who may run is known at each step.
TEST_F(Fork, ForkClonesWaitTheirTurnPerUserAndInAllAndAllComplete) {
    auto carol = user("carol");
    auto up = repo(alice, "up");
    commit(up, "dev", "dev.txt", "dev\n", "main");
    auto gate = std::make_shared<runtime::JobGate>(runtime::background_jobs::limits(16, 16, 2, 1));
    state().background_git = gate;
    namespace bg = runtime::background_jobs;
    auto take = [&](const std::string& key) { return run(bg::wait_turn(*gate, key)); };
    // Until `n` jobs wait at the gate; bounded, for a loaded machine.
    auto until_waiting = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (gate->waiting() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return gate->waiting();
    };
    auto status_of = [&](const models::RepoFork& f) { return must(models::repo_fork::find_by_uuid(db(), f.uuid)).status; };

    std::optional<runtime::JobGate::Permit> bobs_place = take(bg::user_key(bob.id.value));
    std::optional<runtime::JobGate::Permit> other_place = take("someone else");
    EXPECT_EQ(gate->running(), 2u);

    auto rx = state().events.subscribe();
    std::vector<models::RepoFork> bobs;
    for (int i = 0; i < 3; ++i) {
        auto dest = team("crew-" + std::to_string(i));
        member(dest, bob);
        auto made = run(ops::fork::create_fork(state(), up, bob, "up", dest, "up", models::RepoVisibility::Public));
        ASSERT_TRUE(made) << made.error().debug();
        bobs.push_back(*made);
    }
    auto carols = run(ops::fork::create_fork(state(), up, carol, "up", std::nullopt, "up-carol", models::RepoVisibility::Public));
    ASSERT_TRUE(carols) << carols.error().debug();
    ASSERT_EQ(until_waiting(4), 4u);  // every job is at the gate, none past it
    for (const auto& f : bobs) EXPECT_EQ(status_of(f), models::RepoForkStatus::Pending);
    EXPECT_EQ(status_of(*carols), models::RepoForkStatus::Pending);

    // A place frees: only carol's job fits, bob being at his bound still.
    other_place.reset();
    auto first = outcome(rx);
    EXPECT_EQ(first.kind, "fork-completed");
    EXPECT_EQ(status_of(*carols), models::RepoForkStatus::Completed);
    EXPECT_EQ(until_waiting(3), 3u);
    for (const auto& f : bobs) EXPECT_EQ(status_of(f), models::RepoForkStatus::Pending);

    // Bob's place frees: his forks run one after another, and all complete.
    bobs_place.reset();
    for (std::size_t i = 0; i < bobs.size(); ++i) EXPECT_EQ(outcome(rx).kind, "fork-completed");
    for (const auto& f : bobs) {
        EXPECT_EQ(status_of(f), models::RepoForkStatus::Completed);
        auto fork_repo = must(models::repo::find_by_id(db(), f.repo_id));
        EXPECT_EQ(tip(fork_repo, "main"), tip(up, "main"));
    }
    EXPECT_EQ(gate->running(), 0u);
    EXPECT_EQ(gate->waiting(), 0u);
}

// A clone that waited its turn reads the upstream again first: one that turned private meanwhile is copied
// neither for a creator who can no longer read it nor into a public fork; an upstream still public is.
TEST_F(Fork, AForkWhoseUpstreamTurnedPrivateWhileItWaitedFails) {
    auto sue = user("sue", true);
    auto dave = user("dave");
    auto up = repo(alice, "up");
    auto other = repo(alice, "other");
    auto gate = std::make_shared<runtime::JobGate>(runtime::background_jobs::limits(16, 16, 4, 1));
    state().background_git = gate;
    namespace bg = runtime::background_jobs;
    std::vector<runtime::JobGate::Permit> held;
    for (const auto& u : {bob, sue, dave}) held.push_back(run(bg::wait_turn(*gate, bg::user_key(u.id.value))));

    auto rx = state().events.subscribe();
    auto bobs = run(ops::fork::create_fork(state(), up, bob, "up", std::nullopt, "up", models::RepoVisibility::Public));
    auto sues = run(ops::fork::create_fork(state(), up, sue, "up", std::nullopt, "up", models::RepoVisibility::Public));
    auto daves = run(ops::fork::create_fork(state(), other, dave, "other", std::nullopt, "other", models::RepoVisibility::Public));
    ASSERT_TRUE(bobs && sues && daves);
    must(models::repo::update(db(), up, {.visibility = models::RepoVisibility::Private}));
    held.clear();
    for (int i = 0; i < 3; ++i) outcome(rx);

    struct Case {
        const char* who;
        const models::RepoFork& fork;
        models::RepoForkStatus status;
    } cases[] = {
        {"bob, who no longer reads the upstream", *bobs, models::RepoForkStatus::Failed},
        {"staff, into a public fork", *sues, models::RepoForkStatus::Failed},
        {"dave, of an upstream still public", *daves, models::RepoForkStatus::Completed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), c.fork.uuid)).status, c.status) << c.who;
        auto fork_repo = must(models::repo::find_by_id(db(), c.fork.repo_id));
        EXPECT_EQ(fs::exists(dir(fork_repo)), c.status == models::RepoForkStatus::Completed) << c.who;
    }
}

// The clone itself is a wait (here it stands in the queue of a blocking pool this test keeps busy): an upstream
// that turned private meanwhile is judged where the fork would be recorded, and its content never becomes a
// public fork.
TEST_F(Fork, AForkWhoseUpstreamTurnedPrivateWhileItClonedFails) {
    auto up = repo(alice, "up");
    auto& rt = vtest::runtime();
    const unsigned threads = rt.blocking_threads();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> busy{0};
    for (unsigned i = 0; i < threads; ++i)
        boost::asio::post(rt.blocking_pool(), [released, &busy] {
            ++busy;
            released.wait();
        });
    auto eventually = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    const bool full = eventually([&] { return busy.load() == threads; });
    const auto handed = rt.blocking_jobs();
    auto rx = state().events.subscribe();
    auto fork = run(ops::fork::create_fork(state(), up, bob, "up", std::nullopt, "up", models::RepoVisibility::Public));
    // The job judged the upstream and handed its clone to the pool, where it waits.
    const bool queued = fork && eventually([&] { return rt.blocking_jobs() > handed; });
    if (queued) must(models::repo::update(db(), up, {.visibility = models::RepoVisibility::Private}));
    release.set_value();
    ASSERT_TRUE(full && queued) << "the clone never waited in the queue";
    EXPECT_EQ(outcome(rx).kind, "fork-failed");
    EXPECT_EQ(must(models::repo_fork::find_by_uuid(db(), fork->uuid)).status, models::RepoForkStatus::Failed);
    auto fork_repo = must(models::repo::find_by_id(db(), fork->repo_id));
    EXPECT_FALSE(fork_repo.is_active);
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir(fork_repo)); })) << "the clone of a private upstream stays on disk";
}

TEST_F(Fork, RefusedCreationsLeaveNoRows) {
    auto up = repo(alice, "up");
    auto other = repo(bob, "Taken", std::nullopt, models::RepoVisibility::Public, true);
    (void)other;
    std::int64_t repos_before = count("select count(*) as n from repo");
    auto rx = state().events.subscribe();
    auto first = run(ops::fork::create_fork(state(), up, bob, "f", std::nullopt, "up-fork", models::RepoVisibility::Public));
    ASSERT_TRUE(first);
    outcome(rx);

    using K = ops::OpError::Kind;
    struct Case {
        const char* slug;
        K kind;
        const char* code;  // for a store error, the constraint it names
    } cases[] = {
        {"another-fork", K::Conflict, "fork_already_exists"},  // the same destination again
        {"taken", K::Conflict, "fork_slug_in_use"},            // bob's "Taken", in another letter case
        {"pulls", K::Store, "reserved_repo_slug"},
    };
    for (const auto& c : cases) {
        auto r = run(ops::fork::create_fork(state(), up, bob, "f", std::nullopt, c.slug, models::RepoVisibility::Public));
        ASSERT_FALSE(r) << c.slug;
        EXPECT_EQ(r.error().kind(), c.kind) << c.slug;
        if (c.kind == K::Store) EXPECT_EQ(r.error().db()->constraint_name(), c.code) << c.slug;
        else EXPECT_EQ(r.error().code(), c.code) << c.slug;
    }
    EXPECT_EQ(count("select count(*) as n from repo"), repos_before + 1);
    EXPECT_EQ(count("select count(*) as n from repo_fork"), 1);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'fork-created'"), 1);
}

TEST_F(Fork, EveryFaceChecksTheSameAccessBeforeForking) {
    auto carol = user("carol");
    auto staff = user("sue", true);
    auto crew = team("crew");
    auto outsiders = team("outsiders");
    member(crew, carol);
    auto priv = repo(alice, "secret", std::nullopt, models::RepoVisibility::Private, true);
    auto pub = repo(alice, "open", std::nullopt, models::RepoVisibility::Public, true);
    auto team_pub = repo(alice, "crewtool", crew.id, models::RepoVisibility::Public, true);
    must(models::repo_fork::create_for_user(db(), repo(carol, "open-fork", std::nullopt, models::RepoVisibility::Public, true).id, pub.id,
                                            carol.id, carol.id));

    struct Case {
        const char* what;
        models::User actor;
        models::Repo upstream;
        std::optional<models::Team> dest;
        std::optional<std::string> refused;  // the refusal's code
    } cases[] = {
        {"private upstream without access", bob, priv, std::nullopt, "repo_not_found"},
        {"private upstream, staff", staff, priv, std::nullopt, std::nullopt},
        {"own personal repository", alice, pub, std::nullopt, "fork_destination_same_as_upstream"},
        {"personal destination already forked", carol, pub, std::nullopt, "fork_already_exists"},
        {"team of someone else", bob, pub, outsiders, "team_member"},
        {"team of someone else, staff", staff, pub, outsiders, std::nullopt},
        {"own team", carol, pub, crew, std::nullopt},
        {"the upstream's own team", carol, team_pub, crew, "fork_destination_same_as_upstream"},
        {"public upstream into own space", bob, pub, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = run(ops::fork::check_fork_request(db(), c.actor, c.upstream, c.dest));
        if (c.refused) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().code(), *c.refused) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what;
        }
    }
}

}  // namespace
