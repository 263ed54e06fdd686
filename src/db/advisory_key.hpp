#pragma once
// The keys of the advisory locks that stand for a row while its work goes on (a push's repository, a pull's
// merge): a class of lock of each kind's own, and the row's id folded into the 31 bits of the second key. Two
// rows sharing a folded key only wait for each other. A statement that folds an id itself folds it as
// `(id % 2147483647)::integer`, the same value.
#include <cstdint>

namespace models::advisory_key {

inline constexpr std::int64_t kFold = 2147483647;

constexpr std::int32_t fold(std::int64_t id) { return static_cast<std::int32_t>(id % kFold); }

}  // namespace models::advisory_key
