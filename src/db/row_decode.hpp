#pragma once
// Small helpers the content stores share to turn a statement's outcome into a store result: one decoded
// record, or every row decoded, with client failures mapped to DbError once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "pg/result.hpp"

namespace models::detail {

// The record of a statement that must return one row (no row is NotFound).
template <class Fn>
auto one(const std::expected<pg::Row, pg::Error>& row, Fn&& fn) -> DbResult<decltype(fn(*row))> {
    if (!row) return db_fail(row.error());
    auto v = pg::decode_row(*row, fn);
    if (!v) return db_fail(std::move(v.error()));
    return std::move(*v);
}

// The record of a statement that may return no row.
template <class Fn>
auto maybe(const std::expected<std::optional<pg::Row>, pg::Error>& row, Fn&& fn)
    -> DbResult<std::optional<decltype(fn(**row))>> {
    if (!row) return db_fail(row.error());
    if (!*row) return std::nullopt;
    auto v = pg::decode_row(**row, fn);
    if (!v) return db_fail(std::move(v.error()));
    return std::move(*v);
}

// Every row of a statement, in order.
template <class Fn>
auto all(const std::expected<pg::Result, pg::Error>& result, Fn&& fn)
    -> DbResult<std::vector<decltype(fn(pg::Row{}))>> {
    if (!result) return db_fail(result.error());
    auto v = pg::decode_rows(*result, fn);
    if (!v) return db_fail(std::move(v.error()));
    return std::move(*v);
}

// An optional list of enumeration values as the text array a filter binds (absent stays absent).
template <ColumnEnum E>
std::optional<std::vector<std::string>> words_of(const std::optional<std::vector<E>>& values) {
    if (!values) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(values->size());
    for (E v : *values) out.emplace_back(word(v));
    return out;
}

// Lists fetch one row beyond the page so the caller learns whether another page follows.
inline std::int64_t page_limit(std::uint32_t per_page) { return static_cast<std::int64_t>(per_page) + 1; }

// Page 0 counts as page 1.
inline std::int64_t page_offset(std::uint32_t page, std::uint32_t per_page) {
    return static_cast<std::int64_t>(per_page) * (page == 0 ? 0 : static_cast<std::int64_t>(page) - 1);
}

}  // namespace models::detail
