// A server whose user has Git settings of their own (a home directory with a .gitconfig saying the file system
// ignores letter case and keeps no symbolic links) still gives a repository it creates the settings of the
// file system the repository is on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../shared/api_fixture.hpp"
#include "vtest/git_cli.hpp"

namespace {

TEST(RepoConfig, ANewRepositoryTakesItsFileSystemSettingsFromTheFileSystemNotTheUsersSettings) {
    vtest::TempDir home;
    std::ofstream(home / ".gitconfig") << "[core]\n\tignorecase = true\n\tsymlinks = false\n\tprecomposeunicode = true\n";
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"HOME", home.path()}}, .tag = "repo_config"});
    const std::string token = apitest::make_user(srv, "ann");
    const std::string bare = apitest::public_repo_dir(srv, "ann", token, "cfg");
    ASSERT_FALSE(bare.empty());
    EXPECT_EQ(vtest::git_cli::sh("git config -f " + vtest::git_cli::quote(bare + "/config") + " --list"),
              "core.repositoryformatversion=0\ncore.filemode=true\ncore.bare=true\ncore.logallrefupdates=false\n"
              "core.symlinks=true\ncore.ignorecase=false\ncore.precomposeunicode=false\n");
}

}  // namespace
