#pragma once
// A posted timer form handed to the timer operations, for every timer page (a team's, a repository's, a
// person's own): the form's local times read, then the operation's own checks in its order (message, status,
// schedule, and for an update the reactivation rule on the locked row). What the person can correct comes
// back as the message to show over the form; anything else is the page's error.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/paging.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "ops/timers/operations.hpp"
#include "pg/pool.hpp"
#include "web/error.hpp"
#include "web/page.hpp"
#include "web/timers/form.hpp"

namespace core::state {
struct AppState;
}

namespace web::timers {

struct FormRefused {
    std::string message;
};
using Submitted = std::expected<models::Timer, std::variant<FormRefused, WebError>>;

boost::asio::awaitable<Submitted> create_from_form(const core::state::AppState& state, const models::User& user,
                                                   const ops::timer::Scope& scope, const TimerForm& form,
                                                   const ops::FormOnce<models::Timer>& once);
// The stored schedule is replaced only when the form changes it (`schedule_changed`).
boost::asio::awaitable<Submitted> update_from_form(const core::state::AppState& state, const models::User& user,
                                                   const ops::timer::Scope& scope, const models::Timer& stored, const TimerForm& form);

// A sent timer form answered alike on every timer page. A message the rules refuse is marked beside its
// field and the form shown again (`show`, with the text to say over it) before any operation runs; then
// `submit` runs the create or the update, and a stored timer is answered by `saved`. Once a send failed,
// `landed` may answer where an earlier send of the same form went; else a refusal the person can correct
// shows the form again with what was typed and the refusal beside its field, and anything else is the
// page's error.
template <class Submit, class Show, class Saved, class Landed>
boost::asio::awaitable<PageResult> answer_timer_post(TimerForm& form, Submit submit, Show show, Saved saved, Landed landed) {
    if (refuse_message(form)) co_return co_await show(std::optional<std::string>(form.field_error));
    Submitted sent = co_await submit();
    if (sent) co_return saved(*sent);
    if (std::optional<http::Response> earlier = co_await landed()) co_return std::move(*earlier);
    if (auto* refused = std::get_if<FormRefused>(&sent.error())) {
        mark_refused_field(form, refused->message);
        co_return co_await show(std::optional<std::string>(refused->message));
    }
    co_return std::unexpected(std::get<WebError>(std::move(sent.error())));
}

// No earlier send to land on: every send of the form is one of its own.
inline boost::asio::awaitable<std::optional<http::Response>> no_earlier_send() { co_return std::nullopt; }

// One page of the scope's timers, soonest next run first, as the lists' `page` value.
boost::asio::awaitable<std::expected<boost::json::value, WebError>> timer_page_value(pg::Executor db, const models::User& user,
                                                                                     const ops::timer::Scope& scope,
                                                                                     const core::paging::Paging& paging);

}  // namespace web::timers
