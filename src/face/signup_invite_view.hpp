#pragma once
// A sign-up invite as the REST API and the MCP tools answer it.
#include <boost/json/object.hpp>

#include "db/signup_invite.hpp"

namespace face {

// uuid, created_at, expires_at, status, email, accepted_at, created_by_uuid, created_by_username, user_uuid,
// user_username; no names, no addresses of the users.
boost::json::object signup_invite_view(const models::SignupInviteDetail& detail);

}  // namespace face
