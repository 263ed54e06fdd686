#pragma once
// Every sign-up invite of the site for staff (/staff/invites): the list, a new invite, one invite's page with
// its sign-up link, and its change and withdrawal. Only a pending invite is changed; the writes are the
// invite operation's.
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "base/time.hpp"
#include "db/signup_invite.hpp"
#include "web/page.hpp"

namespace web::staff::invites {

// `base_url` (its path ends in "/") followed by "signup/invite/" and the UUID.
std::string invite_signup_url(const std::string& base_url, const pg::Uuid& uuid);
// One invite as the staff pages show it; `now` decides whether a pending invite has expired.
boost::json::object invite_view(const models::SignupInviteDetail& detail, const std::string& signup_url, base::time::Timestamp now);

PageTask invite_list_page(http::Request& req);
PageTask new_invite_page(http::Request& req);
PageTask create_invite(http::Request& req);
PageTask invite_page(http::Request& req);
PageTask update_invite(http::Request& req);
PageTask delete_invite(http::Request& req);

}  // namespace web::staff::invites
