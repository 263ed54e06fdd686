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

// The dotenv reader is shared with the server; src/adm/CMakeLists.txt says whether it is there.
#if VOSKARN_ADM_HAS_DOTENV
#include "base/dotenv.hpp"
#endif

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

bool dotenv_supported() { return VOSKARN_ADM_HAS_DOTENV != 0; }

AdmResult<> load_dotenv_arg(int argc, const char* const* argv) {
#if VOSKARN_ADM_HAS_DOTENV
    std::vector<std::string> args(argv, argv + argc);
    auto path = base::dotenv::find_env_arg(args);
    if (!path) return {};
    auto loaded = base::dotenv::load_file(*path);
    if (!loaded) {
        const auto& e = loaded.error();
        // The reader's causes become the error's causes, so the line reads as the reader reports it.
        std::optional<AdmError> chain;
        for (auto it = e.causes.rbegin(); it != e.causes.rend(); ++it)
            chain = chain ? AdmError(*it, *chain) : AdmError(*it);
        return std::unexpected(chain ? AdmError(e.message, *chain) : AdmError(e.message));
    }
    return {};
#else
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-E" || a == "--env" || a.starts_with("--env=") || (a.starts_with("-E") && a.size() > 2))
            return std::unexpected(AdmError("dotenv files are not supported by this build"));
    }
    return {};
#endif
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
