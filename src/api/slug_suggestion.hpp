#pragma once
// Repository and team slugs a client wants: the one normalisation of the requested text and the search for
// a free variant ("<slug>-<animal>", then "<slug>-<animal>-<n>"), shared by the three slug checks.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/error.hpp"
#include "db/repo.hpp"
#include "pg/pool.hpp"

namespace api::slug_suggestion {

extern const std::array<std::string_view, 100> SLUG_SUGGESTION_WORDS;

// Trimmed of Unicode white space and lower-cased; 400 "slug" when empty, 400 "invalid_slug" when what remains
// breaks the slug rule (2 to 40 ASCII letters, digits, "_" or "-").
ApiResult<std::string> normalize_slug(std::string_view requested);

// SipHash-1-3 (zero keys) of the slug's bytes and a 0xFF byte, modulo the word count.
std::size_t suggestion_start_index(std::string_view slug);

// The i-th candidate of the search (0-based): the first pass appends a word, later passes a word and the
// pass number from 2 on.
std::string suggestion_candidate(std::string_view slug, std::size_t start, std::size_t i);

// Whose namespace a slug is tested in: teams (no owner) or one owner's repositories.
struct SlugSpace {
    std::optional<models::RepoOwner> repo_owner;  // none: team slugs
};

boost::asio::awaitable<models::DbResult<bool>> slug_is_available(pg::Executor db, const SlugSpace& space, std::string_view slug);

// The first free candidate, pass after pass with no bound on the passes; none only when every candidate
// still to come is longer than a slug may be.
boost::asio::awaitable<models::DbResult<std::optional<std::string>>> suggest_slug(pg::Executor db, const SlugSpace& space,
                                                                                  std::string_view slug);

}  // namespace api::slug_suggestion
