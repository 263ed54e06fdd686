#pragma once
// The teams of the site for staff: the list of every team, creating one (nobody becomes a member), one
// team's page and its changes (teams.cpp); its members, adding one by UUID, e-mail address or username,
// their roles and their removal (team_members.cpp); its repositories and creating one (team_repos.cpp).
// Every write goes through the team and repository operations, which store and publish the events.
#include "web/page.hpp"

namespace web::staff::teams {

PageTask teams_page(http::Request& req);
PageTask team_new_page(http::Request& req);
PageTask team_create(http::Request& req);
PageTask team_page(http::Request& req);
PageTask team_update(http::Request& req);

// team_members.cpp
PageTask team_members_page(http::Request& req);
PageTask member_new_page(http::Request& req);
PageTask member_add(http::Request& req);
PageTask member_role_update(http::Request& req);
PageTask member_remove(http::Request& req);

// team_repos.cpp
PageTask team_repos_page(http::Request& req);
PageTask team_repo_new_page(http::Request& req);
PageTask team_repo_create(http::Request& req);

}  // namespace web::staff::teams
