// The staging place's sweep: the folder of a server that has ended goes with every body in it, a running
// server's stays whatever its age; files staged in the place itself (before servers had folders) go once older
// than the oldest running server; anything else stays.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "files/staging_sweep.hpp"
#include "files/upload_storage.hpp"
#include "runtime/server_marks.hpp"
#include "vtest/git_cli.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path staged(const fs::path& dir, const std::string& name, fs::file_time_type::duration age) {
    fs::create_directories(dir);
    fs::path p = dir / name;
    std::ofstream(p) << "body";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
}

TEST(FilesStagingSweep, RemovesEndedServersFoldersAndUnownedFilesOlderThanEveryRunningServer) {
    vtest::TempDir tmp;
    const fs::path root = files::staging_root(tmp.path());
    const auto started = std::chrono::system_clock::now() - 1h;
    const std::string gone = "4000010@-5000", live = "4000011@-5000";
    const fs::path gone_dir = root / runtime::server_marks::own_folder_name(gone);
    const fs::path live_dir = root / runtime::server_marks::own_folder_name(live);
    // Staged a moment ago by a server that has ended since: newer than every running server, yet its own.
    staged(gone_dir, "upload-A", 0s);
    staged(gone_dir / "part", "upload-B", 0s);
    // Staged hours ago by a server that still runs: an upload still being read.
    auto reading_long = staged(live_dir, "upload-C", 3h);
    auto left = staged(root, "voskarn-upload-Old001", 2h);
    auto reading = staged(root, "voskarn-upload-New001", 10min);
    fs::create_directories(root / "a-directory");
    fs::last_write_time(root / "a-directory", fs::file_time_type::clock::now() - 2h);
    auto outside = staged(tmp.path(), "kept-outside", 2h);
    fs::create_symlink(outside, root / "a-link");

    std::set<std::string> asked;
    auto ended = [&](const std::string& id) {
        asked.insert(id);
        return id == gone;
    };
    EXPECT_EQ(files::sweep_staging(root, started, ended), 3u);
    EXPECT_EQ(asked, (std::set<std::string>{gone, live}));
    EXPECT_FALSE(fs::exists(gone_dir));
    EXPECT_TRUE(fs::exists(reading_long));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(reading));
    EXPECT_TRUE(fs::exists(root / "a-directory"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(root / "a-link"));
    // A missing staging place (nothing was ever uploaded) sweeps nothing.
    EXPECT_EQ(files::sweep_staging(tmp / "none", started, ended), 0u);
}

// A server stages into a folder of its own, named after the mark it holds; with none held, into the place itself.
TEST(FilesStagingSweep, AServerStagesInAFolderNamedAfterItsMark) {
    vtest::TempDir tmp;
    const fs::path repos = tmp / "repos", uploads = tmp / "uploads";
    EXPECT_EQ(files::staging_dir(uploads), files::staging_root(uploads));
    {
        auto mark = runtime::server_marks::ServerMark::take(repos);
        ASSERT_TRUE(mark) << mark.error();
        const fs::path own = files::staging_dir(uploads);
        EXPECT_EQ(own.parent_path(), files::staging_root(uploads));
        EXPECT_EQ(runtime::server_marks::owner_of_folder(own.filename().string()), mark->id());
    }
    EXPECT_EQ(files::staging_dir(uploads), files::staging_root(uploads));
}

}  // namespace
