#include "base/dotenv.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "server/cli.hpp"
#include "server/logging.hpp"
#include "server/run_server.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// A fault that ends the process without a result of its own: the message on standard error, status 101.
[[noreturn]] void abort_process(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: each inherits them.
    runtime::signals::ignore_file_size_limit_signal();
    // Before the listener sizes its connection budget by it.
    runtime::descriptor_limit::raise_to_hard();
    runtime::signals::ignore_broken_pipe_signal();
    // Arenas bounded by the cores; a large Git job gives its freed pages back when it ends
    // (runtime::memory::give_back_soon, off the answer), so the resident size stays flat across repeated clones and pushes
    // (bench/git/clone_bench.sh) while request work does not queue for one arena.
    runtime::memory::limit_arenas();
    std::vector<std::string> args(argv, argv + argc);

    // The dotenv file comes first: every later step reads the environment it leaves, the log's filter among them.
    if (auto file = base::dotenv::find_env_arg(args)) {
        if (auto loaded = base::dotenv::load_file(*file); !loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
            return 1;
        }
    }
    server::install_logging();
    // From here every end the process can see is a line of its log (standard output), as its filter allows.
    constexpr std::string_view kEndsTarget = "voskarn::runtime::signals";
    runtime::signals::tell_ends({.fd = STDOUT_FILENO,
                                 .log_layout = true,
                                 .warn = server::passes(kEndsTarget, "warn"),
                                 .error = server::passes(kEndsTarget, "err")});
    // The runtime's threads only now, once every end they can meet is told.
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>();
    } catch (const std::exception& e) { abort_process(std::string("Failed building the Runtime: ") + e.what()); }

    auto parsed = server::parse_command_line(args);
    if (auto* exit = std::get_if<server::CliExit>(&parsed)) return exit->status;
    auto& cli = std::get<server::ServerCli>(parsed);

    std::expected<void, std::string> result;
    try {
        result = rt->block_on(server::run_server(std::move(cli.serve)));
    } catch (const std::exception& e) { abort_process(std::string("start-up aborted: ") + e.what()); }
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
