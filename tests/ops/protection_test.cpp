// The branch-protection operations called directly, as every face calls them: the right each face asks
// (writers over REST, managers on the profile pages, staff by UUID), the checks of a pattern, rules of
// another repository, and who may be an approver of a rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "db/branch_protection.hpp"
#include "ops/protection.hpp"
#include "ops/team.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Need = ops::protection::Need;

// The team crew (owner boss, member mate) with its public "kit"; boss's public "tools", private "diary" and
// archived "old"; alice and olga stand outside, gone is deactivated, chief is staff.
class ProtectionOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        // A fatal assertion inside the base SetUp ends just that function, so this one has to look
        // for it and stop; going on would build teams and repositories on users that were not
        // made.
        if (HasFatalFailure()) return;
        make_crew();
        gone_ = user("gone", {.active = false});
        // gone_ is both deactivated and a member of the crew, so that when it is proposed as an
        // approver the refusal can come from the account alone and not from a missing membership.
        member(crew_, gone_);
        kit_ = repo(boss_, "kit", {.team = crew_.id});
        tools_ = repo(boss_, "tools");
        diary_ = repo(boss_, "diary", {.visibility = models::RepoVisibility::Private});
        // The repository is made like the others and its row is altered afterwards; old_ keeps
        // what alter_repo gives back, and its UUID serves the staff case further down.
        old_ = world().alter_repo(repo(boss_, "old"), "status = 'archived'");
    }

    // The three helpers give the ways an operation is told its repository: by team and slug, by
    // user and slug, or by UUID for staff. The same repository can thus be tried through different
    // doors, as "old" is.
    static ops::protection::Target kit() { return ops::RepoLocator{ops::RepoLocator::Team{"crew", "kit"}}; }
    static ops::protection::Target boss(const std::string& slug) { return ops::RepoLocator{ops::RepoLocator::User{"boss", slug}}; }
    static ops::protection::Target by_uuid(const models::Repo& r) { return ops::protection::StaffRepo{r.uuid}; }
    // A well-formed UUID that no row of these tests carries. The parse result is dereferenced
    // unchecked, so the literal has to stay a valid UUID.
    static pg::Uuid nobody() { return *base::uuid::parse("00000000-0000-4000-8000-000000000000"); }

    static models::NewBranchProtection pattern(const std::string& p) {
        models::NewBranchProtection r;
        r.branch_pattern = p;
        return r;
    }
    // Gives the result unjudged, for tests that expect a refusal; made() below goes through it and
    // unwraps the rule where creation is mere preparation.
    ops::Result<models::BranchProtection> create(const models::User& actor, const ops::protection::Target& at,
                                                 models::NewBranchProtection rule, Need need = Need::Write) {
        return wait(ops::protection::create(state(), actor, at, std::move(rule), need));
    }
    models::BranchProtection made(const models::User& actor, const ops::protection::Target& at, const std::string& p) {
        return must(create(actor, at, pattern(p)));
    }
    ops::Result<models::User> approve(const models::User& actor, const ops::protection::Target& at, const models::BranchProtection& rule,
                                      const models::User& approver) {
        return wait(ops::protection::add_approver(state(), actor, at, rule.uuid, approver.uuid, Need::Write));
    }
    // Both counters read the whole table, not one repository, so an expected number has to include
    // the rules and approvers of every repository the test has touched.
    std::int64_t rules() { return count("select count(*)::bigint as n from branch_protection"); }
    std::int64_t approvers() { return count("select count(*)::bigint as n from branch_protection_approver"); }

    models::User gone_;
    models::Repo kit_, tools_, diary_, old_;
};

TEST_F(ProtectionOpsTest, EachFaceAsksItsOwnRightAndAPatternIsCheckedFirst) {
    auto negative = pattern("main");
    negative.require_num_approvals = -1;
    struct Case {
        const char* what;
        const models::User* actor;
        ops::protection::Target at;
        models::NewBranchProtection rule;
        Need need;
        std::optional<Kind> kind;  // none: accepted
        const char* code;
    } cases[] = {
        {"a reader asks as a writer", &olga_, kit(), pattern("main"), Need::Write, Kind::Forbidden, "repo_maintainer_access"},
        {"a member asks as a manager", &mate_, kit(), pattern("main"), Need::Manage, Kind::Forbidden, "repo_owner"},
        {"a private repository one does not read", &olga_, boss("diary"), pattern("main"), Need::Write, Kind::Forbidden,
         "repo_maintainer_access"},
        {"an archived repository, as a manager", &boss_, boss("old"), pattern("main"), Need::Manage, Kind::Archived, "repo_archived"},
        {"an archived repository, as a writer", &boss_, boss("old"), pattern("main"), Need::Write, Kind::Archived, "repo_archived"},
        {"by UUID, not staff", &boss_, by_uuid(tools_), pattern("main"), Need::Write, Kind::Forbidden, "staff_only"},
        {"by UUID, no such repository", &chief_, ops::protection::StaffRepo{nobody()}, pattern("main"), Need::Write, Kind::NotFound,
         "not_found"},
        {"a blank pattern", &boss_, kit(), pattern("  \t"), Need::Write, Kind::Invalid, "validation_error"},
        {"a control character, which no branch name holds", &boss_, kit(), pattern("ma\x01in"), Need::Write, std::nullopt, ""},
        {"fewer than no approvals", &boss_, kit(), negative, Need::Write, Kind::Invalid, "validation_error"},
        {"a member as a writer", &mate_, kit(), pattern(" release/* "), Need::Write, std::nullopt, ""},
        {"the pattern the repository has", &boss_, kit(), pattern("release/*"), Need::Manage, Kind::Conflict, "constraint_violation"},
        {"the owner as a manager", &boss_, boss("tools"), pattern("main"), Need::Manage, std::nullopt, ""},
        {"staff by UUID, archived or not", &chief_, by_uuid(old_), pattern("main"), Need::Manage, std::nullopt, ""},
    };
    std::int64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        accepted += judged(create(*c.actor, c.at, c.rule, c.need), c.kind, c.code);
    }
    // Comparing the table with the tally shows that the refused cases left no row behind, which
    // their error codes alone would not tell.
    EXPECT_EQ(rules(), accepted);
    EXPECT_EQ(count("select count(*)::bigint as n from branch_protection where branch_pattern = 'release/*'"), 1) << "stored trimmed";
}

TEST_F(ProtectionOpsTest, ARuleIsChangedOnlyThroughItsOwnRepository) {
    // boss owns both repositories and may write to both, so a refusal below is about the rule's
    // repository and not about his rights.
    const auto on_kit = made(boss_, kit(), "main");
    const auto on_tools = made(boss_, boss("tools"), "main");
    made(boss_, kit(), "release/*");
    auto update = [&](const ops::protection::Target& at, const pg::Uuid& rule, models::BranchProtectionChanges changes) {
        return wait(ops::protection::update(state(), boss_, at, rule, std::move(changes), Need::Write));
    };
    // Two kinds of missing rule are told apart: one that exists under another repository is
    // refused as "branch_protection", while a UUID that no rule has gives "not_found".
    refused(update(kit(), on_tools.uuid, {.require_pull = true}), Kind::NotFound, "branch_protection");
    refused(update(kit(), nobody(), {.require_pull = true}), Kind::NotFound, "not_found");
    refused(update(kit(), on_kit.uuid, {.branch_pattern = std::string("release/*")}), Kind::Conflict, "constraint_violation");
    refused(update(kit(), on_kit.uuid, {.branch_pattern = std::string(" ")}), Kind::Invalid, "validation_error");
    auto changed = update(kit(), on_kit.uuid, {.branch_pattern = std::string(" trunk "), .require_num_approvals = 2});
    ASSERT_TRUE(changed) << changed.error().debug();
    EXPECT_EQ(changed->branch_pattern, "trunk");
    EXPECT_EQ(changed->require_num_approvals, 2);
    EXPECT_FALSE(changed->require_pull) << "a field not sent keeps its value";

    // Gives the rule an approver before it is removed; without that row the count of zero at the
    // end would hold whatever the removal did.
    ASSERT_TRUE(approve(boss_, kit(), on_kit, mate_));
    auto wrong_repo = wait(ops::protection::remove(state(), boss_, boss("tools"), on_kit.uuid, Need::Write));
    refused(wrong_repo, Kind::NotFound, "branch_protection");
    ASSERT_TRUE(wait(ops::protection::remove(state(), boss_, kit(), on_kit.uuid, Need::Write)));
    EXPECT_EQ(rules(), 2);
    EXPECT_EQ(approvers(), 0) << "a rule goes with its approvers";
}

TEST_F(ProtectionOpsTest, ApproversAreActiveReadersAndOnATeamsRepositoryItsMembers) {
    const auto on_kit = made(boss_, kit(), "main");
    const auto on_diary = made(boss_, boss("diary"), "main");
    struct Case {
        const char* what;
        const models::BranchProtection* rule;
        ops::protection::Target at;
        const models::User* approver;
        std::optional<Kind> kind;  // none: accepted
        const char* code;
    } cases[] = {
        {"a reader outside the team", &on_kit, kit(), &olga_, Kind::Invalid, "not_team_member"},
        {"staff outside the team", &on_kit, kit(), &chief_, Kind::Invalid, "not_team_member"},
        {"a deactivated member", &on_kit, kit(), &gone_, Kind::Invalid, "inactive_user"},
        {"someone who cannot read the repository", &on_diary, boss("diary"), &alice_, Kind::Invalid, "approver_access"},
        {"a member", &on_kit, kit(), &mate_, std::nullopt, ""},
        {"the same member again", &on_kit, kit(), &mate_, Kind::Conflict, "constraint_violation"},
        {"staff on a personal repository", &on_diary, boss("diary"), &chief_, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = approve(boss_, c.at, *c.rule, *c.approver);
        // An accepted call gives back the approver's user row, so it is compared with the user
        // proposed; a refused one holds no row to read.
        if (judged(r, c.kind, c.code)) { EXPECT_EQ(r->id, c.approver->id); }
    }
    // chief is already an approver of this rule, yet mate is told that he lacks the right and not
    // that the entry exists: the right is judged before the duplicate.
    refused(approve(mate_, boss("diary"), on_diary, chief_), Kind::Forbidden, "repo_maintainer_access");
    auto unknown = wait(ops::protection::add_approver(state(), boss_, kit(), on_kit.uuid, models::UserUuid{nobody()}, Need::Write));
    refused(unknown, Kind::NotFound, "not_found");
    // mate on kit and chief on diary; the refused proposals added nothing.
    EXPECT_EQ(approvers(), 2);

    // An approver who left the team since is removed like any other, once.
    ASSERT_TRUE(wait(ops::team::remove_member(state(), boss_, "crew", "mate")));
    auto remove = [&] { return wait(ops::protection::remove_approver(state(), boss_, kit(), on_kit.uuid, mate_.uuid, Need::Write)); };
    ASSERT_TRUE(remove());
    auto again = remove();
    ASSERT_FALSE(again);
    // The second removal finds no row and says so as an error instead of passing silently.
    EXPECT_TRUE(again.error().is_missing_row()) << again.error().debug();
    EXPECT_EQ(approvers(), 1);
}

}  // namespace
