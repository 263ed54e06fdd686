/*
 * Checks which repositories each list query returns and in which order, for a user, a team and the
 * teams a user belongs to. Each test inserts rows that must appear next to rows that must not,
 * then compares the slugs as an ordered list, so a wrong order fails like a wrong row. Creation
 * times are rewritten by SQL where ties matter; elsewhere the order of the inserts counts.
 */
#include "db/repo_list.hpp"

#include <gtest/gtest.h>

#include "db/team_member.hpp"
#include "teamrepo_fixture.hpp"

namespace {

using namespace models;
using V = std::vector<std::string>;

// alice is Owner in core and Member in ops, so a filter by role can separate the two teams. bob
// belongs to neither, even where he creates a repository in one.
class RepoListTest : public teamrepo_test::StoreTest {
protected:
    UserId alice, bob;
    Team core, ops;

    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        alice = user("alice");
        bob = user("bob");
        core = team("core");
        ops = team("ops");
        ok(team::add_member(pool, core, alice, TeamMemberRole::Owner));
        ok(team::add_member(pool, ops, alice, TeamMemberRole::Member));
    }

    // Rows with a role hold the repository one level deeper. The choice has to be made at compile
    // time, because neither branch compiles for the other row type.
    template <class T>
    static V slugs(const std::vector<T>& rows) {
        V out;
        for (const auto& r : rows) {
            if constexpr (std::is_same_v<T, RepoWithRole>) out.push_back(r.repo.slug);
            else out.push_back(r.slug);
        }
        return out;
    }

    Repo with(const Repo& r, RepoChanges c) { return ok(repo::update(pool, r, c)); }
    // Changes the stored row alone; the Repo passed in keeps the time it was read with.
    void created(const Repo& r, const std::string& at) {
        exec("update repo set created_at = '" + at + "' where id = " + std::to_string(r.id.value));
    }
};

TEST_F(RepoListTest, PersonalLists) {
    // beta and zeta share the older time and arch is newer. The other rows each miss the personal
    // list for one reason: deleted, inactive, owned by a team, or bob's.
    auto zeta = repo(alice, "zeta");
    auto beta = repo(alice, "beta", {}, RepoVisibility::Private);
    auto arch = with(repo(alice, "arch"), {.status = RepoStatus::Archived});
    with(repo(alice, "gone"), {.status = RepoStatus::Deleted});
    with(repo(alice, "idle"), {.is_active = false});
    repo(alice, "teamrepo", core.id);
    repo(bob, "bobs");
    created(zeta, "2024-01-01 00:00:00+00");
    created(beta, "2024-01-01 00:00:00+00");
    created(arch, "2024-03-01 00:00:00+00");

    auto mine = [&](UserRepoListFilter f, ListPage p = {}) { return slugs(ok(repo::list_for_user(pool, alice, f, p))); };
    // Not deleted, not inactive, no team repositories; oldest first, equal times by slug.
    EXPECT_EQ(mine({}), (V{"beta", "zeta", "arch"}));
    // Descending turns the times around but not the tie: beta still comes before zeta.
    EXPECT_EQ(mine({.order = ListOrder{"created_at", SortDirection::Desc}}), (V{"arch", "beta", "zeta"}));
    // A slug order is not taken up here. Descending slugs would give zeta, beta, arch, but the
    // list keeps its default order.
    EXPECT_EQ(mine({.order = ListOrder{"slug", SortDirection::Desc}}), (V{"beta", "zeta", "arch"}));
    // Asking for deleted rows does not lift the exclusion, so the answer is empty.
    EXPECT_EQ(mine({.status = RepoStatus::Deleted}), V{});
    EXPECT_EQ(mine({.status = RepoStatus::Archived}), V{"arch"});
    EXPECT_EQ(mine({.visibility = RepoVisibility::Private}), V{"beta"});
    // Case-insensitive substring search; "_" matches one character.
    EXPECT_EQ(mine({.name = "ZE"}), V{"zeta"});
    EXPECT_EQ(mine({.slug = "b_ta"}), V{"beta"});
    // Name and slug together widen the search: a row that matches either one is listed.
    EXPECT_EQ(mine({.name = "arch", .slug = "zeta"}), (V{"zeta", "arch"}));
    // Page 0 is read as the first page, and up to one row beyond per_page comes back: with a size
    // of 1 the first page gives two rows. Page 3 skips two of the three rows and has just arch
    // left.
    EXPECT_EQ(mine({}, ListPage{.page_num = 0, .per_page = 1}), (V{"beta", "zeta"}));
    EXPECT_EQ(mine({}, ListPage{.page_num = 3, .per_page = 1}), V{"arch"});

    EXPECT_EQ(slugs(ok(repo::list_public_for_user(pool, alice, ListPage{}))), (V{"arch", "zeta"}));
    EXPECT_EQ(slugs(ok(repo::list_personal_by_slug(pool, alice, ListPage{}))), (V{"arch", "beta", "zeta"}));
    EXPECT_EQ(slugs(ok(repo::list_personal_by_slug(pool, alice, ListPage{.page_num = 2, .per_page = 1}))), (V{"beta", "zeta"}));
}

TEST_F(RepoListTest, TeamLists) {
    // b-repo is made before a-repo, so the order by id and the order by slug differ and the lists
    // below show which one they use.
    auto b = repo(bob, "b-repo", core.id, RepoVisibility::Private);
    auto a = repo(alice, "a-repo", core.id);
    with(repo(alice, "d-gone", core.id), {.status = RepoStatus::Deleted});
    with(repo(alice, "c-idle", core.id), {.is_active = false});
    repo(alice, "o-repo", ops.id);
    repo(alice, "personal");
    created(a, "2024-01-01 00:00:00+00");
    created(b, "2024-01-01 00:00:00+00");

    // The last argument decides whether deleted and inactive rows are included; the order is by
    // slug either way.
    EXPECT_EQ(slugs(ok(repo::list_all_for_team(pool, core.id, ListPage{}, true))), (V{"a-repo", "b-repo", "c-idle", "d-gone"}));
    EXPECT_EQ(slugs(ok(repo::list_all_for_team(pool, core.id, ListPage{}, false))), (V{"a-repo", "b-repo"}));

    auto in_core = [&](RepoListFilter f) { return slugs(ok(repo::list_for_team(pool, core.id, f, ListPage{}))); };
    // Equal creation times fall back to id: b-repo was made first.
    EXPECT_EQ(in_core({}), (V{"b-repo", "a-repo", "d-gone", "c-idle"}));
    // The tie between b-repo and a-repo stays in ascending id even when the times run backwards.
    EXPECT_EQ(in_core({.order = ListOrder{"created_at", SortDirection::Desc}}), (V{"c-idle", "d-gone", "b-repo", "a-repo"}));
    EXPECT_EQ(in_core({.status = RepoStatus::Deleted}), V{"d-gone"});
    EXPECT_EQ(in_core({.is_active = false}), V{"c-idle"});
    EXPECT_EQ(in_core({.uuid = a.uuid}), V{"a-repo"});
    EXPECT_EQ(in_core({.visibility = RepoVisibility::Private}), V{"b-repo"});

    auto all = slugs(ok(repo::list_all(pool, RepoListFilter{.name = "REPO"}, ListPage{})));
    EXPECT_EQ(all, (V{"b-repo", "a-repo", "o-repo"}));
    EXPECT_EQ(slugs(ok(repo::list_all(pool, RepoListFilter{.status = RepoStatus::Deleted}, ListPage{}))), V{"d-gone"});

    EXPECT_EQ(slugs(ok(repo::list_for_team_slug(pool, "core", ListPage{}))), (V{"a-repo", "b-repo"}));
    EXPECT_EQ(slugs(ok(repo::list_public_for_team_slug(pool, "core", ListPage{}))), V{"a-repo"});
    // The team slug is matched with its exact case, and a slug without a team gives an empty list,
    // not an error.
    EXPECT_EQ(slugs(ok(repo::list_for_team_slug(pool, "Core", ListPage{}))), V{});
    EXPECT_EQ(slugs(ok(repo::list_for_team_slug(pool, "nobody", ListPage{}))), V{});
}

TEST_F(RepoListTest, TeamRepositoriesOfAMember) {
    repo(bob, "c1", core.id);
    auto o1 = repo(alice, "o1", ops.id);
    with(repo(alice, "c2", core.id), {.status = RepoStatus::Archived});
    repo(bob, "personal");
    auto other = team("other");
    repo(bob, "x1", other.id);

    auto rows = ok(repo::list_team_repos_for_user(pool, alice, TeamRepoListFilter{}, ListPage{}));
    // ASSERT, because the lines below index into the rows and need them to exist.
    ASSERT_EQ(slugs(rows), (V{"c1", "o1", "c2"}));
    EXPECT_EQ(rows[0].member_role, TeamMemberRole::Owner);
    EXPECT_EQ(rows[1].member_role, TeamMemberRole::Member);
    EXPECT_EQ(rows[0].repo.team_name, std::optional<std::string>("core team"));

    auto filtered = [&](TeamRepoListFilter f) { return slugs(ok(repo::list_team_repos_for_user(pool, alice, f, ListPage{}))); };
    EXPECT_EQ(filtered({.team_uuid = ops.uuid}), V{"o1"});
    EXPECT_EQ(filtered({.member_role = TeamMemberRole::Owner}), (V{"c1", "c2"}));
    EXPECT_EQ(filtered({.status = RepoStatus::Archived}), V{"c2"});
    EXPECT_EQ(filtered({.uuid = o1.uuid}), V{"o1"});
    // bob created c1 and x1 but is a member of no team: membership decides, not who made the
    // repository.
    EXPECT_EQ(slugs(ok(repo::list_team_repos_for_user(pool, bob, TeamRepoListFilter{}, ListPage{}))), V{});
}

}  // namespace
