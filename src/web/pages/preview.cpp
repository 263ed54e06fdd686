/*
 * Turns a posted form into an HTML fragment that previews one of its fields. The request passes
 * the session context, the form reader, the sign-in guard and the token check before its text is
 * looked at. The form itself names the field to preview, and the template gets that text with two
 * link settings.
 */
#include "web/pages/preview.hpp"

#include <boost/json/object.hpp>

#include "face/state.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"

namespace web::preview {

namespace {
// The first value of `key`: the preview form may carry any fields of the page it previews.
std::optional<std::string> first_value(const http::Params& params, std::string_view key) {
    for (const auto& [k, v] : params.pairs()) {
        if (k == key) return v;
    }
    return std::nullopt;
}
}  // namespace

PageTask markdown_preview(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto form = co_await http::form_body(req);
    if (!form) {
        // A body over the limit names nothing the guard needs: a visitor hears of the sign-in first.
        if (form.error().status == 413) {
            auto visitor = co_await session::require_user(state, *ctx->session);
            if (!visitor) co_return std::unexpected(std::move(visitor.error()));
        }
        co_return form.error().response();
    }

    auto user = co_await session::require_user(state, *ctx->session);
    if (!user) co_return std::unexpected(std::move(user.error()));

    // A form without a token is checked as if it had sent an empty one.
    const std::string posted_token = first_value(*form, "csrf_token").value_or("");
    if (auto ok = forms::verify_csrf(req, posted_token); !ok) co_return std::unexpected(std::move(ok.error()));

    // The lambda holds a reference into form and must not outlive it.
    auto first = [&params = *form](std::string_view key) { return first_value(params, key); };
    // With markdown_preview_field=notes the text is taken from notes; without that entry it is
    // taken from body.
    const std::string field = first("markdown_preview_field").value_or("body");
    auto body = first(field);
    // A field that is present but empty is still rendered; a missing one is a bad request.
    if (!body) co_return std::unexpected(WebError(WebError::Kind::BadRequest, "markdown_preview_field"));

    boost::json::object c;
    c["body"] = *body;
    c["linkify_is_private"] = first("linkify_is_private") == std::optional<std::string>("true");
    auto slug = first("linkify_current_team_slug");
    std::string trimmed_slug = slug ? forms::trimmed(*slug) : std::string();
    // A missing slug and a blank one both reach the template as null.
    if (trimmed_slug.empty()) c["linkify_current_team_slug"] = nullptr;
    else c["linkify_current_team_slug"] = trimmed_slug;
    co_return render_page(state.templates, "partials/markdown_preview.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace web::preview
