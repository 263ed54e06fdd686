#pragma once
// The account page (/profile) and the password page (/profile/password) of the signed-in user.
#include "web/page.hpp"

namespace web::profile {

PageTask profile_page(http::Request& req);
PageTask profile_update(http::Request& req);
PageTask password_page(http::Request& req);
PageTask password_update(http::Request& req);

}  // namespace web::profile
