#pragma once
// The loader's side of the module, for this folder's own files: its table once loaded.
#include "highlight/module.hpp"

#include <chrono>
#include <optional>

namespace highlight::loader {

// The module's table once loaded (null when it cannot be). The first caller loads it; without `patience` a
// caller waits for a load under way as long as it takes, with it at most that long, then gets null.
const module::Entry* entry(std::optional<std::chrono::milliseconds> patience = std::nullopt);

// The table if the module is loaded already; null otherwise, and this never loads it nor waits.
const module::Entry* loaded_entry();

// How long a caller that only wants a file's syntax waits for a load already under way.
inline constexpr std::chrono::milliseconds kSyntaxPatience{500};

}  // namespace highlight::loader
