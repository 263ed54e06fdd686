#include "base/dotenv.hpp"
#include "http/runtime.hpp"
#include "server/cli.hpp"
#include "server/logging.hpp"
#include "server/run_server.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    http::Runtime runtime;

    // The dotenv file comes first: every later step reads the environment it leaves.
    if (auto file = base::dotenv::find_env_arg(args)) {
        if (auto loaded = base::dotenv::load_file(*file); !loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
            return 1;
        }
    }
    server::install_logging();

    auto parsed = server::parse_command_line(args);
    if (auto* exit = std::get_if<server::CliExit>(&parsed)) return exit->status;
    auto& cli = std::get<server::ServerCli>(parsed);

    auto result = runtime.block_on(server::run_server(std::move(cli.serve)));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
