#pragma once
// A posted timer form handed to the timer operations, for every timer page (a team's, a repository's, a
// person's own): the form's local times read, then the operation's own checks in its order (message, status,
// schedule, and for an update the reactivation rule on the locked row). What the person can correct comes
// back as the message to show over the form; anything else is the page's error.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/paging.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "ops/timers/operations.hpp"
#include "pg/pool.hpp"
#include "web/error.hpp"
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

// One page of the scope's timers, soonest next run first, as the lists' `page` value.
boost::asio::awaitable<std::expected<boost::json::value, WebError>> timer_page_value(pg::Executor db, const models::User& user,
                                                                                     const ops::timer::Scope& scope,
                                                                                     const core::paging::Paging& paging);

}  // namespace web::timers
