#pragma once
// The repository pages, each under both locator forms ("/{username}" and "/teams/{team_slug}").
#include <string>

#include "http/router.hpp"

namespace web::repo {

http::Router router();

// Each family adds its routes under one owner prefix.
void add_code_routes(http::Router& r, const std::string& owner);
void add_list_routes(http::Router& r, const std::string& owner);
void add_archive_routes(http::Router& r, const std::string& owner);
void add_explorer_routes(http::Router& r, const std::string& owner);
void add_home_routes(http::Router& r, const std::string& owner);
void add_history_routes(http::Router& r, const std::string& owner);
void add_thread_routes(http::Router& r, const std::string& owner);
void add_reply_routes(http::Router& r, const std::string& owner);
void add_pull_routes(http::Router& r, const std::string& owner);
void add_pull_page_routes(http::Router& r, const std::string& owner);
void add_pull_create_routes(http::Router& r, const std::string& owner);
void add_pull_edit_routes(http::Router& r, const std::string& owner);
void add_pull_merge_routes(http::Router& r, const std::string& owner);
void add_pull_review_routes(http::Router& r, const std::string& owner);
void add_fork_routes(http::Router& r, const std::string& owner);
void add_fork_list_routes(http::Router& r, const std::string& owner);
// The fork progress page, under no repository: "/forks/{repo_fork_uuid}".
void add_fork_pending_route(http::Router& r);

}  // namespace web::repo
