#pragma once
// Text rules shared by every face and store: reserved names, slug text, mentions, and the `expires_at` input.
#include <chrono>
#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/time.hpp"

namespace core::validation {

extern const std::span<const std::string_view> kReservedUsernames;
extern const std::span<const std::string_view> kReservedRepoSlugs;
extern const std::span<const std::string_view> kReservedTeamSlugs;

// True when the ASCII-lower-cased name equals an entry of `reserved`.
bool matches_reserved_name(std::string_view name, std::span<const std::string_view> reserved);

// Listed names, and every name ending in ".git" in any letter case. The empty name is not reserved.
bool is_reserved_username(std::string_view name);
bool is_reserved_repo_slug(std::string_view slug);
bool is_reserved_team_slug(std::string_view slug);

// Not empty, and only ASCII letters, digits and "-".
bool is_slug_text(std::string_view text);

// The one rule of repository and team slugs on every face: 2 to 40 ASCII letters, digits, "_" or "-" (the
// schema's checks `valid_repo_slug` and `valid_team_slug` hold the same rule). The texts say it to a caller.
bool is_valid_slug(std::string_view slug);
inline constexpr std::string_view kRepoSlugRule = "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'.";
inline constexpr std::string_view kTeamSlugRule = "Team slugs must be 2-40 characters of letters, numbers, '_' or '-'.";

// The links of a reply are an array of link objects (each naming a `kind` and a `target`). What is wrong
// with `links`, in words a caller can act on, or nothing.
std::optional<std::string> reply_links_problem(const boost::json::value& links);

// A merge guard (the commit a caller expects a branch to be at) is an object id: 40 hexadecimal digits, either
// case. What is wrong with the two guards of a merge (`expected_target_oid`, `expected_source_oid`), or nothing.
bool is_object_id(std::string_view text);
std::optional<std::string> merge_guards_problem(const std::optional<std::string>& expected_target,
                                                const std::optional<std::string>& expected_source);

struct Mentions {
    std::set<std::string> usernames;   // ASCII lower-cased
    std::set<std::string> team_slugs;  // ASCII lower-cased; "team" stands for the bare "@team"
    bool empty() const { return usernames.empty() && team_slugs.empty(); }
};

Mentions extract_mentions(std::string_view text);
Mentions extract_mentions_from_pair(std::string_view first, std::string_view second);
// The names of `after` that `before` did not have: whom an edit newly mentions.
Mentions added_mentions(const Mentions& before, const Mentions& after);

// An RFC 3339 time strictly after `now`, or a duration from `now` ("1h", "3d", "1h 30m", "0").
// The error is the message the faces answer with.
std::expected<base::time::Timestamp, std::string> parse_expires_at(std::string_view input, base::time::Timestamp now);
std::expected<base::time::Timestamp, std::string> parse_expires_at(std::string_view input);

// The longest each kind of free text may be, in characters (Unicode scalar values). Text that an index holds
// stays far below the 2,000 bytes or so that fit an index row even at four bytes a character; other texts
// only need to fit a request body with room to spare.
namespace text_limit {
inline constexpr std::size_t kName = 200;          // display names of users, teams, repositories, tokens, groups
inline constexpr std::size_t kTitle = 300;         // thread and pull titles
inline constexpr std::size_t kEmail = 254;         // the longest address a mail system carries
inline constexpr std::size_t kPattern = 255;       // branch-protection patterns, like the branch names they match
inline constexpr std::size_t kScope = 200;         // rate-limit scopes
inline constexpr std::size_t kFileName = 255;      // upload file names
inline constexpr std::size_t kContentType = 255;   // upload media types
inline constexpr std::size_t kDescription = 1000;  // one-paragraph descriptions of repositories and uploads
inline constexpr std::size_t kBody = 65536;        // bodies: threads, replies, pulls, reviews, a repository's about
}  // namespace text_limit

// "<field> must be at most <max> characters." when `text` is longer than `max_chars` characters, else nothing.
// The faces answer it as their input error, so the caller sees which field to shorten.
std::optional<std::string> too_long(std::string_view field, std::string_view text, std::size_t max_chars);

// The first field of an operation's input that is too long, or nothing; a field without text is not looked at.
struct TextField {
    std::string_view field;
    const std::string* text;
    std::size_t max_chars;
};
std::optional<std::string> first_too_long(std::initializer_list<TextField> fields);
inline const std::string* text_of(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

// Values the site settings accept for who may create invites and the account age they need.
bool is_valid_invite_creators(std::string_view text);
bool is_valid_min_account_age(std::string_view text);

}  // namespace core::validation
