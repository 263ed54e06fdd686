#pragma once
// Clone URLs: what Git clients are shown for a repository.
#include <string>
#include <string_view>

namespace core::clone_url {

// `git_base_url` ends in "/" (the application state makes it so); `owner_path` is "/teams/<slug>" or
// "/<username>", leading and trailing "/" carrying no meaning. Gives "<git base>teams/core/web.git".
std::string clone_url(std::string_view git_base_url, std::string_view owner_path, std::string_view repo_slug);

// "/teams/<team slug>" for a team repository, "/<username>" for a personal one.
std::string team_owner_path(std::string_view team_slug);
std::string user_owner_path(std::string_view username);

}  // namespace core::clone_url
