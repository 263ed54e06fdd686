// The built program refuses malformed maintenance command lines with status 2 before doing anything.
#include <gtest/gtest.h>

#include "adm_fixture.hpp"

namespace {

TEST(MaintenanceCommands, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"repack-repos", "--repos-dir", "d", "--mode", "fast"},
        {"repack-repos", "--repos-dir", "d", "--jobs", "many"},
        {"reconcile-pulls", "--database-url", "postgres://x/y", "--all"},                       // no --actor
        {"reconcile-pulls", "--database-url", "postgres://x/y", "--actor", "a"},                // neither --all nor a value
        {"reconcile-pulls", "--database-url", "postgres://x/y", "--actor", "a", "--all", "r"},  // both
        {"sync-repo-heads", "--database-url", "postgres://x/y", "extra"},
        {"sync-repo-heads"},  // no database URL
        {"update-repos-disk-size", "--database-url", "postgres://x/y"},
        {"update-repos-disk-size", "--database-url", "postgres://x/y", "--all", "--batch", "-1"},
    };
    for (const auto& args : cases) {
        auto run = admtest::run_adm(args);
        EXPECT_EQ(run.status, 2) << args[0] << " " << args.back() << "\n" << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
