#pragma once
// A team's members in a person's own area: the list (members and staff see it), adding a member, changing
// a member's role and removing a member (owners and staff). Every change goes through the team operations,
// which store the member events and keep the team's last owner.
#include "web/page.hpp"

namespace web::profile {

PageTask team_members_page(http::Request& req);
PageTask team_member_new_page(http::Request& req);
PageTask team_member_add(http::Request& req);
PageTask team_member_role_update(http::Request& req);
PageTask team_member_remove(http::Request& req);

}  // namespace web::profile
