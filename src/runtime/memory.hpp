#pragma once
// The allocator's share of resident memory. glibc keeps what a thread frees in that thread's arena and gives
// little of it back on its own: after a large Git job (a pack sent or received) the job's whole working set
// would stay resident in whichever arena served it.
namespace runtime::memory {

// Lets the allocator use one arena per core (the runtime runs one I/O thread per core), so that concurrent
// requests rarely wait for one another's arena; MALLOC_ARENA_MAX in the environment still decides when it is
// set. Called once, before the runtime starts its threads.
void limit_arenas();

// Gives the free pages of every arena back to the system; for the end of a large job. Blocking: it walks the
// arenas, so it runs on the blocking pool.
void give_back();

}  // namespace runtime::memory
