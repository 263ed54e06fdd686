#pragma once
// The signed-in user's teams: the list, team creation, and a team's own page with its settings form.
#include "web/page.hpp"

namespace web::profile {

PageTask teams_page(http::Request& req);
PageTask team_new_page(http::Request& req);
PageTask team_create(http::Request& req);
PageTask team_page(http::Request& req);
PageTask team_update(http::Request& req);

}  // namespace web::profile
