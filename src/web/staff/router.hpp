#pragma once
// The route table of the staff pages (/staff): one function per family merged here, so a later family
// (teams, invites, rate limits, branch protections) is one more merge.
#include "http/router.hpp"
#include "web/page.hpp"

namespace web::staff {

http::Router router();

// GET /staff: on to the site settings, whose gate decides.
PageTask index(http::Request& req);

}  // namespace web::staff
