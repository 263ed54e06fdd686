// The start-up's own output, from the built program: what it tells of a database URL it cannot use.
#include <gtest/gtest.h>

#include <string>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"

namespace {

TEST(StartupOutput, AnUnreadableDatabaseUrlIsToldWithItsPasswordMasked) {
    // Strings the database client cannot parse: its fault quotes the string, or the piece it stopped at.
    const std::string urls[] = {
        "postgres://u:sekret@[bad",     "postgres://u@[bad/db?password=sekret",
        "postgres://u:sek%zzret@h/db",  "postgres://u:sekret@h/db?password=sekret&bogus=1",
        "host=h password=sekret bogus", "host=h password='sekret",
    };
    vtest::TempDir dir;
    for (const auto& url : urls) {
        auto run = vtest::run_program(vtest::program_path("voskarn-server"),
                                      {"--base-url", "http://127.0.0.1/", "--database-url", url, "--listen", "127.0.0.1:0", "--repos-dir",
                                       dir.path() + "/repos", "--uploads-dir", dir.path() + "/uploads"},
                                      {{"SESSION_KEY", vtest::new_session_key()}, {"VOSKARN_LOG", "warn"}});
        EXPECT_EQ(run.status, 1) << url << ": " << run.err;
        EXPECT_NE(run.err.find("invalid database URL"), std::string::npos) << url << ": " << run.err;
        for (const char* piece : {"sekret", "sek%zzret"}) EXPECT_EQ(run.err.find(piece), std::string::npos) << url << ": " << run.err;
        EXPECT_EQ(run.out.find("sekret"), std::string::npos) << url << ": " << run.out;
    }
}

}  // namespace
