#include "runtime/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace runtime::descriptor_limit {

void raise_to_hard() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    rlim_t target = files.rlim_max;
    // The kernel refuses a soft limit above fs.nr_open, whatever the hard limit says (an unlimited one).
    rlim_t most = 1 << 20;
    if (std::ifstream in("/proc/sys/fs/nr_open"); in) in >> most;
    target = std::min(target, most);
    if (target <= files.rlim_cur) return;
    files.rlim_cur = target;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace runtime::descriptor_limit
