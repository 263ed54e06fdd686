#pragma once
// The branch-protection rules of one repository in a person's own area, and their approvers, on both sides
// (personal: /profile/repos/{uuid}/protections; team: /profile/teams/{uuid}/repos/{repo_uuid}/protections).
// Only those who may manage a live, unarchived repository reach them; every write is the protection operation.
#include "web/page.hpp"

namespace web::profile {

PageTask personal_repo_protections(http::Request& req);
PageTask personal_repo_protection_new(http::Request& req);
PageTask personal_repo_protection_create(http::Request& req);
PageTask personal_repo_protection_edit(http::Request& req);
PageTask personal_repo_protection_update(http::Request& req);
PageTask personal_repo_protection_delete(http::Request& req);
PageTask personal_repo_protection_approver_add(http::Request& req);
PageTask personal_repo_protection_approver_remove(http::Request& req);

PageTask team_repo_protections(http::Request& req);
PageTask team_repo_protection_new(http::Request& req);
PageTask team_repo_protection_create(http::Request& req);
PageTask team_repo_protection_edit(http::Request& req);
PageTask team_repo_protection_update(http::Request& req);
PageTask team_repo_protection_delete(http::Request& req);
PageTask team_repo_protection_approver_add(http::Request& req);
PageTask team_repo_protection_approver_remove(http::Request& req);

}  // namespace web::profile
