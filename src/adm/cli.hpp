#pragma once
// The command line of voskarn-adm and the records a successful parse yields.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace adm::cli {

inline constexpr const char* kVersion = "0.3.0";

struct DatabaseArgs {
    std::string database_url;
};

struct MigrateArgs {
    DatabaseArgs database;
    std::uint32_t database_max_connections = 1;
};

struct GenSessionKey {};

struct MigrateCreateDb {
    DatabaseArgs args;
};
struct MigrateRun {
    MigrateArgs args;
};
struct MigrateResetDb {
    MigrateArgs args;
};
using MigrationCommand = std::variant<MigrateCreateDb, MigrateRun, MigrateResetDb>;

// Declared order is also the index the repack job uses for its per-mode settings.
enum class RepackMode { Auto, Gc, Aggressive, AggressivePrune };

struct RepackReposArgs {
    RepackMode mode = RepackMode::Auto;
    std::optional<std::string> database_url;
    std::filesystem::path repos_dir;
    std::filesystem::path lock_file = "/run/lock/voskarn-repack.lock";
    std::optional<std::uint64_t> jobs;
    std::optional<std::string> repo;
};

struct ReconcilePullsArgs {
    std::string database_url;
    std::filesystem::path repos_dir = "data/repos";
    std::string actor;
    bool all = false;
    bool dry_run = false;
    std::vector<std::string> repos;
};

struct SyncRepoHeadsArgs {
    std::string database_url;
    std::filesystem::path repos_dir = "data/repos";
    bool check = false;
};

struct CheckDefaultBranchesArgs {
    std::string database_url;
};

struct UpdateReposDiskSizeArgs {
    std::string database_url;
    std::filesystem::path repos_dir = "data/repos";
    bool all = false;
    std::uint64_t batch = 100;
    bool quiet = false;
    std::vector<std::string> repos;
};

using AdminCommand = std::variant<GenSessionKey, MigrationCommand, RepackReposArgs, ReconcilePullsArgs, SyncRepoHeadsArgs,
                                  UpdateReposDiskSizeArgs, CheckDefaultBranchesArgs>;

struct Cli {
    std::optional<std::filesystem::path> env;
    AdminCommand command;
};

// Parses the process arguments (argv[0] is the program). Either the record, or the exit status the program
// must end with after the parser printed help or version (0, on `out`) or a refusal (2, on `err`).
// Environment fallbacks are read here, so a dotenv file must be loaded before.
std::variant<Cli, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace adm::cli
