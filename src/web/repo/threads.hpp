#pragma once
// The repository's thread list, which the repository home page shows: the threads of one page with their
// filters and sort, and the page links.
#include <optional>
#include <string>

#include "core/paging.hpp"
#include "state/app_state.hpp"
#include "ops/thread_list.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"

#include <boost/json/object.hpp>

namespace web::repo::threads {

// The keys every thread page opens with: title ("<owner> / <repo> <what>"), owner_name, owner_slug,
// owner_path, repo, open_pulls_count, repo_settings_path, repo_path, forked_from, compare_path, current_user,
// session (none) and csrf_token.
void frame_keys(boost::json::object& c, const RepoContext& context, std::string_view what, const std::string& csrf_token);
// The keys every thread page closes with: linkify_is_private and linkify_current_team_slug.
void linkify_keys(boost::json::object& c, const RepoContext& context);

// "repo/threads.html"; a filter or sort that does not read is BadRequest with the reader's text.
PageTask threads_page(const RepoContext& context, const ops::thread_list::ThreadListQuery& query, const core::paging::Paging& paging,
                      const std::string& csrf_token, const std::optional<std::string>& signin_target, const core::state::AppState& state);

}  // namespace web::repo::threads
