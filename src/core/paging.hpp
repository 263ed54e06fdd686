#pragma once
// Paging of every list: page-numbered lists (`Paging` -> `Page`) and event lists (`CursorPaging` ->
// `CursorPage`). Both carry absolute `next`/`previous` links that repeat the request's own path and its
// non-paging query pairs, so filters and sort orders survive from page to page.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace core::paging {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded pairs of a query string, decoded, in query order.
QueryPairs parse_query_pairs(std::string_view query);

// A query that does not decode into the paging record. Every face answers it the same way: 400,
// "text/plain; charset=utf-8", `body()`.
struct QueryRejection {
    std::string message;  // the decoder's message, e.g. "duplicate field `page_num`"
    std::string body() const { return "Failed to deserialize query string: " + message; }
};

struct PageQuery {
    std::uint32_t page_num = 1;
    std::uint32_t per_page = 20;
    // Reads `page_num` (or `page`) and `per_page`; other keys are ignored.
    static std::expected<PageQuery, std::string> deserialize(std::string_view query);
};

struct CursorQuery {
    std::optional<std::int64_t> before_id;
    std::optional<std::int64_t> after_id;
    std::uint32_t per_page = 20;
    static std::expected<CursorQuery, std::string> deserialize(std::string_view query);
};

// Every decoded pair except the paging keys ("page", "page_num", "before_id", "after_id"), in query order.
QueryPairs retained_query_pairs(std::string_view query);

// The public bases a request can link onto: `api_base_url` is where the router path "/api/" is published,
// `base_url` where "/" is. Both end in "/".
struct PublicBases {
    std::string base_url;
    std::string api_base_url;
};

struct PageLinkBase {
    std::string url;   // absolute, no query
    QueryPairs pairs;  // retained pairs, sorted by key then value

    // `target` is the request target (path and query) the router saw; `original_target` the one the server
    // received when a nested router recorded it. Requests under "/api/" link onto the API base.
    static PageLinkBase from_request(const PublicBases& bases, std::string_view target,
                                     std::optional<std::string_view> original_target = std::nullopt);
};

std::string page_link_url(const PageLinkBase& base, std::uint32_t page);
std::pair<std::optional<std::string>, std::optional<std::string>> page_links(const PageLinkBase& base, std::optional<std::uint32_t> next,
                                                                             std::optional<std::uint32_t> previous);
std::string cursor_link_url(const PageLinkBase& base, std::optional<std::int64_t> before_id, std::optional<std::int64_t> after_id);
std::pair<std::optional<std::string>, std::optional<std::string>> cursor_links(const PageLinkBase& base,
                                                                               std::optional<std::int64_t> before_id,
                                                                               std::optional<std::int64_t> after_id);

// Page size rule of every list: 0 reads as 1, above 100 as 100.
std::uint32_t clamp_page_size(std::uint32_t per_page);

template <class T>
struct Page {
    std::optional<std::string> next;
    std::optional<std::string> previous;
    std::vector<T> results;

    // {"next", "previous", "results"} in that order; absent links are null.
    template <class ToJson>
    boost::json::object to_json(ToJson&& item) const {
        boost::json::object o;
        o["next"] = next ? boost::json::value(*next) : boost::json::value(nullptr);
        o["previous"] = previous ? boost::json::value(*previous) : boost::json::value(nullptr);
        boost::json::array a;
        a.reserve(results.size());
        for (const auto& r : results) a.push_back(item(r));
        o["results"] = std::move(a);
        return o;
    }
};

template <class T>
using CursorPage = Page<T>;

struct Paging {
    PageLinkBase link_base;
    std::uint32_t page_num = 1;  // as the query gave them
    std::uint32_t per_page = 20;

    static std::expected<Paging, QueryRejection> from_request(const PublicBases& bases, std::string_view target,
                                                              std::optional<std::string_view> original_target = std::nullopt);

    std::uint32_t page() const { return page_num == 0 ? 1 : page_num; }
    std::uint32_t page_size() const { return clamp_page_size(per_page); }
    std::int64_t offset() const { return (static_cast<std::int64_t>(page()) - 1) * page_size(); }
    std::int64_t limit_plus_one() const { return static_cast<std::int64_t>(page_size()) + 1; }

    // Turns the rows fetched with `offset` and `limit_plus_one` into the answer.
    template <class T>
    Page<T> fill(std::vector<T> rows) const {
        Page<T> p;
        bool more = rows.size() > page_size();
        if (more) rows.resize(page_size());
        p.results = std::move(rows);
        if (more) p.next = page_link_url(link_base, page() + 1);
        if (page_num > 1) p.previous = page_link_url(link_base, page() - 1);
        return p;
    }
};

struct CursorPaging {
    std::optional<std::int64_t> before_id;
    std::optional<std::int64_t> after_id;
    std::uint32_t per_page = 20;
    PageLinkBase link_base;

    static std::expected<CursorPaging, QueryRejection> from_request(const PublicBases& bases, std::string_view target,
                                                                    std::optional<std::string_view> original_target = std::nullopt);

    std::uint32_t page_size() const { return clamp_page_size(per_page); }
    std::int64_t limit_plus_one() const { return static_cast<std::int64_t>(page_size()) + 1; }

    // `rows` as the store read them: ascending ids above `after_id` when it is given, else newest first.
    // `id_of` gives a row's event id. The answer holds the rows newest first.
    template <class T, class IdOf>
    CursorPage<T> fill(std::vector<T> rows, IdOf&& id_of) const {
        CursorPage<T> p;
        bool more = rows.size() > page_size();
        if (more) rows.resize(page_size());
        if (after_id) std::reverse(rows.begin(), rows.end());
        if (!rows.empty()) {
            std::int64_t newest = id_of(rows.front());
            std::int64_t oldest = id_of(rows.back());
            if (after_id) {
                p.next = cursor_link_url(link_base, oldest, std::nullopt);
                if (more) p.previous = cursor_link_url(link_base, std::nullopt, newest);
            } else {
                if (more) p.next = cursor_link_url(link_base, oldest, std::nullopt);
                if (before_id) p.previous = cursor_link_url(link_base, std::nullopt, newest);
            }
        }
        p.results = std::move(rows);
        return p;
    }
};

}  // namespace core::paging
