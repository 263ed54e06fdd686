/*
 * Turns status text into an enumerator, with failure as text, and builds the decode error the
 * codec returns for an unlisted word.
 */
#include "db/enums.hpp"

namespace models {

std::expected<RepoStatus, std::string> parse_repo_status(std::string_view text) {
    if (auto v = from_word<RepoStatus>(text)) return *v;
    return std::unexpected(std::string("repo.status must be active, archived, or deleted"));
}

pg::Error unknown_word_error(std::string_view fault, std::string_view cause) {
    pg::Error e = pg::decode_error(std::string(fault));
    e.cause = std::string(cause);
    return e;
}

}  // namespace models
