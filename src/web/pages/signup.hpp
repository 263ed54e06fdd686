#pragma once
// Account creation in the browser: the open sign-up at /signup (while sign-ups are on and need no invite)
// and the sign-up by invite at /signup/invite/{uuid}, which accepts the invite in the same transaction. The
// new user is signed in at once and, unless the sign-up named a page to go on to, lands on the account page,
// which then offers the next step (a first repository).
#include "http/response.hpp"
#include "http/session.hpp"
#include "web/page.hpp"

namespace web::auth {

PageTask signup_page(http::Request& req);
PageTask signup_submit(http::Request& req);
PageTask signup_invite_page(http::Request& req);
PageTask signup_invite_submit(http::Request& req);

// The flash key the account page takes to greet a new account with its next step.
inline constexpr std::string_view kWelcomeFlash = "profile_welcome";
// The answer that ends a sign-up without a page to go on to: the account page, marked to greet the account.
http::Response welcome_redirect(http::Session& session);

}  // namespace web::auth
