#pragma once
// The timer pages of teams and repositories, one set mounted at the five base paths of scope.hpp: the list,
// the new-timer form and its create action, a timer's form with its update and its delete.
#include <string>

#include "http/router.hpp"
#include "web/page.hpp"

namespace web::timers {

PageTask timers_page(http::Request& req);
PageTask new_timer_page(http::Request& req);
PageTask create_timer_post(http::Request& req);
PageTask edit_timer_page(http::Request& req);
PageTask update_timer_post(http::Request& req);
PageTask delete_timer_post(http::Request& req);

// The six routes under one base path.
http::Router router(const std::string& base);
// The five mounts merged: the profile's three and the staff's two.
http::Router profile_routes();
http::Router staff_routes();

}  // namespace web::timers
