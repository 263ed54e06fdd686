// The routes of the history and diff pages under one owner prefix.
#include "web/repo/history_pages.hpp"
#include "web/repo/routes.hpp"

namespace web::repo {

void add_history_routes(http::Router& r, const std::string& owner) {
    const std::string repo = owner + "/{repo_slug}";
    r.get(repo + "/commit/{oid}", page(commit_page));
    r.get(repo + "/commit/{oid}/diff/{index}", page(commit_diff_body_page));
    r.get(repo + "/commits", page(commits_page));
    r.get(repo + "/commits/{branch}", page(branch_commits_page));
    r.get(repo + "/commits/tag/{tag}", page(tag_commits_page));
    r.get(repo + "/compare", page(compare_page));
    r.get(repo + "/compare-diff", page(compare_diff_body_page));
}

}  // namespace web::repo
