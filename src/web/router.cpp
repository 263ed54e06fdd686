#include "web/router.hpp"

#include "http/static_files.hpp"
#include "web/docs/routes.hpp"
#include "web/page.hpp"
#include "web/pages/home.hpp"
#include "web/pages/preview.hpp"
#include "web/pages/signin.hpp"
#include "web/pages/signup.hpp"
#include "web/repo/routes.hpp"
#include "web/server_errors.hpp"
#include "web/theme.hpp"

namespace web {

namespace {

http::Router preview_router() {
    http::Router r;
    r.post("/preview/markdown", page(preview::markdown_preview));
    return r;
}

http::Router signin_router() {
    http::Router r;
    r.get("/signup/invite/{uuid}", page(auth::signup_invite_page));
    r.post("/signup/invite/{uuid}", page(auth::signup_invite_submit));
    r.get("/signup", page(auth::signup_page));
    r.post("/signup", page(auth::signup_submit));
    r.get("/signin", page(auth::signin_page));
    r.post("/signin", page(auth::signin_submit));
    r.post("/signout", page(auth::signout));
    return r;
}

}  // namespace

http::Router router(std::filesystem::path static_dir, core::state::AppState state, std::shared_ptr<const docs::Sources> reference) {
    http::Router r;
    r.get("/healthz", healthz);
    r.get("/", page(home_page));
    r.merge(preview_router());
    r.merge(signin_router());
    r.merge(docs::router(std::move(reference)));
    r.merge(repo::router());
    r.layer(theme::theme_middleware(std::make_shared<const core::state::AppState>(std::move(state))));
    r.merge(http::static_files("/static", std::move(static_dir)));
    r.layer(log_server_errors());
    return r;
}

}  // namespace web
