/*
 * Exercises the stored branch protection rules and their approvers against a database. The fixture
 * gives each test a user and a repository, and its helpers create rules or ask which ones match a
 * branch. Calls expected to succeed go through ok, which hands back the value; those expected to
 * fail go through run, whose error is then checked by constraint name or as not found. Rules
 * belong to a repository and approvers to a rule, so setup has to follow that order.
 */
#include "db/branch_protection.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "teamrepo_fixture.hpp"

namespace {

using namespace models;
using teamrepo_test::constraint_of;
using teamrepo_test::is_not_found;
using V = std::vector<std::string>;

class BranchProtectionStoreTest : public teamrepo_test::StoreTest {
protected:
    UserId alice;
    Repo r;

    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so control still arrives
        // here. Without this test the lines below would use a database that isn't there.
        if (IsSkipped()) return;
        alice = user("alice");
        r = repo(alice, "tools");
    }

    // An id of 0, the default, stands for the fixture's own repository.
    BranchProtection rule(const std::string& pattern, RepoId repo_id = {}) {
        return ok(branch_protection::create(pool, repo_id.value ? repo_id : r.id, NewBranchProtection{.branch_pattern = pattern}));
    }
    // The patterns are kept in the order find_matching returns them, so comparing the vectors
    // tests the order as well.
    V matching(const std::string& branch) {
        V out;
        for (const auto& b : ok(branch_protection::find_matching(pool, r.id, branch))) out.push_back(b.branch_pattern);
        return out;
    }
};

TEST_F(BranchProtectionStoreTest, PatternMatching) {
    for (const char* p : {"main", "Main", "release/*", "feat_x", "100%", "a?b", "a\\b", "tail\\", "*-hotfix", "[x]"}) rule(p);

    struct Case {
        std::string branch;
        V patterns;  // in pattern order
    };
    const Case cases[] = {
        {"main", V{"main"}},
        {"Main", V{"Main"}},
        {"main2", V{}},
        {"release/1.0", V{"release/*"}},
        {"release/a/b", V{"release/*"}},
        {"release/", V{"release/*"}},
        {"release", V{}},
        {"Release/1.0", V{}},
        {"feat_x", V{"feat_x"}},
        {"featAx", V{}},
        {"100%", V{"100%"}},
        {"1000", V{}},
        {"a?b", V{"a?b"}},
        {"axb", V{}},
        {"a\\b", V{"a\\b"}},
        {"ab", V{}},
        {"tail\\", V{"tail\\"}},
        {"tail", V{}},
        {"x-hotfix", V{"*-hotfix"}},
        {"-hotfix", V{"*-hotfix"}},
        {"[x]", V{"[x]"}},
        {"x", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(matching(c.branch), c.patterns) << c.branch;

    // A catch-all rule matches everything, and every match is returned, ordered by pattern text.
    rule("*");
    // The star sorts before letters, so the catch-all comes first; a more specific rule doesn't
    // displace it.
    EXPECT_EQ(matching("main"), (V{"*", "main"}));
    EXPECT_EQ(matching("develop"), V{"*"});

    // Rules are looked up per repository: even the catch-all above has no effect on another one.
    auto other = repo(alice, "other");
    EXPECT_TRUE(ok(branch_protection::find_matching(pool, other.id, "main")).empty());
    EXPECT_TRUE(ok(branch_protection::list_for_repo(pool, other.id)).empty());
}

TEST_F(BranchProtectionStoreTest, CreateStoresEveryValueAsGiven) {
    // require_fastforward is the flag set to false because it is true by default; a value dropped
    // on the way to the database would show up as true.
    auto b = ok(branch_protection::create(pool, r.id,
                                          NewBranchProtection{.branch_pattern = "main",
                                                              .require_pull = true,
                                                              .require_pull_single_commit = true,
                                                              .require_fastforward = false,
                                                              .require_owner_merge = true,
                                                              .allow_owner_bypass = true,
                                                              .allow_multi_commit_fastforward_pull = true,
                                                              .require_num_approvals = 2}));
    auto back = ok(branch_protection::find_by_uuid(pool, b.uuid));
    EXPECT_EQ(back.id, b.id);
    EXPECT_EQ(back.repo_id, r.id);
    EXPECT_TRUE(back.require_pull && back.require_pull_single_commit && back.require_owner_merge && back.allow_owner_bypass &&
                back.allow_multi_commit_fastforward_pull);
    EXPECT_FALSE(back.require_fastforward);
    EXPECT_EQ(back.require_num_approvals, 2);
    EXPECT_TRUE(is_not_found(run(branch_protection::find_by_uuid(pool, *base::uuid::new_v4()))));

    EXPECT_EQ(constraint_of(run(branch_protection::create(pool, r.id, NewBranchProtection{.branch_pattern = "main"}))),
              "unique_branch_protection_repo_pattern");
    // Uniqueness covers repository and pattern together, with case: main is free in another
    // repository, and Main is free in this one.
    auto other = repo(alice, "other");
    EXPECT_EQ(rule("main", other.id).repo_id, other.id);
    EXPECT_EQ(rule("Main").branch_pattern, "Main");
    EXPECT_EQ(constraint_of(run(branch_protection::create(pool, RepoId{r.id.value + 1000}, NewBranchProtection{.branch_pattern = "x"}))),
              "branch_protection_repo_id_fkey");

    // The explicit length keeps the NUL byte in the string; without it the text would end at nul.
    // PostgreSQL text can't hold that byte, and the failure is reported under a constraint name
    // like the others.
    EXPECT_EQ(constraint_of(run(branch_protection::create(pool, r.id, NewBranchProtection{.branch_pattern = std::string("nul\0", 4)}))),
              "valid_branch_protection_pattern");
    // The store tests no pattern: the empty one and characters no branch name holds are stored as given (the
    // faces refuse a blank pattern before they call it).
    EXPECT_EQ(rule("").branch_pattern, "");
    EXPECT_EQ(rule("a\tb").branch_pattern, "a\tb");
    EXPECT_EQ(rule("ctl\x01").branch_pattern, "ctl\x01");

    auto listed = ok(branch_protection::list_for_repo(pool, r.id));
    // The five are main, Main, the empty pattern, a\tb and ctl\x01. The refused creations left no
    // row, and the rule of the other repository isn't listed. Order is by byte value: empty first,
    // then M before the lower-case letters.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0].branch_pattern, "");
    EXPECT_EQ(listed[1].branch_pattern, "Main");
    EXPECT_EQ(listed[2].branch_pattern, "a\tb");
}

TEST_F(BranchProtectionStoreTest, UpdateAndRemove) {
    auto b = rule("main");
    // An update with no field set is valid and returns the row as it stands.
    auto same = ok(branch_protection::update(pool, b.id, BranchProtectionChanges{}));
    EXPECT_EQ(same.branch_pattern, "main");
    EXPECT_TRUE(same.require_fastforward);

    // Fields left unset keep their stored value, so require_fastforward stays true and is not
    // reset to false.
    auto changed = ok(branch_protection::update(pool, b.id, BranchProtectionChanges{.require_pull = true}));
    EXPECT_TRUE(changed.require_pull);
    EXPECT_EQ(changed.branch_pattern, "main");
    EXPECT_TRUE(changed.require_fastforward);
    EXPECT_FALSE(changed.require_owner_merge);
    EXPECT_EQ(changed.require_num_approvals, 0);
    EXPECT_EQ(changed.uuid, b.uuid);

    auto moved =
        ok(branch_protection::update(pool, b.id, BranchProtectionChanges{.branch_pattern = "release/*", .require_num_approvals = 3}));
    EXPECT_EQ(moved.branch_pattern, "release/*");
    EXPECT_EQ(moved.require_num_approvals, 3);
    // Set by the previous update and not mentioned in this one, so it has to survive.
    EXPECT_TRUE(moved.require_pull);

    rule("main");
    EXPECT_EQ(constraint_of(run(branch_protection::update(pool, b.id, BranchProtectionChanges{.branch_pattern = "main"}))),
              "unique_branch_protection_repo_pattern");
    EXPECT_EQ(constraint_of(run(branch_protection::update(pool, b.id, BranchProtectionChanges{.branch_pattern = std::string("a\0", 2)}))),
              "valid_branch_protection_pattern");
    EXPECT_TRUE(is_not_found(run(branch_protection::update(pool, b.id + 1000, BranchProtectionChanges{.require_pull = true}))));

    ok(branch_protection::remove(pool, b.id));
    EXPECT_TRUE(is_not_found(run(branch_protection::remove(pool, b.id))));
    EXPECT_TRUE(is_not_found(run(branch_protection::find_by_uuid(pool, b.uuid))));
}

TEST_F(BranchProtectionStoreTest, Approvers) {
    auto bob = user("bob");
    auto carol = user("carol");
    auto main_rule = rule("main");
    auto dev_rule = rule("dev");

    auto added = ok(branch_protection::add_approver(pool, main_rule.id, bob));
    EXPECT_EQ(added.branch_protection_id, main_rule.id);
    EXPECT_EQ(added.user_id, bob);
    ok(branch_protection::add_approver(pool, main_rule.id, carol));
    ok(branch_protection::add_approver(pool, dev_rule.id, bob));
    // A user may approve for several rules, as bob does, but just once for each. The two calls
    // after this one use ids without a row, and the constraint name tells which side is missing.
    EXPECT_EQ(constraint_of(run(branch_protection::add_approver(pool, main_rule.id, bob))), "unique_branch_protection_approver");
    EXPECT_EQ(constraint_of(run(branch_protection::add_approver(pool, main_rule.id + 1000, bob))),
              "branch_protection_approver_branch_protection_id_fkey");
    EXPECT_EQ(constraint_of(run(branch_protection::add_approver(pool, main_rule.id, UserId{carol.value + 1000}))),
              "branch_protection_approver_user_id_fkey");

    // The ids are sorted here, so the tests don't depend on the order in which approvers are
    // listed.
    auto users = [&](std::int64_t rule_id) {
        std::vector<std::int64_t> out;
        for (const auto& a : ok(branch_protection::list_approvers(pool, rule_id))) out.push_back(a.user_id.value);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(users(main_rule.id), (std::vector<std::int64_t>{bob.value, carol.value}));

    ok(branch_protection::remove_approver(pool, main_rule.id, bob));
    EXPECT_EQ(users(main_rule.id), std::vector<std::int64_t>{carol.value});
    EXPECT_EQ(users(dev_rule.id), std::vector<std::int64_t>{bob.value});
    EXPECT_TRUE(is_not_found(run(branch_protection::remove_approver(pool, main_rule.id, bob))));
    // Listing for a rule that doesn't exist gives an empty list, not an error.
    EXPECT_TRUE(users(main_rule.id + 1000).empty());

    // The approvers go with their rule.
    ok(branch_protection::remove(pool, main_rule.id));
    EXPECT_TRUE(users(main_rule.id).empty());
    // Three approvers were added; bob was taken off main by hand and carol went with that rule,
    // which leaves bob on dev. Counting the whole table also shows that no orphaned row remains.
    EXPECT_EQ(count("select count(*) as n from branch_protection_approver"), 1);
}

TEST_F(BranchProtectionStoreTest, SerializedForm) {
    auto json = branch_protection::serialize_branch_protection(rule("main"));
    std::vector<std::string> keys;
    for (const auto& kv : json) keys.emplace_back(kv.key());
    // Comparing vectors fixes the order of the keys as well as their names. The numeric ids of the
    // rule and its repository are not among them; the uuid identifies the rule.
    EXPECT_EQ(keys, (V{"uuid", "branch_pattern", "require_pull", "require_pull_single_commit", "require_fastforward", "require_owner_merge",
                       "allow_owner_bypass", "allow_multi_commit_fastforward_pull", "require_num_approvals"}));
    // Boost.JSON keeps signed and unsigned integers as different kinds, and as_int64 accepts the
    // signed kind alone, so the kind is tested first.
    EXPECT_TRUE(json.at("require_num_approvals").is_int64());
    EXPECT_EQ(json.at("require_num_approvals").as_int64(), 0);
}

}  // namespace
