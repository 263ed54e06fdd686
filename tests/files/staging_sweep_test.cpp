// The staging place's sweep: files staged before the oldest running server started go, newer ones (an upload
// being read now) and anything that is not a plain file stay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "files/staging_sweep.hpp"
#include "files/upload_storage.hpp"
#include "vtest/git_cli.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path staged(const fs::path& dir, const std::string& name, fs::file_time_type::duration age) {
    fs::path p = dir / name;
    std::ofstream(p) << "body";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
}

TEST(FilesStagingSweep, RemovesOnlyPlainFilesStagedBeforeTheOldestRunningServerStarted) {
    vtest::TempDir tmp;
    const fs::path staging = files::staging_dir(tmp.path());
    fs::create_directories(staging);
    const auto started = std::chrono::system_clock::now() - 1h;
    auto left = staged(staging, "voskarn-upload-Old001", 2h);
    auto reading = staged(staging, "voskarn-upload-New001", 10min);
    fs::create_directories(staging / "a-directory");
    fs::last_write_time(staging / "a-directory", fs::file_time_type::clock::now() - 2h);
    auto outside = staged(tmp.path(), "kept-outside", 2h);
    fs::create_symlink(outside, staging / "a-link");

    EXPECT_EQ(files::sweep_staging(staging, started), 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(reading));
    EXPECT_TRUE(fs::exists(staging / "a-directory"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(staging / "a-link"));
    // A missing staging place (nothing was ever uploaded) sweeps nothing.
    EXPECT_EQ(files::sweep_staging(tmp / "none", started), 0u);
}

}  // namespace
