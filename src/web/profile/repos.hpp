#pragma once
// A person's repositories: the personal list and a team's list, and the pages that create a repository on
// either side (the repository operation makes the row, the bare repository and the event).
#include "web/page.hpp"

namespace web::profile {

PageTask personal_repos_page(http::Request& req);
PageTask team_repos_page(http::Request& req);
PageTask personal_repo_new(http::Request& req);
PageTask personal_repo_create(http::Request& req);
PageTask team_repo_new(http::Request& req);
PageTask team_repo_create(http::Request& req);

}  // namespace web::profile
