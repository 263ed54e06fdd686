#include "core/branch_pattern.hpp"

namespace core::branch_pattern {

bool matches(std::string_view pattern, std::string_view branch) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == branch;
    std::string_view first = pattern.substr(0, star);
    if (!branch.starts_with(first)) return false;
    std::string_view rest = branch.substr(first.size());
    std::string_view pat = pattern.substr(star + 1);
    while (true) {
        size_t next = pat.find('*');
        if (next == std::string_view::npos) {
            // The last piece must end the name, and must not overlap what earlier pieces consumed.
            return rest.size() >= pat.size() && rest.ends_with(pat);
        }
        // The leftmost place of a middle piece leaves the most room for the pieces after it.
        std::string_view piece = pat.substr(0, next);
        size_t at = rest.find(piece);
        if (at == std::string_view::npos) return false;
        rest = rest.substr(at + piece.size());
        pat = pat.substr(next + 1);
    }
}

}  // namespace core::branch_pattern
