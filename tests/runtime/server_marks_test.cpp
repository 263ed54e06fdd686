// Servers started together over one repositories directory: each one's mark stays its own while another's
// sweep reads the marks at the same moment. The moments come from the system calls themselves: this program's
// own `flock` stands in front of the C library's and, when armed, runs another server's reading of the marks
// at the exact point of the call (a mark just made, a stale mark just locked).
#include "runtime/server_marks.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>

#include "vtest/git_cli.hpp"

namespace {

// What runs, once, inside the next flock call of the kind armed for, before or after the real call.
struct Armed {
    int operation = 0;
    bool after = false;
    std::function<void()> act;
};
std::optional<Armed> g_armed;
bool g_inside = false;

}  // namespace

extern "C" int flock(int fd, int operation) {
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (g_inside || !g_armed || g_armed->operation != operation) return real(fd, operation);
    Armed armed = std::move(*g_armed);
    g_armed.reset();
    g_inside = true;
    if (!armed.after) armed.act();
    const int result = real(fd, operation);
    if (armed.after) armed.act();
    g_inside = false;
    return result;
}

namespace {

namespace fs = std::filesystem;
namespace marks = runtime::server_marks;

fs::path own_mark(const fs::path& repos) { return marks::marks_dir(repos) / ("server-" + std::to_string(::getpid())); }

// Whether some process holds the lock of the file at `path` (a lock taken through another descriptor of this
// process counts as well).
bool locked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

TEST(ServerMarks, AMarkBeingTakenIsNeverSweptAsAnEndedServers) {
    vtest::TempDir t;
    const fs::path repos = t / "repos";
    fs::create_directories(repos);
    // Another server reads the marks between this one making its mark and locking it.
    g_armed = Armed{LOCK_EX, false, [&] {
                        marks::oldest_running_start(repos);
                        marks::remove_ended(marks::ended_marks(repos));
                    }};
    auto mark = marks::ServerMark::take(repos);
    EXPECT_FALSE(g_armed) << "the mark was never locked";
    g_armed.reset();
    ASSERT_TRUE(mark) << mark.error();
    ASSERT_TRUE(fs::exists(own_mark(repos)));
    EXPECT_TRUE(locked(own_mark(repos)));
    // The other server counts this one as running from its start.
    EXPECT_EQ(marks::running_before(repos, mark->started() + std::chrono::seconds(1)), 1u);
    EXPECT_TRUE(marks::is_running(repos, mark->id()));
    // Nothing of the making is left beside the mark.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(marks::marks_dir(repos))) {
        ++entries;
        EXPECT_EQ(e.path(), own_mark(repos));
    }
    EXPECT_EQ(entries, 1u);
}

TEST(ServerMarks, AStaleMarkSweptWhileANewServerOfItsIdTakesTheNameLeavesTheNewMark) {
    vtest::TempDir t;
    const fs::path repos = t / "repos";
    fs::create_directories(marks::marks_dir(repos));
    // What an ended process of this process id left: a mark nobody holds.
    std::ofstream(own_mark(repos)) << "";
    std::optional<std::expected<marks::ServerMark, std::string>> taken;
    // Another server's sweep has read the stale mark as ended, swept what its server left and locked it again
    // to remove it; before it does, this process starts as a server.
    const auto ended = marks::ended_marks(repos);
    ASSERT_EQ(ended.size(), 1u);
    g_armed = Armed{LOCK_EX | LOCK_NB, true, [&] { taken.emplace(marks::ServerMark::take(repos)); }};
    marks::remove_ended(ended);
    EXPECT_FALSE(g_armed) << "the sweep never locked the stale mark";
    g_armed.reset();
    ASSERT_TRUE(taken && *taken) << (taken ? taken->error() : "no server started");
    EXPECT_TRUE(fs::exists(own_mark(repos))) << "the sweep removed the new server's mark";
    EXPECT_TRUE(locked(own_mark(repos)));
    EXPECT_TRUE(marks::is_running(repos, (*taken)->id()));
}

// A mark nobody holds counts for nothing, and stays for a sweep to find until one removes it; so does the
// mark of a server that let it go as it ended, found under its server's id. A held one is never found ended.
TEST(ServerMarks, AMarkOfAnEndedServerCountsForNothingAndStaysUntilASweepRemovesIt) {
    vtest::TempDir t;
    const fs::path repos = t / "repos";
    fs::create_directories(marks::marks_dir(repos));
    const fs::path stale = marks::marks_dir(repos) / "server-999999999";
    std::ofstream(stale) << "";
    const auto before = std::chrono::system_clock::now();
    EXPECT_GE(marks::oldest_running_start(repos), before - std::chrono::seconds(1));
    EXPECT_EQ(marks::running_before(repos, std::chrono::system_clock::now() + std::chrono::hours(1)), 0u);
    EXPECT_TRUE(fs::exists(stale));
    std::string id;
    {
        auto mark = marks::ServerMark::take(repos);
        ASSERT_TRUE(mark) << mark.error();
        id = mark->id();
        ASSERT_EQ(marks::ended_marks(repos).size(), 1u);
        EXPECT_EQ(marks::ended_marks(repos)[0].path, stale);
    }
    EXPECT_FALSE(marks::is_running(repos, id));
    auto ended = marks::ended_marks(repos);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [&](const auto& m) { return m.server_id == id && m.path == own_mark(repos); }));
    marks::remove_ended(ended);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(own_mark(repos)));
}

}  // namespace

// What names a server's leftovers is read back to the id it was made with, and nothing else is: a name made
// before names carried their server (six characters after the prefix), or a near miss, names no server.
TEST(ServerMarks, NamesCarryTheIdTheyWereMadeWithAndOthersNone) {
    struct Case {
        std::string name;
        std::optional<std::string> owner;
    };
    const Case in_names[] = {
        {"voskarn-fork-123@-4638838787996282876-Ab12Cd", "123@-4638838787996282876"},
        {"voskarn-fork-123@45-Ab12Cd", "123@45"},
        {"voskarn-fork-Ab12Cd", std::nullopt},
        {"voskarn-fork-123@-Ab12Cd", std::nullopt},
        {"voskarn-fork-@45-Ab12Cd", std::nullopt},
        {"voskarn-fork-12x@45-Ab12Cd", std::nullopt},
        {"voskarn-fork-123@45Ab12Cd", std::nullopt},
        {"other-123@45-Ab12Cd", std::nullopt},
    };
    for (const auto& c : in_names) EXPECT_EQ(marks::owner_in_name(c.name, "voskarn-fork-"), c.owner) << c.name;
    const Case folders[] = {
        {"by-123@-45", "123@-45"}, {"by-123", std::nullopt}, {"by-", std::nullopt}, {"server-123", std::nullopt}, {"123@45", std::nullopt},
    };
    for (const auto& c : folders) EXPECT_EQ(marks::owner_of_folder(c.name), c.owner) << c.name;
    EXPECT_EQ(marks::owner_of_folder(marks::own_folder_name("9@-9")), "9@-9");
}

// The process's own id is there from the mark's taking to its end, and this process's work never counts as an
// ended server's, while another id with no mark does.
TEST(ServerMarks, TheOwnIdLastsAsLongAsTheMark) {
    vtest::TempDir t;
    const fs::path repos = t / "repos";
    EXPECT_EQ(marks::own_id(), "");
    std::string id;
    {
        auto mark = marks::ServerMark::take(repos);
        ASSERT_TRUE(mark) << mark.error();
        id = mark->id();
        EXPECT_TRUE(marks::is_server_id(id)) << id;
        EXPECT_EQ(marks::own_id(), id);
        EXPECT_FALSE(marks::has_ended(repos, id));
        EXPECT_TRUE(marks::has_ended(repos, "1@-1"));
    }
    EXPECT_EQ(marks::own_id(), "");
    EXPECT_TRUE(marks::has_ended(repos, id));
}
