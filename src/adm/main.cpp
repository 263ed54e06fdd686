#include "adm/run.hpp"
#include "runtime/signals.hpp"

#include <unistd.h>

int main(int argc, char** argv) {
    // Before any thread: each inherits them.
    runtime::signals::ignore_file_size_limit_signal();
    // A write to a reader that has gone (`voskarn-adm ... | head`) fails as a write error the subcommand reports.
    runtime::signals::ignore_broken_pipe_signal();
    // The program's own lines are its log: an end it can see says why on standard error.
    runtime::signals::tell_ends({.fd = STDERR_FILENO});
    return adm::main::run_program(argc, argv);
}
