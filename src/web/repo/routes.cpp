/*
 * Builds the router for the repository pages by letting each route family add its paths under the
 * team prefix and then under the user prefix.
 */
#include "web/repo/routes.hpp"

#include "web/repo/uploads.hpp"

namespace web::repo {

http::Router router() {
    http::Router r;
    for (const char* owner : {"/teams/{team_slug}", "/{username}"}) {
        add_code_routes(r, owner);
        add_list_routes(r, owner);
        add_archive_routes(r, owner);
        add_explorer_routes(r, owner);
        add_home_routes(r, owner);
        add_history_routes(r, owner);
        add_thread_routes(r, owner);
        add_reply_routes(r, owner);
        add_pull_routes(r, owner);
        add_pull_merge_routes(r, owner);
        add_pull_review_routes(r, owner);
        add_fork_routes(r, owner);
        add_fork_list_routes(r, owner);
        uploads::add_upload_routes(r, owner);
    }
    // This path has no owner prefix; inside the loop it would be added twice.
    add_fork_pending_route(r);
    return r;
}

}  // namespace web::repo
