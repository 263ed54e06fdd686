// What a test leaves in the cluster: a server case drops the database made for its server once the server has
// stopped, and a test process drops every database it made and left when it ends, so that a developer's own
// cluster, which outlives the runs, does not fill with copies of the template.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"

using namespace vtest::git_cli;

namespace {

bool database_exists(const std::string& name) {
    return sh("psql -X -qAt " + quote(vtest::cluster_url()) + " -c " +
              quote("select count(*) from pg_database where datname = '" + name + "'")) == "1\n";
}

TEST(TestDatabases, AServerDropsItsDatabaseAndAProcessDropsWhatItLeft) {
    VTEST_REQUIRE_PG();
    std::string name;
    {
        vtest::ServerProcess server(vtest::ServerProcess::Options{.tag = "drops_its_own"});
        name = vtest::database_name(server.database_url());
        ASSERT_TRUE(database_exists(name)) << name;
    }
    EXPECT_FALSE(database_exists(name)) << name << " outlived its server";

    // Another process of this suite makes a database and ends without dropping it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto child = run(quote(self) + " --gtest_also_run_disabled_tests --gtest_filter=TestDatabases.DISABLED_MakesOneAndLeavesIt");
    ASSERT_EQ(child.status, 0) << child.out;
    const auto at = child.out.find("made database ");
    ASSERT_NE(at, std::string::npos) << child.out;
    const std::string left = child.out.substr(at + 14, child.out.find('\n', at) - at - 14);
    EXPECT_FALSE(database_exists(left)) << left << " outlived the process that made it";
}

// Run by the case above in a process of its own.
TEST(TestDatabases, DISABLED_MakesOneAndLeavesIt) {
    VTEST_REQUIRE_PG();
    const std::string name = vtest::database_name(vtest::fresh_database("left_behind"));
    ASSERT_TRUE(database_exists(name));
    std::printf("made database %s\n", name.c_str());
    std::fflush(stdout);
}

}  // namespace
