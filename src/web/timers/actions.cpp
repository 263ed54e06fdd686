/*
 * Turns a posted timer form into the create and update calls, and sorts their failures into text
 * to show over the form or an error for the whole page. A schedule that cannot be read does not
 * stop the call: the refusal travels inside the operation's input, so the operation reports it in
 * the order of its own checks. The list pages' JSON is built here too, from one page of stored
 * rows.
 */
#include "web/timers/actions.hpp"

#include "web/op_error.hpp"

namespace asio = boost::asio;

namespace web::timers {

namespace {

// The form's reading refused as the operations refuse their schedule rules, so the page shows either alike.
ops::timer::Read<ops::timer_ops::ScheduleInput> read_schedule(const TimerForm& form) {
    auto input = form_to_input(form);
    if (!input) return std::unexpected(local_time_error_message(input.error()));
    return std::move(*input);
}

Submitted answer(ops::Result<models::Timer> result) {
    if (result) return std::move(*result);
    if (result.error().is(ops::OpError::Kind::Invalid)) return std::unexpected(FormRefused{result.error().message()});
    return std::unexpected(web_error_from_op(result.error()));
}

}  // namespace

asio::awaitable<Submitted> create_from_form(const core::state::AppState& state, const models::User& user, const ops::timer::Scope& scope,
                                            const TimerForm& form, const ops::FormOnce<models::Timer>& once) {
    const ops::timer::CreateInput input{form.message, form.status, read_schedule(form)};
    auto created = co_await ops::timer::create(state, user, scope, input, once);
    co_return answer(std::move(created));
}

asio::awaitable<Submitted> update_from_form(const core::state::AppState& state, const models::User& user, const ops::timer::Scope& scope,
                                            const models::Timer& stored, const TimerForm& form) {
    // The stored timer goes through the same filling as the edit page, so both sides of the
    // comparison are text in the same shape.
    const auto current = timer_form_from_timer(stored, "");
    // The empty ScheduleInput stays when nothing changed. Reading the form regardless would cut a
    // stored 09:30:45 to 09:30, since the form shows minutes only.
    ops::timer::UpdateInput input{stored.uuid, form.message, form.status, ops::timer_ops::ScheduleInput{}};
    if (schedule_changed(form, current)) input.schedule = read_schedule(form);
    auto updated = co_await ops::timer::update(state, user, scope, input);
    co_return answer(std::move(updated));
}

asio::awaitable<std::expected<boost::json::value, WebError>> timer_page_value(pg::Executor db, const models::User& user,
                                                                              const ops::timer::Scope& scope,
                                                                              const core::paging::Paging& paging) {
    const std::optional<std::string> any_status;
    auto rows = co_await ops::timer::list(db, user, scope, any_status, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(web_error_from_op(rows.error()));
    auto page = paging.fill(std::move(*rows));
    co_return page.to_json([](const models::Timer& t) { return boost::json::value(timer_row_value(timer_row(t))); });
}

}  // namespace web::timers
