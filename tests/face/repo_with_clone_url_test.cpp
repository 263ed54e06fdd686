// The repository answer form: the record's own keys in their order, then the clone URL last.
#include "base/uuid.hpp"
#include "face/repo_with_clone_url.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(CloneUrl, RepositoryAnswerEndsWithItsCloneUrl) {
    models::Repo repo;
    repo.slug = "notes";
    repo.created_by_username.value = "alice";
    auto uuid = base::uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    ASSERT_TRUE(uuid);
    repo.uuid = *uuid;
    auto with = core::clone_url::with_clone_url(repo, "https://git.example/", core::clone_url::user_owner_path("alice"));
    EXPECT_EQ(with.clone_url, "https://git.example/alice/notes.git");
    auto json = with.to_json();
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(std::prev(json.end())->key(), "clone_url");
    EXPECT_EQ(json.at("clone_url").as_string(), "https://git.example/alice/notes.git");
    EXPECT_EQ(json.size(), models::repo::serialize_repo(repo).size() + 1);
}

}  // namespace
