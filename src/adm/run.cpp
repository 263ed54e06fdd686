#include "adm/run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include <sys/random.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "adm/check_default_branches.hpp"
#include "adm/lib.hpp"
#include "adm/pool.hpp"
#include "adm/reconcile_pulls.hpp"
#include "adm/repack_repos.hpp"
#include "adm/sync_repo_heads.hpp"
#include "adm/update_repo_disk_sizes.hpp"
#include "base/dotenv.hpp"
#include "runtime/runtime.hpp"

namespace adm::main {
namespace {

using boost::asio::awaitable;

template <class... T>
struct overloaded : T... {
    using T::operator()...;
};

awaitable<AdmResult<>> run_reconcile(cli::ReconcilePullsArgs args) {
    std::string actor = args.actor;
    auto pool = co_await pool::connect(args.database_url);
    if (!pool) co_return std::unexpected(pool.error());
    co_return co_await reconcile_pulls::reconcile_pulls(**pool, args.repos_dir, args.repos, actor, args.all, args.dry_run);
}

awaitable<AdmResult<>> run_migration(cli::MigrationCommand command) {
    if (auto* c = std::get_if<cli::MigrateCreateDb>(&command)) co_return co_await lib::create_database(c->args.database_url);
    if (auto* r = std::get_if<cli::MigrateRun>(&command)) co_return co_await lib::run_migrations(r->args);
    co_return co_await lib::reset_database(std::get<cli::MigrateResetDb>(command).args);
}

}  // namespace

AdmResult<> gen_session_key() {
    unsigned char key[64];
    std::size_t filled = 0;
    while (filled < sizeof key) {
        ssize_t n = ::getrandom(key + filled, sizeof key - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AdmError(fmt::format("generate random session key bytes: {}", std::strerror(errno))));
        }
        filled += static_cast<std::size_t>(n);
    }
    char text[89];
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    std::string line(text, static_cast<std::size_t>(len));
    line += '\n';
    OPENSSL_cleanse(text, sizeof text);
    // Standard output is the key's only destination; a failed write is reported without it.
    bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    OPENSSL_cleanse(line.data(), line.size());
    if (!written) return std::unexpected(AdmError(fmt::format("write session key: {}", std::strerror(errno))));
    return {};
}

awaitable<AdmResult<>> run_admin(cli::Cli cli) {
    co_return co_await std::visit(
        overloaded{
            [](cli::GenSessionKey) -> awaitable<AdmResult<>> { co_return gen_session_key(); },
            [](cli::MigrationCommand& c) { return run_migration(std::move(c)); },
            [](cli::RepackReposArgs& a) { return repack_repos::repack_repos(std::move(a)); },
            [](cli::ReconcilePullsArgs& a) { return run_reconcile(std::move(a)); },
            [](cli::SyncRepoHeadsArgs& a) { return sync_repo_heads::sync_repo_heads(std::move(a)); },
            [](cli::UpdateReposDiskSizeArgs& a) { return update_repo_disk_sizes::update_repos_disk_size(std::move(a)); },
            [](cli::CheckDefaultBranchesArgs& a) { return check_default_branches::check_default_branches(std::move(a)); },
        },
        cli.command);
}

AdmResult<> load_dotenv_arg(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto path = base::dotenv::find_env_arg(args);
    if (!path) return {};
    auto loaded = base::dotenv::load_file(*path);
    if (!loaded) {
        const auto& e = loaded.error();
        // The reader's causes become the error's causes, so the line reads as the reader reports it.
        std::optional<AdmError> chain;
        for (auto it = e.causes.rbegin(); it != e.causes.rend(); ++it) chain = chain ? AdmError(*it, *chain) : AdmError(*it);
        return std::unexpected(chain ? AdmError(e.message, *chain) : AdmError(e.message));
    }
    return {};
}

int run_program(int argc, const char* const* argv) {
    if (auto loaded = load_dotenv_arg(argc, argv); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().line().c_str());
        return 1;
    }
    auto parsed = cli::parse(argc, argv, std::cout, std::cerr);
    if (auto* status = std::get_if<int>(&parsed)) return *status;

    // The program writes its own lines; the libraries' log lines would mix into its results on standard output.
    spdlog::set_level(spdlog::level::off);

    std::optional<AdmResult<>> result;
    {
        // I/O threads for the subcommand's task and the database client, a blocking pool for Git and file work.
        runtime::Runtime rt;
        auto task = run_admin(std::move(std::get<cli::Cli>(parsed)));
        try {
            result = rt.block_on(boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(task), boost::asio::use_awaitable));
        } catch (const std::exception& e) { result = std::unexpected(AdmError(e.what())); } catch (...) {
            result = std::unexpected(AdmError("the subcommand failed unexpectedly"));
        }
    }

    if (!result || !*result) {
        std::string line = result ? result->error().line() : "the subcommand ended without a result";
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    return 0;
}

}  // namespace adm::main
