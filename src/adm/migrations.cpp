/*
 * Linear lookup of a version and direction in the built-in table of migrations.
 */
#include "adm/migrations.hpp"

namespace adm::migrations {

const Migration* find(std::int64_t version, Kind kind) {
    for (const auto& m : all())
        if (m.version == version && m.kind == kind) return &m;
    return nullptr;
}

}  // namespace adm::migrations
