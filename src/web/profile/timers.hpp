#pragma once
// A person's own timers under /profile/timers: the list, the new-timer form and its create action, a timer's
// form with its update and its delete. Personal timers only (neither a team's nor a repository's); the form
// and its reading are the timer pages' (web/timers).
#include "web/page.hpp"

namespace web::profile {

PageTask timers_page(http::Request& req);
PageTask timer_new_page(http::Request& req);
PageTask timer_create(http::Request& req);
PageTask timer_edit_page(http::Request& req);
PageTask timer_update(http::Request& req);
PageTask timer_delete(http::Request& req);

}  // namespace web::profile
