// A server killed with SIGKILL in the middle of a push leaves a sound repository whose branch is either
// where it was or where the push meant it to be, and what it was writing is swept away afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/ref_lock_leftovers.hpp"
#include "runtime/server_marks.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string psql(const std::string& url, const std::string& sql) {
    auto out = sh("psql -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Entries of `dir` whose names start with `prefix`.
std::vector<fs::path> entries(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

TEST(GitPushKill, KilledServerLeavesOldOrNewRefs) {
    VTEST_REQUIRE_PG();
    // When to kill: once the body is being spooled, once the pack is being indexed, a little later.
    struct Moment {
        bool quarantine;
        int delay_ms;
    } moments[] = {{false, 0}, {true, 0}, {true, 150}};
    int round = 0;
    int rounds_with_leftovers = 0;
    for (const auto& m : moments) {
        TempDir tmp;
        vtest::ServerProcess::Options opts;
        opts.tag = "git_push_kill" + std::to_string(round++);
        opts.extra_args = {"--server-lease", "6s"};
        vtest::ServerProcess server(opts);
        const auto& db = server.database_url();
        vtest::World world(vtest::WorldOptions{.database_url = db});
        std::string alice = std::to_string(world.user("alice", {.name = "Alice", .email = "alice@example.org"}).id.value);
        psql(db, "insert into api_token (token, name, user_id) values (encode(sha256(convert_to('vskt_kill', 'UTF8')), 'hex'), 'git', " +
                     alice + ")");
        std::string uuid = psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'P', 'proj') returning uuid");
        std::string dir = server.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
        fs::create_directories(fs::path(dir).parent_path());
        sh("git init -q --bare -b main " + quote(dir));

        std::string w = tmp / "w";
        std::string g = "git -C " + quote(w) + " ";
        sh("git init -q -b main " + quote(w));
        sh(g + "remote add origin " + quote("http://alice:vskt_kill@127.0.0.1:" + std::to_string(server.port()) + "/alice/proj.git"));
        sh("echo base > " + quote(w + "/a.txt") + " && " + g + "add -A && " + g + "commit -q -m base");
        sh(g + "push -q origin main");
        // Spooled bodies stay under the server's own directories, never in the shared temporary one: in a folder
        // of the spool named after the server's id.
        const std::string own_id = psql(db, "select id from server_lease");
        const std::string spool = server.repos_dir() + "/.spool/by-" + own_id;
        ASSERT_TRUE(fs::is_directory(spool)) << spool;
        std::string base = rev(w, "HEAD");
        sh("head -c 40000000 /dev/urandom > " + quote(w + "/big.bin") + " && " + g + "add -A && " + g + "commit -q -m big");
        std::string next = rev(w, "HEAD");

        ShResult pushed;
        std::thread pusher([&] { pushed = run(g + "push origin main"); });
        fs::path watch = m.quarantine ? fs::path(dir) / "objects" / "quarantine" : fs::path(spool);
        std::string prefix = m.quarantine ? "voskarn-quarantine-" : "voskarn-receive-pack-";
        // The client may first send a probe of a few bytes, whose spool file comes and goes before the push's
        // own request: the push is being spooled once a spool file holds more than a megabyte.
        auto started = [&] {
            for (const auto& e : entries(watch, prefix)) {
                std::error_code ec;
                if (m.quarantine || (fs::file_size(e, ec) > 1000000 && !ec)) return true;
            }
            return false;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // What the push is writing carries its fixed prefix and six letters or digits; the spooled body is
        // the server user's alone.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(watch, ec)) {
            std::string name = e.path().filename().string();
            // A quarantine also names its server: the prefix, its mark's id and a dash come before the six.
            const std::string named = m.quarantine ? prefix + own_id + "-" : prefix;
            EXPECT_TRUE(name.size() == named.size() + 6 && name.starts_with(named) &&
                        std::all_of(name.begin() + named.size(), name.end(), [](unsigned char c) { return std::isalnum(c); }))
                << name;
            auto perms = fs::status(e.path(), ec).permissions();
            if (!m.quarantine && !ec) { EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name; }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
        ::kill(server.pid(), SIGKILL);
        pusher.join();

        sh("git -C " + quote(dir) + " fsck --strict --no-dangling");
        std::string now = rev(dir, "refs/heads/main");
        EXPECT_TRUE(now == base || now == next) << now;
        if (now == next) { EXPECT_EQ(run("git -C " + quote(dir) + " cat-file -e " + next + ":big.bin").status, 0); }

        // The killed server's spool file (and quarantine, when it had one) outlive it until a sweep. On a busy
        // machine the kill can come late enough that the push got past its quarantine: nothing to sweep then.
        bool left = !(entries(spool, "voskarn-receive-pack-").empty() &&
                      entries(fs::path(dir) / "objects" / "quarantine", "voskarn-quarantine-").empty());
        if (left) ++rounds_with_leftovers;
        // The killed server's leftovers are the tool's to take once the database says it ended: its lease lapsed.
        auto deadline_lapsed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (psql(db, "select count(*) from server_lease where lease_until < now()") != "1" &&
               std::chrono::steady_clock::now() < deadline_lapsed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto swept = vtest::run_program(vtest::program_path("voskarn-adm"),
                                        {"repack-repos", "--repos-dir", server.repos_dir(), "--lock-file", tmp / "repack.lock"},
                                        {{"DATABASE_URL", db}});
        EXPECT_EQ(swept.status, 0) << swept.err;
        if (left) { EXPECT_NE(swept.err.find("removed leftovers of earlier processes"), std::string::npos) << swept.err; }
        EXPECT_TRUE(entries(spool, "voskarn-receive-pack-").empty());
        EXPECT_TRUE(entries(fs::path(dir) / "objects" / "quarantine", "voskarn-quarantine-").empty());
        sh("git -C " + quote(dir) + " fsck --strict --no-dangling");
    }
    EXPECT_GT(rounds_with_leftovers, 0) << "no kill came before its push was done: nothing was swept";
}

// A store of one repository, proj of alice, with branches b1, b2, b3 at `one`, packed, b2 loose over its
// packed line, and a clone whose main is `two`.
struct HeldStore {
    std::string dir, w, g, one, two;
    HeldStore(const std::string& db, const std::string& repos_dir, const TempDir& tmp) {
        {
            vtest::World world(vtest::WorldOptions{.database_url = db});
            std::string alice = std::to_string(world.user("alice", {.email = "alice@example.org"}).id.value);
            psql(db,
                 "insert into api_token (token, name, user_id) values (encode(sha256(convert_to('vskt_kill', 'UTF8')), 'hex'), 'git', " +
                     alice + ")");
            std::string uuid = psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'P', 'proj') returning uuid");
            dir = repos_dir + "/" + uuid.substr(0, 3) + "/" + uuid;
        }
        fs::create_directories(fs::path(dir).parent_path());
        sh("git init -q --bare -b main " + quote(dir));
        w = tmp / "w";
        g = "git -C " + quote(w) + " ";
        sh("git init -q -b main " + quote(w) + " && echo one > " + quote(w + "/a.txt") + " && " + g + "add -A && " + g +
           "commit -q -m one");
        one = rev(w, "HEAD");
        sh(g + "push -q " + quote(dir) + " main main:b1 main:b2 main:b3");
        sh("git -C " + quote(dir) + " pack-refs --all");
        sh(g + "push -q " + quote(dir) + " main:b2");
        sh("echo two > " + quote(w + "/a.txt") + " && " + g + "commit -q -am two");
        two = rev(w, "HEAD");
    }
    static std::string remote(const vtest::ServerProcess& s) {
        return quote("http://alice:vskt_kill@127.0.0.1:" + std::to_string(s.port()) + "/alice/proj.git");
    }
    std::string refs() const { return sh("git -C " + quote(dir) + " for-each-ref --format='%(refname) %(objectname)'"); }
};

// Waits until the killed process `pid` has let go of everything it held (its files, and with them its flocks):
// it is a zombie, or gone.
void wait_ended(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const std::size_t close = stat.rfind(')');
        if (!in || close == std::string::npos || stat.substr(close + 2, 1) == "Z") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "process " << pid << " did not end";
}

// What a push that moves b1 and b2 and removes b3 holds once packed-refs is locked.
const std::vector<std::string> kHeldLocks = {"refs/heads/b1.lock", "refs/heads/b2.lock", "refs/heads/b3.lock", "packed-refs.lock"};

// Holds every reference edit of a server started with `env()` once packed-refs is locked and its new
// content staged, for as long as this lives; reached() once one is there.
struct EditHold {
    std::string path;
    int fd = -1;
    explicit EditHold(const TempDir& tmp) : path(tmp / "hold") {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    ~EditHold() { let_go(); }
    void let_go() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::map<std::string, std::string> env() const {
        return {{"VOSKARN_TEST_HOLD", "ref-tx-packed-staged=" + path}, {"VOSKARN_LOG", "info"}};
    }
    // Waits for a held edit while `going` says the push is on its way.
    bool reached(const std::function<bool()>& going) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(path + ".reached") && going() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fs::exists(path + ".reached");
    }
};

// A server killed while its push held the references' lock files (Git's own, refs/heads/x.lock and
// packed-refs.lock) leaves them behind; the next server on the same directories removes them at its start,
// so that later pushes of those references go through instead of being refused for ever.
TEST(GitPushKill, RefLocksAKilledServerLeftAreSweptAtTheNextStart) {
    VTEST_REQUIRE_PG();
    TempDir work, tmp;
    EditHold hold(tmp);
    vtest::ServerProcess::Options opts;
    opts.tag = "git_push_kill_locks";
    opts.work_dir = work.path();
    opts.extra_args = {"--server-lease", "6s"};
    opts.env = hold.env();
    std::optional<vtest::ServerProcess> first(std::in_place, opts);
    const std::string db = first->database_url();
    HeldStore st(db, first->repos_dir(), tmp);

    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        run(st.g + "push " + HeldStore::remote(*first) + " main:b1 main:b2 :b3");
        pushing = false;
    });
    if (!hold.reached([&] { return pushing.load(); })) {
        pusher.join();
        FAIL() << "the push was never held: " << first->output();
    }
    ::kill(first->pid(), SIGKILL);
    wait_ended(first->pid());
    pusher.join();
    for (const auto& l : kHeldLocks) EXPECT_TRUE(fs::exists(st.dir + "/" + l)) << l;

    vtest::ServerProcess::Options again = opts;
    again.tag = "git_push_kill_locks_again";
    again.database_url = db;
    again.env = {{"VOSKARN_LOG", "info"}};
    vtest::ServerProcess second(again);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (second.output().find("removed leftovers of earlier processes") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(second.output().find("ref_locks=4"), std::string::npos) << second.output();
    for (const auto& l : kHeldLocks) EXPECT_FALSE(fs::exists(st.dir + "/" + l)) << l;
    EXPECT_FALSE(fs::exists(st.dir + "/packed-refs.new"));

    auto pushed = run(st.g + "push " + HeldStore::remote(second) + " main:b1 main:b2 :b3");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(st.refs(), "refs/heads/b1 " + st.two + "\nrefs/heads/b2 " + st.two + "\nrefs/heads/main " + st.one + "\n");
}

// With one or two other servers running on the same store, a server killed while its push holds the
// references' locks: the sweep (which each live server runs) removes them once that server is gone, never
// while it lives, and the next push through every live server lands.
TEST(GitPushKill, RefLocksOfAKilledServerGoWhileOthersRunAndALiveOnesStay) {
    VTEST_REQUIRE_PG();
    for (int others : {1, 2}) {
        SCOPED_TRACE(others);
        TempDir work, tmp;
        EditHold hold(tmp);
        // The others start first: none of them waits for the held one to end.
        std::vector<std::unique_ptr<vtest::ServerProcess>> live;
        vtest::ServerProcess::Options opts;
        opts.work_dir = work.path();
        opts.extra_args = {"--server-lease", "6s"};
        for (int i = 0; i < others; ++i) {
            opts.tag = "git_push_kill_live" + std::to_string(i);
            live.push_back(std::make_unique<vtest::ServerProcess>(opts));
            opts.database_url = live.front()->database_url();
        }
        HeldStore st(opts.database_url, live.front()->repos_dir(), tmp);
        opts.tag = "git_push_kill_held";
        opts.env = hold.env();
        std::optional<vtest::ServerProcess> held(std::in_place, opts);

        std::atomic<bool> pushing{true};
        ShResult first_push;
        std::thread pusher([&] {
            first_push = run(st.g + "push " + HeldStore::remote(*held) + " main:b1 main:b2 :b3");
            pushing = false;
        });
        if (!hold.reached([&] { return pushing.load(); })) {
            pusher.join();
            FAIL() << "the push was never held: " << held->output();
        }
        // The held server lives: its locks stay, whichever other server is said to have ended.
        const std::string held_id =
            sh("psql -X -qAt " + quote(opts.database_url) + " -c 'select id from server_lease order by started_at desc limit 1'")
                .substr(0, 20);
        EXPECT_EQ(git::ref_lock_leftovers::sweep(live.front()->repos_dir(), runtime::server_marks::Ended{{"4000000@-1"}, ""}), 0u);
        for (const auto& l : kHeldLocks) EXPECT_TRUE(fs::exists(st.dir + "/" + l)) << l;
        ::kill(held->pid(), SIGKILL);
        wait_ended(held->pid());
        pusher.join();
        EXPECT_NE(first_push.status, 0);
        git::ref_lock_leftovers::sweep(live.front()->repos_dir(), runtime::server_marks::Ended{{held_id}, ""});
        for (const auto& l : kHeldLocks) EXPECT_FALSE(fs::exists(st.dir + "/" + l)) << l;
        EXPECT_FALSE(fs::exists(st.dir + "/packed-refs.new"));

        auto pushed = run(st.g + "push " + HeldStore::remote(*live.back()) + " main:b1 main:b2 :b3");
        EXPECT_EQ(pushed.status, 0) << pushed.out;
        pushed = run(st.g + "push " + HeldStore::remote(*live.front()) + " main:b4");
        EXPECT_EQ(pushed.status, 0) << pushed.out;
        EXPECT_EQ(st.refs(), "refs/heads/b1 " + st.two + "\nrefs/heads/b2 " + st.two + "\nrefs/heads/b4 " + st.two + "\nrefs/heads/main " +
                                 st.one + "\n");
        sh("git -C " + quote(st.dir) + " fsck --strict --no-dangling");
    }
}

}  // namespace
