// Repository targets: values to directories, and the scan of the repositories directory.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adm/pool.hpp"
#include "adm/repo_targets.hpp"
#include "vtest/git_cli.hpp"
#include "maint_fixture.hpp"
#include "vtest/test_db.hpp"
#include "runtime/runtime.hpp"
#include "pg/pool.hpp"

namespace {

namespace fs = std::filesystem;
using adm::repo_targets::RepoTarget;

// The canonical lower-case, hyphenated form. Results are compared with it through to_string(), and
// its first three characters, a1b, are the bucket directory in the expected paths.
constexpr const char* kUuid = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// Runs the resolution to its end on a runtime of its own, so that a test can call it as a plain
// function. The values go in as a parameter of the lambda and not as a capture, which makes the
// coroutine frame the owner of its copy.
adm::AdmResult<std::vector<RepoTarget>> resolve(const std::vector<std::string>& values) {
    runtime::Runtime rt(1, 1);
    return rt.block_on([](std::vector<std::string> values) -> boost::asio::awaitable<adm::AdmResult<std::vector<RepoTarget>>> {
        // No value here is a locator: the placeholder pool is never contacted.
        auto pool = co_await adm::pool::unconnected();
        // The root is a relative path that need not exist, as the tests compare paths as text and
        // open nothing under it.
        co_return co_await adm::repo_targets::resolve_repo_targets(**pool, "data/repos", values);
    }(values));
}

TEST(RepoTargets, UuidValuesInEveryFormGiveTheSamePath) {
    std::string simple = "A1B2C3D4E5F64A7B8C9D0E1F2A3B4C5D";
    // In the format string the doubled braces are literal ones, so the second value is the UUID
    // within one pair of braces. The fourth has neither hyphens nor lower-case letters and must
    // still come out in the canonical form.
    auto targets = resolve({kUuid, fmt::format("{{{}}}", kUuid), fmt::format("urn:uuid:{}", kUuid), simple, kUuid});
    ASSERT_TRUE(targets) << targets.error().line();
    ASSERT_EQ(targets->size(), 5u);  // a repository named twice is two targets
    for (const auto& t : *targets) {
        EXPECT_EQ(t.uuid.to_string(), kUuid);
        // The path is root, bucket, UUID: data/repos/a1b/a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d, in
        // lower case whatever form was typed.
        EXPECT_EQ(t.path, fs::path("data/repos/a1b") / kUuid);
    }
    // No values is a success with no targets, not an error.
    EXPECT_TRUE(resolve({})->empty());
}

// A value without a slash is read as a UUID, one with a slash as a locator. A locator of the wrong
// shape has to be refused by its shape alone, since resolve() supplies a pool with no server
// behind it.
TEST(RepoTargets, RefusedValues) {
    // Each entry pairs the input with the whole error line. `teams/acme` is not taken for a user
    // called teams, and `Teams/acme/site` shows that the prefix itself is matched by case,
    // although the names after it are not.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"x"},
         "parse repository UUID x: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `x` at 1"},
        {{"{abc}"}, "parse repository UUID {abc}: invalid group count: expected 5, found 1"},
        // The first bad value ends the resolution, whatever came before.
        {{kUuid, "teams/acme"}, "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`"},
        {{"a/b/c"}, "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`"},
        {{"teams/a/b/c"}, "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`"},
        {{"Teams/acme/site"}, "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`"},
    };
    for (const auto& [values, line] : cases) {
        auto r = resolve(values);
        // The offending value is the last one in each case, so back() names it in the failure
        // output.
        ASSERT_FALSE(r) << values.back();
        EXPECT_EQ(r.error().line(), line);
    }
}

// The error has two levels, and line() joins them with a colon and a space. As the value is empty,
// the message ends in the space before it, which gives the odd-looking "UUID : invalid length".
TEST(RepoTargets, EmptyValueIsAnEmptyUuid) {
    auto r = resolve({""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse repository UUID ");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "invalid length: expected length 32 for simple format, found 0");
    EXPECT_EQ(r.error().line(), "parse repository UUID : invalid length: expected length 32 for simple format, found 0");
}

// A user and a team are both called acme and both have a repository called site, so nothing but
// the `teams/` prefix can tell the two apart.
TEST(RepoTargets, LocatorsResolveInTheFormTyped) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_targets");
    auto acme_user = forge.add_user("acme");
    auto acme_team = forge.add_team("acme");
    auto personal = forge.add_repo(acme_user, std::nullopt, "site");
    auto team = forge.add_repo(acme_user, acme_team, "site");
    auto deleted = forge.add_repo(acme_user, acme_team, "old");
    // The row stays in the table. The lookup below still expects its UUID, so deletion does not
    // hide a repository from a locator.
    forge.db().exec("update repo set status = 'deleted', is_active = false where id = " + deleted.id);

    runtime::Runtime rt(1, 1);
    // Opens a new pool for each call and passes a connection failure on as the result, so that the
    // caller's ASSERT prints it.
    auto lookup = [&](std::vector<std::string> values) {
        return rt.block_on(
            [](std::string url, std::vector<std::string> values) -> boost::asio::awaitable<adm::AdmResult<std::vector<RepoTarget>>> {
                auto pool = co_await adm::pool::connect(url);
                if (!pool) co_return std::unexpected(pool.error());
                co_return co_await adm::repo_targets::resolve_repo_targets(**pool, "r", values);
            }(forge.url(), std::move(values)));
    };
    // Owner and slug match without regard to case, and the answers keep the order of the input,
    // repeats included.
    auto found = lookup({"teams/acme/site", "acme/site", "ACME/Site", "teams/Acme/OLD"});
    ASSERT_TRUE(found) << found.error().line();
    std::vector<std::string> uuids;
    for (const auto& t : *found) uuids.push_back(t.uuid.to_string());
    EXPECT_EQ(uuids, (std::vector<std::string>{team.uuid, personal.uuid, personal.uuid, deleted.uuid}));
    EXPECT_EQ((*found)[0].path, fs::path("r") / team.uuid.substr(0, 3) / team.uuid);

    // These have a valid shape and fail in the lookup. `acme/old` misses because the deleted
    // repository belongs to the team, and an empty owner or slug simply matches no row.
    for (std::string value : {"teams/acme/missing", "acme/old", "alice/", "/site", "teams//site"}) {
        auto r = lookup({value});
        ASSERT_FALSE(r) << value;
        // The inner message leaves out the six characters of `teams/`: for `teams//site` the outer
        // level quotes the whole value and the inner one `/site`.
        auto slash = value.starts_with("teams/") ? value.substr(6) : value;
        EXPECT_EQ(r.error().line(), fmt::format("resolve repo locator {} to a repository UUID: resolve repo locator {}: no "
                                                "rows returned by a query that expected to return at least one row",
                                                value, slash));
    }
}

// A failed fork holds no place: a locator names the live repository of that name, as the server finds it, and
// not the failed fork's row beside it.
TEST(RepoTargets, ALocatorPassesOverAFailedForkOfTheSameName) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_targets_forks");
    auto bob = forge.add_user("bob");
    auto alice = forge.add_user("alice");
    auto acme = forge.add_team("acme");
    auto upstream = forge.add_repo(bob, std::nullopt, "demo");
    // Each owner's fork of bob/demo failed once, then was made again under the same name.
    std::vector<std::string> live;
    // The first pass makes a personal fork and the second a team fork, so live[0] is alice's and
    // live[1] is the team's.
    for (const auto& team : {std::optional<std::string>(), std::optional<std::string>(acme)}) {
        auto failed = forge.add_repo(alice, team, "demo");
        forge.db().exec(
            fmt::format("insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, owner_team_id, created_by_id, status) "
                        "values ({0}, {1}, {2}, {3}, {4}, 'failed')",
                        failed.id, upstream.id, team ? "null" : alice, team ? *team : "null", alice));
        // Gives up the slug of the failed fork. It has to come before the next add_repo, which
        // uses the same owner and the same slug.
        forge.db().exec("update repo set holds_slug = false, is_active = false where id = " + failed.id);
        auto made = forge.add_repo(alice, team, "demo");
        forge.db().exec(
            fmt::format("insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, owner_team_id, created_by_id, status) "
                        "values ({0}, {1}, {2}, {3}, {4}, 'completed')",
                        made.id, upstream.id, team ? "null" : alice, team ? *team : "null", alice));
        live.push_back(made.uuid);
    }

    runtime::Runtime rt(1, 1);
    auto found = rt.block_on(
        [](std::string url, std::vector<std::string> values) -> boost::asio::awaitable<adm::AdmResult<std::vector<RepoTarget>>> {
            auto pool = co_await adm::pool::connect(url);
            if (!pool) co_return std::unexpected(pool.error());
            co_return co_await adm::repo_targets::resolve_repo_targets(**pool, "r", values);
        }(forge.url(), {"alice/demo", "teams/acme/demo", "Alice/DEMO"}));
    ASSERT_TRUE(found) << found.error().line();
    std::vector<std::string> uuids;
    for (const auto& t : *found) uuids.push_back(t.uuid.to_string());
    // The failed rows have UUIDs of their own, so picking one of them would show here as a
    // different value.
    EXPECT_EQ(uuids, (std::vector<std::string>{live[0], live[1], live[0]}));
}

TEST(RepoTargets, ScanTakesBucketDirectoriesAndReportsWhatItSkips) {
    vtest::TempDir dir;
    std::string root = dir / "repos";
    std::string upper = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
    fs::create_directories(root + "/a1b/" + kUuid);
    fs::create_directories(root + "/zzz/" + upper);  // wrong bucket, other form: taken where it lies
    fs::create_directories(root + "/tmp/not-a-uuid");
    std::ofstream(root + "/a1b/file") << "x";
    std::ofstream(root + "/stray") << "x";
    // Were this link followed, the repository under a1b would be found a second time through
    // `linked`. The link below has a valid UUID as its name and must be left out as well.
    fs::create_directory_symlink(root + "/a1b", root + "/linked");
    fs::create_directory_symlink(root + "/a1b/" + kUuid, root + "/tmp/00000000-0000-4000-8000-000000000000");

    testing::internal::CaptureStderr();
    auto targets = adm::repo_targets::scan_repos_root(root);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> paths;
    for (const auto& t : targets) {
        // The upper-case directory also parses to the lower-case UUID, while its path keeps the
        // name found on disk.
        EXPECT_EQ(t.uuid.to_string(), kUuid);
        paths.push_back(t.path.string());
    }
    // Directory iteration has no fixed order, so the paths are sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{root + "/a1b/" + kUuid, root + "/zzz/" + upper}));
    // This is the whole of stderr: the plain files and the symbolic links are passed over without
    // a word.
    EXPECT_EQ(err, root + "/tmp/not-a-uuid: expected repo UUID directory name\n");

    testing::internal::CaptureStderr();
    // An unreadable root gives an empty list and one line on stderr, not an exception. The capture
    // is started again because reading it ended the first one.
    EXPECT_TRUE(adm::repo_targets::scan_repos_root(dir / "missing").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), dir / "missing" + ": could not read repository root\n");
}

}  // namespace
