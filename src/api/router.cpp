/*
 * Builds one route table in two layers. The family routers are merged into v1, which gets its own
 * fallback and is then nested under /api/v1, so families register paths without that prefix. The
 * redirects sit on the outer router, beside the nested one.
 */
#include "api/router.hpp"

#include "api/api_token.hpp"
#include "api/attachment.hpp"
#include "api/error.hpp"
#include "api/event.hpp"
#include "api/file_upload.hpp"
#include "api/fork_lookup.hpp"
#include "api/lock.hpp"
#include "api/openapi/document.hpp"
#include "api/pull.hpp"
#include "api/rate_limits.hpp"
#include "api/repo.hpp"
#include "api/signup_invite.hpp"
#include "api/site_settings.hpp"
#include "api/skill.hpp"
#include "api/tail_events.hpp"
#include "api/team.hpp"
#include "api/thread.hpp"
#include "api/timer.hpp"
#include "api/user.hpp"

namespace api {

boost::asio::awaitable<http::Response> redirect_to_docs(http::Request&) { co_return http::Response::redirect("/docs/api"); }

http::Router router() {
    http::Router r;
    // The spellings with and without the trailing slash are registered as separate paths.
    for (const char* p : {"/api", "/api/", "/api/v1", "/api/v1/"}) r.get(p, redirect_to_docs);

    http::Router v1;
    v1.merge(user::router());
    v1.merge(team::router());
    v1.merge(event::router());
    v1.merge(tail_events::router());
    v1.merge(openapi::router());
    v1.merge(repo::router());
    v1.merge(pull::router());
    v1.merge(fork_lookup::router());
    v1.merge(thread::router());
    v1.merge(lock::router());
    v1.merge(timer::router());
    v1.merge(file_upload::router());
    v1.merge(site_settings::router());
    v1.merge(skill::router());
    v1.merge(rate_limits::router());
    v1.merge(signup_invite::router());
    v1.merge(api_token::router());
    v1.merge(attachment::router());
    // Set on v1 and not on r, so it answers unmatched paths under /api/v1 in the API's error form.
    v1.fallback([](http::Request&) -> boost::asio::awaitable<http::Response> { co_return not_found().into_response(); });
    // Moves v1 away, so a family merged after this line would not be served.
    r.nest("/api/v1", std::move(v1));
    return r;
}

}  // namespace api
