#pragma once
// The schema migrations carried inside voskarn-adm. The table is generated at build time from
// migrations/NNNN_name.{up,down}.sql; each entry carries the SHA-384 digest of its exact text, which the
// runner records and compares so that an edited migration is never silently taken for the applied one.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace adm::migrations {

enum class Kind { Up, Down };

struct Migration {
    std::int64_t version;
    std::string_view description;
    Kind kind;
    std::string_view sql;
    std::array<std::uint8_t, 48> checksum;
    bool no_transaction;
};

// Every up and down text, in ascending version order.
std::span<const Migration> all();

// The up (or down) entry of one version, or nullptr.
const Migration* find(std::int64_t version, Kind kind);

}  // namespace adm::migrations
