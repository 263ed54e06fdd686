#pragma once
// The branch-protection rules of any repository for staff (/staff/repos/{uuid}/protections): personal or a
// team's, archived and deleted ones too. The list, a new rule, one rule's page with its approvers and the
// team members who may approve, and the actions on them; every write is the protection operation's, asked
// for the repository by its UUID.
#include "web/page.hpp"

namespace web::staff::repos {

PageTask protections_page(http::Request& req);
PageTask protection_new_page(http::Request& req);
PageTask protection_create(http::Request& req);
PageTask protection_edit_page(http::Request& req);
PageTask protection_update(http::Request& req);
PageTask protection_delete(http::Request& req);
PageTask protection_approver_add(http::Request& req);
PageTask protection_approver_remove(http::Request& req);

}  // namespace web::staff::repos
