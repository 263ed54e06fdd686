#pragma once
// A fork relation read by its own UUID, with no repository in the path: open to whoever may read the
// upstream repository.
#include <boost/json/object.hpp>

#include "db/repo_fork.hpp"
#include "http/router.hpp"

namespace api::fork_lookup {

// uuid, created_by_uuid, created_by_username, created_at, status.
boost::json::object fork_view(const models::RepoFork& fork);

// GET /forks/{fork_uuid}
http::Router router();

}  // namespace api::fork_lookup
