// Who is alive is told through the database's table of servers, never by a process id or a file's age. Two servers
// on one store and one database, each the first process (PID 1) of a PID namespace of its own, as servers in
// containers are: one's pushes, uploads and fork clones, each held in flight, outlive the other's passes and land.
// A server whose lease is held from renewal (a session holding its row) stops taking work before its lease lapses,
// and the other takes what it left once it has. A live push's lock file with its time set ten minutes back (a
// clock stepped back) survives `voskarn-adm repack-repos` and the passes; and a merge killed while it holds its
// branch's lock leaves it for a live, older server to remove once the killed one is judged ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../shared/web_support.hpp"
#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

namespace {

namespace fs = std::filesystem;
using restart_test::fork_of;
using restart_test::LockHolder;
using restart_test::psql;
using restart_test::within_a_minute;
using vtest::git_cli::quote;
using vtest::git_cli::rev;
using vtest::git_cli::sh;

// A `git` first on the PATH that holds the first call of each subcommand named, each on a FIFO of its own, until
// the test releases it; every other call is the real git's.
struct HeldGits {
    explicit HeldGits(const std::vector<std::string>& subcommands) {
        std::string real = sh("command -v git");
        real = real.substr(0, real.find('\n'));
        std::ofstream script(dir / "git");
        script << "#!/bin/sh\n";
        for (const auto& s : subcommands) {
            EXPECT_EQ(::mkfifo((dir / ("fifo-" + s)).c_str(), 0600), 0);
            // mkdir makes exactly one call the held one, however many start together.
            script << "if [ \"$1\" = " << s << " ] && mkdir " << quote(dir / ("holding-" + s)) << " 2>/dev/null; then echo $$ > "
                   << quote(dir / ("held-" + s)) << "; read _ < " << quote(dir / ("fifo-" + s)) << "; fi\n";
        }
        script << "exec " << quote(real) << " \"$@\"\n";
        script.close();
        ::chmod((dir / "git").c_str(), 0755);
    }
    std::string path_env() const { return dir.path() + ":" + std::getenv("PATH"); }
    bool reached(const std::string& s) const { return fs::exists(dir / ("held-" + s)); }
    void release(const std::string& s) const {
        const int fd = ::open((dir / ("fifo-" + s)).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)!::write(fd, "\n", 1);
        ::close(fd);
    }
    // Lets every held call go that still waits: one already let go, or never reached, has no reader and is
    // passed over.
    void let_go_all() const {
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (!e.path().filename().string().starts_with("fifo-")) continue;
            const int fd = ::open(e.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            (void)!::write(fd, "\n", 1);
            ::close(fd);
        }
    }
    ~HeldGits() { let_go_all(); }
    HeldGits(const HeldGits&) = delete;
    HeldGits& operator=(const HeldGits&) = delete;
    vtest::TempDir dir;
};

// Lets the held calls go before what waits on them is waited for (declared after it, so it goes first).
struct Releases {
    const HeldGits& held;
    ~Releases() { held.let_go_all(); }
};

// Runs the server as the first process of a PID namespace of its own (and a mount namespace, for its /proc). The
// first process of a namespace takes no signal it has no handler for from inside; ended from outside, the wrapper
// kills the namespace's init, and with it the namespace.
struct PidOneWrapper {
    PidOneWrapper() {
        std::ofstream script(dir / "voskarn-server-pid1");
        script << "#!/bin/sh\nunshare --pid --fork --mount-proc --kill-child=KILL " << quote(vtest::program_path("voskarn-server"))
               << " \"$@\" &\nchild=$!\ntrap 'kill -KILL $child' TERM INT\nwait $child\n";
        script.close();
        ::chmod((dir / "voskarn-server-pid1").c_str(), 0755);
    }
    std::string program() const { return dir / "voskarn-server-pid1"; }
    vtest::TempDir dir;
};

// Why this machine refuses a PID namespace, or nothing when it allows one.
std::optional<std::string> unshare_refused() {
    auto tried = vtest::git_cli::run("unshare --pid --fork --mount-proc --kill-child true 2>&1", false);
    if (tried.status == 0) return std::nullopt;
    return tried.out.empty() ? std::string("unshare failed") : tried.out;
}

// A request whose head and the first part of its body are sent, the rest held until the test sends it.
struct HeldRequest {
    int fd = -1;
    HeldRequest(int port, const std::string& head, const std::string& start) {
        fd = vtest::connect_from("127.0.0.1", port);
        send(head + start);
    }
    void send(const std::string& out) const {
        for (std::size_t sent = 0; fd >= 0 && sent < out.size();) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    // The status of the answer, once its head is read; 0 when the connection ends without one.
    int status() const {
        std::string got;
        char buf[4096];
        while (got.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
    }
    // The whole answer, head and body, once the server closes the connection (the request said `close`).
    std::string answer() const {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    ~HeldRequest() {
        if (fd >= 0) ::close(fd);
    }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
};

// An upload to bob's `mine` whose file part is held half sent; rest() finishes it.
struct HeldUpload {
    static constexpr const char* kBoundary = "held-boundary";
    std::string first, rest;
    std::optional<HeldRequest> request;
    HeldUpload(int port, const std::string& token) {
        first = std::string("--") + kBoundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n" +
                "content-type: application/octet-stream\r\n\r\n" + std::string(200000, 'q');
        rest = std::string(100000, 'r') + "\r\n--" + kBoundary + "--\r\n";
        request.emplace(port,
                        "POST /api/v1/users/bob/repos/mine/uploads HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + token +
                            "\r\ncontent-type: multipart/form-data; boundary=" + kBoundary +
                            "\r\ncontent-length: " + std::to_string(first.size() + rest.size()) + "\r\nconnection: close\r\n\r\n",
                        first);
    }
    int finish() const {
        request->send(rest);
        return request->status();
    }
};

// A server the table of servers says ended an hour ago, and a folder of it in `place`: once a pass has taken the
// folder and recorded it, every pass that took it ran while what it was laid beside held.
bool a_pass_ran(const std::string& url, const fs::path& place) {
    const std::string id = psql(url, "select substr(md5(random()::text), 1, 20)");
    psql(url, "insert into server_lease (id, started_at, lease_until) values ('" + id +
                  "', now() - interval '2 hours', now() - interval '1 hour')");
    const fs::path ended = place / ("by-" + id);
    fs::create_directories(ended);
    std::ofstream(ended / "left") << "x";
    return within_a_minute(
        [&] { return !fs::exists(ended) && psql(url, "select swept_at is not null from server_lease where id = '" + id + "'") == "t"; });
}

std::set<fs::path> files_in(const fs::path& dir) {
    std::set<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) files.insert(it->path());
    return files;
}

// ann's up, with a pull from its branch feature and a pull head off the branches (so a fork of it is packed by
// `git pack-objects`, not linked), and bob's mine with a thread.
struct Scene {
    std::string url;
    vtest::TempDir work;
    std::string token, ann_token, up_dir, mine_dir;
    Scene() : url(vtest::fresh_database("server_lease")) {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        auto bob = world.user("bob");
        token = world.token(bob);
        ann_token = world.token(ann);
        auto up = world.repo(ann, "up", {.on_disk = true});
        auto mine = world.repo(bob, "mine", {.on_disk = true});
        up_dir = world.repo_dir(up);
        mine_dir = world.repo_dir(mine);
        world.commit(up, "main", "a.txt", "a\n");
        world.commit(up, "feature", "f.txt", "f\n", "main");
        world.pull(up, ann, {.source_ref = "feature"});
        const std::string secret = world.commit(up, "secret", "s.txt", "only in a pull\n", "main");
        sh("git -C " + quote(up_dir) + " update-ref refs/pulls/9/head " + secret + " && git -C " + quote(up_dir) + " branch -q -D secret");
        world.commit(mine, "main", "m.txt", "m\n");
        world.thread(mine, bob);
        world.repo(bob, "spare", {.on_disk = true});
        world.repo(ann, "up2", {.on_disk = true});
    }
    ~Scene() { vtest::drop_database(vtest::database_name(url)); }
    fs::path repos() const { return work / "repos"; }
    fs::path staging() const { return fs::path(work.path()) / "uploads" / ".staging"; }
    vtest::ServerProcess::Options options(const std::string& tag, std::vector<std::string> extra = {}, const char* tick = "1s") const {
        vtest::ServerProcess::Options o;
        o.tag = tag;
        o.database_url = url;
        o.work_dir = work.path();
        o.extra_args = {"--timer-tick-interval", tick};
        o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
        return o;
    }
    std::string remote(const vtest::ServerProcess& srv) const {
        return "http://x:" + token + "@127.0.0.1:" + std::to_string(srv.port()) + "/bob/mine.git";
    }
};

// An upload to bob's spare, which the cases look at no further: whether a server still takes work.
vtest::HttpRequest upload_probe(const std::string& token) {
    vtest::HttpRequest probe;
    probe.method = "POST";
    probe.target = "/api/v1/users/bob/repos/spare/uploads";
    probe.headers = {{"authorization", "Bearer " + token}, {"content-type", "multipart/form-data; boundary=probe"}};
    probe.body =
        "--probe\r\ncontent-disposition: form-data; name=\"file\"; filename=\"p.txt\"\r\ncontent-type: text/plain\r\n\r\np\r\n--probe--\r\n";
    return probe;
}

// A clone of bob's mine with one commit more than the store's, to push.
struct Client {
    vtest::TempDir dir;
    std::string g, tip;
    explicit Client(const std::string& from) {
        const std::string w = dir / "w";
        sh("git clone -q " + quote(from) + " " + quote(w));
        g = "git -C " + quote(w) + " -c user.name=bob -c user.email=bob@example.org ";
        sh("echo more > " + quote(w + "/more.txt") + " && " + g + "add -A && " + g + "commit -q -m more");
        tip = rev(w, "HEAD");
    }
};

TEST(ServerLease, TwoServersEachPidOneOfItsOwnNamespaceKeepEachOthersWorkInFlight) {
    VTEST_REQUIRE_PG();
    if (auto refused = unshare_refused()) GTEST_SKIP() << "this machine refuses a PID namespace (unshare): " << *refused;
    Scene w;
    PidOneWrapper pid_one;
    HeldGits held({"index-pack", "pack-objects"});
    auto a_options = w.options("lease_pid1_a");
    a_options.program = pid_one.program();
    vtest::ServerProcess a(a_options);
    // B's own passes wait an hour: the passes that run meanwhile are A's.
    auto b_options = w.options("lease_pid1_b", {}, "1h");
    b_options.program = pid_one.program();
    b_options.env = {{"PATH", held.path_env()}};
    vtest::ServerProcess b(b_options);
    ASSERT_EQ(psql(w.url, "select string_agg(pid::text, ' ') from server_lease"), "1 1") << "both servers are PID 1";
    const std::string b_id = psql(w.url, "select id from server_lease order by started_at desc limit 1");

    // B's fork, its clone held in `git pack-objects`.
    auto made = fork_of(b, w.token, "up");
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_TRUE(within_a_minute([&] { return held.reached("pack-objects"); })) << b.state();
    ASSERT_EQ(psql(w.url, "select status || ' ' || claimed_by from repo_fork"), "pending " + b_id);
    // B's push, its pack held in `git index-pack`, in B's quarantine.
    Client client(w.mine_dir);
    auto pushed = std::async(std::launch::async, [&] { return vtest::git_cli::run(client.g + "push -q " + quote(w.remote(b)) + " main"); });
    Releases releases{held};
    ASSERT_TRUE(within_a_minute([&] { return held.reached("index-pack"); })) << b.state();
    // B's upload, its body held half sent, in B's staging folder.
    HeldUpload upload(b.port(), w.token);
    ASSERT_GE(upload.request->fd, 0);
    const fs::path b_staging = w.staging() / ("by-" + b_id);
    ASSERT_TRUE(within_a_minute([&] { return !files_in(b_staging).empty(); })) << b.state();
    const auto staged = files_in(b_staging);
    const auto spooled = files_in(w.repos() / ".spool" / ("by-" + b_id));
    const fs::path quarantine = fs::path(w.mine_dir) / "objects" / "quarantine";
    std::set<std::string> quarantined;
    for (const auto& e : fs::directory_iterator(quarantine)) quarantined.insert(e.path().filename().string());
    ASSERT_EQ(quarantined.size(), 1u);
    ASSERT_TRUE(quarantined.begin()->starts_with("voskarn-quarantine-" + b_id + "-")) << *quarantined.begin();

    // A's passes run, twice over, and take nothing of B's.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(a_pass_ran(w.url, w.staging()));
        EXPECT_TRUE(a_pass_ran(w.url, w.repos() / ".spool"));
    }
    EXPECT_EQ(files_in(b_staging), staged);
    EXPECT_EQ(files_in(w.repos() / ".spool" / ("by-" + b_id)), spooled);
    for (const auto& q : quarantined) EXPECT_TRUE(fs::exists(quarantine / q)) << q;
    EXPECT_EQ(psql(w.url, "select status || ' ' || claimed_by from repo_fork"), "pending " + b_id);

    // Each lands.
    EXPECT_EQ(upload.finish(), 201);
    held.release("index-pack");
    auto push = pushed.get();
    EXPECT_EQ(push.status, 0) << push.out;
    EXPECT_EQ(rev(w.mine_dir, "refs/heads/main"), client.tip);
    held.release("pack-objects");
    ASSERT_TRUE(within_a_minute([&] { return psql(w.url, "select status from repo_fork") != "pending"; }));
    EXPECT_EQ(psql(w.url, "select status || ' ' || claimed_by from repo_fork"), "completed " + b_id);
    EXPECT_EQ(psql(w.url, "select count(*) from event where kind = 'fork-failed'"), "0");
    EXPECT_EQ(psql(w.url, "select count(*) from event where kind = 'fork-completed'"), "1");
    EXPECT_EQ(psql(w.url, "select count(*) from file_upload"), "1");
}

// The victim's lease is held from renewal by a session holding its row: it stops taking pushes, uploads and forks
// while its lease has not yet lapsed, and its push in flight moves nothing; the live server takes its staged
// upload once the lease has lapsed, never before, and its fork, which it clones anew and tells once, the
// victim's own clone, let go after, telling nothing. Released, the victim's renewal finds its lease lapsed: it
// enrolls anew under a new id and takes work again.
TEST(ServerLease, AServerWhoseLeaseIsNotRenewedStopsBeforeAnotherTakesWhatItLeft) {
    VTEST_REQUIRE_PG();
    Scene w;
    HeldGits held({"index-pack", "pack-objects"});
    vtest::ServerProcess live(w.options("lease_held_live"));
    // Its renewal waits on the held row for as long as the test holds it.
    auto victim_options = w.options("lease_held_victim", {"--server-lease", "12s", "--database-lock-timeout", "600s"});
    victim_options.env = {{"PATH", held.path_env()}};
    vtest::ServerProcess victim(victim_options);
    const std::string victim_id = psql(w.url, "select id from server_lease order by started_at desc limit 1");

    // In flight on the victim: a fork's clone held in `git pack-objects`, a push held in `git index-pack`, an upload
    // held half sent.
    auto made = fork_of(victim, w.token, "up");
    ASSERT_EQ(made.status, 201) << made.body;
    Client client(w.mine_dir);
    const std::string before = rev(w.mine_dir, "refs/heads/main");
    auto pushed =
        std::async(std::launch::async, [&] { return vtest::git_cli::run(client.g + "push -q " + quote(w.remote(victim)) + " main"); });
    Releases releases{held};
    ASSERT_TRUE(within_a_minute([&] { return held.reached("index-pack") && held.reached("pack-objects"); })) << victim.state();
    HeldUpload upload(victim.port(), w.token);
    const fs::path victim_staging = w.staging() / ("by-" + victim_id);
    ASSERT_TRUE(within_a_minute([&] { return !files_in(victim_staging).empty(); })) << victim.state();

    std::optional<LockHolder> holder(std::in_place, w.url,
                                     LockHolder::Taking{"select 1 from server_lease where id = '" + victim_id + "' for update"});
    // New work is refused, and at that moment the lease has not lapsed: nobody could take the victim for ended yet.
    // The probe, an upload to a repository the case looks at no further.
    const vtest::HttpRequest probe = upload_probe(w.token);
    std::string lapsed_at_refusal;
    ASSERT_TRUE(within_a_minute([&] {
        if (victim.request(probe).status != 503) return false;
        lapsed_at_refusal = psql(w.url, "select lease_until < now() from server_lease where id = '" + victim_id + "'");
        return true;
    })) << holder->state();
    EXPECT_EQ(lapsed_at_refusal, "f");
    EXPECT_FALSE(files_in(victim_staging).empty()) << "taken before the lease lapsed";
    EXPECT_EQ(HeldUpload(victim.port(), w.token).request->status(), 503);
    EXPECT_EQ(vtest::git_cli::run(client.g + "push -q " + quote(w.remote(victim)) + " main:other").status == 0, false);
    EXPECT_EQ(fork_of(victim, w.token, "up2").status, 503);
    EXPECT_EQ(psql(w.url, "select count(*) from repo_fork"), "1");

    // Once the lease lapsed, the live server takes what the victim left; the victim's push moves nothing.
    EXPECT_TRUE(within_a_minute([&] { return !fs::exists(victim_staging); }));
    EXPECT_EQ(psql(w.url, "select lease_until < now() from server_lease where id = '" + victim_id + "'"), "t");
    held.release("index-pack");
    EXPECT_NE(pushed.get().status, 0);
    EXPECT_EQ(rev(w.mine_dir, "refs/heads/main"), before);
    EXPECT_EQ(psql(w.url, "select count(*) from push_intent"), "0");
    const std::string live_id = psql(w.url, "select id from server_lease where id <> '" + victim_id + "'");
    EXPECT_TRUE(within_a_minute([&] { return psql(w.url, "select status || ' ' || claimed_by from repo_fork") == "completed " + live_id; }))
        << live.output();
    held.release("pack-objects");
    EXPECT_TRUE(within_a_minute([&] { return victim.output().find("it is left to another server") != std::string::npos; }))
        << victim.output();
    EXPECT_EQ(psql(w.url, "select status from repo_fork"), "completed");
    EXPECT_EQ(psql(w.url, "select string_agg(kind, ' ' order by id) from event where kind like 'fork-%'"), "fork-created fork-completed");

    // Its renewal, let through, finds the lease lapsed: it enrolls anew, under an id of its own, and serves again.
    holder.reset();
    EXPECT_TRUE(within_a_minute([&] { return victim.output().find("lease lapsed before it could renew it") != std::string::npos; }))
        << victim.output();
    EXPECT_TRUE(within_a_minute([&] { return victim.output().find("enrolled anew and takes work again") != std::string::npos; }))
        << victim.output();
    EXPECT_EQ(
        psql(w.url, "select count(*) from server_lease where lease_until > now() and id not in ('" + victim_id + "', '" + live_id + "')"),
        "1");
    EXPECT_TRUE(within_a_minute([&] { return fork_of(victim, w.token, "up2").status == 201; })) << victim.output();
    // The live server serves on.
    auto landed = vtest::git_cli::run(client.g + "push -q " + quote(w.remote(live)) + " main");
    EXPECT_EQ(landed.status, 0) << landed.out << live.output();
    EXPECT_EQ(rev(w.mine_dir, "refs/heads/main"), client.tip);
}

// A multipart body of `parts` (name, filename or empty for a text part, bytes), cut where `held_from` bytes of
// the last part's bytes remain: the first piece is sent with the head, the rest when the test lets it go.
struct Multipart {
    static constexpr const char* kBoundary = "lease-faces";
    std::string first, rest;
    Multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts, std::size_t held_from = 0) {
        std::string body;
        for (const auto& [name, filename, bytes] : parts) {
            body += std::string("--") + kBoundary + "\r\ncontent-disposition: form-data; name=\"" + name + "\"";
            if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\ncontent-type: application/octet-stream";
            body += "\r\n\r\n" + bytes + "\r\n";
        }
        body += std::string("--") + kBoundary + "--\r\n";
        const std::size_t cut = held_from == 0 ? body.size() : body.size() - held_from;
        first = body.substr(0, cut);
        rest = body.substr(cut);
    }
    std::string whole() const { return first + rest; }
    std::string type() const { return std::string("multipart/form-data; boundary=") + kBoundary; }
};

// An MCP tool call with bob's token.
vtest::HttpResponse mcp_call(const vtest::ServerProcess& srv, const std::string& token, const std::string& tool, const std::string& args) {
    vtest::HttpRequest req;
    req.method = "POST";
    req.target = "/api/v1/mcp";
    req.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
    return srv.request(req);
}

// A server whose lease is held from renewal refuses, on every face, the work that would stage or store a file or
// start a fork, each in its face's words: REST and the pages 503 with the refusal's sentence, MCP the tool's error.
// A body that came in while the server was still usable is refused where its file would be placed, once the
// server no longer is, and leaves no upload, thread or fork behind.
TEST(ServerLease, EveryFaceRefusesUploadsAndForksOnceTheLeaseIsNotRenewed) {
    VTEST_REQUIRE_PG();
    Scene w;
    vtest::ServerProcess victim(w.options("lease_faces", {"--server-lease", "12s", "--database-lock-timeout", "600s"}));
    const std::string victim_id = psql(w.url, "select id from server_lease order by started_at desc limit 1");
    const std::string bob_uuid = psql(w.url, "select uuid from user_ where username = 'bob'");
    const std::string thread = psql(w.url, "select number from repo_thread");
    webtest::Browser browser(victim);
    browser.set_session({{"user_uuid", bob_uuid}});
    const std::string csrf = browser.csrf_token("/bob/mine/uploads/new");
    ASSERT_FALSE(csrf.empty());
    const std::string fork_csrf = browser.csrf_token("/ann/up/fork");
    ASSERT_FALSE(fork_csrf.empty());
    const std::string uploads_text = "This server is not taking uploads now; retry shortly.";
    const std::string work_text = "This server is not taking new work; retry shortly.";

    // Page bodies held half sent while the server is usable: each has begun staging its file.
    const std::string big(300000, 'q');
    const Multipart page_upload({{"csrf_token", "", csrf}, {"file", "a.bin", big}}, 100000);
    const Multipart page_attach({{"csrf_token", "", csrf}, {"thread_number", "", thread}, {"file", "b.bin", big}}, 100000);
    const Multipart thread_form({{"csrf_token", "", csrf},
                                 {"title", "", "with a file"},
                                 {"body", "", "b"},
                                 {"kind", "", "task"},
                                 {"status", "", "open"},
                                 {"priority", "", "now"},
                                 {"size", "", "small"},
                                 {"attachment_file", "c.bin", big}},
                                100000);
    auto held_page = [&](const std::string& target, const Multipart& m) {
        return std::make_unique<HeldRequest>(
            victim.port(),
            "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncookie: " + browser.cookie_header() + "\r\ncontent-type: " + m.type() +
                "\r\ncontent-length: " + std::to_string(m.whole().size()) + "\r\nconnection: close\r\n\r\n",
            m.first);
    };
    struct Held {
        std::string what;
        std::unique_ptr<HeldRequest> request;
        std::string rest;
        std::string text;
    };
    std::vector<Held> held;
    HeldUpload rest_upload(victim.port(), w.token);
    held.push_back({"a REST upload", nullptr, rest_upload.rest, uploads_text});
    held.push_back({"the page upload", held_page("/bob/mine/uploads", page_upload), page_upload.rest, uploads_text});
    held.push_back({"the page upload-and-attach", held_page("/bob/mine/attachments/upload", page_attach), page_attach.rest, uploads_text});
    held.push_back({"a new thread's file", held_page("/bob/mine/threads/new", thread_form), thread_form.rest, uploads_text});
    const fs::path staging = w.staging() / ("by-" + victim_id);
    ASSERT_TRUE(within_a_minute([&] { return files_in(staging).size() == held.size(); })) << victim.state();

    std::optional<LockHolder> holder(std::in_place, w.url,
                                     LockHolder::Taking{"select 1 from server_lease where id = '" + victim_id + "' for update"});
    vtest::HttpRequest probe;
    probe.method = "POST";
    probe.target = "/api/v1/users/bob/repos/spare/uploads";
    probe.headers = {{"authorization", "Bearer " + w.token}, {"content-type", Multipart({}).type()}};
    probe.body = Multipart({{"file", "p.txt", "p"}}).whole();
    ASSERT_TRUE(within_a_minute([&] { return victim.request(probe).status == 503; })) << holder->state();

    // Each face's fresh request: its status, and the words its answer carries.
    struct Case {
        std::string what;
        std::function<vtest::HttpResponse()> send;
        int status;
        std::string text;
    };
    const Multipart one({{"file", "one.txt", "one"}});
    const Multipart two({{"file", "x.txt", "x"}, {"file", "y.txt", "y"}});
    auto api = [&](const std::string& target, const Multipart& m) {
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = target;
        req.headers = {{"authorization", "Bearer " + w.token}, {"content-type", m.type()}};
        req.body = m.whole();
        return victim.request(req);
    };
    auto page = [&](const std::string& target, const Multipart& m) {
        return browser.send("POST", target, m.whole(), {{"content-type", m.type()}});
    };
    const std::vector<Case> cases = {
        {"a REST upload", [&] { return api("/api/v1/users/bob/repos/mine/uploads", one); }, 503, uploads_text},
        {"a REST upload group", [&] { return api("/api/v1/users/bob/repos/mine/upload-groups", two); }, 503, uploads_text},
        {"a REST fork", [&] { return fork_of(victim, w.token, "up"); }, 503, work_text},
        {"the page upload",
         [&] {
             return page("/bob/mine/uploads", Multipart({{"csrf_token", "", csrf}, {"file", "a.txt", "a"}}));
         },
         503, uploads_text},
        {"the page upload-and-attach",
         [&] {
             return page("/bob/mine/attachments/upload",
                         Multipart({{"csrf_token", "", csrf}, {"thread_number", "", thread}, {"file", "b.txt", "b"}}));
         },
         503, uploads_text},
        {"a new thread's form",
         [&] {
             return page("/bob/mine/threads/new", Multipart({{"csrf_token", "", csrf},
                                                             {"title", "", "t2"},
                                                             {"body", "", "b"},
                                                             {"kind", "", "task"},
                                                             {"status", "", "open"},
                                                             {"priority", "", "now"},
                                                             {"size", "", "small"},
                                                             {"attachment_file", "c.txt", "c"}}));
         },
         503, uploads_text},
        {"the page fork form",
         [&] {
             return browser.post_form("/ann/up/fork",
                                      {{"csrf_token", fork_csrf}, {"name", "up"}, {"slug", "up"}, {"owner", "user:" + bob_uuid}});
         },
         503, work_text},
        {"the MCP upload tool",
         [&] {
             return mcp_call(victim, w.token, "create_file_upload", R"({"repo":"bob/mine","filename":"m.txt","content_base64":"bQ=="})");
         },
         200, uploads_text},
        {"the MCP upload group tool",
         [&] {
             return mcp_call(
                 victim, w.token, "create_file_upload_group",
                 R"({"repo":"bob/mine","files":[{"filename":"x.txt","content_base64":"eA=="},{"filename":"y.txt","content_base64":"eQ=="}]})");
         },
         200, uploads_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = c.send();
        EXPECT_EQ(got.status, c.status) << got.body;
        EXPECT_NE(got.body.find(c.text), std::string::npos) << got.body;
        if (c.status == 200) { EXPECT_NE(got.body.find("\"isError\":true"), std::string::npos) << got.body; }
    }

    // The bodies that came in while it was usable are refused where their files would be placed.
    for (auto& h : held) {
        SCOPED_TRACE(h.what);
        const HeldRequest& r = h.request ? *h.request : *rest_upload.request;
        r.send(h.rest);
        const std::string answer = r.answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
        EXPECT_NE(answer.find(h.text), std::string::npos) << answer;
    }
    // The probe's uploads, sent until the first refusal, went to bob's spare.
    EXPECT_EQ(psql(w.url, "select count(*) from file_upload f join repo r on r.id = f.repo_id where r.slug = 'mine'"), "0");
    EXPECT_EQ(psql(w.url, "select count(*) from repo_fork"), "0");
    EXPECT_EQ(psql(w.url, "select count(*) from repo_thread"), "1");
    EXPECT_EQ(psql(w.url, "select count(*) from repo where slug = 'up' and created_by_id = (select id from user_ where username = 'bob')"),
              "0");
}

// A server whose lease is held from renewal moves no branch and no HEAD, and says so on every face as it says it
// for its other work: REST and the pages 503 "server_not_leased" with the refusal's sentence, MCP the tool's
// error in the same words. The pull stays open, its branch and HEAD where they were, no merge intent left.
TEST(ServerLease, EveryFaceRefusesMergesAndDefaultBranchesOnceTheLeaseIsNotRenewed) {
    VTEST_REQUIRE_PG();
    Scene w;
    vtest::ServerProcess victim(w.options("lease_moves", {"--server-lease", "12s", "--database-lock-timeout", "600s"}));
    const std::string victim_id = psql(w.url, "select id from server_lease order by started_at desc limit 1");
    const std::string ann_uuid = psql(w.url, "select uuid from user_ where username = 'ann'");
    const std::string up_uuid = psql(w.url, "select uuid from repo where slug = 'up'");
    const std::string up_name = psql(w.url, "select name from repo where slug = 'up'");
    const std::string pull = psql(w.url, "select number from repo_pull");
    const std::string main_before = rev(w.up_dir, "refs/heads/main");
    webtest::Browser browser(victim);
    browser.set_session({{"user_uuid", ann_uuid}});
    const std::string csrf = browser.csrf_token("/ann/up/pulls/" + pull);
    ASSERT_FALSE(csrf.empty());

    std::optional<LockHolder> holder(std::in_place, w.url,
                                     LockHolder::Taking{"select 1 from server_lease where id = '" + victim_id + "' for update"});
    const vtest::HttpRequest probe = upload_probe(w.token);
    ASSERT_TRUE(within_a_minute([&] { return victim.request(probe).status == 503; })) << holder->state();

    const std::string text = "This server is not taking new work; retry shortly.";
    auto api = [&](const std::string& method, const std::string& target, const std::string& body) {
        vtest::HttpRequest req;
        req.method = method;
        req.target = target;
        req.headers = {{"authorization", "Bearer " + w.ann_token}, {"content-type", "application/json"}};
        req.body = body;
        return victim.request(req);
    };
    struct Case {
        std::string what;
        std::function<vtest::HttpResponse()> send;
        int status;
        std::string body;  // the whole answer for REST and MCP; a part of the page
    };
    const std::vector<Case> cases = {
        {"a REST merge", [&] { return api("POST", "/api/v1/users/ann/repos/up/pulls/" + pull + "/merge", "{}"); }, 503,
         R"({"error":"server_not_leased","detail":")" + text + R"("})"},
        {"the MCP merge tool",
         [&] { return mcp_call(victim, w.ann_token, "merge_pull", R"({"repo":"ann/up","pull_number":)" + pull + "}"); }, 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":")" + text + R"(","type":"text"}],"isError":true}})"},
        {"the page merge form",
         [&] {
             return browser.post_form("/ann/up/pulls/" + pull + "/merge", {{"csrf_token", csrf}});
         },
         503, text},
        {"a REST default branch", [&] { return api("PUT", "/api/v1/users/ann/repos/up", R"({"default_branch":"feature"})"); }, 503,
         R"({"error":"server_not_leased","detail":")" + text + R"("})"},
        {"the MCP repository tool",
         [&] { return mcp_call(victim, w.ann_token, "update_repo", R"({"repo":"ann/up","default_branch":"feature"})"); }, 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":")" + text + R"(","type":"text"}],"isError":true}})"},
        {"the settings page",
         [&] {
             return browser.post_form("/profile/repos/" + up_uuid, {{"name", up_name},
                                                                    {"description", ""},
                                                                    {"about", ""},
                                                                    {"slug", "up"},
                                                                    {"visibility", "public"},
                                                                    {"default_branch", "feature"},
                                                                    {"csrf_token", csrf}});
         },
         503, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = c.send();
        EXPECT_EQ(got.status, c.status) << got.body;
        if (c.status == 503 && c.body != text) {
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.header("retry-after").value_or(""), "5");
        } else if (c.status == 503) {
            EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
        } else {
            EXPECT_EQ(got.body, c.body);
        }
    }
    EXPECT_EQ(psql(w.url, "select status from repo_pull"), "open");
    EXPECT_EQ(psql(w.url, "select count(*) from repo_pull_merge_intent"), "0");
    EXPECT_EQ(psql(w.url, "select default_branch from repo where slug = 'up'"), "main");
    EXPECT_EQ(rev(w.up_dir, "refs/heads/main"), main_before);
    EXPECT_EQ(sh("git -C " + quote(w.up_dir) + " symbolic-ref HEAD"), "refs/heads/main\n");
}

// A new repository is this server's work too: while its lease is held from renewal, REST and the personal, the
// team's and the staff's creation pages answer 503 "server_not_leased" with the sentence its other work has,
// and no row, event or directory of it is left.
TEST(ServerLease, EveryFaceRefusesANewRepositoryOnceTheLeaseIsNotRenewed) {
    VTEST_REQUIRE_PG();
    Scene w;
    std::string crew_uuid, sam_uuid;
    {
        vtest::World world(vtest::WorldOptions{.database_url = w.url});
        auto ann = world.run(models::user::find_by_username(world.db(), "ann"));
        ASSERT_TRUE(ann.has_value());
        crew_uuid = world.team("crew", {{*ann, models::TeamMemberRole::Member}}).uuid.to_string();
        sam_uuid = world.user("sam", {.staff = true}).uuid.to_string();
    }
    vtest::ServerProcess victim(w.options("lease_creates", {"--server-lease", "12s", "--database-lock-timeout", "600s"}));
    const std::string victim_id = psql(w.url, "select id from server_lease order by started_at desc limit 1");
    webtest::Browser ann_pages(victim), sam_pages(victim);
    ann_pages.set_session({{"user_uuid", psql(w.url, "select uuid from user_ where username = 'ann'")}});
    sam_pages.set_session({{"user_uuid", sam_uuid}});
    const std::string ann_csrf = ann_pages.csrf_token("/profile/repos/new");
    const std::string sam_csrf = sam_pages.csrf_token("/profile/repos/new");
    ASSERT_FALSE(ann_csrf.empty());
    ASSERT_FALSE(sam_csrf.empty());
    const auto repo_dirs = [&] { return sh("find " + quote(w.repos().string()) + " -mindepth 2 -maxdepth 2 -type d | sort"); };
    const std::string dirs_before = repo_dirs();

    std::optional<LockHolder> holder(std::in_place, w.url,
                                     LockHolder::Taking{"select 1 from server_lease where id = '" + victim_id + "' for update"});
    const vtest::HttpRequest probe = upload_probe(w.token);
    ASSERT_TRUE(within_a_minute([&] { return victim.request(probe).status == 503; })) << holder->state();

    const std::string text = "This server is not taking new work; retry shortly.";
    const auto form = [](const std::string& csrf, const std::string& slug) -> std::vector<std::pair<std::string, std::string>> {
        return {{"name", slug},           {"description", ""},        {"about", ""},       {"slug", slug},
                {"visibility", "public"}, {"default_branch", "main"}, {"csrf_token", csrf}};
    };
    struct Case {
        std::string what, slug;
        std::function<vtest::HttpResponse()> send;
        std::string body;  // the whole answer for REST; a part of the page
    };
    const std::vector<Case> cases = {
        {"REST", "lease-rest",
         [&] {
             vtest::HttpRequest req;
             req.method = "POST";
             req.target = "/api/v1/users/ann/repos";
             req.headers = {{"authorization", "Bearer " + w.ann_token}, {"content-type", "application/json"}};
             req.body = R"({"name":"Fresh","slug":"lease-rest","visibility":"public","default_branch":"main"})";
             return victim.request(req);
         },
         R"({"error":"server_not_leased","detail":")" + text + R"("})"},
        {"the personal page", "lease-mine", [&] { return ann_pages.post_form("/profile/repos/new", form(ann_csrf, "lease-mine")); }, text},
        {"the team's page", "lease-ours",
         [&] { return ann_pages.post_form("/profile/teams/" + crew_uuid + "/repos/new", form(ann_csrf, "lease-ours")); }, text},
        {"the staff page", "lease-staff",
         [&] { return sam_pages.post_form("/staff/teams/" + crew_uuid + "/repos/new", form(sam_csrf, "lease-staff")); }, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = c.send();
        EXPECT_EQ(got.status, 503) << got.body;
        if (c.body != text) {
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.header("retry-after").value_or(""), "5");
        } else {
            EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
        }
        EXPECT_EQ(psql(w.url, "select count(*) from repo where slug = '" + c.slug + "'"), "0");
    }
    EXPECT_EQ(psql(w.url, "select count(*) from event where kind = 'repo-created'"), "0");
    EXPECT_EQ(repo_dirs(), dirs_before) << "a directory was made for a repository not stored";
}

// Runs `f` whatever ends the test: declared after what waits on a hold, it lets the hold go first.
struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
};

// A file the test holds locked so that a reference transaction of the server waits at a step (VOSKARN_REF_TX_HOLD).
struct TxHold {
    vtest::TempDir dir;
    std::string path = dir / "hold";
    int fd = -1;
    explicit TxHold(const char* step) : step_(step) {
        std::ofstream(path) << "";
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ((::flock)(fd, LOCK_EX), 0);
    }
    std::map<std::string, std::string> env() const { return {{"VOSKARN_REF_TX_HOLD", std::string(step_) + ":" + path}}; }
    bool reached() const { return fs::exists(path + ".reached"); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~TxHold() { release(); }

private:
    const char* step_;
};

// A live push's transaction, held with its locks taken, has its lock's time set ten minutes back: neither
// `voskarn-adm repack-repos` nor the servers' passes take it, and the push lands whole.
TEST(ServerLease, ALivePushsLockWithItsTimeSteppedBackSurvivesTheSweeps) {
    VTEST_REQUIRE_PG();
    Scene w;
    TxHold hold("locked");
    vtest::ServerProcess other(w.options("lease_lock_other"));
    auto pusher_options = w.options("lease_lock_pusher");
    pusher_options.env = hold.env();
    vtest::ServerProcess pusher(pusher_options);

    Client client(w.mine_dir);
    auto pushed = std::async(std::launch::async,
                             [&] { return vtest::git_cli::run(client.g + "push -q " + quote(w.remote(pusher)) + " main main:t4"); });
    AtExit let_go{[&] { hold.release(); }};
    ASSERT_TRUE(within_a_minute([&] { return hold.reached(); })) << pusher.state();
    const fs::path locks[] = {fs::path(w.mine_dir) / "refs/heads/main.lock", fs::path(w.mine_dir) / "refs/heads/t4.lock"};
    for (const auto& l : locks) {
        ASSERT_TRUE(fs::exists(l)) << l;
        fs::last_write_time(l, fs::last_write_time(l) - std::chrono::seconds(600));
    }
    vtest::TempDir tmp;
    auto swept = vtest::run_program(vtest::program_path("voskarn-adm"),
                                    {"repack-repos", "--repos-dir", w.repos().string(), "--lock-file", tmp / "repack.lock"},
                                    {{"DATABASE_URL", w.url}});
    EXPECT_EQ(swept.status, 0) << swept.err;
    EXPECT_TRUE(a_pass_ran(w.url, w.repos() / ".spool"));
    for (const auto& l : locks) EXPECT_TRUE(fs::exists(l)) << l;

    hold.release();
    auto push = pushed.get();
    EXPECT_EQ(push.status, 0) << push.out;
    EXPECT_EQ(rev(w.mine_dir, "refs/heads/main"), client.tip);
    EXPECT_EQ(rev(w.mine_dir, "refs/heads/t4"), client.tip);
}

// A merge killed while it holds its branch's lock leaves refs/heads/main.lock; the older server that runs on
// removes it once the killed one is judged ended (its lease lapsed), after which a push to main lands there.
TEST(ServerLease, AMergeKilledInItsReferenceUpdateLeavesALockTheOlderServerRemoves) {
    VTEST_REQUIRE_PG();
    Scene w;
    const std::string ann_token = w.ann_token;
    vtest::ServerProcess older(w.options("lease_merge_older"));
    TxHold hold("locked");
    auto merger_options = w.options("lease_merge_killed", {"--server-lease", "6s"});
    merger_options.env = hold.env();
    std::optional<vtest::ServerProcess> merger(std::in_place, merger_options);
    const std::string merger_id = psql(w.url, "select id from server_lease order by started_at desc limit 1");

    auto answer = std::async(std::launch::async, [&] {
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = "/api/v1/users/ann/repos/up/pulls/1/merge";
        req.headers = {{"authorization", "Bearer " + ann_token}, {"content-type", "application/json"}};
        req.body = "{}";
        try {
            return merger->request(req).status;
        } catch (const std::exception&) { return 0; }
    });
    AtExit let_go{[&] { hold.release(); }};
    ASSERT_TRUE(within_a_minute([&] { return hold.reached(); })) << merger->state();
    const fs::path lock = fs::path(w.up_dir) / "refs/heads/main.lock";
    ASSERT_TRUE(fs::exists(lock));
    ::kill(merger->pid(), SIGKILL);
    answer.wait();
    merger.reset();
    hold.release();
    EXPECT_TRUE(fs::exists(lock)) << "the lock outlives the killed merge";

    ASSERT_TRUE(within_a_minute([&] { return !fs::exists(lock); }))
        << older.output()
        << vtest::git_cli::run("ls -la " + quote(w.repos() / ".spool") + "; head " + quote(w.repos() / ".spool") + "/voskarn-ref-locks-*")
               .out
        << psql(w.url,
                "select string_agg(id || ' ' || lease_until::text || ' ' || coalesce(swept_at::text, '-'), ' | ') from server_lease");
    EXPECT_EQ(psql(w.url, "select lease_until < now() from server_lease where id = '" + merger_id + "'"), "t");
    Client client(w.up_dir);
    const std::string remote = "http://x:" + ann_token + "@127.0.0.1:" + std::to_string(older.port()) + "/ann/up.git";
    auto pushed = vtest::git_cli::run(client.g + "push -q " + quote(remote) + " main");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(rev(w.up_dir, "refs/heads/main"), client.tip);
}

}  // namespace
