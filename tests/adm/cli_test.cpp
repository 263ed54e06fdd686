// The command line of voskarn-adm: what it accepts, what it refuses, and the records it yields.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "adm/cli.hpp"
#include "adm/lib.hpp"
#include "adm_fixture.hpp"

namespace {

using namespace adm::cli;

struct Parsed {
    std::optional<Cli> cli;
    int status = -1;
    std::string out, err;
};

Parsed parse_args(std::vector<std::string> args) {
    args.insert(args.begin(), "voskarn-adm");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto r = parse(static_cast<int>(argv.size()), argv.data(), out, err);
    Parsed p;
    p.out = out.str();
    p.err = err.str();
    if (auto* cli = std::get_if<Cli>(&r)) p.cli = *cli;
    else p.status = std::get<int>(r);
    return p;
}

TEST(AdmCli, RefusedAndInformationalCommandLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 2},
        {{"migrate"}, 2},
        {{"--version"}, 0},
        {{"-V"}, 0},
        {{"--help"}, 0},
        {{"migrate", "run", "--help"}, 0},
        {{"no-such-command"}, 2},
        {{"-E"}, 2},
        {{"repack-repos", "-E", ".env", "--repos-dir", "d"}, 2},
        {{"repack-repos"}, 2},
        {{"repack-repos", "--repos-dir", "/srv/repos", "--mode", "Auto"}, 2},
        {{"repack-repos", "--repos-dir", "d", "--jobs", "-1"}, 2},
        {{"repack-repos", "--repos-dir", "d", "--jobs", ""}, 2},
        {{"repack-repos", "--repos-dir", "d", "--jobs", "3x"}, 2},
        {{"repack-repos", "--repos-dir", "d", "--jobs", "2", "--jobs", "3"}, 2},
        {{"repack-repos", "--repos-dir", "d", "a", "b"}, 2},
        {{"reconcile-pulls", "--database-url", "u", "--actor", "a"}, 2},
        {{"reconcile-pulls", "--database-url", "u", "--actor", "a", "--all", "r1"}, 2},
        {{"reconcile-pulls", "--database-url", "u", "--actor", "a", "--all", "--dry-run", "--dry-run"}, 2},
        {{"migrate", "run", "--database-url", "u", "--database-max-connections", "4294967296"}, 2},
        {{"migrate", "create-db"}, 2},
    };
    for (const auto& c : cases) {
        auto p = parse_args(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_FALSE(p.cli) << shown;
        EXPECT_EQ(p.status, c.status) << shown;
        // Help and version go to standard output, refusals to standard error.
        if (c.status == 0) EXPECT_FALSE(p.out.empty()) << shown;
        else EXPECT_FALSE(p.err.empty()) << shown;
    }
    EXPECT_EQ(parse_args({"--version"}).out, "voskarn-adm 0.3.0\n");
}

TEST(AdmCli, HelpSubcommandAndLongHelp) {
    // The help subcommand of the two commands with subcommands: standard output, status 0, the help of the
    // command it names.
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    const Case cases[] = {
        {{"help"}, "Usage: voskarn-adm "},
        {{"help", "migrate"}, "Usage: voskarn-adm migrate "},
        {{"help", "migrate", "run"}, "Usage: voskarn-adm migrate run "},
        {{"migrate", "help"}, "Usage: voskarn-adm migrate "},
        {{"migrate", "help", "create-db"}, "Usage: voskarn-adm migrate create-db "},
        {{"help", "repack-repos"}, "Usage: voskarn-adm repack-repos "},
    };
    for (const auto& c : cases) {
        auto p = parse_args(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_FALSE(p.cli) << shown;
        EXPECT_EQ(p.status, 0) << shown << p.err;
        EXPECT_TRUE(p.err.empty()) << shown << p.err;
        EXPECT_NE(p.out.find(c.usage), std::string::npos) << shown << "\n" << p.out;
    }
    // The six maintenance commands in their order, then the report of stored default branches and help itself.
    auto listing = parse_args({"help"});
    std::vector<std::string> listed;
    std::istringstream lines(listing.out.substr(std::min(listing.out.find("Subcommands:"), listing.out.size())));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        if (words >> first) listed.push_back(first);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"gen-session-key", "migrate", "repack-repos", "reconcile-pulls", "sync-repo-heads",
                                                "update-repos-disk-size", "check-default-branches", "help"}))
        << listing.out;

    auto unknown = parse_args({"help", "no-such-command"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.out.empty());
    EXPECT_NE(unknown.err.find("no-such-command"), std::string::npos) << unknown.err;

    // --help shows the database option's long help, -h its short one.
    const std::string long_text = "Database URL.\n";
    const std::string example = "Example: `postgres://";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"migrate", "run", "--help"}, {"migrate", "create-db", "--help"}, {"help", "migrate", "reset-db"}}) {
        auto p = parse_args(args);
        EXPECT_EQ(p.status, 0);
        EXPECT_NE(p.out.find(long_text), std::string::npos) << p.out;
        EXPECT_NE(p.out.find(example), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("voskarn`"), std::string::npos) << p.out;
    }
    auto short_help = parse_args({"migrate", "run", "-h"});
    EXPECT_EQ(short_help.status, 0);
    EXPECT_NE(short_help.out.find("Database URL"), std::string::npos) << short_help.out;
    EXPECT_EQ(short_help.out.find("Database URL."), std::string::npos) << short_help.out;
    EXPECT_EQ(short_help.out.find("Example: "), std::string::npos) << short_help.out;
}

TEST(AdmCli, RecordsAndDefaults) {
    auto repack = parse_args({"repack-repos", "--repos-dir", "d"});
    ASSERT_TRUE(repack.cli);
    auto& r = std::get<RepackReposArgs>(repack.cli->command);
    EXPECT_EQ(r.mode, RepackMode::Auto);
    EXPECT_FALSE(r.jobs);
    EXPECT_FALSE(r.database_url);
    EXPECT_FALSE(r.repo);
    EXPECT_EQ(r.lock_file, "/run/lock/voskarn-repack.lock");

    auto prune = parse_args({"repack-repos", "--repos-dir", "d", "--mode", "aggressive-prune", "--jobs", "+3", "x"});
    ASSERT_TRUE(prune.cli);
    auto& p = std::get<RepackReposArgs>(prune.cli->command);
    EXPECT_EQ(p.mode, RepackMode::AggressivePrune);
    EXPECT_EQ(p.jobs, 3u);
    EXPECT_EQ(p.repo, "x");

    auto zero = parse_args({"repack-repos", "--repos-dir", "d", "--jobs", "0"});
    ASSERT_TRUE(zero.cli);
    EXPECT_EQ(std::get<RepackReposArgs>(zero.cli->command).jobs, 0u);

    auto reconcile = parse_args({"reconcile-pulls", "--database-url", "u", "--actor", "a", "r1", "r2"});
    ASSERT_TRUE(reconcile.cli);
    auto& rc = std::get<ReconcilePullsArgs>(reconcile.cli->command);
    EXPECT_EQ(rc.repos, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(rc.repos_dir, "data/repos");
    EXPECT_FALSE(rc.all);

    auto disk = parse_args({"update-repos-disk-size", "--database-url", "u", "--all"});
    ASSERT_TRUE(disk.cli);
    auto& d = std::get<UpdateReposDiskSizeArgs>(disk.cli->command);
    EXPECT_EQ(d.batch, 100u);
    EXPECT_FALSE(d.quiet);
    EXPECT_TRUE(d.all);
    EXPECT_TRUE(d.repos.empty());

    auto run = parse_args({"-E", "x.env", "migrate", "run", "--database-url", "u"});
    ASSERT_TRUE(run.cli);
    EXPECT_EQ(run.cli->env, "x.env");
    auto& m = std::get<MigrateRun>(std::get<MigrationCommand>(run.cli->command));
    EXPECT_EQ(m.args.database.database_url, "u");
    EXPECT_EQ(m.args.database_max_connections, 1u);

    auto max = parse_args({"migrate", "reset-db", "--database-url", "u", "--database-max-connections", "0"});
    ASSERT_TRUE(max.cli);
    EXPECT_EQ(std::get<MigrateResetDb>(std::get<MigrationCommand>(max.cli->command)).args.database_max_connections, 0u);
}

TEST(AdmCli, EnvironmentFallbacks) {
    // Environment variables are read when the definition is built; the command line wins over them.
    ::setenv("VOSKARN_REPACK_JOBS", "7", 1);
    ::setenv("REPOS_DIR", "/from/env", 1);
    auto fallback = parse_args({"repack-repos"});
    auto explicit_jobs = parse_args({"repack-repos", "--jobs", "2"});
    ::unsetenv("VOSKARN_REPACK_JOBS");
    ::unsetenv("REPOS_DIR");
    ASSERT_TRUE(fallback.cli);
    EXPECT_EQ(std::get<RepackReposArgs>(fallback.cli->command).jobs, 7u);
    EXPECT_EQ(std::get<RepackReposArgs>(fallback.cli->command).repos_dir, "/from/env");
    ASSERT_TRUE(explicit_jobs.cli);
    EXPECT_EQ(std::get<RepackReposArgs>(explicit_jobs.cli->command).jobs, 2u);
    // A variable the option's reader would refuse is not read when the command line gives the option; alone,
    // it is refused.
    ::setenv("VOSKARN_REPACK_JOBS", "3x", 1);
    auto over_refused = parse_args({"repack-repos", "--repos-dir", "d", "--jobs", "2"});
    auto refused_alone = parse_args({"repack-repos", "--repos-dir", "d"});
    ::unsetenv("VOSKARN_REPACK_JOBS");
    ASSERT_TRUE(over_refused.cli) << over_refused.err;
    EXPECT_EQ(std::get<RepackReposArgs>(over_refused.cli->command).jobs, 2u);
    EXPECT_FALSE(refused_alone.cli);
    EXPECT_EQ(refused_alone.status, 2);

    ::setenv("DATABASE_URL", "postgresql://u:hidden@h/db", 1);
    auto help = parse_args({"migrate", "run", "--help"});
    auto parsed = parse_args({"sync-repo-heads"});
    ::unsetenv("DATABASE_URL");
    EXPECT_NE(help.out.find("DATABASE_URL"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("hidden"), std::string::npos) << help.out;
    ASSERT_TRUE(parsed.cli);
    EXPECT_EQ(std::get<SyncRepoHeadsArgs>(parsed.cli->command).database_url, "postgresql://u:hidden@h/db");
}

TEST(AdmUrl, DatabaseNameAndMaintenanceUrl) {
    using adm::lib::database_name_from_url;
    EXPECT_EQ(database_name_from_url("postgresql://u@h:5432/voskarn?sslmode=require").value(), "voskarn");
    EXPECT_EQ(database_name_from_url("postgresql://u@h//db").value(), "db");
    EXPECT_EQ(database_name_from_url("postgresql://u@h/My%22Db").value(), "My\"Db");
    EXPECT_EQ(adm::lib::admin_database_url("postgresql://u:p@h:5/db?sslmode=require").value(),
              "postgresql://u:p@h:5/postgres?sslmode=require");
    EXPECT_EQ(adm::lib::quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST(AdmOutput, NoMessageShowsADatabasePassword) {
    // Every form a password can take in a connection string, the database down or the string unreadable: the
    // message names the string with each password masked, and no piece of it anywhere.
    const std::string urls[] = {
        "postgres://u:sekret@127.0.0.1:1/db",
        "postgres://u:sek%72et@127.0.0.1:1/db",
        "postgres://u@127.0.0.1:1/db?password=sekret",
        "postgres://u@127.0.0.1:1/db?sslmode=disable&password=sekret",
        "postgres://u@127.0.0.1:1/db?pass%77ord=sekret",
        "host=127.0.0.1 port=1 user=u password='sek ret' dbname=db",
        "host=127.0.0.1 port=1 password = sekret dbname=db",
        "postgres://u:sekret@[bad",
        "postgres://u:sek%zzret@127.0.0.1:1/db",
        "postgres://u@[bad/db?password=sekret",
    };
    for (const auto& url : urls) {
        for (const std::vector<std::string>& command : {std::vector<std::string>{"sync-repo-heads"}, {"migrate", "create-db"}}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--database-url", url});
            auto run = admtest::run_adm(args);
            const std::string seen = url + " " + command[0] + ": " + run.err;
            EXPECT_EQ(run.status, 1) << seen;
            // The connecting commands name the string they could not use.
            if (command[0] == "sync-repo-heads") { EXPECT_NE(run.err.find("****"), std::string::npos) << seen; }
            for (const char* piece : {"sekret", "sek%72et", "sek ret", "sek%zzret"})
                EXPECT_EQ(run.err.find(piece), std::string::npos) << seen;
        }
    }
}

TEST(GenSessionKey, PrintsEightyEightCharactersOfSixtyFourBytes) {
    auto first = admtest::run_adm({"gen-session-key"});
    auto second = admtest::run_adm({"gen-session-key"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    ASSERT_EQ(first.out.size(), 89u) << first.out;
    EXPECT_EQ(first.out.back(), '\n');
    std::string key = first.out.substr(0, 88);
    EXPECT_TRUE(key.ends_with("=="));
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
    unsigned char bytes[66];
    // EVP_DecodeBlock counts the padding as zero bytes: 66 decoded, of which the last two are padding.
    EXPECT_EQ(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(key.data()), 88), 66);
    EXPECT_NE(first.out, second.out);
}

// Standard output a pipe whose reader has gone before the program starts (its read end closed first, so no
// write can be taken in meanwhile): the key's write fails and the program says so, instead of ending at that
// write with SIGPIPE and no word.
TEST(GenSessionKey, AnOutputWhoseReaderHasGoneIsAWriteErrorItReports) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);
    const std::string program = std::string(VOSKARN_BINARY_DIR) + "/bin/voskarn-adm";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(program.c_str(), program.c_str(), "gen-session-key", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ": " << said;
    EXPECT_EQ(said, "write session key: Broken pipe\n");
}

}  // namespace
