#pragma once
// Pack generation: copies stored entries from the repository's packs as they are and streams the pack.
#include <optional>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "git/pack/select.hpp"
#include "git/pack/sink.hpp"

namespace git::pack {

// Writes a version 2 pack of exactly `objects` (each once) into the sink. Stored entries are copied; a
// stored delta stays a delta only when its base travels too (as an offset delta), anything else is written
// whole. With side band the bytes travel in channel 1 packets coalesced up to 65515 data bytes, and a flush
// packet follows the trailer. Nothing on success, else "failed to build pack".
std::optional<std::string> write_pack(git_repository* repo, const std::vector<Oid>& objects, bool side_band, Sink& sink);

// Selects the objects for the request and writes their pack. Nothing on success, else the message.
std::optional<std::string> write_pack_for(git_repository* repo, const SelectInput& in, bool side_band, Sink& sink);

}  // namespace git::pack
