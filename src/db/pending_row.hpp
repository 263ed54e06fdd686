#pragma once
// The one row of a statement sent with a transaction's next round rather than in a round of its own
// (pg::Executor::later), decoded once that round was read.
#include <expected>
#include <string_view>
#include <utility>

#include "db/error.hpp"
#include "pg/pool.hpp"

namespace models {

template <class T>
class PendingRow {
public:
    using Read = T (*)(const pg::Row&);
    PendingRow(pg::Later later, Read read) : later_(std::move(later)), read_(read) {}

    // NotFound when the statement gave no row; the round's failure when it failed.
    DbResult<T> take() {
        auto result = later_.take();
        if (!result) return db_fail(std::move(result.error()));
        if (result->empty()) return std::unexpected(DbError::not_found());
        auto record = pg::decode_row((*result)[0], read_);
        if (!record) return db_fail(std::move(record.error()));
        return std::move(*record);
    }

private:
    pg::Later later_;
    Read read_;
};

// The row of a change written only while its row is as it was read, sent ahead of what rides on that (its event):
// the statement gives a row that changed since a null in a not-null column, so it fails and nothing after it in
// its round runs. That refusal reads as NotFound, as no row does, so that the caller takes the long way.
template <class T>
class PendingRowAsSeen {
public:
    using Read = std::expected<T, pg::Error> (*)(const pg::Row&);
    PendingRowAsSeen(pg::Later later, Read read) : later_(std::move(later)), read_(read) {}

    // The row as changed, once the round was read.
    DbResult<T> take() {
        auto result = later_.take();
        if (!result) {
            if (result.error().is_server() && result.error().sqlstate == kNotNullViolation) return std::unexpected(DbError::not_found());
            return db_fail(std::move(result.error()));
        }
        if (result->empty()) return std::unexpected(DbError::not_found());
        auto record = read_((*result)[0]);
        if (!record) return db_fail(std::move(record.error()));
        return std::move(*record);
    }

private:
    static constexpr std::string_view kNotNullViolation = "23502";
    pg::Later later_;
    Read read_;
};

}  // namespace models
