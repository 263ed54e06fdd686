// The public pages of one user: the personal repositories, the hover card and the history of events.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "db/repo_list.hpp"
#include "pg/batch.hpp"
#include "events/render.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "ops/event_visibility.hpp"
#include "ops/user.hpp"
#include "ops/user_lookup.hpp"
#include "repo_access/decide.hpp"
#include "web/activity.hpp"
#include "web/context.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/people/pages.hpp"
#include "web/people/ping.hpp"
#include "web/session.hpp"

namespace asio = boost::asio;

namespace web::user {

namespace {

// Events on one history page. history_page asks for one row more than this and gives put_feed_page
// both the rows and this size, so the two uses have to stay in step.
constexpr std::int64_t kHistoryPageSize = 20;

// Absent text becomes JSON null rather than "", so a template can tell no message from an empty
// one.
boost::json::value text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return boost::json::value(*text);
}

// Null stands for an anonymous visitor. The user is serialized whole, e-mail included, so this is
// only for the viewer's own record; any other user goes through public_user.
boost::json::value viewer_value(const std::optional<models::User>& viewer) {
    if (!viewer) return nullptr;
    return models::user::serialize_user(*viewer);
}

// A user as the public pages show them: the e-mail address only to the user themself and to staff.
boost::json::object public_user(const models::User& user, const std::optional<models::User>& viewer) {
    // The `email` key stays in the object and only its value turns null, so templates find the
    // same shape for every viewer. An anonymous viewer is put through the same rule as a signed-in
    // one.
    auto o = models::user::serialize_user(user);
    if (!core::access::sees_contact_of(repo_access::viewer_of(viewer), user.id.value)) o["email"] = nullptr;
    return o;
}

// The user a public page is about, letter case aside. An inactive account keeps its page and history, which
// list what stays readable of it; only active users have a hover card.
asio::awaitable<std::expected<models::User, WebError>> find_public_user(pg::Executor db, std::string_view username, bool active_only) {
    using Out = std::expected<models::User, WebError>;
    auto user = co_await ops::find_user(db, username);
    // Shared by the unknown name and the inactive account, so a hover card answers both with the
    // same words. The text repeats the name as requested, since in the first case there is no
    // stored one. `username` is a view: the caller's string has to live until this coroutine ends.
    const auto not_found = [&] {
        return Out(std::unexpect, WebError::Kind::NotFound, fmt::format("user with username '{}' not found", username));
    };
    if (!user) {
        if (user.error().is(ops::OpError::Kind::NotFound)) co_return not_found();
        co_return Out(std::unexpect, web_error_from_op(user.error()));
    }
    if (active_only && !user->is_active.value) co_return not_found();
    co_return std::move(*user);
}

// What the user page and the history page share: the user, the ping messages taken, the viewer, the form
// token and the ping form that returns to `back` (a path below the user's page).
struct Frame {
    // Not owned. It is a pointer so that a Frame can start empty and be filled step by step;
    // user_frame sets it first, and render follows it without a null check.
    const core::state::AppState* state = nullptr;
    models::User owner;
    std::optional<models::User> viewer;
    std::string owner_path;
    std::string token;
    std::optional<PingForm> ping;
    std::optional<std::string> notice, error;
};

// Gathers everything in the order the pieces depend on each other: session, owner and viewer,
// flash messages, token, and last the ping form, which needs all of the others. The first failure
// ends it and no partly filled Frame gets out. `suffix` is what follows the user's path on the
// calling page.
asio::awaitable<std::expected<Frame, WebError>> user_frame(http::Request& req, std::string_view suffix) {
    using Out = std::expected<Frame, WebError>;
    Frame f;
    f.state = &core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return Out(std::unexpect, std::move(ctx.error()));
    const std::string username(req.param("username").value_or(""));
    // The user the page is about and the signed-in viewer in one round; the user's absence is answered first,
    // as when the viewer was read after it.
    pg::Batch batch(*f.state->db);
    // Both lookups have to go through this executor, built on the batch, to share the round; one
    // built on the pool would run apart from it.
    pg::Executor db(batch);
    auto [owner, viewer] =
        co_await batch.both(find_public_user(db, username, false), session::load_session_user(*f.state, db, *ctx->session));
    if (!owner) co_return Out(std::unexpect, std::move(owner.error()));
    f.owner = std::move(*owner);
    // Taken only once the owner is known: a mistyped name answers its 404 and leaves the messages
    // in the session for the next page that can show them.
    f.notice = flash::take_flash(*ctx->session, "user_ping_notice");
    f.error = flash::take_flash(*ctx->session, "user_ping_error");
    // Only a failed read is an error here. A visitor who is not signed in arrives as an empty
    // optional and gets the page without a viewer.
    if (!viewer) co_return Out(std::unexpect, std::move(viewer.error()));
    f.viewer = std::move(*viewer);
    // Built from the stored name, not from the path: with a stored "alice", a request for /Alice
    // still gives "/alice" in the links and in the form's return path.
    f.owner_path = "/" + f.owner.username.value;
    auto token = forms::authenticity_token(req);
    if (!token) co_return Out(std::unexpect, std::move(token.error()));
    f.token = std::move(*token);
    // For "alice", the user page's empty suffix gives "/alice" and the history page's gives
    // "/alice/history", so a ping returns to the page it was sent from.
    std::string back = f.owner_path + std::string(suffix);
    auto ping = co_await ping_form(*f.state, f.viewer, f.owner, f.token, std::move(back));
    if (!ping) co_return Out(std::unexpect, std::move(ping.error()));
    f.ping = std::move(*ping);
    co_return f;
}

// The keys both pages share. Callers add their own to the returned object afterwards, so a page
// key with one of these names would replace the shared value.
boost::json::object frame_context(const Frame& f, std::string title) {
    boost::json::object c;
    c["title"] = std::move(title);
    c["owner"] = public_user(f.owner, f.viewer);
    c["owner_path"] = f.owner_path;
    c["ping_form"] = ping_form_value(f.ping);
    c["ping_body_max_len"] = kPingBodyMaxLen;
    c["csrf_token"] = f.token;
    c["notice"] = text_or_null(f.notice);
    c["error"] = text_or_null(f.error);
    c["current_user"] = viewer_value(f.viewer);
    c["session"] = nullptr;
    return c;
}

PageResult render(const Frame& f, std::string_view name, boost::json::object c) {
    return render_page(f.state->templates, name, tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace

// The query is judged before user_frame runs, because user_frame takes the flash messages: a bad
// `per_page` is refused while they are still in the session.
PageTask user_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto per_page = query->integer<std::uint32_t>("per_page");
    if (!per_page) co_return per_page.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto frame = co_await user_frame(req, "");
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The viewer is tested first, so an anonymous visitor is never dereferenced and gets the
    // public list.
    const bool can_view_private = frame->viewer && ops::user::staff_or_self(*frame->viewer, frame->owner.username.value);

    const models::ListPage page{paging->page(), paging->page_size()};
    pg::Executor db(state.db);
    const models::UserRepoListFilter every;
    models::DbResult<std::vector<models::Repo>> rows;
    // Two queries instead of one filtered result, so that the page limit counts only rows this
    // viewer may see.
    if (can_view_private) rows = co_await models::repo::list_for_user(db, frame->owner.id, every, page);
    else rows = co_await models::repo::list_public_for_user(db, frame->owner.id, page);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto repos = paging->fill(std::move(*rows));

    auto c = frame_context(*frame, frame->owner.username.value);
    c["page"] = repos.to_json([](const models::Repo& r) { return models::repo::serialize_repo(r); });
    boost::json::object q;
    if (*per_page) q["per_page"] = **per_page;
    else q["per_page"] = nullptr;
    c["query"] = std::move(q);
    c["can_view_private"] = can_view_private;
    co_return render(*frame, "user/repos.html", std::move(c));
}

// Does not use user_frame: the card is for active users only and must leave the flash messages for
// the page that shows them. The lookups run one after another, so an unknown name is answered
// before the viewer is read.
PageTask user_card(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    const std::string username(req.param("username").value_or(""));
    auto user = co_await find_public_user(pg::Executor(state.db), username, true);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto viewer = co_await session::load_session_user(state, *ctx->session);
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    const std::string owner_path = "/" + user->username.value;
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The form returns to the user's page, "/alice" for a stored "alice", and not to the card's
    // own path under /users.
    std::string back = owner_path;
    auto ping = co_await ping_form(state, *viewer, *user, *token, std::move(back));
    if (!ping) co_return std::unexpected(std::move(ping.error()));

    boost::json::object c;
    c["user"] = public_user(*user, *viewer);
    c["owner_path"] = owner_path;
    c["ping_form"] = ping_form_value(*ping);
    c["ping_body_max_len"] = kPingBodyMaxLen;
    co_return render_page(state.templates, "user/card.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

// Pages backwards by event id: `before_id` carries the point to continue from, and without it the
// newest page is shown. As on the user page, a bad value is refused before user_frame takes the
// flash messages.
PageTask history_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto before_id = query->integer<std::int64_t>("before_id");
    if (!before_id) co_return before_id.error().response();

    auto frame = co_await user_frame(req, "/history");
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    // The one event-visibility rule, as the REST history applies it: hidden events are left out before the
    // limit, so a page is never short because of what it hid.
    models::UserHistoryQuery history;
    history.target = frame->owner.id;
    // Left unset for an anonymous visitor; the visibility call also gets the whole optional viewer
    // and has to handle the empty case.
    if (frame->viewer) history.viewer = frame->viewer->id;
    if (*before_id) history.before_id = models::EventId{**before_id};
    // One row past the page, so 21 for a page of 20: a 21st row shows that older events remain,
    // with no count query needed.
    history.limit = kHistoryPageSize + 1;
    auto rows = co_await ops::event_visibility::visible_user_history(state, frame->viewer, std::move(history));
    if (!rows) co_return std::unexpected(web_error_from_op(rows.error()));
    auto c = frame_context(*frame, frame->owner.username.value + "'s History");
    // The context has to exist before this call, which is handed it along with the rows. Only the
    // error of the result is looked at here; the same context is then rendered.
    auto feed = co_await put_feed_page(state, std::move(*rows), kHistoryPageSize, c);
    if (!feed) co_return std::unexpected(std::move(feed.error()));
    co_return render(*frame, "user/history.html", std::move(c));
}

}  // namespace web::user
