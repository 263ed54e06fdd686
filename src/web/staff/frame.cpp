/*
 * Carries a staff request from its guard to its answer. A handler gets a Frame from page_frame or
 * post_frame, which holds the application state, the request context and the staff user, and
 * passes it to the loaders, base_context and either render or flash_redirect. The guard runs while
 * the frame is built, so holding a Frame means the staff check has passed.
 */
#include "web/staff/frame.hpp"

#include "face/state.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/guards.hpp"

namespace asio = boost::asio;

namespace web::staff {

namespace {

// The two kinds differ only in the guard: a page uses the one that can send a visitor to sign in,
// a post the one that refuses outright. The context comes first because both guards need it.
asio::awaitable<FrameResult> frame_of(http::Request& req, bool post) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // A starting value only; one of the two branches below always replaces it.
    std::expected<models::User, WebError> user = std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    if (post) user = co_await session::require_staff_user(state, *ctx->session);
    else user = co_await session::require_staff_or_signin(state, *ctx);
    if (!user) co_return std::unexpected(std::move(user.error()));
    // The frame keeps a pointer to the application state, which must outlive it, but owns the
    // context and the user.
    co_return Frame{&state, std::move(*ctx), std::move(*user)};
}

WebError missing(std::string_view what, const pg::Uuid& uuid) {
    return WebError(WebError::Kind::NotFound, std::string(what) + " with uuid '" + uuid.to_string() + "' not found");
}

}  // namespace

asio::awaitable<FrameResult> page_frame(http::Request& req) { co_return co_await frame_of(req, false); }

asio::awaitable<FrameResult> post_frame(http::Request& req) { co_return co_await frame_of(req, true); }

// Handlers add their own keys to this object before giving it to render.
boost::json::object base_context(const Frame& frame, std::string_view title) {
    boost::json::object c;
    c["title"] = title;
    c["current_user"] = models::user::serialize_user(frame.user);
    c["session"] = nullptr;
    return c;
}

PageResult render(const Frame& frame, std::string_view name, boost::json::object context, int status) {
    return render_page(frame.state->templates, name, tmpl::Value::from_json(boost::json::value(std::move(context))), status);
}

// The message is stored in the session first and shown by a later page. Status 303 makes the
// browser follow with a GET, so reloading that page does not repeat the post.
http::Response flash_redirect(const Frame& frame, std::string key, std::string_view text, const std::string& location) {
    flash::set_flash(frame.session(), std::move(key), text);
    return http::Response::redirect(location, 303);
}

// Only a NotFound names the UUID; other database errors keep their general mapping and are not
// reported as a missing user.
asio::awaitable<std::expected<models::User, WebError>> load_user(const Frame& frame, const pg::Uuid& uuid) {
    auto user = co_await models::user::find_by_uuid(frame.state->db, models::UserUuid{uuid});
    if (!user) {
        if (user.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(missing("user", uuid));
        co_return std::unexpected(error::from_db_error(std::move(user.error())));
    }
    co_return std::move(*user);
}

asio::awaitable<std::expected<models::Repo, WebError>> load_repo(const Frame& frame, const pg::Uuid& uuid) {
    auto repo = co_await models::repo::find_by_uuid(frame.state->db, uuid);
    if (!repo) {
        if (repo.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(missing("repo", uuid));
        co_return std::unexpected(error::from_db_error(std::move(repo.error())));
    }
    co_return std::move(*repo);
}

// An absent field is false, as browsers leave out an unchecked box. A present one must match
// exactly, so "on", "True" or an empty value gets the 422.
std::expected<bool, http::Response> form_flag(const forms::Fields& fields, std::string_view key) {
    auto value = fields.get(key);
    if (!value) return false;
    if (*value == "true") return true;
    if (*value == "false") return false;
    return std::unexpected(
        http::Response::text(422, "Failed to deserialize form body: " + std::string(key) + ": provided string was not `true` or `false`"));
}

// Only an absent text becomes null; an empty string stays an empty string.
boost::json::value text_or_null(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

std::string user_path(const models::User& user) { return "/staff/users/" + user.uuid.value.to_string(); }

std::string repo_path(const pg::Uuid& uuid) { return "/staff/repos/" + uuid.to_string(); }

}  // namespace web::staff
