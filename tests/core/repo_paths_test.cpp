/*
 * Checks how repository locations are spelled: the clone URL, the directory on disk and the path
 * inside a tree. Each test feeds literal input to one or two functions and compares the exact
 * result. The functions share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "core/clone_url.hpp"
#include "core/repo_dir.hpp"
#include "core/tree_path.hpp"

namespace {

TEST(CloneUrl, OwnerPathSlashesCarryNoMeaning) {
    for (std::string_view owner : {"/teams/core", "teams/core/", "//teams/core//"})
        EXPECT_EQ(core::clone_url::clone_url("https://git.example/", owner, "web"), "https://git.example/teams/core/web.git");
    EXPECT_EQ(core::clone_url::clone_url("https://host/forge/", core::clone_url::user_owner_path("alice"), "notes"),
              "https://host/forge/alice/notes.git");
    // The repository name is percent-encoded: space, ? and # become %20, %3F and %23. Left raw,
    // the last two would start a query or a fragment.
    EXPECT_EQ(core::clone_url::clone_url("https://host/forge/", "/alice", "a b?#"), "https://host/forge/alice/a%20b%3F%23.git");
}

TEST(RepoDir, BucketsByUuidPrefix) {
    auto uuid = base::uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    ASSERT_TRUE(uuid);
    // The upper-case input comes out in lower case, and the bucket is its first three digits, 3f2.
    EXPECT_EQ(core::repo_dir_path("/srv/repos", *uuid), std::filesystem::path("/srv/repos/3f2/3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
}

TEST(TreePath, NormaliseAndJoin) {
    using core::tree_path::join_repo_path;
    using core::tree_path::normalize_repo_path;
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"docs/", "docs"},
        {"/src/main.c/", "src/main.c"},
        {"a/.b", "a/.b"},
        {"a..b", "a..b"},
        {"a//b", std::nullopt},
        {"./a", std::nullopt},
        {"a/.", std::nullopt},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"a\\b", std::nullopt},
        {std::string_view("a\0b", 3), std::nullopt},
    };
    // Outer slashes are stripped, but an empty, . or .. segment inside is refused.
    for (const auto& c : cases) {
        auto got = normalize_repo_path(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error(), "invalid repository path");
        }
    }
    EXPECT_EQ(join_repo_path("docs", "README.md").value(), "docs/README.md");
    EXPECT_EQ(join_repo_path("", "README.md").value(), "README.md");
    EXPECT_FALSE(join_repo_path("docs", ".."));
}

}  // namespace
