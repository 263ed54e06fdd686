#pragma once
// The state an io_context's reactor keeps for every descriptor it served. The reactor never frees it: a closed
// socket's state goes to a free list for the next socket, so after thousands of streams closed together their
// states (a couple of hundred bytes each, spread over the pages the streams used) stay allocated for as long
// as the process runs. They are given back in two steps, each on the context's own thread: the first takes
// the free list out of the reactor's reach, the second, a later turn of that thread, frees what the first
// took. A reactor may still hold a completion of a descriptor that has just closed, queued on its thread;
// every such completion was queued before the first step and runs before the second one is even posted.
#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace runtime::reactor_states {

// Frees what the last call took on `context` and takes what is free now; the number taken. Called on the
// context's own thread, from a handler of its own (never from within another operation's completion).
std::size_t release_step(boost::asio::io_context& context);

// The states `context`'s reactor keeps free for its next sockets, and those taken and not yet freed.
struct Kept {
    std::size_t free = 0;
    std::size_t taken = 0;
};
Kept kept(boost::asio::io_context& context);

}  // namespace runtime::reactor_states
