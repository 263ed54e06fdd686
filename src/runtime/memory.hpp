#pragma once
// The allocator's share of resident memory. glibc keeps what a thread frees in that thread's arena and gives
// little of it back on its own: after a large Git job (a pack sent or received), or after many streams closed
// together, the working set they left would stay resident in the arenas that served it.
namespace runtime::memory {

// Lets the allocator use one arena per core (the runtime runs one I/O thread per core), so that concurrent
// requests rarely wait for one another's arena, and maps blocks of 1 MiB and more on their own;
// MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ in the environment still decide when they are set. Called
// once, before the runtime starts its threads.
void limit_arenas();

// Asks for the free pages of every arena to be given back to the system, for the end of a large job or of many
// streams. Costs the caller nothing: a thread of its own walks the arenas once the asks have paused for a moment
// (or a few seconds have passed since the first one), so no answer waits for a walk over a large heap and a run
// of asks makes one walk. Before the walk each I/O thread, and each idle thread of the blocking pool that ran
// work since the last walk, hands the few blocks of each small size it keeps for itself to that thread (a
// moment's work), which frees them into their arenas: kept, they would hold pages over the memory of the streams
// just served, more of them burst after burst. A pool thread is held from other work for that moment and until
// the other idle ones came, so that none takes two turns; one that runs a job meanwhile hands its blocks over at
// a later walk. The record the reactor of each I/O thread keeps for every socket it served stays: a closed
// socket's goes to a free list for the next one, and a readiness the reactor queued for a socket just closed may
// still be on its way to that record. The list grows to the most sockets open at once on that thread, which the
// connection caps bound, and a second burst of streams reuses it rather than growing it.
void give_back_soon();

}  // namespace runtime::memory
