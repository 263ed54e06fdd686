/*
 * Checks and interprets the short texts that callers supply: names against reserved lists, slugs
 * and commit ids by their characters, free text by its length, mentions inside bodies, and expiry
 * inputs. The character test behind slugs also delimits mentions, and the username list filters
 * them. Checks with a message return it as a string, nullopt meaning no problem, whereas the
 * expiry parser returns either a time or the message. Apart from the overload that reads the
 * clock, results depend on the arguments and constant tables alone, so no call order is needed.
 */
#include "core/validation.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>

#include "base/unicode.hpp"

namespace core::validation {
namespace {

// Entries must be lower case, since the name is lower-cased before the comparison and the entry is
// not. The array size must equal the number of entries: a larger one leaves empty views at the
// end, which would make the empty name reserved. Order does not matter, as the lookup is a linear
// scan.
constexpr std::array<std::string_view, 118> kUsernames{
    "-deleted-",  "about",       "abuse",        "account",     "accounts",  "admin",    "admins",        "agent",
    "agents",     "anonymous",   "api",          "app",         "apps",      "assets",   "billing",       "blog",
    "bot",        "branch",      "branches",     "cdn",         "commit",    "commits",  "compare",       "console",
    "contact",    "contributor", "contributors", "create",      "dashboard", "delete",   "deleted",       "diff",
    "doc",        "docs",        "edit",         "event",       "events",    "explore",  "favicon",       "feed",
    "fork",       "forks",       "ftp",          "git",         "health",    "help",     "history",       "home",
    "info",       "legal",       "localhost",    "login",       "logout",    "mail",     "markdown",      "me",
    "member",     "members",     "merge",        "moderator",   "new",       "no-reply", "noreply",       "notifications",
    "null",       "owner",       "postmaster",   "preferences", "preview",   "privacy",  "profile",       "profiles",
    "protection", "protections", "pull",         "pulls",       "register",  "remove",   "replies",       "reply",
    "repo",       "repos",       "repositories", "repository",  "review",    "reviews",  "root",          "search",
    "security",   "self",        "settings",     "signin",      "signout",   "signup",   "site-settings", "sse",
    "staff",      "static",      "status",       "support",     "system",    "tag",      "tags",          "team",
    "teams",      "terms",       "thread",       "threads",     "token",     "tokens",   "undefined",     "update",
    "user",       "users",       "voskarn",      "webhook",     "webhooks",  "www"};

constexpr std::array<std::string_view, 24> kRepoSlugs{
    "activity", "branches", "commits", "compare", "compare-diff", "delete", "edit",     "fork", "forks", "history", "markdown", "members",
    "new",      "password", "preview", "pulls",   "repo",         "repos",  "settings", "tags", "team",  "teams",   "threads",  "tokens"};

constexpr std::array<std::string_view, 26> kTeamSlugs{
    "admin", "all",     "api",     "create", "default", "docs",  "edit", "voskarn",  "health", "internal", "markdown", "me",   "new",
    "null",  "preview", "private", "public", "repo",    "repos", "self", "settings", "staff",  "static",   "system",   "team", "teams"};

bool is_reserved(std::string_view name, std::span<const std::string_view> list) {
    if (matches_reserved_name(name, list)) return true;
    // The suffix rule holds for all three lists, so `Foo.GIT` is reserved though no list names it.
    return base::unicode::ascii_lower(name).ends_with(".git");
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// The result is one past the run, or `from` itself when the run is empty; `from` may equal the
// size.
std::size_t name_run_end(std::string_view s, std::size_t from) {
    while (from < s.size() && is_name_char(s[from])) ++from;
    return from;
}

// A duration in nanoseconds.
struct Span {
    unsigned __int128 nanos = 0;
};

struct Unit {
    std::string_view text;
    std::uint64_t nanos;
};

constexpr std::uint64_t kSec = 1'000'000'000ULL;
constexpr Unit kUnits[] = {
    {"nanos", 1},
    {"nsec", 1},
    {"ns", 1},
    {"usec", 1000},
    {"us", 1000},
    {"\u00b5s", 1000},
    {"millis", 1000000},
    {"msec", 1000000},
    {"ms", 1000000},
    {"seconds", kSec},
    {"second", kSec},
    {"secs", kSec},
    {"sec", kSec},
    {"s", kSec},
    {"minutes", 60 * kSec},
    {"minute", 60 * kSec},
    {"mins", 60 * kSec},
    {"min", 60 * kSec},
    {"m", 60 * kSec},
    {"hours", 3600 * kSec},
    {"hour", 3600 * kSec},
    {"hrs", 3600 * kSec},
    {"hr", 3600 * kSec},
    {"h", 3600 * kSec},
    {"days", 86400 * kSec},
    {"day", 86400 * kSec},
    {"d", 86400 * kSec},
    {"weeks", 604800 * kSec},
    {"week", 604800 * kSec},
    {"wks", 604800 * kSec},
    {"wk", 604800 * kSec},
    {"w", 604800 * kSec},
    {"months", 2630016 * kSec},
    {"month", 2630016 * kSec},
    {"M", 2630016 * kSec},
    {"years", 31557600 * kSec},
    {"year", 31557600 * kSec},
    {"yrs", 31557600 * kSec},
    {"yr", 31557600 * kSec},
    {"y", 31557600 * kSec},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// nullopt when the text does not read as a duration.
std::optional<Span> read_duration(std::string_view s) {
    // The bare zero is the one number accepted without a unit; `5` fails below because no unit
    // matches.
    if (s == "0") return Span{};
    // Whole seconds must fit 64 bits; beyond that the text does not read.
    constexpr unsigned __int128 kMaxNanos = (static_cast<unsigned __int128>(UINT64_MAX) + 1) * kSec - 1;
    Span total;
    std::size_t pos = 0;
    bool any = false;
    // Each turn reads one number with its unit and adds it, so `1h 30m` gives 3600 s + 1800 s =
    // 5400 s.
    while (pos < s.size()) {
        while (pos < s.size() && is_space(s[pos])) ++pos;
        if (pos == s.size()) break;
        std::size_t start = pos;
        unsigned __int128 whole = 0;
        while (pos < s.size() && is_digit(s[pos])) {
            whole = whole * 10 + static_cast<unsigned>(s[pos] - '0');
            // Checked after every digit, so `whole` fits 64 bits before it is multiplied by ten,
            // and its product with the largest unit (about 3.2e16) stays within 128 bits.
            if (whole > UINT64_MAX) return std::nullopt;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        std::string fraction;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            std::size_t fstart = pos;
            while (pos < s.size() && is_digit(s[pos])) fraction += s[pos++];
            // A dot needs a digit after it, so `1.h` is refused; `.5h` has already failed for want
            // of a leading digit.
            if (pos == fstart) return std::nullopt;
        }
        while (pos < s.size() && is_space(s[pos])) ++pos;
        // The unit runs to the next space, digit or dot, which lets `1h30m` read as two terms.
        std::size_t ustart = pos;
        while (pos < s.size() && !is_space(s[pos]) && !is_digit(s[pos]) && s[pos] != '.') ++pos;
        std::string_view unit_text = s.substr(ustart, pos - ustart);
        const Unit* unit = nullptr;
        for (const auto& u : kUnits)
            if (u.text == unit_text) unit = &u;
        if (!unit) return std::nullopt;

        unsigned __int128 term = whole * unit->nanos;
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) {
            if (fraction.size() > 30) return std::nullopt;
            // The fraction is worked in integers: `1.5h` has num 5 and den 10, so 5 * 3600 s / 10
            // adds 1800 s. A remainder means a part finer than a nanosecond, as in `0.5ns`, and
            // the text is refused rather than rounded.
            unsigned __int128 num = 0, den = 1;
            for (char c : fraction) {
                num = num * 10 + static_cast<unsigned>(c - '0');
                den *= 10;
            }
            unsigned __int128 scaled = num * unit->nanos;
            if (scaled % den != 0) return std::nullopt;
            term += scaled / den;
        }
        total.nanos += term;
        if (total.nanos > kMaxNanos) return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return total;
}

}  // namespace

// The header's extern declarations give these const spans external linkage; they only view the
// arrays above, which live as long as the program.
const std::span<const std::string_view> kReservedUsernames{kUsernames};
const std::span<const std::string_view> kReservedRepoSlugs{kRepoSlugs};
const std::span<const std::string_view> kReservedTeamSlugs{kTeamSlugs};

bool matches_reserved_name(std::string_view name, std::span<const std::string_view> reserved) {
    std::string lower = base::unicode::ascii_lower(name);
    for (auto entry : reserved)
        if (entry == lower) return true;
    return false;
}

bool is_reserved_username(std::string_view name) { return is_reserved(name, kReservedUsernames); }
bool is_reserved_repo_slug(std::string_view slug) { return is_reserved(slug, kReservedRepoSlugs); }
bool is_reserved_team_slug(std::string_view slug) { return is_reserved(slug, kReservedTeamSlugs); }

// Refuses the `_` that is_valid_slug accepts, and sets no upper length.
bool is_slug_text(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_name_char(c) || c == '_') return false;
    return true;
}

bool is_valid_slug(std::string_view slug) {
    if (slug.size() < 2 || slug.size() > 40) return false;
    for (char c : slug)
        if (!is_name_char(c)) return false;
    return true;
}

std::optional<std::string> reply_links_problem(const boost::json::value& links) {
    const auto* items = links.if_array();
    if (!items) return std::string("links must be an array of link objects.");
    // Only the shape is checked: an empty array passes, and so does an object whatever its keys.
    // The index in the message counts from 0.
    for (std::size_t i = 0; i < items->size(); ++i)
        if (!(*items)[i].is_object()) return "links must be an array of link objects; item " + std::to_string(i) + " is not an object.";
    return std::nullopt;
}

bool is_object_id(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::optional<std::string> merge_guards_problem(const std::optional<std::string>& expected_target,
                                                const std::optional<std::string>& expected_source) {
    // The pairs hold pointers, so the optionals are not copied. An absent guard passes, a present
    // but empty one fails, and when both are wrong the target's message is returned.
    for (auto [name, guard] : {std::pair{"expected_target_oid", &expected_target}, std::pair{"expected_source_oid", &expected_source}})
        if (*guard && !is_object_id(**guard)) return std::string(name) + " must be a commit id of 40 hexadecimal digits.";
    return std::nullopt;
}

// One pass from left to right, in which the sets drop repeats. `Ask @Bob and @team/core` gives the
// username `bob` and the team slug `core`.
Mentions extract_mentions(std::string_view s) {
    Mentions m;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '@') {
            ++i;
            continue;
        }
        // An at sign glued to a name character is part of an e-mail address, not a mention.
        if (i > 0 && is_name_char(s[i - 1])) {
            ++i;
            continue;
        }
        if (i + 1 == s.size()) break;
        // The prefix is matched in lower case only. For `@Team/core` the run below is `Team`,
        // which becomes the bare team mention, and `core` is left as plain text.
        if (s.substr(i + 1, 5) == "team/") {
            std::size_t start = i + 6;
            std::size_t end = name_run_end(s, start);
            std::string_view run = s.substr(start, end - start);
            // A run with `_` is dropped whole, not cut at the underscore. Neither length nor
            // reserved names are checked for a team slug.
            if (!run.empty() && run.find('_') == std::string_view::npos) m.team_slugs.insert(base::unicode::ascii_lower(run));
            i = end;
            continue;
        }
        std::size_t start = i + 1;
        std::size_t end = name_run_end(s, start);
        std::string_view run = s.substr(start, end - start);
        i = end;
        // In `@bob@host` the first run ends at another `@` and is no mention, and the second `@`
        // follows a name character and is skipped too. In `@@bob` the first run is empty and the
        // second `@` still yields `bob`.
        if (end < s.size() && s[end] == '@') continue;
        std::string lower = base::unicode::ascii_lower(run);
        // Tested before the reserved names, because `team` is in that list and would be discarded.
        if (lower == "team") {
            m.team_slugs.insert("team");
            continue;
        }
        if (run.size() < 2 || run.size() > 20) continue;
        if (is_reserved_username(run)) continue;
        m.usernames.insert(std::move(lower));
    }
    return m;
}

Mentions extract_mentions_from_pair(std::string_view first, std::string_view second) {
    // The texts are scanned apart so that the end of one cannot affect the start of the other:
    // joined, `mail` and `@bob` would read as an address. Names found in both stay behind in `b`
    // when the sets merge.
    Mentions a = extract_mentions(first);
    Mentions b = extract_mentions(second);
    a.usernames.merge(b.usernames);
    a.team_slugs.merge(b.team_slugs);
    return a;
}

Mentions added_mentions(const Mentions& before, const Mentions& after) {
    Mentions added;
    // set_difference needs both ranges sorted, which std::set guarantees. From {ann} to {ann, bob}
    // it leaves {bob}; names that an edit removed are not reported.
    std::set_difference(after.usernames.begin(), after.usernames.end(), before.usernames.begin(), before.usernames.end(),
                        std::inserter(added.usernames, added.usernames.end()));
    std::set_difference(after.team_slugs.begin(), after.team_slugs.end(), before.team_slugs.begin(), before.team_slugs.end(),
                        std::inserter(added.team_slugs, added.team_slugs.end()));
    return added;
}

std::expected<base::time::Timestamp, std::string> parse_expires_at(std::string_view input, base::time::Timestamp now) {
    std::string_view text = base::unicode::trim(input);
    if (text.empty()) return std::unexpected(std::string("expires_at is required."));
    // A text that reads as a timestamp is settled here: a past one gets its own message and is
    // never tried as a duration.
    if (auto parsed = base::time::parse_rfc3339(text)) {
        auto at = parsed->to_timestamp();
        // Sub-microsecond digits still count when comparing with now.
        bool future = at > now || (at == now && parsed->nanos % 1000 != 0);
        if (!future) return std::unexpected(std::string("expires_at must be in the future."));
        return at;
    }
    auto span = read_duration(text);
    if (!span)
        return std::unexpected(
            std::string("expires_at must be an ISO 8601 timestamp in the future or a duration like `1h`, `1d`, or `3d`."));
    const std::string out_of_range = "expires_at duration is out of range.";
    // The longest duration accepted is 2^63 - 1 milliseconds.
    constexpr unsigned __int128 kMaxMillis = static_cast<unsigned __int128>(INT64_MAX) * 1'000'000;
    if (span->nanos > kMaxMillis) return std::unexpected(out_of_range);
    // Nanoseconds are cut to whole microseconds, so `1500ns` adds 1 and `0` returns `now` itself.
    // The sum is made in 128 bits, so the check below sees an overflow before the value is
    // narrowed to 64.
    __int128 at = static_cast<__int128>(now.time_since_epoch().count()) + static_cast<__int128>(span->nanos / 1000);
    if (at > std::numeric_limits<std::int64_t>::max()) return std::unexpected(out_of_range);
    return base::time::Timestamp{std::chrono::microseconds{static_cast<std::int64_t>(at)}};
}

std::expected<base::time::Timestamp, std::string> parse_expires_at(std::string_view input) {
    return parse_expires_at(input, base::time::now());
}

// The texts that a B-tree index holds (a protection's pattern, a rate limit's scope, an address) must fit
// its row of about 2,700 bytes even at four bytes a character.
static_assert(text_limit::kPattern * 4 <= 2000 && text_limit::kScope * 4 <= 2000 && text_limit::kEmail * 4 <= 2000);

// With a limit of 200, 60 characters of four bytes make 240 bytes: they fail the quick size test
// and then pass the count.
std::optional<std::string> too_long(std::string_view field, std::string_view text, std::size_t max_chars) {
    // A character takes at least one byte: text of no more bytes than the limit needs no count.
    if (text.size() <= max_chars || base::unicode::scalar_count(text) <= max_chars) return std::nullopt;
    return std::string(field) + " must be at most " + std::to_string(max_chars) + " characters.";
}

std::optional<std::string> first_too_long(std::initializer_list<TextField> fields) {
    // Fields are tested in the order given, which decides the message when several are too long.
    for (const auto& f : fields)
        if (f.text)
            if (auto problem = too_long(f.field, *f.text, f.max_chars)) return problem;
    return std::nullopt;
}

bool is_valid_invite_creators(std::string_view text) { return text == "staff" || text == "anyone"; }

bool is_valid_min_account_age(std::string_view text) {
    // These are fixed keywords compared exactly, not parsed durations: read_duration knows no unit
    // `mo`.
    for (std::string_view v : {"any", "1h", "1d", "3d", "1w", "1mo", "3mo", "1y"})
        if (text == v) return true;
    return false;
}

}  // namespace core::validation
