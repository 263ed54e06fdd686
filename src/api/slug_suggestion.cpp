/*
 * Turns the text a client asked for into a valid slug and, when that slug is taken, searches for a
 * free variant. The search walks the word table from a position hashed out of the slug, wrapping
 * round, and starts another numbered pass when a whole table is used up. Each candidate is tested
 * in the SlugSpace the caller gives, one lookup at a time, until one is free or the slug rule
 * rules out the rest.
 */
#include "api/slug_suggestion.hpp"

#include <string>

#include "core/validation.hpp"

#include "base/siphash.hpp"
#include "base/unicode.hpp"
#include "db/team.hpp"

namespace api::slug_suggestion {

// The order matters: a start index is a position in this table, so moving or adding words changes
// which variant a slug is offered. The fixed array size must match the number of words, since a
// shorter list would leave empty words at the end.
const std::array<std::string_view, 100> SLUG_SUGGESTION_WORDS = {
    "aardvark",   "albatross",  "alligator",  "alpaca",   "antelope", "armadillo", "badger",    "bat",    "bear",      "beaver",
    "bison",      "boar",       "buffalo",    "camel",    "capybara", "caribou",   "cassowary", "cat",    "chameleon", "cheetah",
    "chimpanzee", "chinchilla", "cobra",      "cougar",   "coyote",   "crane",     "crocodile", "crow",   "deer",      "dingo",
    "dolphin",    "donkey",     "dragonfly",  "duck",     "eagle",    "elephant",  "elk",       "emu",    "falcon",    "ferret",
    "flamingo",   "fox",        "frog",       "gazelle",  "gecko",    "giraffe",   "goat",      "goose",  "gorilla",   "hamster",
    "hare",       "hawk",       "hedgehog",   "heron",    "hippo",    "horse",     "hyena",     "iguana", "impala",    "jackal",
    "jaguar",     "kangaroo",   "kingfisher", "koala",    "lemur",    "leopard",   "lion",      "lizard", "llama",     "lynx",
    "marmot",     "meerkat",    "moose",      "otter",    "owl",      "panda",     "panther",   "parrot", "peacock",   "pelican",
    "penguin",    "rabbit",     "raccoon",    "raven",    "rhino",    "seal",      "shark",     "sloth",  "snake",     "sparrow",
    "squid",      "swan",       "tiger",      "tortoise", "walrus",   "whale",     "wolf",      "wombat", "yak",       "zebra",
};

ApiResult<std::string> normalize_slug(std::string_view requested) {
    // Cleaned before it is judged, so " My-Repo " passes as "my-repo".
    std::string slug = base::unicode::to_lower(base::unicode::trim(requested));
    if (slug.empty()) return std::unexpected(ApiError::bad_request("slug", "Slug is required."));
    // The rule every create and rename applies: a slug that could never be stored is no candidate either.
    if (!core::validation::is_valid_slug(slug)) return std::unexpected(ApiError::bad_request("invalid_slug", "Slug format is invalid."));
    return slug;
}

// Depends on the slug alone, so asking again proposes the same variant while availability is
// unchanged, and different slugs start at different places instead of all crowding onto the first
// word.
std::size_t suggestion_start_index(std::string_view slug) {
    std::string data(slug);
    data.push_back(static_cast<char>(0xFF));
    return static_cast<std::size_t>(base::siphash::hash13(0, 0, data) % SLUG_SUGGESTION_WORDS.size());
}

// For slug "docs" and start 98, i = 3 gives word (98 + 3) % 100 = 1 in pass 0, "docs-albatross"; i
// = 103 gives the same word in pass 1, "docs-albatross-2".
std::string suggestion_candidate(std::string_view slug, std::size_t start, std::size_t i) {
    const std::size_t n = SLUG_SUGGESTION_WORDS.size();
    std::string out(slug);
    out += '-';
    out += SLUG_SUGGESTION_WORDS[(start + i) % n];
    if (std::size_t pass = i / n; pass > 0) {
        out += '-';
        out += std::to_string(pass + 1);
    }
    return out;
}

boost::asio::awaitable<models::DbResult<bool>> slug_is_available(pg::Executor db, const SlugSpace& space, std::string_view slug) {
    if (space.repo_owner) co_return co_await models::repo::slug_is_available(db, *space.repo_owner, slug);
    co_return co_await models::team::slug_is_available(db, slug);
}

boost::asio::awaitable<models::DbResult<std::optional<std::string>>> suggest_slug(pg::Executor db, const SlugSpace& space,
                                                                                  std::string_view slug) {
    const std::size_t n = SLUG_SUGGESTION_WORDS.size();
    std::size_t shortest_word = 0;
    for (std::size_t w = 1; w < n; ++w)
        if (SLUG_SUGGESTION_WORDS[w].size() < SLUG_SUGGESTION_WORDS[shortest_word].size()) shortest_word = w;
    const std::size_t start = suggestion_start_index(slug);
    // The place within a pass where the shortest word comes up, the inverse of (start + k) % n.
    // Adding n first keeps the unsigned subtraction from wrapping: word 7 ("bat") with start 98
    // gives (7 + 100 - 98) % 100 = 9, and (98 + 9) % 100 is 7 again.
    const std::size_t shortest_at = (shortest_word + n - start) % n;
    // A pass's candidates are no shorter than the last pass's, so once even the shortest of a pass breaks
    // the slug rule, no later candidate could ever be created and the search is over.
    for (std::size_t pass = 0;; ++pass) {
        // With the 40-character limit, a 36-character slug still fits "-bat" in the first pass,
        // but "-bat-2" makes 42 and ends the search at the second. A 37-character slug ends here
        // at once, without a lookup.
        if (!core::validation::is_valid_slug(suggestion_candidate(slug, start, pass * n + shortest_at)))
            co_return std::optional<std::string>{};
        for (std::size_t k = 0; k < n; ++k) {
            std::string candidate = suggestion_candidate(slug, start, pass * n + k);
            // A long slug's candidates can outgrow the slug rule; those could never be created.
            if (!core::validation::is_valid_slug(candidate)) continue;
            auto free = co_await slug_is_available(db, space, candidate);
            // A failed lookup ends the search; it must not count as "taken", or a database error
            // would be hidden behind further queries.
            if (!free) co_return std::unexpected(std::move(free.error()));
            if (*free) co_return std::optional<std::string>(std::move(candidate));
        }
    }
}

}  // namespace api::slug_suggestion
