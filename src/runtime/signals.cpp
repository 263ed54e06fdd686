#include "runtime/signals.hpp"

#include <signal.h>

namespace runtime::signals {

void ignore_file_size_limit_signal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace runtime::signals
