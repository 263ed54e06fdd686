#include "adm/run.hpp"
#include "runtime/signals.hpp"

int main(int argc, char** argv) {
    // Before any thread: each inherits it.
    runtime::signals::ignore_file_size_limit_signal();
    return adm::main::run_program(argc, argv);
}
