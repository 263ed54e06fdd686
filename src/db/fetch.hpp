#pragma once
// Running one statement and decoding its rows into store records, with every client failure mapped to
// DbError once. `read` takes a pg::Row and returns the record, built with plain `row.get<T>` calls whose
// failures the row remembers (checked once through pg::decode_row), or std::expected<Record, pg::Error>
// when the reader has failures of its own to report.
//
// The parameters are turned into text before the first suspension, so callers may pass temporaries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "pg/pool.hpp"

namespace models::fetch {

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class Read>
std::expected<std::remove_cvref_t<std::invoke_result_t<Read&, const pg::Row&>>, pg::Error> read_row(
    Read& read, const pg::Row& row) requires(!is_expected<std::remove_cvref_t<std::invoke_result_t<Read&, const pg::Row&>>>::value) {
    return pg::decode_row(row, read);
}

template <class Read>
std::invoke_result_t<Read&, const pg::Row&> read_row(Read& read, const pg::Row& row) requires
    is_expected<std::remove_cvref_t<std::invoke_result_t<Read&, const pg::Row&>>>::value {
    return read(row);
}

}  // namespace detail

template <class Read>
using Record = typename decltype(detail::read_row(std::declval<Read&>(), std::declval<const pg::Row&>()))::value_type;

namespace detail {

template <class Read>
boost::asio::awaitable<DbResult<Record<Read>>> one(pg::Executor db, std::string sql, pg::Params params, Read read) {
    auto row = co_await db.run_one(std::move(sql), std::move(params));
    if (!row) co_return db_fail(std::move(row.error()));
    auto rec = read_row(read, *row);
    if (!rec) co_return db_fail(std::move(rec.error()));
    co_return std::move(*rec);
}

template <class Read>
boost::asio::awaitable<DbResult<std::vector<Record<Read>>>> all(pg::Executor db, std::string sql, pg::Params params, Read read) {
    auto result = co_await db.run(std::move(sql), std::move(params));
    if (!result) co_return db_fail(std::move(result.error()));
    std::vector<Record<Read>> out;
    out.reserve(result->size());
    for (const auto& row : *result) {
        auto rec = read_row(read, row);
        if (!rec) co_return db_fail(std::move(rec.error()));
        out.push_back(std::move(*rec));
    }
    co_return out;
}

template <class Read>
boost::asio::awaitable<DbResult<std::optional<Record<Read>>>> opt(pg::Executor db, std::string sql, pg::Params params, Read read) {
    auto row = co_await db.run_opt(std::move(sql), std::move(params));
    if (!row) co_return db_fail(std::move(row.error()));
    if (!*row) co_return std::optional<Record<Read>>{};
    auto rec = read_row(read, **row);
    if (!rec) co_return db_fail(std::move(rec.error()));
    co_return std::optional<Record<Read>>(std::move(*rec));
}

template <class Read>
boost::asio::awaitable<DbResult<Record<Read>>> one_after(pg::Executor db, std::string setup, std::string sql, pg::Params params,
                                                         Read read) {
    auto result = co_await db.run_after(std::move(setup), std::move(sql), std::move(params));
    if (!result) co_return db_fail(std::move(result.error()));
    if (result->empty()) co_return db_fail(pg::make_error(pg::ErrorKind::NoRows, "no rows returned by a query that expected one"));
    auto rec = read_row(read, (*result)[0]);
    if (!rec) co_return db_fail(std::move(rec.error()));
    co_return std::move(*rec);
}

boost::asio::awaitable<DbResult<bool>> flag(pg::Executor db, std::string sql, pg::Params params, std::string column);
boost::asio::awaitable<DbResult<void>> delete_one(pg::Executor db, std::string sql, pg::Params params);

}  // namespace detail

// Exactly one row; none is NotFound.
template <class Read, class... A>
auto one(pg::Executor db, std::string_view sql, Read read, const A&... args) {
    return detail::one(db, std::string(sql), pg::make_params(args...), std::move(read));
}

// As `one`, with `setup` run before it in the same round (pg::Executor::run_after): settings such as time-outs
// that must hold for this statement alone.
template <class Read, class... A>
auto one_after(pg::Executor db, std::string_view setup, std::string_view sql, Read read, const A&... args) {
    return detail::one_after(db, std::string(setup), std::string(sql), pg::make_params(args...), std::move(read));
}

// Every row, in the order the statement gives them.
template <class Read, class... A>
auto all(pg::Executor db, std::string_view sql, Read read, const A&... args) {
    return detail::all(db, std::string(sql), pg::make_params(args...), std::move(read));
}

// Every row of a statement whose text and parameters were put together at run time.
template <class Read>
auto all_built(pg::Executor db, std::string sql, pg::Params params, Read read) {
    return detail::all(db, std::move(sql), std::move(params), std::move(read));
}

// Zero or one row.
template <class Read, class... A>
auto opt(pg::Executor db, std::string_view sql, Read read, const A&... args) {
    return detail::opt(db, std::string(sql), pg::make_params(args...), std::move(read));
}

// The boolean `column` of the one row of a statement such as "select exists(...) as is_member".
template <class... A>
auto flag(pg::Executor db, std::string_view sql, std::string_view column, const A&... args) {
    return detail::flag(db, std::string(sql), pg::make_params(args...), std::string(column));
}

// A delete that must remove a row: removing none is NotFound.
template <class... A>
auto delete_one(pg::Executor db, std::string_view sql, const A&... args) {
    return detail::delete_one(db, std::string(sql), pg::make_params(args...));
}

}  // namespace models::fetch
