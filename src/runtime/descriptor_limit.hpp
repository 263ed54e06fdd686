#pragma once
// The process's descriptor limit, raised once at start-up before anything sizes itself by it.

namespace runtime::descriptor_limit {

// Raises the soft limit on open descriptors to the hard one (bounded by what the kernel lets one process
// open). Many systems start programs with a soft limit of 1024 under a far higher hard one: the connections,
// the database pool, repositories and packs would share the small one while the operator allowed more. Call
// it before the listener computes its connection budget from the limit. Nothing happens when the limit
// cannot be read or raised.
void raise_to_hard();

}  // namespace runtime::descriptor_limit
