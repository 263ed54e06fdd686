/*
 * Serves a person's own timers: the list, the form pages, and the create, update and delete posts.
 * Posts go through timer_post, which yields the read form together with the frame, and routes that
 * name a timer then load it with load_user_timer. Create and update hand their steps as callables
 * to timers::answer_timer_post, with show_again as the way back to the form. Each timer operation
 * is given the kOwn scope, which keeps this area to personal timers. Messages cross the redirect
 * to the list as flashes.
 */
#include "web/profile/timers.hpp"

#include <boost/json/object.hpp>

#include <type_traits>

#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/timers/operations.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/profile/frame.hpp"
#include "web/op_error.hpp"
#include "web/timers/actions.hpp"
#include "web/timers/form.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// The list's address is also the create form's action and the start of the update action, so the
// routes must agree with it.
constexpr std::string_view kList = "/profile/timers";
constexpr std::string_view kNotice = "profile_timer_notice";
constexpr std::string_view kError = "profile_timer_error";

// Passed to the list, find, create, update and remove calls alike. A new timer operation here must
// pass it too, or it would not be bound to the user's own timers.
const ops::timer::Scope kOwn{ops::timer_ops::UserTimer{}};

// The form page of a new timer (no `timer`) or of a stored one.
asio::awaitable<PageResult> timer_form_page(const http::Request& req, const Frame& frame, const timers::TimerForm& shown,
                                            const std::optional<std::string>& error, const models::Timer* timer) {
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Works on a copy, so the caller's form stays as it was and whatever token it held is replaced
    // by a current one.
    auto form = shown;
    form.csrf_token = *token;
    auto c = base_context(frame, timer ? "Edit Timer" : "New Timer", false);
    c["form"] = timers::timer_form_value(form);
    c["days"] = timers::weekday_options();
    c["is_new"] = timer == nullptr;
    if (timer) c["timer"] = timers::timer_row_value(timers::timer_row(*timer));
    else c["timer"] = nullptr;
    c["error"] = optional_text(error);
    // A stored timer posts to /profile/timers/ followed by its uuid, a new one to /profile/timers.
    c["form_action"] = timer ? std::string(kList) + "/" + timer->uuid.value.to_string() : std::string(kList);
    c["csrf_token"] = *token;
    c["show_profile_invites_nav"] = frame.show_invites_nav;
    c["session"] = nullptr;
    co_return render(frame, "profile/timer_edit.html", std::move(c));
}

// The user's own timer: "not_found" for no such timer, "Timer not found." for anyone else's or a team's or a
// repository's.
asio::awaitable<std::expected<models::Timer, WebError>> load_user_timer(const Frame& frame, const pg::Uuid& uuid) {
    const ops::timer::Read<models::TimerUuid> id = models::TimerUuid{uuid};
    auto timer = co_await ops::timer::find(pg::Executor(frame.state->db), frame.user, kOwn, id);
    if (!timer) {
        // is_missing_row is tested first to tell a row that does not exist from one outside the
        // kOwn scope. The first, like a database failure, goes on to web_error_from_op.
        if (!timer.error().is_missing_row() && timer.error().is(ops::OpError::Kind::NotFound))
            co_return std::unexpected(WebError(WebError::Kind::NotFound, "Timer not found."));
        co_return std::unexpected(web_error_from_op(timer.error()));
    }
    co_return std::move(*timer);
}

// What a post handler goes on with once the visitor is known and the form's token has passed.
template <class Form>
struct TimerPost {
    Form form;
    Frame frame;
};

// Posts send a visitor to sign in, as the pages do, whatever the form holds; then the form is read and its
// token checked before anything else is.
template <class Reader, class Form = typename std::invoke_result_t<Reader, const http::Params&>::value_type>
asio::awaitable<std::expected<TimerPost<Form>, PageResult>> timer_post(http::Request& req, Reader read) {
    using Out = std::expected<TimerPost<Form>, PageResult>;
    auto frame = co_await page_frame(req, false);
    // The error side is itself a PageResult, so that it can hold a WebError, as here, or a
    // finished response. Hence the nested unexpected; the handler returns either kind as it is.
    if (!frame) co_return Out(std::unexpect, std::unexpected(std::move(frame.error())));
    auto form = co_await forms::checked_form(req, read);
    if (!form) co_return Out(std::unexpect, std::move(form.error()));
    co_return TimerPost<Form>{std::move(*form), std::move(*frame)};
}

// Reads the invites flag only when a form page is drawn.
asio::awaitable<std::expected<void, WebError>> with_invites_nav(Frame& frame) {
    auto open = co_await invites_open_to_users(*frame.state);
    if (!open) co_return std::unexpected(std::move(open.error()));
    frame.show_invites_nav = *open;
    co_return std::expected<void, WebError>{};
}

asio::awaitable<PageResult> show_again(const http::Request& req, Frame& frame, const timers::TimerForm& form,
                                       const std::optional<std::string>& error, const models::Timer* timer) {
    // The frame made in timer_post was built without the invites flag, and timer_form_page copies
    // that flag into the page, so it has to be filled first.
    auto invites = co_await with_invites_nav(frame);
    if (!invites) co_return std::unexpected(std::move(invites.error()));
    co_return co_await timer_form_page(req, frame, form, error, timer);
}

}  // namespace

PageTask timers_page(http::Request& req) {
    const auto& state = core::state::from(req);
    // Query and paging are both checked before the frame, so a bad page value is answered before
    // the timers are read.
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto notice = flash::take_flash(frame->session(), kNotice);
    auto error = flash::take_flash(frame->session(), kError);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto page = co_await timers::timer_page_value(pg::Executor(state.db), frame->user, kOwn, *paging);
    if (!page) co_return std::unexpected(std::move(page.error()));

    auto c = base_context(*frame, "Timers", false);
    // Copies the rows out before the whole page is moved on the next line; in the other order
    // there would be no rows left to read.
    c["timers"] = page->as_object().at("results");
    c["page"] = std::move(*page);
    boost::json::object q;
    // Assigning by key keeps one value per name: for the pairs a=1 and a=2 the template sees a=2.
    for (const auto& [key, value] : query->pairs()) q[key] = value;
    c["query"] = std::move(q);
    c["notice"] = optional_text(notice);
    c["error"] = optional_text(error);
    c["csrf_token"] = *token;
    c["show_profile_invites_nav"] = frame->show_invites_nav;
    c["session"] = nullptr;
    co_return render(*frame, "profile/timers.html", std::move(c));
}

PageTask timer_new_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto form = timers::default_timer_form("");
    // A fresh value for each drawn form; timer_create uses it to recognise the same form sent
    // twice.
    form.form_once = form_once::fresh();
    const std::optional<std::string> no_error;
    co_return co_await timer_form_page(req, *frame, form, no_error, nullptr);
}

PageTask timer_create(http::Request& req) {
    auto post = co_await timer_post(req, timers::timer_form);
    if (!post) co_return std::move(post.error());
    // Points into `post`, as `frame` does below. The lambdas use both by reference, so `post` must
    // stay alive and unmoved until answer_timer_post is done.
    timers::TimerForm* form = &post->form;
    Frame* frame = &post->frame;
    // The same form sent again lands where the first send went.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
    const auto note = web::form_once::note<models::Timer>(req, form->form_once, [](const models::Timer&) { return std::string(kList); });
    // The callables are, in order: the write, the form shown again with an error, the redirect
    // after success, and a second lookup for an earlier send. That last one covers a twin request
    // that finished after the lookup above.
    co_return co_await timers::answer_timer_post(
        *form, [&] { return timers::create_from_form(*frame->state, frame->user, kOwn, *form, note); },
        [&](const std::optional<std::string>& error) { return show_again(req, *frame, *form, error, nullptr); },
        [&](const models::Timer&) { return flash_redirect(*frame, std::string(kNotice), "Timer created.", std::string(kList)); },
        [&] { return form_once::sent_before(req, frame->user, form->form_once); });
}

PageTask timer_edit_page(http::Request& req) {
    auto uuid = uuid_param(req, "timer_uuid");
    // A malformed uuid is answered first, before sign-in and before any timer is looked up.
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto timer = co_await load_user_timer(*frame, *uuid);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    const auto error = flash::take_flash(frame->session(), kError);
    const auto form = timers::timer_form_from_timer(*timer, "");
    // Passing the stored timer makes this the edit form, posting to that timer's own address.
    co_return co_await timer_form_page(req, *frame, form, error, &*timer);
}

PageTask timer_update(http::Request& req) {
    auto uuid = uuid_param(req, "timer_uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await timer_post(req, timers::timer_form);
    if (!post) co_return std::move(post.error());
    timers::TimerForm* form = &post->form;
    Frame* frame = &post->frame;
    // Loaded after the token check and before the write: the load proves the timer is the user's
    // own, and the row is needed again if the form must be redrawn.
    auto timer = co_await load_user_timer(*frame, *uuid);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    const models::Timer* stored = &*timer;
    // Update passes no note and names no_earlier_send in the last place, as its form carries no
    // one-time lookup.
    co_return co_await timers::answer_timer_post(
        *form, [&] { return timers::update_from_form(*frame->state, frame->user, kOwn, *stored, *form); },
        [&](const std::optional<std::string>& error) { return show_again(req, *frame, *form, error, stored); },
        [&](const models::Timer&) { return flash_redirect(*frame, std::string(kNotice), "Timer updated.", std::string(kList)); },
        timers::no_earlier_send);
}

PageTask timer_delete(http::Request& req) {
    auto uuid = uuid_param(req, "timer_uuid");
    if (!uuid) co_return std::move(uuid.error());
    // Only the token matters in this form, so the form itself is dropped and the frame kept.
    auto post = co_await timer_post(req, forms::token_form);
    if (!post) co_return std::move(post.error());
    Frame* frame = &post->frame;
    auto timer = co_await load_user_timer(*frame, *uuid);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    const ops::timer::Read<models::TimerUuid> id = timer->uuid;
    // Removes by the uuid of the row just loaded, and still passes the user and scope so that the
    // operation can judge them itself.
    auto removed = co_await ops::timer::remove(*frame->state, frame->user, kOwn, id);
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    co_return flash_redirect(*frame, std::string(kNotice), "Timer deleted.", std::string(kList));
}

}  // namespace web::profile
