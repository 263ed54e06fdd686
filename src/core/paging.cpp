/*
 * Reads page and cursor parameters from a request target and builds the links to neighbouring
 * pages. Each from_request takes the original target when there is one, refuses a bad query first,
 * and then prepares a PageLinkBase: the configured origin, the request's path and the query pairs
 * worth keeping. The link functions append only a position to that base, so filters and page size
 * carry over from page to page. Pairs are held decoded and are encoded again when a link is
 * written.
 */
#include "core/paging.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/url.hpp"

namespace core::paging {
namespace {

// Integer reading with the messages the faces answer with.
template <class Int>
std::expected<Int, std::string> parse_int(std::string_view s) {
    // An empty text and a lone sign get different messages, so both are tested apart from the
    // digit loop.
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    // For an unsigned type "-" is not taken as a sign and fails as an invalid digit. A literal "+"
    // in a query has become a space by now and fails too; "%2B5" reads as 5.
    if (s.front() == '+' || (std::is_signed_v<Int> && s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    Int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        int d = c - '0';
        // Negative numbers are built downwards, because the smallest signed value has no positive
        // counterpart to negate.
        if (negative) {
            if (v < (std::numeric_limits<Int>::min() + d) / 10)
                return std::unexpected(std::string("number too small to fit in target type"));
            v = static_cast<Int>(v * 10 - d);
        } else {
            // Tested before multiplying, so the value never overflows. With a 32-bit unsigned type
            // and v = 429496729, a next digit 5 passes (limit 429496729) and gives 4294967295,
            // while 6 lowers the limit to 429496728 and is refused.
            if (v > (std::numeric_limits<Int>::max() - d) / 10)
                return std::unexpected(std::string("number too large to fit in target type"));
            v = static_cast<Int>(v * 10 + d);
        }
    }
    return v;
}

// Reads one field of a query record; a field given twice is refused before its value is read.
template <class Int>
std::optional<std::string> fill_once(std::string_view name, const std::string& value, bool& filled, Int& field) {
    if (filled) return fmt::format("duplicate field `{}`", name);
    // The flag records that the field was seen, whatever its value; the field itself changes only
    // when the value parses.
    filled = true;
    auto v = parse_int<Int>(value);
    if (!v) return v.error();
    field = *v;
    return std::nullopt;
}

template <class Int>
std::optional<std::string> fill_once(std::string_view name, const std::string& value, bool& filled, std::optional<Int>& field) {
    // Goes through a plain integer so that the optional is set only on success, leaving an absent
    // or faulty field as it was.
    Int v{};
    auto fault = fill_once(name, value, filled, v);
    if (!fault) field = v;
    return fault;
}

// The result is a view into the target, without "?" and fragment, and empty when there is no
// query.
std::string_view query_of(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    auto rest = target.substr(q + 1);
    return rest.substr(0, rest.find('#'));
}

std::string_view path_of(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    // An absolute-form target carries the scheme and authority in front of the path.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && scheme < target.find('/')) {
        auto slash = target.find('/', scheme + 3);
        return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.empty() ? std::string_view("/") : target;
}

}  // namespace

QueryPairs parse_query_pairs(std::string_view query) { return base::url::form_parse(query); }

// Stops at the first fault in query order; unknown keys are ignored, and absent fields keep the
// defaults of PageQuery.
std::expected<PageQuery, std::string> PageQuery::deserialize(std::string_view query) {
    PageQuery q;
    bool have_page = false, have_per_page = false;
    for (const auto& [key, value] : parse_query_pairs(query)) {
        std::optional<std::string> fault;
        // Both spellings share one flag and one name in messages, so "page=1&page_num=2" is
        // refused as a duplicate of `page_num`.
        if (key == "page_num" || key == "page") fault = fill_once("page_num", value, have_page, q.page_num);
        else if (key == "per_page") fault = fill_once("per_page", value, have_per_page, q.per_page);
        if (fault) return std::unexpected(std::move(*fault));
    }
    return q;
}

// The two cursors have separate flags, so a query may carry both; no choice between them is made
// here.
std::expected<CursorQuery, std::string> CursorQuery::deserialize(std::string_view query) {
    CursorQuery q;
    bool have_before = false, have_after = false, have_per_page = false;
    for (const auto& [key, value] : parse_query_pairs(query)) {
        std::optional<std::string> fault;
        if (key == "before_id") fault = fill_once("before_id", value, have_before, q.before_id);
        else if (key == "after_id") fault = fill_once("after_id", value, have_after, q.after_id);
        else if (key == "per_page") fault = fill_once("per_page", value, have_per_page, q.per_page);
        if (fault) return std::unexpected(std::move(*fault));
    }
    return q;
}

// Drops the position parameters, which each link sets anew. per_page stays, so following a link
// keeps the page size, and repeated keys are kept as well.
QueryPairs retained_query_pairs(std::string_view query) {
    QueryPairs pairs = parse_query_pairs(query);
    std::erase_if(
        pairs, [](const auto& p) { return p.first == "page" || p.first == "page_num" || p.first == "before_id" || p.first == "after_id"; });
    return pairs;
}

PageLinkBase PageLinkBase::from_request(const PublicBases& bases, std::string_view target,
                                        std::optional<std::string_view> original_target) {
    // Path and query are both taken from this one target, so a link repeats the address as it was
    // originally asked for.
    std::string_view received = original_target.value_or(target);
    std::string_view path = path_of(received);
    // The slash after "api" counts: "/api/x" uses the API base, while "/api" and "/apix" use the
    // ordinary one.
    const std::string& chosen = path.starts_with("/api/") ? bases.api_base_url : bases.base_url;
    // The link keeps the base's scheme, user information, host and port; its path is the request's own.
    std::string_view origin = std::string_view(chosen).substr(0, std::string_view(chosen).find_first_of("?#"));
    if (auto authority = origin.find("://"); authority != std::string_view::npos)
        origin = origin.substr(0, origin.find('/', authority + 3));
    else origin = origin.substr(0, origin.find('/'));
    PageLinkBase b;
    b.url = std::string(origin);
    b.url += path;
    b.pairs = retained_query_pairs(query_of(received));
    // Sorting by name and then value makes the link independent of the order in the request:
    // "b=2&a=1" and "a=1&b=2" give the same text.
    std::stable_sort(b.pairs.begin(), b.pairs.end());
    return b;
}

std::string page_link_url(const PageLinkBase& base, std::uint32_t page) {
    // Page 1 is left implicit, so without other parameters its link has no "?" either.
    if (base.pairs.empty() && page == 1) return base.url;
    std::string out = base.url + "?";
    bool first = true;
    for (const auto& [k, v] : base.pairs) {
        if (!first) out += '&';
        first = false;
        base::url::form_encode_to(out, k);
        out += '=';
        base::url::form_encode_to(out, v);
    }
    // With the pair a=1, page 3 ends in "?a=1&page=3" and page 1 in "?a=1"; with no pairs, page 3
    // ends in "?page=3".
    if (page != 1) fmt::format_to(std::back_inserter(out), "{}page={}", first ? "" : "&", page);
    return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> page_links(const PageLinkBase& base, std::optional<std::uint32_t> next,
                                                                             std::optional<std::uint32_t> previous) {
    std::pair<std::optional<std::string>, std::optional<std::string>> links;
    if (next) links.first = page_link_url(base, *next);
    if (previous) links.second = page_link_url(base, *previous);
    return links;
}

// Unlike a page link, this one writes "?" unconditionally; cursor_links passes exactly one id for
// each link, so a parameter follows it.
std::string cursor_link_url(const PageLinkBase& base, std::optional<std::int64_t> before_id, std::optional<std::int64_t> after_id) {
    std::string out = base.url + "?";
    bool first = true;
    // Shared by the pairs and both ids, so "&" comes out right whichever of them is the first
    // written.
    auto sep = [&] {
        if (!first) out += '&';
        first = false;
    };
    for (const auto& [k, v] : base.pairs) {
        sep();
        base::url::form_encode_to(out, k);
        out += '=';
        base::url::form_encode_to(out, v);
    }
    if (before_id) {
        sep();
        fmt::format_to(std::back_inserter(out), "before_id={}", *before_id);
    }
    if (after_id) {
        sep();
        fmt::format_to(std::back_inserter(out), "after_id={}", *after_id);
    }
    return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> cursor_links(const PageLinkBase& base,
                                                                               std::optional<std::int64_t> before_id,
                                                                               std::optional<std::int64_t> after_id) {
    // The first link leads before before_id and the second after after_id; a missing id leaves its
    // link empty.
    std::pair<std::optional<std::string>, std::optional<std::string>> links;
    if (before_id) links.first = cursor_link_url(base, before_id, std::nullopt);
    if (after_id) links.second = cursor_link_url(base, std::nullopt, after_id);
    return links;
}

// 0 becomes 1 and 500 becomes 100. The from_request functions hand per_page over as it was read,
// so the bound takes effect where this is called.
std::uint32_t clamp_page_size(std::uint32_t per_page) { return std::clamp<std::uint32_t>(per_page, 1, 100); }

std::expected<Paging, QueryRejection> Paging::from_request(const PublicBases& bases, std::string_view target,
                                                           std::optional<std::string_view> original_target) {
    // The query is read from the same target as the link base, and a refusal returns before any
    // link text is built.
    auto q = PageQuery::deserialize(query_of(original_target.value_or(target)));
    if (!q) return std::unexpected(QueryRejection{q.error()});
    return Paging{PageLinkBase::from_request(bases, target, original_target), q->page_num, q->per_page};
}

std::expected<CursorPaging, QueryRejection> CursorPaging::from_request(const PublicBases& bases, std::string_view target,
                                                                       std::optional<std::string_view> original_target) {
    auto q = CursorQuery::deserialize(query_of(original_target.value_or(target)));
    if (!q) return std::unexpected(QueryRejection{q.error()});
    return CursorPaging{q->before_id, q->after_id, q->per_page, PageLinkBase::from_request(bases, target, original_target)};
}

}  // namespace core::paging
