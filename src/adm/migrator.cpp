/*
 * Brings a database up to a given set of migrations over one session. run takes the advisory lock
 * and hands over to run_locked, which creates the tracking table, checks its rows against the set
 * and then passes each up entry without a row to apply_one, in the order of the set. apply_one
 * commits a migration's text together with its row, so the table tells the next run where to go
 * on. The lock belongs to the session, so locking, migrating and unlocking all have to happen on
 * the same one.
 */
#include "adm/migrator.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "adm/lib.hpp"
#include "base/hex.hpp"
#include "base/test_hold.hpp"
#include "pg/pool.hpp"
#include "runtime/runtime.hpp"

namespace adm::migrator {
namespace {

using boost::asio::awaitable;

// Advisory locks are per database, so one fixed key serialises every runner on the target database.
constexpr std::int64_t kLockKey = 0x766f736b61726e;  // "voskarn"

// This waits instead of failing: a second runner stays here until the first lets go, then finds
// the rows the first committed and skips those versions.
constexpr const char* kLock =
    "-- $1 - lock key\n"
    "select pg_advisory_lock($1)";
constexpr const char* kUnlock =
    "-- $1 - lock key\n"
    "select pg_advisory_unlock($1)";

constexpr const char* kCreateTracking = R"sql(-- no parameters
create table if not exists _voskarn_migrations (
    version bigint primary key,
    description text not null,
    installed_on timestamptz not null default now(),
    success boolean not null,
    checksum text not null,
    execution_time bigint not null
))sql";

constexpr const char* kFirstFailed =
    "-- no parameters\n"
    "select version from _voskarn_migrations where not success order by version limit 1";

constexpr const char* kApplied =
    "-- no parameters\n"
    "select version, checksum from _voskarn_migrations order by version";

// success is written as true because the row becomes visible only if the migration's own
// transaction commits. The -1 stands as the execution time until kRecordTime replaces it.
constexpr const char* kRecord =
    "-- $1 - version\n"
    "-- $2 - description\n"
    "-- $3 - checksum (hex)\n"
    "insert into _voskarn_migrations (version, description, success, checksum, execution_time) "
    "values ($1, $2, true, $3, -1)";

constexpr const char* kRecordTime =
    "-- $1 - version\n"
    "-- $2 - execution time in nanoseconds\n"
    "update _voskarn_migrations set execution_time = $2 where version = $1";

// A step where a suite holds the run (base/test_hold.hpp), on the blocking pool so the I/O thread runs on.
awaitable<void> test_step(std::string_view step) {
    if (!base::test_hold::armed(step)) co_return;
    const std::string named(step);
    co_await runtime::run_blocking([&named] { base::test_hold::at(named); });
}

// The digest as text for the checksum column: 48 bytes become 96 hex digits. Recording and
// comparing both go through here, so a change of the format would make every recorded version look
// modified.
std::string checksum_hex(const migrations::Migration& m) {
    return base::hex::encode(std::string_view(reinterpret_cast<const char*>(m.checksum.data()), m.checksum.size()));
}

// Up to the commit a failure leaves neither schema change nor row. A failure at the time update
// after it also ends the run, but the migration stays applied and the next run passes it over.
awaitable<AdmResult<>> apply_one(pg::Session& session, const migrations::Migration& m) {
    // Every failure names the migration it stopped at: one cut off by a lost connection (a restart of the
    // database, which also frees the runner's lock) is rolled back, and the next run starts from it.
    auto failed = [&m](const pg::Error& e) { return AdmError(fmt::format("while executing migration {}", m.version), from_pg(e)); };
    auto started = std::chrono::steady_clock::now();
    auto tx = co_await pg::Executor(session).begin();
    if (!tx) co_return std::unexpected(failed(tx.error()));
    pg::Executor in_tx(*tx);
    if (auto ran = co_await in_tx.run_script(std::string(m.sql)); !ran) {
        co_await tx->rollback();
        co_return std::unexpected(failed(ran.error()));
    }
    // Its statements ran, uncommitted, under the runner's lock.
    co_await test_step("migrate-applied");
    std::string checksum = checksum_hex(m);
    auto recorded = co_await in_tx.execute(kRecord, m.version, std::string(m.description), checksum);
    if (!recorded) {
        co_await tx->rollback();
        co_return std::unexpected(failed(recorded.error()));
    }
    if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(failed(committed.error()));
    std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Outside the transaction, because the measured time includes the commit itself.
    if (auto timed = co_await pg::Executor(session).execute(kRecordTime, m.version, elapsed); !timed)
        co_return std::unexpected(
            AdmError(fmt::format("while recording the time of migration {}, which is applied", m.version), from_pg(timed.error())));
    co_return AdmResult<>{};
}

awaitable<AdmResult<>> run_locked(pg::Session& session, std::span<const migrations::Migration> set) {
    pg::Executor ex(session);
    auto db_error = [](const pg::Error& e) { return AdmError("while executing migrations", from_pg(e)); };

    if (auto created = co_await ex.run_script(kCreateTracking); !created) co_return std::unexpected(db_error(created.error()));

    auto failed = co_await ex.query_opt(kFirstFailed);
    if (!failed) co_return std::unexpected(db_error(failed.error()));
    if (*failed)
        co_return std::unexpected(AdmError(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                                       (*failed)->get<std::int64_t>("version"), lib::kTrackingTable)));

    auto rows = co_await ex.query(kApplied);
    if (!rows) co_return std::unexpected(db_error(rows.error()));
    std::map<std::int64_t, std::string> applied;
    for (auto row : *rows) applied[row.get<std::int64_t>("version")] = row.get<std::string>("checksum");
    // Checked in full before the loop that applies: with rows 1, 2 and 5 and a set of 1, 2 and 3,
    // the run stops at 5 and 3 is not applied.
    for (const auto& [version, checksum] : applied) {
        bool known = false;
        for (const auto& m : set) known = known || (m.kind == migrations::Kind::Up && m.version == version);
        if (!known)
            co_return std::unexpected(
                AdmError(fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
    }

    // With a set of 1, 2, 3 and rows for 1 and 3, the digest of 1 is compared, 2 is applied
    // although 3 is already there, and then the digest of 3 is compared. A mismatch at 3 therefore
    // leaves 2 applied.
    for (const auto& m : set) {
        if (m.kind != migrations::Kind::Up) continue;
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (it->second != checksum_hex(m))
                co_return std::unexpected(AdmError(fmt::format("migration {} was previously applied but has been modified", m.version)));
            continue;
        }
        if (auto r = co_await apply_one(session, m); !r) co_return r;
    }
    co_return AdmResult<>{};
}

}  // namespace

awaitable<AdmResult<>> run(pg::Session& session, std::span<const migrations::Migration> set) {
    pg::Executor ex(session);
    if (auto locked = co_await ex.query(kLock, kLockKey); !locked)
        co_return std::unexpected(AdmError("while executing migrations", from_pg(locked.error())));
    auto result = co_await run_locked(session, set);
    // After a failure the lock goes with the connection, which the caller drops.
    if (!result) co_return result;
    if (auto unlocked = co_await ex.query(kUnlock, kLockKey); !unlocked)
        co_return std::unexpected(AdmError("while executing migrations", from_pg(unlocked.error())));
    co_return AdmResult<>{};
}

}  // namespace adm::migrator
