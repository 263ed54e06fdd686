#pragma once
// How the review tools show a pull review and its author.
#include <boost/json/object.hpp>

#include "db/repo_pull_review.hpp"
#include "db/user.hpp"

namespace mcp::tools::collab {

// "uuid", "status", "body", "created_at", "updated_at" (null until the first change), appended to `o`.
void serialize_review_fields(boost::json::object& o, const models::RepoPullReview& review);

// The user object of a review's author as `viewer` may see it: the e-mail address only for the user
// themself and staff (null otherwise), the staff flag only for the user themself and staff (false otherwise).
boost::json::object user_object(const models::User& user, const models::User& viewer);

}  // namespace mcp::tools::collab
