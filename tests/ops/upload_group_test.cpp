// Upload groups: who may rename one and what a change is refused for.
#include <gtest/gtest.h>

#include "db/file_upload_group.hpp"
#include "ops/upload_group.hpp"
#include "vtest/world.hpp"

namespace {

using ops::upload_group::GroupChange;
using K = ops::OpError::Kind;

class UploadGroup : public vtest::WorldTest {
protected:
    // Stores the group through the model directly, so it can have any creator and no files, which
    // an upload batch would refuse. It throws because a gtest ASSERT cannot be used in a function
    // that returns a value.
    models::FileUploadGroup group(const models::Repo& repo, const models::User& creator, const std::string& name) {
        auto made = wait(models::file_upload_group::create(db(), {repo.id, name, "", creator.id}));
        if (!made) throw std::runtime_error("group: " + made.error().debug());
        return *made;
    }
    // Only the UUID of `g` is used, so a group can be asked for through a repository it does not
    // belong to, and an outdated `g` does no harm.
    ops::Result<models::FileUploadGroup> update(const models::Repo& repo, const models::User& caller, const models::FileUploadGroup& g,
                                                GroupChange change) {
        return wait(ops::upload_group::update(state(), repo, caller, g.uuid, change));
    }
};

// Three standings are compared: the member who created the group, the owner of repository and
// team, and a user with no place in either.
TEST_F(UploadGroup, TheCreatorAndManagersChangeItOthersAreRefused) {
    auto owner = world().user("olga");
    auto writer = world().user("writer");
    auto reader = world().user("reader");
    auto team = world().team("crew");
    world().member(team, owner, models::TeamMemberRole::Owner);
    world().member(team, writer, models::TeamMemberRole::Member);
    auto repo = world().repo(owner, "shots", vtest::RepoOptions{.team = team.id});
    auto g = group(repo, writer, "Screens");

    auto own = update(repo, writer, g, {std::string("  Screens v2 "), std::string(" about ")});
    ASSERT_TRUE(own) << own.error().debug();
    EXPECT_EQ(own->name, "Screens v2");
    EXPECT_EQ(own->description, "about");
    // `g` still has the empty description it was created with, so "about" here shows that the
    // value kept is the stored one.
    auto managed = update(repo, owner, g, {std::string("By the owner"), std::nullopt});
    ASSERT_TRUE(managed) << managed.error().debug();
    EXPECT_EQ(managed->description, "about") << "an absent field keeps its value";

    auto refused = update(repo, reader, g, {std::string("Mine now"), std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(K::Forbidden));
    EXPECT_EQ(refused.error().code(), "file_upload_group");
}

TEST_F(UploadGroup, RefusalsInTheirOrder) {
    auto ann = world().user("ann");
    auto repo = world().repo(ann, "pics");
    auto other = world().repo(ann, "elsewhere");
    auto g = group(repo, ann, "Pics");
    // `repo` keeps the values it had before this change. The cases below that pass it expect to be
    // refused for their text, which holds only while the archive check ahead of them judges the
    // repository it is handed.
    auto archived = world().alter_repo(repo, "status = 'archived'");
    // The first case also has an empty name, which alone would be Invalid, so its Archived answer
    // shows which check comes first.
    struct Case {
        const char* what;
        models::Repo repo;
        GroupChange change;
        K kind;
        const char* code;
    } cases[] = {
        {"archived repository, before anything else", archived, {std::string(""), std::nullopt}, K::Archived, "repo_archived"},
        {"a group of another repository", other, {std::string("x"), std::nullopt}, K::NotFound, "file_upload_group"},
        {"blank name", repo, {std::string(" \t "), std::nullopt}, K::Invalid, "file_upload_group_name"},
        {"description over its length", repo, {std::nullopt, std::string(100'000, 'd')}, K::Invalid, "validation_error"},
    };
    for (const auto& c : cases) {
        auto r = update(c.repo, ann, g, c.change);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(c.kind)) << c.what << ": " << r.error().debug();
        EXPECT_EQ(r.error().code(), c.code) << c.what;
    }
    // Read again from the database after all the refusals, so a name changed by any of them would
    // show.
    auto unchanged = wait(models::file_upload_group::find_by_uuid(db(), g.uuid));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->name, "Pics");
}

}  // namespace
