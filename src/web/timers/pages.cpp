/*
 * Serves the timer list, the new and edit forms, and the posts that create, update and delete,
 * with one set of handlers mounted under several base paths. Each handler resolves a scope, which
 * carries the user, the owner and the base path, and works through it from there. The views share
 * one template, told apart by `mode`, with the common keys coming from scope_context. A successful
 * post stores a notice in the session and redirects to the list, which takes the notice out and
 * shows it; a refused form is rendered again directly, without a redirect.
 */
#include "web/timers/pages.hpp"

#include <boost/json/object.hpp>

#include <type_traits>

#include "face/state.hpp"
#include "http/extract.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/timers/actions.hpp"
#include "web/timers/scope.hpp"

namespace asio = boost::asio;

namespace web::timers {

namespace {

constexpr std::string_view kTemplate = "timers/manage.html";
constexpr std::string_view kNotice = "timer_notice";
constexpr std::string_view kError = "timer_error";

boost::json::value text_or_null(const std::optional<std::string>& t) {
    if (t) return boost::json::value(*t);
    return nullptr;
}

// The keys every view of the template shares.
asio::awaitable<std::expected<boost::json::object, WebError>> scope_context(const TimerPageScope& s, std::string_view title,
                                                                            std::string_view mode,
                                                                            const std::optional<std::string>& last_crumb) {
    auto invites = co_await profile_invites_nav_enabled(s.surface, *s.state);
    if (!invites) co_return std::unexpected(std::move(invites.error()));
    boost::json::object c;
    c["title"] = title;
    c["mode"] = mode;
    c["surface"] = s.surface;
    c["base_url"] = s.base_path;
    c["can_manage"] = s.can_manage;
    c["current_user"] = models::user::serialize_user(s.user);
    // Both team and repo are set in every case, null when the scope has none, so the template
    // finds the same keys on each view.
    if (const auto* team = s.team()) c["team"] = models::team::serialize_team(*team);
    else c["team"] = nullptr;
    if (const auto* repo = s.repo()) c["repo"] = models::repo::serialize_repo(*repo);
    else c["repo"] = nullptr;
    c["breadcrumbs"] = repo::name_href_list_value(timer_breadcrumbs(s, last_crumb));
    c["show_profile_invites_nav"] = *invites;
    c["session"] = nullptr;
    co_return c;
}

// A form shown again after a refusal is rendered through here as well, so it is also answered with
// 200.
PageResult render(const TimerPageScope& s, boost::json::object context) {
    return render_page(s.state->templates, kTemplate, tmpl::Value::from_json(boost::json::value(std::move(context))), 200);
}

// The new view without a timer, the edit view with one.
asio::awaitable<PageResult> timer_manage_page(const http::Request& req, const TimerPageScope& s, const TimerForm& form,
                                              const std::optional<std::string>& error, const models::Timer* timer) {
    // The timer pointer alone decides between the two views: title, mode, breadcrumb and the
    // address the form posts to all follow from it.
    const std::string_view title = timer ? "Edit Timer" : "New Timer";
    const std::string_view mode = timer ? "edit" : "new";
    const std::optional<std::string> crumb = std::string(timer ? "Edit" : "New");
    auto c = co_await scope_context(s, title, mode, crumb);
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    (*c)["action_url"] = timer ? s.base_path + "/" + timer->uuid.value.to_string() : s.base_path;
    (*c)["form"] = timer_form_value(form);
    (*c)["days"] = weekday_options();
    // This row holds the stored values, while `form` holds what was typed, so the two differ when
    // a refused edit is shown again.
    if (timer) (*c)["timer"] = timer_row_value(timer_row(*timer));
    else (*c)["timer"] = nullptr;
    (*c)["error"] = text_or_null(error);
    (*c)["csrf_token"] = *token;
    co_return render(s, std::move(*c));
}

// The text is stored under kNotice, the key timers_page takes it from. Status 303 makes the
// browser fetch the list with a GET, so reloading that page does not send the form again.
http::Response flash_redirect(const TimerPageScope& s, std::string_view text) {
    flash::set_flash(*s.ctx.session, std::string(kNotice), text);
    return http::Response::redirect(s.base_path, 303);
}

// Owns the form and the scope, so a handler that keeps it in its coroutine can hand out pointers
// to both for as long as it runs.
template <class Form>
struct TimerPost {
    Form form;
    TimerPageScope scope;
};

// A form post: the gate before its form is read (a visitor is sent to sign in whatever the form holds), the
// form, its token, then the scope.
template <class Reader, class Form = typename std::invoke_result_t<Reader, const http::Params&>::value_type>
asio::awaitable<std::expected<TimerPost<Form>, PageResult>> timer_post(http::Request& req, Reader read) {
    using Out = std::expected<TimerPost<Form>, PageResult>;
    auto signed_in = co_await timer_sign_in(req);
    // The error type is itself a PageResult, which explains the doubled unexpected: the outer one
    // says there is no post to work on, the inner one is the page's error. The error of
    // checked_form is passed on without the inner wrapping.
    if (!signed_in) co_return Out(std::unexpect, std::unexpected(std::move(signed_in.error())));
    auto form = co_await forms::checked_form(req, read);
    if (!form) co_return Out(std::unexpect, std::move(form.error()));
    // The signed-in result from above is moved into the scope, so it must not be used after this
    // line.
    auto scope = co_await resolve_timer_scope(req, Need::Change, std::move(*signed_in));
    if (!scope) co_return Out(std::unexpect, std::unexpected(std::move(scope.error())));
    co_return TimerPost<Form>{std::move(*form), std::move(*scope)};
}

}  // namespace

PageTask timers_page(http::Request& req) {
    // The query is read before the scope is resolved, so a query that list_query refuses is
    // answered first.
    auto query = profile::list_query(req, {});
    if (!query) co_return std::move(query.error());
    auto scope = co_await resolve_timer_scope(req, Need::View);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto page = co_await timer_page_value(pg::Executor(scope->state->db), scope->user, scope->ops_scope, query->paging);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The messages are taken only once the rows have loaded, so a failed load leaves them in the
    // session for the next visit.
    auto notice = flash::take_flash(*scope->ctx.session, kNotice);
    auto error = flash::take_flash(*scope->ctx.session, kError);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const std::optional<std::string> no_crumb;
    auto c = co_await scope_context(*scope, "Timers", "list", no_crumb);
    if (!c) co_return std::unexpected(std::move(c.error()));
    (*c)["scope_title"] = scope->owner_name() + " Timers";
    (*c)["page"] = std::move(*page);
    boost::json::object q;
    // Tells the template what the request asked for: null means that no size was given, not that
    // none applies.
    if (query->per_page) q["per_page"] = *query->per_page;
    else q["per_page"] = nullptr;
    (*c)["query"] = std::move(q);
    (*c)["notice"] = text_or_null(notice);
    (*c)["error"] = text_or_null(error);
    (*c)["csrf_token"] = *token;
    co_return render(*scope, std::move(*c));
}

PageTask new_timer_page(http::Request& req) {
    // Asks for the right to change although it only shows a form, so someone who may only view is
    // stopped here and not after filling it in.
    auto scope = co_await resolve_timer_scope(req, Need::Change);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const auto form = default_timer_form(*token);
    const std::optional<std::string> no_error;
    co_return co_await timer_manage_page(req, *scope, form, no_error, nullptr);
}

PageTask create_timer_post(http::Request& req) {
    auto post = co_await timer_post(req, timer_form);
    if (!post) co_return std::move(post.error());
    // These point into `post`, which lives in this coroutine until the answer is complete. The
    // lambdas below are plain functions that return another coroutine, and that coroutine keeps
    // references to the form and scope while it is suspended, so both have to outlive it.
    TimerForm* form = &post->form;
    TimerPageScope* scope = &post->scope;
    // Every send of the form makes a timer of its own: the same form sent twice makes two.
    const ops::FormOnce<models::Timer> each_send;
    // answer_timer_post writes the refusal into this same form before it calls the second lambda,
    // which is how the text gets beside its field. Passing a copy to either side would lose it.
    co_return co_await answer_timer_post(
        *form, [&] { return create_from_form(*scope->state, scope->user, scope->ops_scope, *form, each_send); },
        [&](const std::optional<std::string>& error) { return timer_manage_page(req, *scope, *form, error, nullptr); },
        [&](const models::Timer&) { return flash_redirect(*scope, "Timer created."); }, no_earlier_send);
}

PageTask edit_timer_page(http::Request& req) {
    auto scope = co_await resolve_timer_scope(req, Need::Change);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto timer = co_await load_timer(*scope, req);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // schedule_changed later compares the post with a second filling by this function, so what is
    // shown here is what counts as unchanged.
    const auto form = timer_form_from_timer(*timer, *token);
    const auto error = flash::take_flash(*scope->ctx.session, kError);
    co_return co_await timer_manage_page(req, *scope, form, error, &*timer);
}

PageTask update_timer_post(http::Request& req) {
    auto post = co_await timer_post(req, timer_form);
    if (!post) co_return std::move(post.error());
    TimerForm* form = &post->form;
    TimerPageScope* scope = &post->scope;
    // Loaded before the form is judged, because both outcomes need it: the update compares the
    // form with it, and a refused form is shown again as the edit view of this timer. The
    // operation receives only its uuid, not these values.
    auto timer = co_await load_timer(*scope, req);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    const models::Timer* stored = &*timer;
    co_return co_await answer_timer_post(
        *form, [&] { return update_from_form(*scope->state, scope->user, scope->ops_scope, *stored, *form); },
        [&](const std::optional<std::string>& error) { return timer_manage_page(req, *scope, *form, error, stored); },
        [&](const models::Timer&) { return flash_redirect(*scope, "Timer updated."); }, no_earlier_send);
}

PageTask delete_timer_post(http::Request& req) {
    // Goes through the same sequence of sign-in, form and scope as the other posts, but with
    // token_form as the reader, since a deletion has no timer fields to read.
    auto post = co_await timer_post(req, forms::token_form);
    if (!post) co_return std::move(post.error());
    TimerPageScope* scope = &post->scope;
    auto timer = co_await load_timer(*scope, req);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    // Read can also carry a refusal, as it does for an unreadable schedule. This uuid comes from a
    // loaded timer, so it is always a value.
    const ops::timer::Read<models::TimerUuid> uuid = timer->uuid;
    auto removed = co_await ops::timer::remove(*scope->state, scope->user, scope->ops_scope, uuid);
    // There is no form to show again, so every refusal here becomes the page's error, including
    // the kinds that a create or update would show over its form.
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    co_return flash_redirect(*scope, "Timer deleted.");
}

// The paths have to agree with the action_url set in timer_manage_page: the base itself for a
// create, base/uuid for an update. Deleting is a post to its own path because HTML forms send only
// GET and POST.
http::Router router(const std::string& base) {
    http::Router r;
    r.get(base, page(timers_page)).post(base, page(create_timer_post));
    r.get(base + "/new", page(new_timer_page));
    r.get(base + "/{timer_uuid}", page(edit_timer_page)).post(base + "/{timer_uuid}", page(update_timer_post));
    r.post(base + "/{timer_uuid}/delete", page(delete_timer_post));
    return r;
}

// The three bases share the same handlers, which tell them apart only through the scope they
// resolve. A new kind of owner therefore needs its base merged here or in staff_routes, and a
// scope that understands it.
http::Router profile_routes() {
    http::Router r;
    r.merge(router(kProfileTeamBase));
    r.merge(router(kProfilePersonalRepoBase));
    r.merge(router(kProfileTeamRepoBase));
    return r;
}

http::Router staff_routes() {
    http::Router r;
    r.merge(router(kStaffTeamBase));
    r.merge(router(kStaffRepoBase));
    return r;
}

}  // namespace web::timers
