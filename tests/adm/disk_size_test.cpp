// update-repos-disk-size: what the walk measures, and what the batches store and print.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adm/update_repo_disk_sizes.hpp"
#include "maint_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

namespace fs = std::filesystem;
using adm::update_repo_disk_sizes::dir_disk_size;
using admtest::run_adm;

void write_bytes(const fs::path& path, std::size_t n) { std::ofstream(path) << std::string(n, 'x'); }

// An independent measure: every regular file and symbolic link below `dir`, by its own size.
std::string measured_by_find(const std::string& dir) {
    auto out = vtest::git_cli::sh("find " + vtest::git_cli::quote(dir) +
                                  " \\( -type f -o -type l \\) -printf '%s\\n' | awk '{s += $1} END {printf \"%d\", s}'");
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(DirDiskSize, SumsFileAndLinkLengths) {
    vtest::TempDir dir;
    fs::path root = dir / "repo";
    fs::create_directories(root / "sub/deeper");
    write_bytes(root / "a", 10);
    write_bytes(root / "sub/b", 20);
    write_bytes(root / "sub/deeper/c", 30);
    write_bytes(dir / "big", 100000);
    std::string target = dir / "big";
    fs::create_symlink(target, root / "link");  // counts its target text, not the file it names
    fs::create_directories(root / "empty");

    auto size = dir_disk_size(root);
    ASSERT_TRUE(size) << size.error().line();
    EXPECT_EQ(*size, 60 + target.size());
    EXPECT_EQ(*dir_disk_size(root / "empty"), 0u);

    auto missing = dir_disk_size(root / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().line(), fmt::format("inspect {}: {}", (root / "gone").string(), std::strerror(ENOENT)));
}

TEST(UpdateReposDiskSize, StoresWhatTheWalkMeasures) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_disk");
    auto alice = forge.add_user("alice");
    auto acme = forge.add_team("acme");
    auto personal = forge.add_repo(alice, std::nullopt, "site");
    auto team = forge.add_repo(alice, acme, "site");
    auto third = forge.add_repo(alice, std::nullopt, "notes");
    forge.db().exec("update repo set max_disk_bytes = 5000 where id = " + third.id);
    for (const auto& r : {personal, team, third}) forge.make_repo(r);
    write_bytes(forge.path_of(third) + "/extra", 1234);
    // A repository directory without a row is measured and changes nothing.
    std::string orphan = forge.repos_dir() + "/abc/abcdef01-2345-4678-9abc-def012345678";
    fs::create_directories(orphan);

    auto run =
        run_adm({"update-repos-disk-size", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--all", "--batch", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected;
    for (auto [row, locator, max] : {std::tuple{personal, "alice/site", "1073741824"}, std::tuple{team, "teams/acme/site", "1073741824"},
                                     std::tuple{third, "alice/notes", "5000"}}) {
        std::string size = measured_by_find(forge.path_of(row));
        EXPECT_EQ(forge.db().scalar("select disk_bytes from repo where id = " + row.id), size);
        expected.push_back(fmt::format("{}\t{}\t{}\t{}", row.uuid, locator, size, max));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines_of(run.out), expected);

    // Named repositories: a locator and a UUID whose directory is missing (reported, skipped, status 0).
    forge.db().exec("update repo set disk_bytes = 0");
    write_bytes(forge.path_of(team) + "/more", 10);
    std::string nowhere = "00000000-0000-4000-8000-00000000beef";
    auto named = run_adm(
        {"update-repos-disk-size", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--quiet", "teams/ACME/Site", nowhere});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "");
    std::string missing_path = forge.repos_dir() + "/000/" + nowhere;
    EXPECT_EQ(named.err, fmt::format("{0}: inspect {0}: {1}\n", missing_path, std::strerror(ENOENT)));
    EXPECT_EQ(forge.db().scalar("select disk_bytes from repo where id = " + team.id), measured_by_find(forge.path_of(team)));
    EXPECT_EQ(forge.db().scalar("select disk_bytes from repo where id = " + personal.id), "0");

    // Batches of two over five values: the lines come in the order the repositories were named, across and
    // within batches, each named repository once per time it was named.
    std::string third_upper = third.uuid;
    for (auto& c : third_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ordered = run_adm({"update-repos-disk-size", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--batch", "2",
                            third.uuid, "alice/site", "teams/acme/site", third_upper, personal.uuid});
    EXPECT_EQ(ordered.status, 0) << ordered.err;
    EXPECT_EQ(ordered.err, "");
    auto line = [&](const admtest::RepoRow& row, const char* locator, const char* max) {
        return fmt::format("{}\t{}\t{}\t{}\n", row.uuid, locator, measured_by_find(forge.path_of(row)), max);
    };
    EXPECT_EQ(ordered.out, line(third, "alice/notes", "5000") + line(personal, "alice/site", "1073741824") +
                               line(team, "teams/acme/site", "1073741824") + line(third, "alice/notes", "5000") +
                               line(personal, "alice/site", "1073741824"));
}

TEST(UpdateReposDiskSize, RefusalsComeBeforeAnyMeasurement) {
    // --batch 0 is refused without trying the (unreachable) database.
    auto zero = run_adm({"update-repos-disk-size", "--database-url", "postgres://u:pw@127.0.0.1:1/db", "--all", "--batch", "0"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "--batch must be greater than zero\n");
    // Every database subcommand fails at once, with the password masked, when the database is down.
    const std::vector<std::string> commands[] = {
        {"update-repos-disk-size", "--all"},
        {"sync-repo-heads"},
        {"reconcile-pulls", "--actor", "alice", "--all"},
        // ... before any value is judged, even one that needs no database to be refused.
        {"update-repos-disk-size", "teams/acme"},
        {"reconcile-pulls", "--actor", "alice", "x"},
    };
    for (auto args : commands) {
        args.insert(args.end(), {"--database-url", "postgres://u:pw@127.0.0.1:1/db"});
        auto down = run_adm(args);
        EXPECT_EQ(down.status, 1) << args[0];
        EXPECT_EQ(down.out, "");
        EXPECT_TRUE(down.err.starts_with("connect to database postgres://u:****@127.0.0.1:1/db: ")) << down.err;
        EXPECT_EQ(down.err.find("pw"), std::string::npos);
    }
}

// A batch the store refuses ends the command: the batches before it stay written and printed, the failure line
// names the batch write with the store's words, and the targets after it are not measured (a missing directory
// among them would be reported).
TEST(UpdateReposDiskSize, ABatchTheStoreRefusesEndsTheRunAndKeepsTheBatchesBefore) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_disk_batch_fault");
    auto alice = forge.add_user("alice");
    auto first = forge.add_repo(alice, std::nullopt, "first");
    auto second = forge.add_repo(alice, std::nullopt, "second");
    auto third = forge.add_repo(alice, std::nullopt, "third");
    for (const auto& r : {first, second}) forge.make_repo(r);
    forge.db().exec(
        "create function refuse_size() returns trigger language plpgsql as $$ begin raise exception 'size refused by the test'; end $$; "
        "create trigger refuse_size before update on repo for each row when (new.slug = 'second') execute function refuse_size()");

    auto run = run_adm({"update-repos-disk-size", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--batch", "1",
                        first.uuid, second.uuid, third.uuid});
    EXPECT_EQ(run.status, 1);
    const std::string size = measured_by_find(forge.path_of(first));
    EXPECT_EQ(run.out, fmt::format("{}\talice/first\t{}\t1073741824\n", first.uuid, size));
    EXPECT_TRUE(run.err.starts_with("update repo disk sizes: ")) << run.err;
    EXPECT_NE(run.err.find("size refused by the test"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(forge.db().scalar("select disk_bytes from repo where id = " + first.id), size);
    EXPECT_EQ(forge.db().scalar("select disk_bytes from repo where id = " + second.id), "0");
}

}  // namespace
