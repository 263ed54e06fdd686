#include "runtime/memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <thread>

namespace runtime::memory {

void limit_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    unsigned cores = std::thread::hardware_concurrency();
    mallopt(M_ARENA_MAX, static_cast<int>(cores == 0 ? 2 : cores));
}

void give_back() { malloc_trim(0); }

}  // namespace runtime::memory
