#pragma once
// The history and diff pages of a repository, each under both locator forms: the commit lists, a commit, one
// file's diff of a commit, the comparison of two revisions and one file's diff of a comparison.
#include <string>

#include "http/router.hpp"
#include "web/page.hpp"

namespace web::repo {

PageTask commit_page(http::Request& req);
PageTask commit_diff_body_page(http::Request& req);
PageTask commits_page(http::Request& req);
PageTask branch_commits_page(http::Request& req);
PageTask tag_commits_page(http::Request& req);
PageTask compare_page(http::Request& req);
PageTask compare_diff_body_page(http::Request& req);

}  // namespace web::repo
