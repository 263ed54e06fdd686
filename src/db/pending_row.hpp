#pragma once
// The one row of a statement sent with a transaction's next round rather than in a round of its own
// (pg::Executor::later), decoded once that round was read.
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

}  // namespace models
