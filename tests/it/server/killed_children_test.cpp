// A server killed with SIGKILL while a push's `git index-pack` writes into the quarantine: the child ends with
// the server, so nothing writes there once the server is gone, and the next server's start-up sweep leaves the
// quarantine empty. The test stops the child as soon as it runs (a stopped child still dies of the signal the
// server's death sends), so that a child that outlived its server would still be there to see.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "random_blobs.hpp"
#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

namespace {

namespace fs = std::filesystem;
using restart_test::within_a_minute;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

// A fast-import stream of one commit on main holding `files` files of `bytes` pseudo-random hex digits each:
// a pack of tens of megabytes that barely deltas, so that index-pack runs for a while.
std::string big_commit_stream(int files, std::size_t bytes) {
    std::string out;
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 1; i <= files; ++i) out += random_blobs::blob(i, bytes, x);
    out += "commit refs/heads/main\ncommitter Gen <gen@example.org> 1700000000 +0000\ndata 4\nbig\n";
    for (int i = 1; i <= files; ++i) out += "M 100644 :" + std::to_string(i) + " f" + std::to_string(i) + ".txt\n";
    return out + "\n";
}

// A file of /proc, read whole; empty when the process is gone, also while it is read.
std::string read_proc(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The state letter of a process (R, S, T, Z, ...), or none when there is no such process.
std::optional<char> process_state(int pid) {
    const std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
    return text[paren + 2];
}

// A child of `parent` whose command line holds `word`; -1 when there is none.
int child_running(int parent, const std::string& word) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    int found = -1;
    while (dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = read_proc("/proc/" + name + "/stat");
        auto paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(text.substr(paren + 2));
        char state = 0;
        int ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent) continue;
        if (read_proc("/proc/" + name + "/cmdline").find(word) != std::string::npos) {
            found = std::stoi(name);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::size_t quarantine_entries(const std::string& repo_dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(repo_dir + "/objects/quarantine", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// An index-pack child by its id, while it is one (ids come round again once it is gone).
bool is_index_pack(int pid) {
    auto state = process_state(pid);
    if (!state || *state == 'Z') return false;
    return read_proc("/proc/" + std::to_string(pid) + "/cmdline").find("index-pack") != std::string::npos;
}

// Whatever ends the test, a child that outlived its server does not outlive the test.
struct Reaper {
    int pid = -1;
    void resume() const {
        if (pid > 0 && is_index_pack(pid)) ::kill(pid, SIGCONT);
    }
    ~Reaper() {
        if (pid > 0 && is_index_pack(pid)) ::kill(pid, SIGKILL);
    }
};

TEST(KilledServer, ItsGitChildEndsWithItAndTheNextStartSweepsTheQuarantine) {
    VTEST_REQUIRE_PG();
    vtest::TempDir work;
    vtest::ServerProcess::Options first_options;
    first_options.tag = "killed_children";
    first_options.work_dir = work.path();
    auto first = std::make_optional<vtest::ServerProcess>(first_options);
    const std::string url = first->database_url();
    std::string token, repo_dir;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = first->repos_dir();
        auto ann = world.user("ann");
        token = world.token(ann);
        auto repo = world.repo(ann, "big", {.on_disk = true, .empty = true});
        repo_dir = world.repo_dir(repo);
    }
    vtest::TempDir local;
    sh("git init -q --bare " + quote(local / "src.git"));
    std::ofstream(local / "stream") << big_commit_stream(24, 2 * 1024 * 1024);
    sh("git -C " + quote(local / "src.git") + " fast-import --quiet < " + quote(local / "stream") + " 2>&1");

    const std::string remote = "http://x:" + token + "@127.0.0.1:" + std::to_string(first->port()) + "/ann/big.git";
    // No delta search: the client sends the pack fast-import wrote, so even a loaded machine reaches the
    // server's index-pack soon.
    auto push = std::async(std::launch::async, [&] {
        return vtest::git_cli::run("git -c pack.window=0 -C " + quote(local / "src.git") + " push -q " + quote(remote) + " main");
    });
    Reaper child;
    const int server = first->pid();
    ASSERT_TRUE(restart_test::within(std::chrono::minutes(3),
                                     [&] {
                                         child.pid = child_running(server, "index-pack");
                                         return child.pid > 0 && ::kill(child.pid, SIGSTOP) == 0;
                                     }))
        << "no index-pack ran; the push "
        << (push.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? "ended: " + push.get().out : "runs on");
    ::kill(server, SIGKILL);
    push.wait();

    // The child went with its server.
    const bool gone = within_a_minute([&] { return !is_index_pack(child.pid); });
    EXPECT_TRUE(gone) << "index-pack " << child.pid << " outlived its server";
    // Gone, its id may soon name another test's index-pack, or the next server's: nothing is left to end. Looking
    // once more would be a look at whatever holds the id by then.
    if (gone) child.pid = -1;

    // The next server, on the same directories, sweeps what the killed one's push left; nothing comes after.
    vtest::ServerProcess::Options again;
    again.tag = "killed_children_again";
    again.database_url = url;
    again.work_dir = work.path();
    again.env = {{"VOSKARN_LOG", "info"}};
    vtest::ServerProcess second(again);
    EXPECT_TRUE(within_a_minute([&] { return second.output().find("removed leftovers of earlier processes") != std::string::npos; }))
        << second.output();
    // A child that outlived its server writes on now, after the sweep.
    child.resume();
    EXPECT_TRUE(within_a_minute([&] { return !is_index_pack(child.pid); }));
    EXPECT_EQ(quarantine_entries(repo_dir), 0u);
}

}  // namespace
