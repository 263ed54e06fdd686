#pragma once
// The bound on a database round that moves nothing (pg::set_progress_timeout).
#include <chrono>

#include "pg/pool.hpp"

namespace pg {

// How long one round on a connection of `pool` (sending a statement or a batch, waiting for and reading its
// answers) may see nothing sent or received before the connection is closed, not pooled, and the round fails
// with a Connection error; zero, as a pool starts, waits as long as the server takes. Set before the pool's
// first statement. Keep it above every statement time-out the server is given, so that a slow statement
// ends with the server's own error and leaves its connection usable.
void set_progress_timeout(Pool& pool, std::chrono::milliseconds timeout);

}  // namespace pg
