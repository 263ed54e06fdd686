// The one repository opener of the operations, called directly: what a locator finds in each state of a
// repository, the words of a repository that is not there, and the read gate's refusal for each kind of
// viewer of a personal and a team repository.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ops/open_repo.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Refusal = core::access::Refusal;

// boss's public "tools", private "diary", archived "old", deleted "gone" and inactive "idle"; the team crew's
// private "vault".
class OpenRepoTest : public ops_test::CastTest {
protected:
    // Seeds on top of the base cast, so the base runs first: `boss_` owns or creates all six
    // repositories. `make_crew()` has to come before the "vault" line, which reads `crew_.id`.
    void SetUp() override {
        CastTest::SetUp();
        // A fatal assertion inside the base `SetUp` returns only from that function, so without
        // this check the seeding would go on with a half-built cast.
        if (HasFatalFailure()) return;
        make_crew();
        repo(boss_, "tools");
        repo(boss_, "diary", {.visibility = models::RepoVisibility::Private});
        // State is set by a direct column change after creation. Two separate columns are covered:
        // "old" and "gone" differ in `status`, while "idle" changes only `is_active`.
        world().alter_repo(repo(boss_, "old"), "status = 'archived'");
        world().alter_repo(repo(boss_, "gone"), "status = 'deleted'");
        world().alter_repo(repo(boss_, "idle"), "is_active = false");
        repo(boss_, "vault", {.team = crew_.id, .visibility = models::RepoVisibility::Private});
    }

    // Names the owner by username, so it reaches only boss's personal repositories; "vault",
    // though created by boss, is addressed through `crews`.
    static ops::RepoLocator mine(const std::string& slug) { return {ops::RepoLocator::User{"boss", slug}}; }
    static ops::RepoLocator crews(const std::string& slug) { return {ops::RepoLocator::Team{"crew", slug}}; }
};

// Tells two kinds of absence apart: no matching row gives code "not_found" with
// `is_repo_missing()` true, while a row hidden by its state gives "repo_not_found" with it false.
TEST_F(OpenRepoTest, ALocatorFindsALiveRepositoryAndSaysWhatIsNotThere) {
    auto missing = wait(ops::locate_repo(db(), std::nullopt, mine("none")));
    refused(missing, Kind::NotFound, "not_found");
    EXPECT_TRUE(missing.error().is_repo_missing());
    EXPECT_EQ(missing.error().message(), "personal repo with username 'boss' and slug 'none' not found.");
    auto team_missing = wait(ops::locate_repo(db(), std::nullopt, crews("none")));
    refused(team_missing, Kind::NotFound, "not_found");
    EXPECT_EQ(team_missing.error().message(), "repo with team 'crew' and slug 'none' not found.");
    // The slug "tools" does exist, but under boss: owner and slug must both match.
    refused(wait(ops::locate_repo(db(), std::nullopt, {ops::RepoLocator::User{"alice", "tools"}})), Kind::NotFound, "not_found");

    for (const char* slug : {"gone", "idle"}) {
        SCOPED_TRACE(slug);
        auto hidden = wait(ops::locate_repo(db(), std::nullopt, mine(slug)));
        refused(hidden, Kind::NotFound, "repo_not_found");
        EXPECT_EQ(hidden.error().access_refusal(), Refusal::NotFound);
        EXPECT_FALSE(hidden.error().is_repo_missing());
        // Finding the same row here proves that the refusal above came from its state and not from
        // a failed lookup.
        auto any_state = wait(ops::locate_repo_any_state(db(), mine(slug)));
        ASSERT_TRUE(any_state) << any_state.error().debug();
        EXPECT_EQ(any_state->slug, slug);
    }
    auto archived = wait(ops::locate_repo(db(), std::nullopt, mine("old")));
    ASSERT_TRUE(archived) << archived.error().debug();
}

// Opening succeeds for every viewer in the table, and only `require_read` refuses. The kind
// follows the viewer and the code follows the owner: for "diary", alice gets Forbidden and nobody
// gets SignInRequired, both with "repo_access"; for "vault" the same two kinds carry
// "staff_or_member".
TEST_F(OpenRepoTest, TheReadGateRefusesEachViewerInTheWordsOfTheRepositorysOwner) {
    struct Case {
        const char* what;
        std::optional<models::User> viewer;
        ops::RepoLocator at;
        std::optional<Kind> kind;  // none: readable
        const char* code;
    } cases[] = {
        {"anyone, a public repository", olga_, mine("tools"), std::nullopt, ""},
        {"nobody, a public repository", std::nullopt, mine("tools"), std::nullopt, ""},
        {"anyone, an archived repository", olga_, mine("old"), std::nullopt, ""},
        {"another user, a private personal repository", alice_, mine("diary"), Kind::Forbidden, "repo_access"},
        {"nobody, a private personal repository", std::nullopt, mine("diary"), Kind::SignInRequired, "repo_access"},
        {"an outsider, a private team repository", olga_, crews("vault"), Kind::Forbidden, "staff_or_member"},
        {"nobody, a private team repository", std::nullopt, crews("vault"), Kind::SignInRequired, "staff_or_member"},
        {"a member, a private team repository", mate_, crews("vault"), std::nullopt, ""},
        {"staff, a private repository", chief_, mine("diary"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = wait(ops::open_repo(db(), c.viewer, c.at));
        ASSERT_TRUE(opened) << opened.error().debug();
        // The team slug is present exactly when the locator named a team: set for "vault", empty
        // for "diary".
        EXPECT_EQ(opened->team_slug.has_value(), std::holds_alternative<ops::RepoLocator::Team>(c.at.value));
        judged(ops::require_read(*opened), c.kind, c.code);
    }
}

}  // namespace
