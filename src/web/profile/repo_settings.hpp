#pragma once
// One repository of a person's own area: its settings page and update, archiving and unarchiving, and its
// deletion (the status becomes "deleted"; rows and files stay), for a personal repository under
// /profile/repos/{uuid} and a team's under /profile/teams/{uuid}/repos/{repo_uuid}. Every change goes through
// the repository operation under its manage gate.
#include "web/page.hpp"

namespace web::profile {

PageTask personal_repo_settings_page(http::Request& req);
PageTask personal_repo_update(http::Request& req);
PageTask personal_repo_status(http::Request& req);
PageTask personal_repo_delete(http::Request& req);

PageTask team_repo_settings_page(http::Request& req);
PageTask team_repo_settings_update(http::Request& req);
PageTask team_repo_status(http::Request& req);
PageTask team_repo_delete(http::Request& req);

}  // namespace web::profile
