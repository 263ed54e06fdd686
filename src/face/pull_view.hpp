#pragma once
// A pull as the REST API and the MCP tools answer it, and as the pages hand it to their scripts.
#include <boost/json/object.hpp>

#include "db/repo_pull.hpp"

namespace face {

// The 23 members of a pull, in their fixed order; absent values are null.
boost::json::object pull_view(const models::RepoPull& pull);

}  // namespace face
