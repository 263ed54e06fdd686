#pragma once
// The repository access decision over stored rows: the viewer's membership in the owning team is read on the
// executor given (a held transaction is reused), and a store failure is an error, never "no access".
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace repo_access {

using DecisionTask = boost::asio::awaitable<models::DbResult<core::access::Decision>>;

core::access::Repository record_of(const models::Repo& repo);
core::access::Viewer viewer_of(const models::User& user);
std::optional<core::access::Viewer> viewer_of(const std::optional<models::User>& user);

// No viewer is an anonymous caller.
DecisionTask decide(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& repo);
DecisionTask decide(pg::Executor db, const models::User& viewer, const models::Repo& repo);
DecisionTask decide(pg::Executor db, const std::optional<core::access::Viewer>& viewer, const models::Repo& repo);
// The decision for a viewer whose role in the repository's team was read already (none: no member).
core::access::Decision decide_with_role(const std::optional<core::access::Viewer>& viewer, const models::Repo& repo,
                                        std::optional<models::TeamMemberRole> role);
// The decisions of many repositories, in their order, the viewer's memberships read in one statement.
boost::asio::awaitable<models::DbResult<std::vector<core::access::Decision>>> decide_all(pg::Executor db,
                                                                                         const std::optional<core::access::Viewer>& viewer,
                                                                                         const std::vector<models::Repo>& repos);

}  // namespace repo_access
