// Which names a user may give for a pull's source, in a bare repository made with the real git client:
// branches, tags, HEAD and ids their history reaches name something; hidden pull heads, ids only they reach
// and revision syntax name nothing.
#include <gtest/gtest.h>

#include "git/libgit2.hpp"
#include "git/utils/revision.hpp"
#include "vtest/git_cli.hpp"

namespace {

using namespace vtest::git_cli;

TEST(VisibleName, OnlyBranchesTagsHeadAndTheIdsTheyReach) {
    vtest::TempDir tmp;
    std::string work = tmp / "work", bare = tmp / "bare.git";
    sh("git init -q -b main " + quote(work));
    auto commit = [&](const std::string& what) {
        sh("echo " + quote(what) + " > " + quote(work + "/" + what) + " && git -C " + quote(work) + " add -A && git -C " + quote(work) +
           " commit -q -m " + quote(what));
        return rev(work, "HEAD");
    };
    auto first = commit("one");
    auto second = commit("two");
    sh("git -C " + quote(work) + " tag -a v1 -m v1 " + first);
    sh("git -C " + quote(work) + " checkout -q -b hidden");
    auto secret = commit("secret");
    sh("git init -q --bare -b main " + quote(bare));
    sh("git -C " + quote(work) + " push -q " + quote(bare) + " main refs/tags/v1 hidden:refs/pulls/1/head");
    auto tag_object = rev(bare, "refs/tags/v1");

    git::ensure_libgit2();
    auto repo = git::open_bare(bare);
    ASSERT_TRUE(repo);
    struct Case {
        std::string name, expected;  // the object named, "" for nothing
    };
    const Case cases[] = {
        {"main", second},
        {"refs/heads/main", second},
        {"HEAD", second},
        {"v1", tag_object},
        {"refs/tags/v1", tag_object},
        {first, first},
        {second, second},
        {secret, ""},
        {"refs/pulls/1/head", ""},
        {"pulls/1/head", ""},
        {"main~1", ""},
        {"main^", ""},
        {":/one", ""},
        {"main@{0}", ""},
        {second.substr(0, 7), ""},
        {"missing", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto found = git::utils::resolve_visible_name(repo.get(), c.name);
        EXPECT_EQ(found ? found->hex() : "", c.expected) << c.name;
    }
}

}  // namespace
