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
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "adm/lib.hpp"

namespace adm::main {
namespace {

using boost::asio::awaitable;

template <class... T>
struct overloaded : T... {
    using T::operator()...;
};

awaitable<AdmResult<>> not_yet(const char* name) {
    co_return std::unexpected(AdmError(fmt::format("{} is not yet available", name)));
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
            [](cli::RepackReposArgs&) { return not_yet("repack-repos"); },
            [](cli::ReconcilePullsArgs&) { return not_yet("reconcile-pulls"); },
            [](cli::SyncRepoHeadsArgs&) { return not_yet("sync-repo-heads"); },
            [](cli::UpdateReposDiskSizeArgs&) { return not_yet("update-repos-disk-size"); },
        },
        cli.command);
}

AdmResult<> load_dotenv_arg(int argc, const char* const* argv) {
    // Filled in once the dotenv reader lands; the scan already finds the path.
    (void)argc;
    (void)argv;
    return {};
}

int run_program(int argc, const char* const* argv) {
    if (auto loaded = load_dotenv_arg(argc, argv); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().line().c_str());
        return 1;
    }
    auto parsed = cli::parse(argc, argv, std::cout, std::cerr);
    if (auto* status = std::get_if<int>(&parsed)) return *status;

    boost::asio::io_context io;
    std::optional<AdmResult<>> result;
    // One strand: the subcommand is a single task, and the database client's handlers stay on it.
    boost::asio::co_spawn(boost::asio::make_strand(io), run_admin(std::move(std::get<cli::Cli>(parsed))),
                          [&](std::exception_ptr ex, AdmResult<> r) {
                              if (ex) {
                                  try {
                                      std::rethrow_exception(ex);
                                  } catch (const std::exception& e) {
                                      result = std::unexpected(AdmError(e.what()));
                                  } catch (...) {
                                      result = std::unexpected(AdmError("the subcommand failed unexpectedly"));
                                  }
                              } else {
                                  result = std::move(r);
                              }
                          });
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();

    if (!result || !*result) {
        std::string line = result ? result->error().line() : "the subcommand ended without a result";
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    return 0;
}

}  // namespace adm::main
