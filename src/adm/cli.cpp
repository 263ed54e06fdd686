#include "adm/cli.hpp"

#include <charconv>
#include <ostream>

#include <CLI/CLI.hpp>

namespace adm::cli {
namespace {

constexpr auto kOnce = CLI::MultiOptionPolicy::Throw;

// Decimal digits with an optional leading '+', nothing else; the reason texts say why a value is refused.
template <class T>
std::string check_unsigned(const std::string& text, T* value) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return "cannot parse integer from empty string";
    for (char c : s)
        if (c < '0' || c > '9') return "invalid digit found in string";
    T v{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || ptr != s.data() + s.size()) return "invalid digit found in string";
    if (value) *value = v;
    return {};
}

template <class T>
CLI::Validator unsigned_validator(const char* name) {
    return CLI::Validator([](std::string& text) { return check_unsigned<T>(text, nullptr); }, name);
}

template <class T>
T to_unsigned(const std::string& text) {
    T v{};
    check_unsigned<T>(text, &v);
    return v;
}

// What --help shows in place of an option's short help; -h shows the short one.
using LongHelps = std::vector<std::pair<CLI::Option*, std::string>>;

CLI::Option* add_database_url(CLI::App* app, std::string& target, bool required) {
    auto* opt = app->add_option("--database-url", target, "Database URL")->envname("DATABASE_URL")->multi_option_policy(kOnce);
    if (required) opt->required();
    return opt;
}

// The database option of the migration commands, the one with a long help.
void add_migration_database_url(CLI::App* app, std::string& target, LongHelps& long_helps) {
    long_helps.emplace_back(add_database_url(app, target, true), "Database URL.\n\nExample: `postgres://localhost/voskarn`");
}

// The help subcommand of a command with subcommands: `help` alone names the command itself, `help a b` its
// subcommand a's subcommand b.
CLI::App* add_help_command(CLI::App* app, std::vector<std::string>& names) {
    auto* help = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", names, "Print help for the subcommand(s)");
    return help;
}

// The full name of a command as its usage line shows it ("voskarn-adm migrate run").
std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

// A command's help as --help shows it: the long help texts in place of the short ones.
std::string long_help(const CLI::App* app, const LongHelps& long_helps) {
    for (const auto& [opt, text] : long_helps) opt->description(text);
    return app->get_formatter()->make_help(app, command_path(app), CLI::AppFormatMode::Normal);
}

CLI::Option* add_repos_dir(CLI::App* app, std::string& target) {
    target = "data/repos";
    return app->add_option("--repos-dir", target, "Repository root directory")
        ->envname("REPOS_DIR")
        ->multi_option_policy(kOnce)
        ->capture_default_str();
}

CLI::Option* add_flag(CLI::App* app, const char* name, bool& target, const char* help) {
    return app->add_flag(name, target, help)->multi_option_policy(kOnce);
}

// A list of repository values that --all stands in for: one of the two is needed, never both.
void add_repo_list(CLI::App* app, std::vector<std::string>& repos, CLI::Option* all_opt, const bool& all) {
    auto* list = app->add_option("REPO", repos, "Repo locator or UUID");
    all_opt->excludes(list);
    app->callback([&repos, &all] {
        if (!all && repos.empty()) throw CLI::RequiredError("REPO");
    });
}

}  // namespace

std::variant<Cli, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Server-side administration for voskarn", "voskarn-adm"};
    // Set before any subcommand is added, so that every subcommand has both: -h lists the short help texts,
    // --help the long ones where an option has them.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", std::string("voskarn-adm ") + kVersion);
    app.require_subcommand(1);
    LongHelps long_helps;
    std::vector<std::string> help_names, migrate_help_names;

    std::string env_path;
    auto* env_opt = app.add_option("-E,--env", env_path, "Load environment variables from the given dotenv file before parsing")
                        ->multi_option_policy(kOnce);

    auto* gen = app.add_subcommand("gen-session-key", "Generate a base64-encoded SESSION_KEY value for voskarn-server");

    auto* migrate = app.add_subcommand("migrate", "Database migration and schema maintenance commands");
    migrate->require_subcommand(1);
    DatabaseArgs create_args;
    auto* create = migrate->add_subcommand("create-db", "Create the target database if it does not exist");
    add_migration_database_url(create, create_args.database_url, long_helps);

    MigrateArgs run_args, reset_args;
    std::string run_max = "1", reset_max = "1";
    auto* run = migrate->add_subcommand("run", "Apply pending tracked migrations");
    auto* reset = migrate->add_subcommand("reset-db", "Drop, recreate, and migrate the target database");
    for (auto [sub, args, max] : {std::tuple{run, &run_args, &run_max}, std::tuple{reset, &reset_args, &reset_max}}) {
        add_migration_database_url(sub, args->database.database_url, long_helps);
        sub->add_option("--database-max-connections", *max, "Max DB connections for migrations")
            ->envname("DATABASE_MAX_CONNECTIONS")
            ->multi_option_policy(kOnce)
            ->check(unsigned_validator<std::uint32_t>("UINT32"))
            ->capture_default_str();
    }

    RepackReposArgs repack_args;
    std::string repack_mode = "auto", repack_repos_dir, repack_lock = repack_args.lock_file.string(), repack_jobs;
    std::string repack_url, repack_repo;
    auto* repack = app.add_subcommand("repack-repos", "Run Git maintenance across repositories");
    repack->add_option("--mode", repack_mode, "Repack mode")
        ->multi_option_policy(kOnce)
        ->check(CLI::IsMember({"auto", "gc", "aggressive", "aggressive-prune"}))
        ->capture_default_str();
    auto* repack_url_opt =
        repack->add_option("--database-url", repack_url, "Database URL. Required when any --repo value is a repo locator")
            ->envname("DATABASE_URL")
            ->multi_option_policy(kOnce);
    repack->add_option("--repos-dir", repack_repos_dir, "Repository root directory")
        ->envname("REPOS_DIR")
        ->multi_option_policy(kOnce)
        ->required();
    repack->add_option("--lock-file", repack_lock, "Lock file path")
        ->envname("VOSKARN_REPACK_LOCK_FILE")
        ->multi_option_policy(kOnce)
        ->capture_default_str();
    auto* repack_jobs_opt = repack->add_option("--jobs", repack_jobs, "Number of repos to process concurrently")
                                ->envname("VOSKARN_REPACK_JOBS")
                                ->multi_option_policy(kOnce)
                                ->check(unsigned_validator<std::uint64_t>("UINT64"));
    auto* repack_repo_opt =
        repack->add_option("REPO", repack_repo, "Optional repo UUID or locator to repack instead of scanning all repos");

    ReconcilePullsArgs reconcile_args;
    std::string reconcile_dir;
    auto* reconcile = app.add_subcommand("reconcile-pulls", "Reconcile active pulls whose commits are already on their target branch");
    add_database_url(reconcile, reconcile_args.database_url, true);
    add_repos_dir(reconcile, reconcile_dir);
    reconcile->add_option("--actor", reconcile_args.actor, "Active user recorded as the reconciliation actor")
        ->multi_option_policy(kOnce)
        ->required();
    auto* reconcile_all = add_flag(reconcile, "--all", reconcile_args.all, "Inspect every active repository");
    add_flag(reconcile, "--dry-run", reconcile_args.dry_run, "Report matching pulls without updating them");
    add_repo_list(reconcile, reconcile_args.repos, reconcile_all, reconcile_args.all);

    SyncRepoHeadsArgs sync_args;
    std::string sync_dir;
    auto* sync = app.add_subcommand("sync-repo-heads", "Synchronize bare repository HEAD refs with database default branches");
    add_database_url(sync, sync_args.database_url, true);
    add_repos_dir(sync, sync_dir);
    add_flag(sync, "--check", sync_args.check, "Report mismatches without changing repository HEAD refs");

    UpdateReposDiskSizeArgs disk_args;
    std::string disk_dir, disk_batch = "100";
    auto* disk = app.add_subcommand("update-repos-disk-size", "Update repo disk sizes from the filesystem");
    add_database_url(disk, disk_args.database_url, true);
    add_repos_dir(disk, disk_dir);
    auto* disk_all = add_flag(disk, "--all", disk_args.all, "Update every repository under REPOS_DIR");
    disk->add_option("--batch", disk_batch, "Batch size for DB updates")
        ->multi_option_policy(kOnce)
        ->check(unsigned_validator<std::uint64_t>("UINT64"))
        ->capture_default_str();
    add_flag(disk, "--quiet", disk_args.quiet, "Print TSV output for successful updates");
    add_repo_list(disk, disk_args.repos, disk_all, disk_args.all);

    // Not one of the six maintenance commands: listed after them.
    CheckDefaultBranchesArgs branches_args;
    auto* branches =
        app.add_subcommand("check-default-branches", "Report repositories whose stored default branch is not a valid branch name");
    add_database_url(branches, branches_args.database_url, true);

    auto* help_cmd = add_help_command(&app, help_names);
    auto* migrate_help = add_help_command(migrate, migrate_help_names);

    if (argc <= 1) {
        err << app.help();
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) { return app.exit(e, out, err); } catch (const CLI::CallForAllHelp&) {
        const CLI::App* shown = &app;
        while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().front();
        out << long_help(shown, long_helps);
        return 0;
    } catch (const CLI::CallForVersion& e) { return app.exit(e, out, err); } catch (const CLI::ParseError& e) {
        if (migrate->parsed() && migrate->get_subcommands().empty()) {
            err << migrate->help();
            return 2;
        }
        app.exit(e, out, err);
        return 2;
    }

    for (auto [cmd, owner, names] : {std::tuple{help_cmd, &app, &help_names}, std::tuple{migrate_help, migrate, &migrate_help_names}}) {
        if (!cmd->parsed()) continue;
        CLI::App* shown = owner;
        for (const auto& name : *names) {
            CLI::App* sub = nullptr;
            for (auto* candidate : shown->get_subcommands([](CLI::App*) { return true; }))
                if (candidate->get_name() == name && candidate->get_name() != "help") sub = candidate;
            if (!sub) {
                err << "error: unrecognized subcommand '" << name << "'\n\nUsage: " << command_path(shown)
                    << " [COMMAND]\n\nFor more information, try '--help'.\n";
                return 2;
            }
            shown = sub;
        }
        out << long_help(shown, long_helps);
        return 0;
    }

    Cli cli{.env = std::nullopt, .command = GenSessionKey{}};
    if (env_opt->count() > 0) cli.env = std::filesystem::path(env_path);
    if (gen->parsed()) {
        cli.command = GenSessionKey{};
    } else if (migrate->parsed()) {
        auto max = [](const std::string& text) { return to_unsigned<std::uint32_t>(text); };
        if (create->parsed()) {
            cli.command = MigrationCommand{MigrateCreateDb{create_args}};
        } else if (run->parsed()) {
            run_args.database_max_connections = max(run_max);
            cli.command = MigrationCommand{MigrateRun{run_args}};
        } else {
            reset_args.database_max_connections = max(reset_max);
            cli.command = MigrationCommand{MigrateResetDb{reset_args}};
        }
    } else if (repack->parsed()) {
        static constexpr const char* kModes[] = {"auto", "gc", "aggressive", "aggressive-prune"};
        for (int i = 0; i < 4; ++i)
            if (repack_mode == kModes[i]) repack_args.mode = static_cast<RepackMode>(i);
        if (repack_url_opt->count() > 0 || !repack_url.empty()) repack_args.database_url = repack_url;
        repack_args.repos_dir = repack_repos_dir;
        repack_args.lock_file = repack_lock;
        if (repack_jobs_opt->count() > 0 || !repack_jobs.empty()) repack_args.jobs = to_unsigned<std::uint64_t>(repack_jobs);
        if (repack_repo_opt->count() > 0) repack_args.repo = repack_repo;
        cli.command = repack_args;
    } else if (reconcile->parsed()) {
        reconcile_args.repos_dir = reconcile_dir;
        cli.command = reconcile_args;
    } else if (sync->parsed()) {
        sync_args.repos_dir = sync_dir;
        cli.command = sync_args;
    } else if (branches->parsed()) {
        cli.command = branches_args;
    } else {
        disk_args.repos_dir = disk_dir;
        disk_args.batch = to_unsigned<std::uint64_t>(disk_batch);
        cli.command = disk_args;
    }
    return cli;
}

}  // namespace adm::cli
