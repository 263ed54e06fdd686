#pragma once
// The public faces of people and teams: a user's page of personal repositories, the user's hover card, the
// user's history of events, and a team's page of repositories. Anyone may open them; the signed-in viewer
// only changes what they list (private repositories, the events the viewer may see, the ping form) and
// whether e-mail addresses show (to the user themself and to staff only). An inactive user has no public
// pages; an inactive team's page is shown.
#include "http/router.hpp"
#include "web/page.hpp"

namespace web::user {

// GET /{username}
PageTask user_page(http::Request& req);
// GET /users/{username}/card: a fragment, no layout.
PageTask user_card(http::Request& req);
// GET /{username}/history
PageTask history_page(http::Request& req);

}  // namespace web::user

namespace web::team {

// GET /teams/{team_slug}
PageTask team_page(http::Request& req);

}  // namespace web::team

namespace web::people {

// The routes of the pages above and of the ping.
http::Router router();

}  // namespace web::people
