// The staging place's sweep: the folder of a server that has ended goes with every body in it, a running
// server's stays whatever its age; files staged in the place itself (before servers had folders) go once older
// than the time given for them, and not at all without one; anything else stays.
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
    const std::string gone = runtime::server_marks::draw_id(), live = runtime::server_marks::draw_id();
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

    const runtime::server_marks::Ended ended{{gone}, ""};
    // Without a time for what names no server, only the ended server's folder goes.
    EXPECT_EQ(files::sweep_staging(root, ended, std::nullopt), 2u);
    EXPECT_FALSE(fs::exists(gone_dir));
    EXPECT_TRUE(fs::exists(left));
    staged(gone_dir, "upload-A", 0s);
    EXPECT_EQ(files::sweep_staging(root, ended, started), 2u);
    EXPECT_FALSE(fs::exists(gone_dir));
    EXPECT_TRUE(fs::exists(reading_long));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(reading));
    EXPECT_TRUE(fs::exists(root / "a-directory"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(root / "a-link"));
    // A missing staging place (nothing was ever uploaded) sweeps nothing.
    EXPECT_EQ(files::sweep_staging(tmp / "none", ended, started), 0u);
}

// A server stages into a folder of its own, named after its id; with none, into the place itself.
TEST(FilesStagingSweep, AServerStagesInAFolderNamedAfterItsId) {
    vtest::TempDir tmp;
    const fs::path uploads = tmp / "uploads";
    EXPECT_EQ(files::staging_dir(uploads), files::staging_root(uploads));
    const std::string id = runtime::server_marks::draw_id();
    runtime::server_marks::set_own_id(id);
    const fs::path own = files::staging_dir(uploads);
    EXPECT_EQ(own.parent_path(), files::staging_root(uploads));
    EXPECT_EQ(runtime::server_marks::owner_of_folder(own.filename().string()), id);
    runtime::server_marks::set_own_id("");
    EXPECT_EQ(files::staging_dir(uploads), files::staging_root(uploads));
}

}  // namespace
