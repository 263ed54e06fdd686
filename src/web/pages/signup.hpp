#pragma once
// Account creation in the browser: the open sign-up at /signup (while sign-ups are on and need no invite)
// and the sign-up by invite at /signup/invite/{uuid}, which accepts the invite in the same transaction. The
// new user is signed in at once: the open sign-up goes on to the page it named or to the account page, the
// invite's to the home page.
#include "web/page.hpp"

namespace web::auth {

PageTask signup_page(http::Request& req);
PageTask signup_submit(http::Request& req);
PageTask signup_invite_page(http::Request& req);
PageTask signup_invite_submit(http::Request& req);

}  // namespace web::auth
