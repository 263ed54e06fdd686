/*
 * Carries out two writes, a ping to another user and a change of activity text, each in one unit
 * of work: find the account, store the change, hand the events to the unit, commit. A failure on
 * the way returns before the commit. Ping rules are judged by send_ping and only worded here,
 * while the activity length is checked here before a unit begins. Both activity entry points end
 * in the same write step.
 */
#include "ops/ping.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "events/user_activity.hpp"
#include "events/user_ping.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user.hpp"
#include "ops/user_lookup.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;

namespace ops::ping {

namespace {

OpError ping_error(user_ping::PingError e) {
    using K = user_ping::PingError::Kind;
    switch (e.kind) {
        case K::BodyTooLong:
            return OpError::invalid(Reason::PingTooLong, fmt::format("body must be {} characters or fewer.", user_ping::kMaxPingChars));
        case K::PingMentionsDisabled: return OpError::forbidden(Reason::PingMentionsDisabled, "Ping mentions are disabled for this user.");
        case K::PingMentionsTeamOnly: return OpError::forbidden(Reason::PingMentionsTeamOnly, "Ping mentions are limited to team members.");
        // A database failure leaves the switch for the return below, which falls back to a plain
        // Driver error when the ping error carries none.
        case K::Db: break;
    }
    return OpError::store(e.db.value_or(models::DbError(models::DbError::Kind::Driver)));
}

}  // namespace

asio::awaitable<Result<models::EventWithActor>> send(const core::state::AppState& state, const models::User& actor,
                                                     std::string_view username, std::string_view body, Step* failed_at) {
    Step step_seen = Step::Begin;
    // Binding to a local when no pointer was given lets the steps be recorded without a null check
    // each time. A pointer that is given must stay valid until the coroutine ends.
    Step& step = failed_at ? *failed_at : step_seen;
    step = Step::Begin;
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    step = Step::TargetLookup;
    auto target = co_await find_user(uow->db(), username);
    if (!target) co_return fail(std::move(target.error()));
    if (!target->is_active.value)
        co_return fail(OpError::not_found(Reason::UserMissing, fmt::format("user with username '{}' not found.", username)));
    step = Step::EventCreation;
    auto stored = co_await user_ping::send_ping(uow->db(), actor, *target, body);
    if (!stored) co_return fail(ping_error(std::move(stored.error())));
    step = Step::EventLookup;
    // Read through the same unit of work and before the commit, so a failed read returns without
    // committing the ping. It needs the stored event's id, so the event may only be moved into the
    // list afterwards.
    auto read = co_await models::event::get_event(uow->db(), stored->id);
    if (!read) co_return store_fail(std::move(read.error()));
    std::vector<models::Event> events{std::move(*stored)};
    uow->add_events(std::move(events));
    step = Step::Commit;
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*read);
}

}  // namespace ops::ping

namespace ops::activity {

namespace {

std::optional<OpError> too_long(std::string_view activity) {
    // The count is of Unicode scalar values, not bytes: 1000 two-byte characters make 2000 bytes
    // and pass, while 1001 ASCII letters are refused.
    if (base::unicode::scalar_count(activity) <= kMaxChars) return std::nullopt;
    return OpError::invalid(Reason::PingActivityTooLong, fmt::format("activity must be {} characters or fewer.", kMaxChars));
}

// Commits the unit itself, so it must be the last step of its caller. The new events go to the
// unit only once the update has succeeded.
asio::awaitable<Result<models::User>> write(UnitOfWork& uow, const models::User& actor, const models::User& target,
                                            std::string_view activity) {
    std::vector<models::Event> events;
    auto updated = co_await events_server::user_activity::update_user_activity(uow.db(), events, actor, target, activity);
    if (!updated) {
        // The database holds a limit of its own; when that one refuses the text, the answer is a
        // Conflict with the same wording that too_long gives as Invalid.
        if (updated.error().is(models::DbError::Kind::Constraint) && updated.error().constraint_name() == "valid_user_activity")
            co_return fail(OpError::conflict(Reason::Constraint, fmt::format("activity must be {} characters or fewer.", kMaxChars)));
        co_return store_fail(std::move(updated.error()));
    }
    uow.add_events(std::move(events));
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

}  // namespace

asio::awaitable<Result<models::User>> update(const core::state::AppState& state, const models::User& actor, std::string_view username,
                                             std::string_view activity) {
    // The right is judged first, from the actor and the name alone, so a refused actor costs no
    // database work and hears nothing about the text or the account.
    auto self = user::require_staff_or_self(actor, username);
    if (!self) co_return fail(std::move(self.error()));
    if (auto refused = too_long(activity)) co_return fail(std::move(*refused));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto target = co_await find_user(uow->db(), username);
    if (!target) co_return fail(std::move(target.error()));
    co_return co_await write(*uow, actor, *target, activity);
}

asio::awaitable<Result<models::User>> update_own(const core::state::AppState& state, Caller& caller, std::string_view activity) {
    if (auto refused = too_long(activity)) co_return fail(*refused);
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto actor = co_await uow->actor();
    if (!actor) co_return fail(std::move(actor.error()));
    // The caller's own account was read with the token: it is the row the text goes on.
    co_return co_await write(*uow, **actor, **actor, activity);
}

}  // namespace ops::activity
