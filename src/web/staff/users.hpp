#pragma once
// The accounts of the site for staff: the list, creation, one account's page and its changes, its teams and
// its personal repositories. Password and API tokens: user_access.hpp.
#include <string_view>

#include "web/page.hpp"

namespace web::staff::users {

PageTask users_page(http::Request& req);
PageTask new_user_page(http::Request& req);
PageTask create_user(http::Request& req);
PageTask user_page(http::Request& req);
PageTask update_user(http::Request& req);
PageTask user_teams_page(http::Request& req);
PageTask add_user_to_team(http::Request& req);
PageTask user_repos_page(http::Request& req);

// user_access.cpp
PageTask user_password_page(http::Request& req);
PageTask update_user_password(http::Request& req);
PageTask user_tokens_page(http::Request& req);
PageTask new_user_token_page(http::Request& req);
PageTask create_user_token(http::Request& req);
PageTask revoke_user_token(http::Request& req);
PageTask delete_user_token(http::Request& req);

}  // namespace web::staff::users
