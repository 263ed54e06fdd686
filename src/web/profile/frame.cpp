/*
 * Builds the signed-in frame that profile pages and form posts start from, and the small pieces
 * they answer with. page_frame and post_frame both go through frame_of, which yields either a
 * complete Frame or a WebError, so a handler holding a Frame has both a context and a user.
 * base_context then fills the shared template keys, the handler adds its own, and render turns the
 * object into a page. List pages also use list_query, whose failures are finished responses rather
 * than WebErrors.
 */
#include "web/profile/frame.hpp"

#include "db/site_settings.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/signup_invite.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/guards.hpp"

namespace asio = boost::asio;

namespace web::profile {

asio::awaitable<std::expected<bool, WebError>> invites_open_to_users(const core::state::AppState& state) {
    auto settings = co_await models::site_settings::get(state.db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    co_return ops::signup_invite::open_to_users(*settings);
}

namespace {

asio::awaitable<FrameResult> frame_of(http::Request& req, bool invites_nav, bool post) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // The starting error only gives the variable a value; one of the two branches below overwrites
    // it.
    std::expected<models::User, WebError> user = std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    if (post) user = co_await session::require_user(state, *ctx->session);
    else user = co_await session::require_user_or_signin(state, *ctx);
    if (!user) co_return std::unexpected(std::move(user.error()));
    // The context and the user move into the frame, so neither local may be used past this point.
    // The state is held as a plain pointer, so the frame must not outlive it.
    Frame frame{&state, std::move(*ctx), std::move(*user), false};
    // Without `invites_nav` the settings are not read and the flag stays false; such a caller sets
    // it itself or leaves the key out of its context.
    if (invites_nav) {
        auto open = co_await invites_open_to_users(state);
        if (!open) co_return std::unexpected(std::move(open.error()));
        frame.show_invites_nav = *open;
    }
    co_return std::move(frame);
}

}  // namespace

asio::awaitable<FrameResult> page_frame(http::Request& req, bool invites_nav) { co_return co_await frame_of(req, invites_nav, false); }

asio::awaitable<FrameResult> post_frame(http::Request& req, bool invites_nav) { co_return co_await frame_of(req, invites_nav, true); }

boost::json::object base_context(const Frame& frame, std::string_view title, bool with_invites_nav) {
    boost::json::object c;
    c["title"] = title;
    c["current_user"] = models::user::serialize_user(frame.user);
    if (with_invites_nav) c["show_profile_invites_nav"] = frame.show_invites_nav;
    c["session"] = nullptr;
    return c;
}

boost::json::value optional_text(const std::optional<std::string>& text) {
    if (text) return boost::json::value(*text);
    return boost::json::value(nullptr);
}

PageResult render(const Frame& frame, std::string_view name, boost::json::object context, int status) {
    return render_page(frame.state->templates, name, tmpl::Value::from_json(boost::json::value(std::move(context))), status);
}

http::Response flash_redirect(const Frame& frame, std::string key, std::string_view text, const std::string& location) {
    // The message goes into the session first, because the page that shows it is a separate
    // request. The 303 makes the browser fetch that page with GET, so reloading it does not post
    // the form again.
    flash::set_flash(frame.session(), std::move(key), text);
    return http::Response::redirect(location, 303);
}

const std::optional<std::string>& ListQuery::get(std::string_view key) const {
    // Static because a reference is returned: a key missing from the map needs an empty value that
    // outlives the call.
    static const std::optional<std::string> absent;
    auto it = values.find(key);
    return it == values.end() ? absent : it->second;
}

boost::json::object ListQuery::echo() const {
    boost::json::object q;
    for (const auto& [key, value] : values) q[key] = optional_text(value);
    if (per_page) q["per_page"] = *per_page;
    else q["per_page"] = nullptr;
    return q;
}

std::expected<ListQuery, http::Response> list_query(const http::Request& req, std::initializer_list<std::string_view> keys) {
    auto query = http::query(req);
    if (!query) return std::unexpected(query.error().response());
    ListQuery out;
    for (auto key : keys) {
        auto value = query->one(key);
        if (!value) return std::unexpected(value.error().response());
        out.values.emplace(std::string(key), std::move(*value));
    }
    // Kept apart from the paging so that echo() can hand the template the number that was sent, or
    // null when none was.
    auto per_page = query->integer<std::uint32_t>("per_page");
    if (!per_page) return std::unexpected(per_page.error().response());
    out.per_page = *per_page;
    auto paging = core::paging::paging_from_request(req, core::state::from(req));
    if (!paging) return std::unexpected(paging.error().response());
    out.paging = std::move(*paging);
    return out;
}

std::expected<pg::Uuid, http::Response> uuid_param(const http::Request& req, std::string_view name) {
    auto uuid = http::path_uuid(req, name);
    if (!uuid) return std::unexpected(uuid.error().response());
    return pg::Uuid(*uuid);
}

}  // namespace web::profile
