#pragma once
// Sign-in and sign-out. GET /signin shows the form, POST /signin checks an e-mail address or username with a
// password and signs the session in, then sends the visitor to the `next` target (a local path) or "/".
// Every refused attempt answers the same text after the same work (an Argon2 check also for accounts that
// do not exist or cannot sign in); attempts go through the one password throttle of ops/sign_in.hpp, which
// counts Git's password checks together with them. Sign-out ends the session on the server too, so a copy
// of its cookie signs nobody in.
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "web/page.hpp"

namespace web::auth {

inline constexpr std::string_view kSigninRefused = "Invalid email/username or password.";
inline constexpr std::string_view kSigninIdentifierInvalid = "Invalid email or username.";
inline constexpr std::string_view kSigninInactive = "Account is inactive.";
inline constexpr std::string_view kSigninRequired = "Email or username and password are required.";
inline constexpr std::string_view kSigninThrottled = "Too many sign-in attempts. Try again later.";

PageTask signin_page(http::Request& req);
PageTask signin_submit(http::Request& req);
PageTask signout(http::Request& req);

// The sign-in page with an error, the identifier kept and the password never echoed.
PageResult render_signin_error(const core::state::AppState& state, const http::Request& req, std::string_view message,
                               std::string_view identifier, const std::optional<std::string>& target, int status);

}  // namespace web::auth
