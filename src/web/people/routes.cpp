#include "web/people/pages.hpp"
#include "web/people/ping.hpp"

namespace web::people {

http::Router router() {
    http::Router r;
    r.get("/{username}", page(user::user_page));
    r.get("/{username}/history", page(user::history_page));
    // POST only: the path wins over a repository named "ping", whose other pages lie below it, and a GET is
    // told the one method the path takes.
    r.post("/{username}/ping", page(user::ping_submit));
    r.get("/users/{username}/card", page(user::user_card));
    r.get("/teams/{team_slug}", page(team::team_page));
    return r;
}

}  // namespace web::people
