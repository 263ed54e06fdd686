/*
 * Renders a documentation page by gathering request data and navigation into one JSON context. The
 * request context comes first, because the user is loaded from its session; the form token
 * follows. A failure in any of the three ends the coroutine with that error before anything is
 * rendered.
 */
#include "web/docs/frame.hpp"

#include "db/user.hpp"
#include "face/state.hpp"
#include "web/context.hpp"
#include "web/docs/tables.hpp"
#include "web/forms.hpp"
#include "web/session.hpp"

namespace web::docs {

PageTask render_docs_context(http::Request& req, std::string_view template_name, std::string_view title, std::string_view section,
                             std::string_view active, boost::json::object after) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto user = co_await session::load_session_user(state, *ctx->session);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    boost::json::object c;
    c["title"] = title;
    // There are two layers here: the outer one, checked above, is a failed load; an empty inner
    // one means nobody is signed in, and the template gets null.
    c["current_user"] = *user ? boost::json::value(models::user::serialize_user(**user)) : boost::json::value(nullptr);
    c["session"] = nullptr;
    c["csrf_token"] = *token;
    c["docs_section"] = section;
    c["docs_active"] = active;
    c["primary_nav"] = primary_nav();
    c["guide_pages"] = guide_pages();
    c["docs_nav_surfaces"] = docs_nav_surfaces();
    // A key in after that the frame also uses replaces the frame's value.
    for (auto& [k, v] : after) c[k] = std::move(v);
    co_return render_page(state.templates, template_name, tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask render_docs(http::Request& req, const Frame& frame) {
    co_return co_await render_docs_context(req, frame.template_name, frame.title, frame.section, frame.active, {});
}

}  // namespace web::docs
