#pragma once
// Program start and dispatch of voskarn-adm: one subcommand per run.
#include <boost/asio/awaitable.hpp>

#include "adm/cli.hpp"
#include "adm/error.hpp"

namespace adm::main {

// Runs the chosen subcommand to completion; prints nothing of its own except the session key.
boost::asio::awaitable<AdmResult<>> run_admin(cli::Cli cli);

// Prints 64 random bytes as padded standard base64 (88 characters) and a newline on standard output.
AdmResult<> gen_session_key();

// Finds the first -E/--env argument in the raw arguments and loads that dotenv file; success when none.
AdmResult<> load_dotenv_arg(int argc, const char* const* argv);

// The whole program: dotenv, parse, runtime, dispatch; returns the exit status.
int run_program(int argc, const char* const* argv);

}  // namespace adm::main
