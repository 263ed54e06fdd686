// Two and three servers on one database and one repositories directory; one of them, started last, is killed
// with SIGKILL at a moment the test holds while it has left something: a fork's clone (its `git pack-objects`
// waits on a FIFO nobody opens), an upload's staged bytes and a push's spooled body (each request's body held
// open, half sent). While it lives, the others' passes leave its work alone; that a pass ran is seen, not waited
// for: a leftover of an ended server laid down beside it (a pending fork claimed by one, a folder of one, the
// server's row in the table of servers with its lease lapsed) is taken by the pass. Once it is killed and its
// lease has lapsed, a live server finishes or removes what it left within a tick (the servers tick every
// second), though the servers that ran when it was made still run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

namespace {

namespace fs = std::filesystem;
using restart_test::fork_of;
using restart_test::psql;
using restart_test::within_a_minute;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

// A `git` first on the PATH that, for the first call of one subcommand, says it runs (its pid in `mark`) and then
// waits for a writer of a FIFO that never comes; every other call is the real git's. Only the first is held: the
// server it runs for is a live one until it is killed, and may meanwhile take other work (another server's
// leftover fork) that must not hang on it.
struct HeldGit {
    explicit HeldGit(const std::string& subcommand) {
        std::string real = sh("command -v git");
        real = real.substr(0, real.find('\n'));
        const std::string fifo = dir / "fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::ofstream script(dir / "git");
        // mkdir makes exactly one call the held one, however many start together.
        script << "#!/bin/sh\nif [ \"$1\" = " << subcommand << " ] && mkdir " << quote(dir / "holding") << " 2>/dev/null; then echo $$ > "
               << quote(mark) << "; read _ < " << quote(fifo) << "; fi\nexec " << quote(real) << " \"$@\"\n";
        script.close();
        ::chmod((dir / "git").c_str(), 0755);
    }
    std::string path_env() const { return dir.path() + ":" + std::getenv("PATH"); }
    vtest::TempDir dir;
    const std::string mark = dir / "held";
};

// A server the table of servers says ended: its row enrolled with its lease lapsed an hour ago. What names it is
// the leftover of an ended server.
std::string ended_server(const std::string& url) {
    const std::string id = psql(url, "select substr(md5(random()::text), 1, 20)");
    psql(url, "insert into server_lease (id, started_at, lease_until) values ('" + id +
                  "', now() - interval '2 hours', now() - interval '1 hour')");
    return id;
}

// The id of the server last enrolled: the one started last.
std::string last_enrolled(const std::string& url) { return psql(url, "select id from server_lease order by started_at desc limit 1"); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// The files under `dir` but the servers' marks: what the servers are writing there.
std::set<fs::path> written_in(const fs::path& dir) {
    std::set<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(ec) && !name.starts_with(".taking-")) files.insert(it->path());
    }
    return files;
}

// The folder of `place` named after the server `id`: where that server keeps what it is writing.
std::optional<fs::path> folder_of(const fs::path& place, const std::string& id) {
    for (const auto& name : names_in(place))
        if (name == "by-" + id) return place / name;
    return std::nullopt;
}

// A request whose head and the first part of its body are sent, the rest never: the server reads on, holding
// what it has taken in, until the connection goes.
struct HeldRequest {
    int fd = -1;
    HeldRequest(int port, const std::string& head, const std::string& start) {
        fd = vtest::connect_from("127.0.0.1", port);
        if (fd < 0) return;
        const std::string out = head + start;
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ~HeldRequest() {
        if (fd >= 0) ::close(fd);
    }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
};

// The servers of one case: `live` of them started first, then the one the case kills, with `victim_env`.
struct Servers {
    std::vector<std::unique_ptr<vtest::ServerProcess>> live;
    std::optional<vtest::ServerProcess> victim;
    Servers(const std::string& url, const std::string& work, int live_count, std::map<std::string, std::string> victim_env) {
        auto options = [&](const std::string& tag) {
            vtest::ServerProcess::Options o;
            o.tag = tag;
            o.database_url = url;
            o.work_dir = work;
            o.extra_args = {"--timer-tick-interval", "1s", "--server-lease", "8s"};
            return o;
        };
        for (int i = 0; i < live_count; ++i)
            live.push_back(std::make_unique<vtest::ServerProcess>(options("leftovers_live" + std::to_string(i))));
        auto o = options("leftovers_victim");
        o.env = std::move(victim_env);
        victim.emplace(o);
    }
    void kill_victim() {
        ASSERT_EQ(::kill(victim->pid(), SIGKILL), 0);
        victim.reset();
    }
};

// Laid down as an ended server leaves it, then taken by some live server's pass: once it is gone and the pass
// recorded it, every pass that took it had its turn while the state it was laid beside held.
bool a_pass_ran(const std::string& url, const fs::path& place) {
    const std::string id = ended_server(url);
    const fs::path ended = place / ("by-" + id);
    fs::create_directories(ended);
    std::ofstream(ended / "left") << "x";
    return within_a_minute(
        [&] { return !fs::exists(ended) && psql(url, "select swept_at is not null from server_lease where id = '" + id + "'") == "t"; });
}

struct Scene {
    std::string url;
    vtest::TempDir work;
    std::string token, up_dir, main_tip;
    std::int64_t ann_id = 0, carl_id = 0, up_id = 0;
    Scene() : url(vtest::fresh_database("ended_leftovers")) {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann");
        auto bob = world.user("bob");
        auto carl = world.user("carl");
        ann_id = ann.id.value;
        carl_id = carl.id.value;
        token = world.token(bob);
        auto up = world.repo(ann, "up", {.on_disk = true});
        world.repo(ann, "up2", {.on_disk = true});
        world.repo(bob, "mine", {.on_disk = true});
        up_id = up.id.value;
        up_dir = world.repo_dir(up);
        main_tip = world.commit(up, "main", "a.txt", "a\n");
        // A pull head off the branches: the fork is packed by `git pack-objects`, not linked.
        const std::string secret = world.commit(up, "secret", "s.txt", "only in a pull\n", "main");
        sh("git -C " + quote(up_dir) + " update-ref refs/pulls/1/head " + secret + " && git -C " + quote(up_dir) + " branch -q -D secret");
    }
    ~Scene() { vtest::drop_database(vtest::database_name(url)); }
    fs::path repos() const { return work / "repos"; }
};

TEST(EndedServerLeftovers, AForkWhoseServerIsKilledMidCloneCompletesOnALiveServerOnceAndNeverBefore) {
    VTEST_REQUIRE_PG();
    for (int live : {1, 2}) {
        SCOPED_TRACE(std::to_string(live + 1) + " servers");
        Scene w;
        // `git` for the server killed: pack-objects says it runs, then waits for a writer that never comes.
        HeldGit held("pack-objects");
        Servers servers(w.url, w.work.path(), live, {{"PATH", held.path_env()}});

        auto made = fork_of(*servers.victim, w.token, "up");
        ASSERT_EQ(made.status, 201) << made.body;
        const std::string uuid = psql(w.url, "select r.uuid from repo r join repo_fork f on f.repo_id = r.id");
        const fs::path fork_dir = w.repos() / uuid.substr(0, 3) / uuid;
        ASSERT_TRUE(within_a_minute([&] { return fs::exists(held.mark); })) << servers.victim->state();
        const std::string victim_id = psql(w.url, "select claimed_by from repo_fork");
        EXPECT_EQ(victim_id, last_enrolled(w.url));
        // Its clone is under way in a work directory named after its server.
        auto of_the_fork = [&] {
            std::set<std::string> names;
            for (const auto& name : names_in(fork_dir.parent_path()))
                if (name.starts_with(uuid)) names.insert(name);
            return names;
        };
        ASSERT_EQ(of_the_fork().size(), 1u);
        EXPECT_TRUE(of_the_fork().begin()->starts_with(uuid + ".voskarn-fork-" + victim_id + "-")) << *of_the_fork().begin();

        // A fork an ended server left pending, made after it: a live server's pass takes it, passing over the
        // one whose server runs.
        const std::string decoy_repo = psql(w.url, "insert into repo (created_by_id, name, slug, is_active) values (" +
                                                       std::to_string(w.carl_id) + ", 'decoy', 'decoy', false) returning id");
        psql(w.url, "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, claimed_by) values (" + decoy_repo +
                        ", " + std::to_string(w.up_id) + ", " + std::to_string(w.carl_id) + ", " + std::to_string(w.carl_id) + ", '" +
                        ended_server(w.url) + "')");
        EXPECT_TRUE(
            within_a_minute([&] { return psql(w.url, "select status from repo_fork where repo_id = " + decoy_repo) == "completed"; }));
        EXPECT_EQ(psql(w.url, "select status || ' ' || coalesce(claimed_by, '') from repo_fork where repo_id <> " + decoy_repo),
                  "pending " + victim_id);
        EXPECT_EQ(of_the_fork().size(), 1u);

        servers.kill_victim();
        // Within a tick a live server takes it over, clones it again and records it, once.
        ASSERT_TRUE(
            within_a_minute([&] { return psql(w.url, "select status from repo_fork where repo_id <> " + decoy_repo) != "pending"; }));
        EXPECT_EQ(psql(w.url, "select status from repo_fork where repo_id <> " + decoy_repo), "completed");
        const std::string claimer = psql(w.url, "select claimed_by from repo_fork where repo_id <> " + decoy_repo);
        EXPECT_NE(claimer, victim_id);
        EXPECT_EQ(psql(w.url, "select count(*) from event where kind = 'fork-completed' and summary->>'fork_owner_username' = 'bob'"), "1");
        EXPECT_TRUE(within_a_minute([&] { return of_the_fork() == std::set<std::string>{uuid}; }))
            << ::testing::PrintToString(of_the_fork());
        for (const auto& srv : servers.live) {
            vtest::TempDir tmp;
            const std::string remote = "http://x:" + w.token + "@127.0.0.1:" + std::to_string(srv->port()) + "/bob/up.git";
            auto cloned = vtest::git_cli::run("git clone -q --bare " + quote(remote) + " " + quote(tmp / "c"));
            ASSERT_EQ(cloned.status, 0) << cloned.out;
            EXPECT_EQ(vtest::git_cli::rev(tmp / "c", "main"), w.main_tip);
        }
        // The user forks on: the next fork is made and completes.
        auto next = fork_of(*servers.live.back(), w.token, "up2");
        ASSERT_EQ(next.status, 201) << next.body;
        EXPECT_TRUE(within_a_minute([&] {
            return psql(w.url, "select count(*) from repo_fork where status = 'completed' and upstream_repo_id <> " +
                                   std::to_string(w.up_id)) == "1";
        }));
        EXPECT_EQ(psql(w.url, "select count(*) from repo_fork where status = 'failed'"), "0");
    }
}

// What the killed server was writing when a request's body was held: an upload's staged part, a push's
// spooled body. Each is in the server's own folder; while it lives the folder stays, once it is killed it goes.
TEST(EndedServerLeftovers, WhatAServerKilledMidRequestWasWritingGoesOnceItHasEndedAndNotBefore) {
    VTEST_REQUIRE_PG();
    enum class Held { Upload, Push };
    struct Case {
        const char* name;
        Held held;
    };
    const Case cases[] = {{"an upload's staged part", Held::Upload}, {"a push's spooled body", Held::Push}};
    for (const auto& c : cases) {
        for (int live : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(live + 1) + " servers");
            Scene w;
            Servers servers(w.url, w.work.path(), live, {});
            const fs::path place = c.held == Held::Upload ? fs::path(w.work / "uploads") / ".staging" : w.repos() / ".spool";
            std::optional<HeldRequest> request;
            if (c.held == Held::Upload) {
                const std::string boundary = "held-boundary";
                request.emplace(servers.victim->port(),
                                "POST /api/v1/users/bob/repos/mine/uploads HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                                    w.token + "\r\ncontent-type: multipart/form-data; boundary=" + boundary +
                                    "\r\ncontent-length: 5000000\r\n\r\n",
                                "--" + boundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n" +
                                    "content-type: application/octet-stream\r\n\r\n" + std::string(200000, 'q'));
            } else {
                request.emplace(servers.victim->port(),
                                "POST /bob/mine.git/git-receive-pack HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Basic " +
                                    vtest::git_cli::sh("printf %s " + quote("x:" + w.token) + " | base64 -w0") +
                                    "\r\ncontent-type: application/x-git-receive-pack-request\r\ncontent-length: 5000000\r\n\r\n",
                                std::string(200000, '0'));
            }
            ASSERT_GE(request->fd, 0);
            std::set<fs::path> written;
            ASSERT_TRUE(within_a_minute([&] {
                written = written_in(place);
                return !written.empty();
            })) << servers.victim->state();
            // In the server's own folder.
            const auto own = folder_of(place, last_enrolled(w.url));
            EXPECT_TRUE(own.has_value()) << ::testing::PrintToString(written);
            for (const auto& f : written) EXPECT_EQ(f.parent_path(), own.value_or("")) << f;

            EXPECT_TRUE(a_pass_ran(w.url, place));
            EXPECT_EQ(written_in(place), written);

            servers.kill_victim();
            EXPECT_TRUE(within_a_minute([&] { return written_in(place).empty() && !(own && fs::exists(*own)); }))
                << ::testing::PrintToString(written_in(place));
            // No live server is taken for ended with it.
            EXPECT_EQ(psql(w.url, "select count(*) from server_lease where ended_at is null and lease_until > now()"),
                      std::to_string(servers.live.size()));
        }
    }
}

// A push whose pack is being taken into its quarantine (its `git index-pack` waits on a FIFO nobody opens):
// the quarantine, named after the server, stays while that server lives and goes once it is killed.
TEST(EndedServerLeftovers, APushsQuarantineGoesOnceItsServerIsKilledAndNotBefore) {
    VTEST_REQUIRE_PG();
    for (int live : {1, 2}) {
        SCOPED_TRACE(std::to_string(live + 1) + " servers");
        Scene w;
        HeldGit held("index-pack");
        Servers servers(w.url, w.work.path(), live, {{"PATH", held.path_env()}});

        const std::string mine = psql(w.url, "select uuid from repo where slug = 'mine'");
        const fs::path place = w.repos() / mine.substr(0, 3) / mine / "objects" / "quarantine";
        vtest::TempDir client;
        const std::string c = "git -C " + quote(client / "w") + " ";
        sh("git init -q -b main " + quote(client / "w") + " && echo x > " + quote(client / "w/x.txt") + " && " + c + "add -A && " + c +
           "commit -q -m x");
        const std::string remote = "http://x:" + w.token + "@127.0.0.1:" + std::to_string(servers.victim->port()) + "/bob/mine.git";
        std::thread pusher([&] { vtest::git_cli::run(c + "push -q " + quote(remote) + " main:topic"); });
        ASSERT_TRUE(within_a_minute([&] { return fs::exists(held.mark); })) << servers.victim->state();
        std::vector<std::string> quarantines = names_in(place);
        ASSERT_EQ(quarantines.size(), 1u);
        const std::string victim_id = last_enrolled(w.url);
        EXPECT_TRUE(quarantines[0].starts_with("voskarn-quarantine-" + victim_id + "-")) << quarantines[0];

        // An ended server's quarantine beside it goes, once the table of servers says that server ended (its row
        // written after it, as a server's row outlives what it made); the live one's stays.
        const std::string gone = psql(w.url, "select substr(md5(random()::text), 1, 20)");
        const fs::path ended = place / ("voskarn-quarantine-" + gone + "-Abc123");
        fs::create_directories(ended / "pack");
        psql(w.url, "insert into server_lease (id, lease_until) values ('" + gone + "', now() - interval '1 second')");
        EXPECT_TRUE(within_a_minute([&] {
            return !fs::exists(ended) && psql(w.url, "select swept_at is not null from server_lease where id = '" + gone + "'") == "t";
        }));
        EXPECT_EQ(names_in(place), quarantines);

        servers.kill_victim();
        pusher.join();
        EXPECT_TRUE(within_a_minute([&] { return names_in(place).empty(); })) << ::testing::PrintToString(names_in(place));
    }
}

}  // namespace
