#pragma once
// Every repository of the site for staff: the list, one repository's page with its settings and size limit,
// and the status actions (archive, unarchive, delete).
#include "web/page.hpp"

namespace web::staff::repos {

PageTask repos_page(http::Request& req);
PageTask repo_page(http::Request& req);
PageTask update_repo(http::Request& req);
PageTask update_repo_status(http::Request& req);
PageTask delete_repo(http::Request& req);

}  // namespace web::staff::repos
