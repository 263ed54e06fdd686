// check-default-branches: every stored repository whose default branch no face would accept any more.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "maint_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

using admtest::run_adm;

TEST(CheckDefaultBranches, ReportsEveryBadStoredNameWithItsOwnerAndValue) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_branches");
    auto ann = forge.add_user("ann");
    auto team = forge.add_team("core");
    forge.add_repo(ann, std::nullopt, "good", "feature/x");
    auto dash = forge.add_repo(ann, std::nullopt, "dash");
    auto huge = forge.add_repo(ann, team, "huge");
    auto tab = forge.add_repo(ann, std::nullopt, "tab");
    auto gone = forge.add_repo(ann, team, "gone");
    // No face stores such values any more, so the rows are written directly.
    auto set = [&](const admtest::RepoRow& r, const std::string& value) {
        forge.db().exec("update repo set default_branch = " + value + " where id = " + r.id);
    };
    set(dash, "'-x'");
    set(huge, "repeat('b', 500000)");
    set(tab, "E'a\\tb'");
    set(gone, "'a..b'");
    forge.db().exec("update repo set status = 'deleted', is_active = false where id = " + gone.id);

    auto run = run_adm({"check-default-branches", "--database-url", forge.url()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, fmt::format("invalid\tann/dash\t{}\tstarts with \"-\"\t-x\n"
                                   "invalid\tteams/core/huge\t{}\tis longer than 255 bytes\t{}... (500000 bytes)\n"
                                   "invalid\tann/tab\t{}\tcontains a control character, space, or one of ~ ^ : ? * [ \\\ta\\x09b\n"
                                   "invalid\tteams/core/gone\t{}\tcontains \"..\"\ta..b\n",
                                   dash.uuid, huge.uuid, std::string(64, 'b'), tab.uuid, gone.uuid));
    EXPECT_EQ(run.err,
              "default branch summary: inspected=5 invalid=4\n"
              "found 4 repositories whose default branch is not a valid branch name\n");

    // Once the names are mended, the check passes.
    forge.db().exec("update repo set default_branch = 'main' where id in (" + dash.id + ", " + huge.id + ", " + tab.id + ", " + gone.id +
                    ")");
    auto clean = run_adm({"check-default-branches", "--database-url", forge.url()});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "default branch summary: inspected=5 invalid=0\n");
}

TEST(CheckDefaultBranches, NeedsADatabase) {
    auto run = run_adm({"check-default-branches"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--database-url"), std::string::npos) << run.err;
}

}  // namespace
