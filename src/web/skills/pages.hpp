#pragma once
// The pages and actions of one skill surface: the list, the new-skill form, the edit page, and the create,
// update and delete actions, which write through the skill operations as REST and MCP do.
#include "http/router.hpp"
#include "web/page.hpp"

namespace web::skills {

PageTask skills_page(http::Request& req);
PageTask new_skill_page(http::Request& req);
PageTask edit_skill_page(http::Request& req);
PageTask create_skill(http::Request& req);
PageTask update_skill(http::Request& req);
PageTask delete_skill(http::Request& req);

// The six routes of one surface under `base`.
http::Router router(const std::string& base);
// Every surface: the person's own skills, their personal repositories', their teams' and those teams'
// repositories', then the staff views of any user, team and repository.
http::Router mounts();

}  // namespace web::skills
