#pragma once
// Statement results and rows. Columns are read by name, as text, through pg::Value / pg::Codec.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/value.hpp"

struct pg_result;

namespace pg {

class Row;

class Result {
public:
    Result() = default;
    explicit Result(std::shared_ptr<pg_result> res);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Row operator[](std::size_t i) const;

    // Rows touched by INSERT/UPDATE/DELETE (or returned by SELECT), from the command tag.
    std::uint64_t affected() const;
    // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
    std::string_view command_tag() const;
    // Index of the column named exactly `name`, or -1.
    int column(std::string_view name) const;

    class iterator;
    iterator begin() const;
    iterator end() const;

private:
    std::shared_ptr<pg_result> res_;
};

// One row. A Row keeps its result alive, so it may outlive the Result it came from.
//
// get<T>(name) returns the value; when the column is missing, NULL for a non-optional T, or does not decode,
// it returns T{} and remembers the first such failure, which status() then reports. Decode a record with
// plain get<> calls and check status() once (decode_row does both).
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<pg_result> res, int row) : res_(std::move(res)), row_(row) {}

    template <class T>
    std::expected<T, Error> try_get(std::string_view column) const {
        const int c = column_index(column);
        if (c < 0) return std::unexpected(missing(column));
        const Cell raw = cell_at(c);
        auto v = Value<T>::decode(raw.text, raw.len);
        if (!v) return std::unexpected(annotate(std::move(v.error()), column));
        return v;
    }

    // A record reads every column this way: the value goes straight to the caller, and only a failure is
    // wrapped.
    template <class T>
    T get(std::string_view column) const {
        const int c = column_index(column);
        if (c < 0) {
            remember(missing(column));
            return T{};
        }
        const Cell raw = cell_at(c);
        auto v = Value<T>::decode(raw.text, raw.len);
        if (v) return std::move(*v);
        remember(annotate(std::move(v.error()), column));
        return T{};
    }

    bool is_null(std::string_view column) const;

    // The first failure of get<>, if any.
    std::expected<void, Error> status() const {
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    struct Cell {
        const char* text;  // nullptr for NULL
        std::size_t len;
    };
    // The column's index, or -1 when the result has none of that name.
    int column_index(std::string_view column) const;
    Cell cell_at(int column) const;
    static Error missing(std::string_view column);
    static Error annotate(Error e, std::string_view column);
    void remember(Error e) const {
        if (!failure_) failure_ = std::move(e);
    }

    std::shared_ptr<pg_result> res_;
    int row_ = 0;
    mutable std::optional<Error> failure_;
};

class Result::iterator {
public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Result* r, std::size_t i) : r_(r), i_(i) {}
    Row operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
        ++i_;
        return *this;
    }
    iterator operator++(int) {
        auto c = *this;
        ++i_;
        return c;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

private:
    const Result* r_ = nullptr;
    std::size_t i_ = 0;
};

// Runs `fn(row)` and fails with the row's first decode failure, if any.
template <class Fn>
auto decode_row(const Row& row, Fn&& fn) -> std::expected<decltype(fn(row)), Error> {
    auto v = fn(row);
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    return v;
}

// decode_row over every row of a result.
template <class Fn>
auto decode_rows(const Result& result, Fn&& fn) -> std::expected<std::vector<decltype(fn(result[0]))>, Error> {
    std::vector<decltype(fn(result[0]))> out;
    out.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        auto v = decode_row(result[i], fn);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace pg
