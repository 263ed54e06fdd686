// The repository answer form: the record's own keys in their order, then the clone URL last.
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "face/repo_with_clone_url.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <iterator>
#include <limits>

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

TEST(CloneUrl, TheAnswerWrittenStraightToTextIsTheObjectsText) {
    auto uuid = [](const char* text) { return *base::uuid::parse(text); };
    models::Repo personal;
    personal.uuid = uuid("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    personal.created_by_uuid = models::UserUuid{uuid("0189a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b")};
    personal.created_by_username.value = "alice";
    personal.name = "Notes";
    personal.slug = "notes";
    personal.default_branch = "main";
    personal.created_at.value =
        std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} + std::chrono::microseconds{1500};

    models::Repo team = personal;
    team.team_id = models::TeamId{7};
    team.team_uuid = models::TeamUuid{uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8")};
    team.team_name = "Core \"team\" \\ ünï \xF0\x9F\x99\x82";
    team.name = "tab\there\nnew line \x01 and \x7f";
    team.description = "ill-formed \xC3\x28 bytes";
    team.about = "</script> & 'quotes'";
    team.visibility = models::RepoVisibility::Private;
    team.public_repo_pull_policy = models::PublicRepoPullPolicy::Owner;
    team.require_private_pulls = true;
    team.status = models::RepoStatus::Archived;
    team.max_disk_bytes = std::numeric_limits<std::int64_t>::max();
    team.disk_bytes = -1;

    models::Repo deleted = personal;
    deleted.status = models::RepoStatus::Deleted;
    deleted.public_repo_pull_policy = models::PublicRepoPullPolicy::Team;
    deleted.max_disk_bytes = std::numeric_limits<std::int64_t>::min();
    deleted.created_at.value = std::chrono::sys_days{std::chrono::year{1970} / 1 / 1};

    for (const auto& repo : {personal, team, deleted}) {
        auto with = core::clone_url::with_clone_url(repo, "https://git.example/a b/", core::clone_url::user_owner_path("alice"));
        EXPECT_EQ(with.json_text(), base::json::write(boost::json::value(with.to_json())));
    }
}

}  // namespace
