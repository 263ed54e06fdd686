#pragma once
// Pull reviews over REST: one review per author and pull, created, revised, listed, read and deleted (softly)
// under a pull of either owner form.
#include <boost/json/object.hpp>

#include "core/access.hpp"
#include "db/repo_pull_review.hpp"
#include "db/user.hpp"
#include "http/router.hpp"

namespace api::pull::review {

// uuid, status, body, created_at, updated_at, created_by (the author's user record). The author's staff flag
// and e-mail address are shown only to the author and to staff.
boost::json::object review_view(const models::RepoPullReview& review, const models::User& author, const core::access::Viewer& viewer);

http::Router router();

}  // namespace api::pull::review
