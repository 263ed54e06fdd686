#include "web/profile/timers.hpp"

#include <boost/json/object.hpp>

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

constexpr std::string_view kList = "/profile/timers";
constexpr std::string_view kNotice = "profile_timer_notice";
constexpr std::string_view kError = "profile_timer_error";

const ops::timer::Scope kOwn{ops::timer_ops::UserTimer{}};

// The form page of a new timer (no `timer`) or of a stored one.
asio::awaitable<PageResult> timer_form_page(const http::Request& req, const Frame& frame, const timers::TimerForm& shown,
                                            const std::optional<std::string>& error, const models::Timer* timer, int status = 200) {
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto form = shown;
    form.csrf_token = *token;
    auto c = base_context(frame, timer ? "Edit Timer" : "New Timer", false);
    c["form"] = timers::timer_form_value(form);
    c["days"] = timers::weekday_options();
    c["is_new"] = timer == nullptr;
    if (timer) c["timer"] = timers::timer_row_value(timers::timer_row(*timer));
    else c["timer"] = nullptr;
    c["error"] = optional_text(error);
    c["form_action"] = timer ? std::string(kList) + "/" + timer->uuid.value.to_string() : std::string(kList);
    c["csrf_token"] = *token;
    c["show_profile_invites_nav"] = frame.show_invites_nav;
    c["session"] = nullptr;
    co_return render(frame, "profile/timer_edit.html", std::move(c), status);
}

// The user's own timer: "not_found" for no such timer, "Timer not found." for anyone else's or a team's or a
// repository's.
asio::awaitable<std::expected<models::Timer, WebError>> load_user_timer(const Frame& frame, const pg::Uuid& uuid) {
    const ops::timer::Read<models::TimerUuid> id = models::TimerUuid{uuid};
    auto timer = co_await ops::timer::find(pg::Executor(frame.state->db), frame.user, kOwn, id);
    if (!timer) {
        if (!timer.error().is_missing_row() && timer.error().is(ops::OpError::Kind::NotFound))
            co_return std::unexpected(WebError(WebError::Kind::NotFound, "Timer not found."));
        co_return std::unexpected(web_error_from_op(timer.error()));
    }
    co_return std::move(*timer);
}

asio::awaitable<std::expected<timers::TimerForm, http::Response>> posted_form(http::Request& req) {
    auto params = co_await http::form_body(req);
    if (!params) co_return std::unexpected(params.error().response());
    auto form = timers::timer_form(*params);
    if (!form) co_return std::unexpected(form.error().response());
    co_return std::move(*form);
}

// Posts send a visitor to sign in, as the pages do; the form's token is checked before anything is read.
asio::awaitable<FrameResult> post_gate(http::Request& req, const std::string& posted_csrf) {
    auto frame = co_await page_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto ok = forms::verify_csrf(req, posted_csrf); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(*frame);
}

// Reads the invites flag only when a form page is drawn.
asio::awaitable<std::expected<void, WebError>> with_invites_nav(Frame& frame) {
    auto open = co_await invites_open_to_users(*frame.state);
    if (!open) co_return std::unexpected(std::move(open.error()));
    frame.show_invites_nav = *open;
    co_return std::expected<void, WebError>{};
}

asio::awaitable<PageResult> show_again(const http::Request& req, Frame& frame, const timers::TimerForm& form, const std::string& message,
                                       const models::Timer* timer) {
    auto invites = co_await with_invites_nav(frame);
    if (!invites) co_return std::unexpected(std::move(invites.error()));
    const std::optional<std::string> error = message;
    co_return co_await timer_form_page(req, frame, form, error, timer);
}

// The form again with its message refused beside the field.
asio::awaitable<PageResult> refused_message(const http::Request& req, Frame& frame, const timers::TimerForm& form,
                                            const models::Timer* timer) {
    auto invites = co_await with_invites_nav(frame);
    if (!invites) co_return std::unexpected(std::move(invites.error()));
    const std::optional<std::string> beside_the_field;
    co_return co_await timer_form_page(req, frame, form, beside_the_field, timer, 400);
}

}  // namespace

PageTask timers_page(http::Request& req) {
    const auto& state = core::state::from(req);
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
    c["timers"] = page->as_object().at("results");
    c["page"] = std::move(*page);
    boost::json::object q;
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
    form.form_once = form_once::fresh();
    const std::optional<std::string> no_error;
    co_return co_await timer_form_page(req, *frame, form, no_error, nullptr);
}

PageTask timer_create(http::Request& req) {
    auto form = co_await posted_form(req);
    if (!form) co_return std::move(form.error());
    auto frame = co_await post_gate(req, form->csrf_token);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The same form sent again lands where the first send went.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
    if (timers::refuse_message(*form)) co_return co_await refused_message(req, *frame, *form, nullptr);
    const auto note = web::form_once::note<models::Timer>(req, form->form_once, [](const models::Timer&) { return std::string(kList); });
    auto created = co_await timers::create_from_form(*frame->state, frame->user, kOwn, *form, note);
    if (created) co_return flash_redirect(*frame, std::string(kNotice), "Timer created.", std::string(kList));
    if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
    if (auto* refused = std::get_if<timers::FormRefused>(&created.error()))
        co_return co_await show_again(req, *frame, *form, refused->message, nullptr);
    co_return std::unexpected(std::get<WebError>(std::move(created.error())));
}

PageTask timer_edit_page(http::Request& req) {
    auto uuid = uuid_param(req, "timer_uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto timer = co_await load_user_timer(*frame, *uuid);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    const auto error = flash::take_flash(frame->session(), kError);
    const auto form = timers::timer_form_from_timer(*timer, "");
    co_return co_await timer_form_page(req, *frame, form, error, &*timer);
}

PageTask timer_update(http::Request& req) {
    auto uuid = uuid_param(req, "timer_uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto form = co_await posted_form(req);
    if (!form) co_return std::move(form.error());
    auto frame = co_await post_gate(req, form->csrf_token);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto timer = co_await load_user_timer(*frame, *uuid);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    if (timers::refuse_message(*form)) co_return co_await refused_message(req, *frame, *form, &*timer);
    auto updated = co_await timers::update_from_form(*frame->state, frame->user, kOwn, *timer, *form);
    if (updated) co_return flash_redirect(*frame, std::string(kNotice), "Timer updated.", std::string(kList));
    if (auto* refused = std::get_if<timers::FormRefused>(&updated.error()))
        co_return co_await show_again(req, *frame, *form, refused->message, &*timer);
    co_return std::unexpected(std::get<WebError>(std::move(updated.error())));
}

PageTask timer_delete(http::Request& req) {
    auto uuid = uuid_param(req, "timer_uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    auto frame = co_await post_gate(req, fields->at("csrf_token"));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto timer = co_await load_user_timer(*frame, *uuid);
    if (!timer) co_return std::unexpected(std::move(timer.error()));
    const ops::timer::Read<models::TimerUuid> id = timer->uuid;
    auto removed = co_await ops::timer::remove(*frame->state, frame->user, kOwn, id);
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    co_return flash_redirect(*frame, std::string(kNotice), "Timer deleted.", std::string(kList));
}

}  // namespace web::profile
