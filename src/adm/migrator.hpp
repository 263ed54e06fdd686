#pragma once
// The migration runner: applies the up texts that a database lacks, one transaction each, recording every
// applied version with the digest of its text in a tracking table, under a database-wide advisory lock.
#include <span>

#include <boost/asio/awaitable.hpp>

#include "adm/error.hpp"
#include "adm/migrations.hpp"

namespace pg {
class Session;
}

namespace adm::migrator {

inline constexpr const char* kRunnerName = "voskarn";

// Refuses (before applying anything) a version recorded as failed or one the set does not contain; stops at
// an applied version whose text has changed.
boost::asio::awaitable<AdmResult<>> run(pg::Session& session, std::span<const migrations::Migration> set);

}  // namespace adm::migrator

namespace adm::lib {
using migrator::kRunnerName;
}
