// voskarn-adm's database commands, run as the built program against the test cluster.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adm/migrations.hpp"
#include "adm/run.hpp"
#include "adm_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

using admtest::Db;
using admtest::run_adm;

// The newest version the program carries.
std::int64_t newest_version() {
    std::int64_t newest = 0;
    for (const auto& m : adm::migrations::all()) newest = std::max(newest, m.version);
    return newest;
}

std::string unique_name(const std::string& tag) { return fmt::format("adm_{}_{}", tag, ::getpid()); }

// Drops the database if it exists, so that each test starts from "does not exist".
std::string absent_database(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    vtest::admin_exec("DROP DATABASE IF EXISTS " + quoted + "\" WITH (FORCE)");
    return name;
}

std::string url_of(const std::string& name) {
    // Names with characters that a URL path cannot carry bare are percent-encoded there.
    std::string path;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '_' || c == '-') path += static_cast<char>(c);
        else path += fmt::format("%{:02X}", c);
    }
    return vtest::database_url(path);
}

int count_databases(const std::string& name) {
    Db admin(vtest::cluster_url());
    auto o = admin.exec("select count(*) from pg_database where datname = '" + name + "'");
    return std::stoi(*o.rows[0][0]);
}

TEST(MigrateCommand, CreateRunAndRunAgain) {
    VTEST_REQUIRE_PG();
    auto name = absent_database(unique_name("fresh"));
    auto url = url_of(name);

    auto run = run_adm({"migrate", "run", "--database-url", url});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("connect to database ")) << run.err;

    for (int i = 0; i < 2; ++i) {
        auto created = run_adm({"migrate", "create-db", "--database-url", url});
        EXPECT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(created.out + created.err, "");
    }
    EXPECT_EQ(count_databases(name), 1);

    // The URL may also come from the environment.
    for (int i = 0; i < 2; ++i) {
        auto migrated = run_adm({"migrate", "run"}, {"DATABASE_URL=" + url});
        EXPECT_EQ(migrated.status, 0) << migrated.err;
        EXPECT_EQ(migrated.out + migrated.err, "");
    }
    Db db(url);
    EXPECT_EQ(db.scalar("select count(*) || ':' || min(version) || ':' || max(version) || ':' || bool_and(success) "
                        "from _voskarn_migrations"),
              fmt::format("{0}:1:{0}:true", newest_version()));
    EXPECT_EQ(db.scalar("select description from _voskarn_migrations where version = 50"),
              "branch protection allow multi commit fastforward pull");
    EXPECT_EQ(db.scalar("select count(*) from _voskarn_migrations where length(checksum) <> 96"), "0");
}

TEST(MigrateCommand, ConcurrentRunsApplyEachVersionOnce) {
    VTEST_REQUIRE_PG();
    auto url = vtest::empty_database("adm_concurrent");
    admtest::Run a, b;
    std::thread ta([&] { a = run_adm({"migrate", "run", "--database-url", url}); });
    std::thread tb([&] { b = run_adm({"migrate", "run", "--database-url", url}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    Db db(url);
    EXPECT_EQ(db.scalar("select count(*) from _voskarn_migrations"), std::to_string(newest_version()));
}

TEST(MigrateCommand, NamesKeepCaseAndQuotes) {
    VTEST_REQUIRE_PG();
    auto name = absent_database(unique_name("Mixed\"Case"));
    auto url = url_of(name);
    EXPECT_EQ(run_adm({"migrate", "create-db", "--database-url", url}).status, 0);
    EXPECT_EQ(count_databases(name), 1);
    auto reset = run_adm({"migrate", "reset-db", "--database-url", url});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(count_databases(name), 1);
    Db db(url);
    EXPECT_EQ(db.scalar("select count(*) from _voskarn_migrations"), std::to_string(newest_version()));
}

TEST(MigrateCommand, ResetOfMissingDatabaseCreatesAndMigrates) {
    VTEST_REQUIRE_PG();
    auto name = absent_database(unique_name("reset_missing"));
    auto reset = run_adm({"migrate", "reset-db", "--database-url", url_of(name)});
    EXPECT_EQ(reset.status, 0) << reset.err;
    Db db(url_of(name));
    EXPECT_EQ(db.scalar("select count(*) from _voskarn_migrations"), std::to_string(newest_version()));
}

TEST(MigrateCommand, UntrackedSchemaIsRefusedUntilReset) {
    VTEST_REQUIRE_PG();
    auto url = vtest::empty_database("adm_untracked");
    {
        Db db(url);
        db.exec("create table user_ (id bigint primary key); insert into user_ values (1)");
    }
    auto run = run_adm({"migrate", "run", "--database-url", url});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "database schema exists but is not tracked by voskarn migrations; run `voskarn-adm migrate reset-db "
              "--database-url=...` to recreate it with tracked migration state\n");

    auto reset = run_adm({"migrate", "reset-db", "--database-url", url});
    EXPECT_EQ(reset.status, 0) << reset.err;
    Db db(url);
    EXPECT_EQ(db.scalar("select count(*) from user_"), "0");
    EXPECT_EQ(db.scalar("select count(*) from _voskarn_migrations"), std::to_string(newest_version()));
}

TEST(MigrateCommand, RunnerRefusesInconsistentTracking) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* what;
        const char* tamper;
        const char* message;
    };
    const auto unknown = std::to_string(newest_version() + 1);
    const std::string unknown_row = "insert into _voskarn_migrations values (" + unknown + ", 'future', now(), true, '', 0)";
    const std::string unknown_message =
        "apply pending migrations: migration " + unknown + " was previously applied but is missing in the resolved migrations\n";
    const std::string edited = "update _voskarn_migrations set checksum = repeat('0', 96) where version = 5";
    const std::string failed = "update _voskarn_migrations set success = false where version = 62";
    const std::string failed_message =
        "apply pending migrations: migration 62 is partially applied; fix and remove row from `_voskarn_migrations` table\n";
    const std::string failed_and_unknown = failed + "; " + unknown_row, unknown_and_edited = unknown_row + "; " + edited,
                      edited_and_failed = edited + "; " + failed;
    const Case cases[] = {
        {"edited text", edited.c_str(), "apply pending migrations: migration 5 was previously applied but has been modified\n"},
        {"unknown version", unknown_row.c_str(), unknown_message.c_str()},
        {"failed version", failed.c_str(), failed_message.c_str()},
        // Two faults at once: a failed version before one missing from the set, a missing one before an edited one.
        {"a failed and an unknown version", failed_and_unknown.c_str(), failed_message.c_str()},
        {"an unknown and an edited version", unknown_and_edited.c_str(), unknown_message.c_str()},
        {"an edited and a failed version", edited_and_failed.c_str(), failed_message.c_str()},
    };
    for (const auto& c : cases) {
        auto url = vtest::fresh_database("adm_tamper");
        {
            Db db(url);
            db.exec(c.tamper);
        }
        auto run = run_adm({"migrate", "run", "--database-url", url});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, c.message) << c.what;
    }
}

TEST(MigrateCommand, FailingMigrationLeavesNoTrace) {
    VTEST_REQUIRE_PG();
    auto url = vtest::fresh_database("adm_failing");
    {
        // Forget version 62 while the index it drops stays dropped: applying it again must fail.
        Db db(url);
        db.exec("delete from _voskarn_migrations where version = 62");
    }
    auto run = run_adm({"migrate", "run", "--database-url", url});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("apply pending migrations: while executing migration 62: ")) << run.err;
    EXPECT_NE(run.err.find("does not exist"), std::string::npos) << run.err;
    Db db(url);
    EXPECT_EQ(db.scalar("select count(*) || ':' || max(version) from _voskarn_migrations"),
              fmt::format("{}:{}", newest_version() - 1, newest_version()));
}

TEST(MigrateCommand, UrlFaultsAreReportedBeforeConnecting) {
    // Port 1 has no server: any of these that tried to connect would fail differently.
    struct Case {
        const char* url;
        const char* message;
    };
    const Case cases[] = {
        {"postgresql://u:secret@127.0.0.1:1", "database URL must include a database name, for example "},
        {"postgresql://u:secret@127.0.0.1:1/", "database URL must include a database name, for example "},
        {"postgresql://u:secret@127.0.0.1:1/a/b", "database URL path must contain exactly one database name"},
        {"postgresql://u:secret@127.0.0.1:1/db/", "database URL path must contain exactly one database name"},
        {"not a url", "parse not a url: "},
    };
    for (const auto& c : cases) {
        for (const char* command : {"create-db", "reset-db"}) {
            auto r = run_adm({"migrate", command, "--database-url", c.url});
            EXPECT_EQ(r.status, 1) << c.url;
            EXPECT_TRUE(r.err.starts_with(c.message)) << command << " " << c.url << ": " << r.err;
            EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        }
    }
}

TEST(MigrateCommand, ConnectionFailuresHideThePassword) {
    auto create = run_adm({"migrate", "create-db", "--database-url", "postgresql://u:secret@127.0.0.1:1/db"});
    EXPECT_EQ(create.status, 1);
    EXPECT_TRUE(create.err.starts_with("connect to admin database: ")) << create.err;
    auto run = run_adm({"migrate", "run", "--database-url", "postgresql://u:secret@127.0.0.1:1/db"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("connect to database postgresql://u:****@127.0.0.1:1/db: ")) << run.err;
    for (const auto& err : {create.err, run.err}) {
        EXPECT_EQ(err.find("secret"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

}  // namespace

namespace {

TEST(AdmDotenv, FileSuppliesTheDatabaseUrl) {
    VTEST_REQUIRE_PG();
    auto name = absent_database(unique_name("dotenv"));
    std::string file = ::testing::TempDir() + "/adm-" + std::to_string(::getpid()) + ".env";
    {
        std::ofstream out(file);
        out << "\xEF\xBB\xBF"
            << "DATABASE_URL=" << url_of(name) << "\nDATABASE_URL=postgresql://first/wins\n";
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-E", file, "migrate", "create-db"}, {"--env=" + file, "migrate", "create-db"}, {"-E" + file, "migrate", "create-db"}}) {
        auto r = run_adm(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(count_databases(name), 1);
    std::remove(file.c_str());

    // A file that cannot be loaded ends the run before the command line is read, help included, and also where
    // the parse would refuse the option itself (after the subcommand's name).
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--env=", "migrate", "run"}, {"-E", file, "--help"}, {"repack-repos", "-E", file, "--repos-dir", "d"}}) {
        auto r = run_adm(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
