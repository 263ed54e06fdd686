/*
 * Sends a ping to a named user and answers with the rendered event. Arguments are read first, then
 * the rate limit is charged, then ops::ping::send does the work and reports through a step
 * variable how far it got. That step decides how a failure is worded and logged.
 */
#include "mcp/tools/ping.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "db/event.hpp"
#include "events/event_view.hpp"
#include "events/publish.hpp"
#include "events/render.hpp"
#include "events/user_ping.hpp"
#include "limits/subject.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/result.hpp"
#include "ops/ping.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace mcp::tools::ping {

namespace {

// A store failure in the words and the log line of the step it happened in.
ToolResult store_failure(::ops::ping::Step step, const ::ops::OpError& error) {
    using Step = ::ops::ping::Step;
    std::string why = error.db() ? error.db()->message() : error.message();
    // Failures before the event is created answer "Internal error." at once; later steps break out
    // to the shared text at the end.
    switch (step) {
        case Step::Begin: VOSKARN_ERROR("ping_user transaction failed error={}", why); return error_result("Internal error.");
        case Step::TargetLookup: VOSKARN_ERROR("ping_user target lookup failed error={}", why); return error_result("Internal error.");
        case Step::EventCreation: VOSKARN_ERROR("ping_user event creation failed error={}", why); break;
        case Step::EventLookup: VOSKARN_ERROR("ping_user event lookup failed error={}", why); break;
        case Step::Commit: VOSKARN_ERROR("ping_user commit failed error={}", why); break;
    }
    return error_result("Failed to ping user.");
}

}  // namespace

asio::awaitable<ToolResult> ping_user(const boost::json::value* args, const core::state::AppState& state, const models::User& user,
                                      const limits::RateLimiter& limiter) {
    if (!args) co_return error_result("Missing arguments.");
    auto username = required_str(args, "username");
    if (!username) co_return std::move(username.error());
    std::string body;
    // An absent body is sent as empty text, but one of another type is refused. Such refusals come
    // before the limiter and cost no allowance, while an overlong body is refused by send, after
    // it was counted.
    if (const auto* v = member(args, "body")) {
        if (!v->is_string()) co_return error_result("Parameter 'body' must be a string.");
        body = std::string(v->get_string());
    }
    const std::string name(*username);

    // Counted before anything is looked up, so a failed ping still uses up the caller's allowance.
    std::vector<std::string> keys{"api:ping-user"};
    // Counted by the caller's UUID, so pings to different users draw on the same allowance.
    auto subject = limits::subject::RateLimitSubject::user(user.uuid);
    auto decision = co_await limiter.check(std::move(keys), std::move(subject));
    if (!decision.allowed) co_return error_result(fmt::format("Too many requests. Retry after {} seconds.", decision.retry_after));

    ::ops::ping::Step step = ::ops::ping::Step::Begin;
    // "self" is replaced by the caller's own username. The views and the step pointer refer to
    // objects that must live until this await ends.
    auto sent = co_await ::ops::ping::send(state, user, name == "self" ? std::string_view(user.username.value) : std::string_view(name),
                                           body, &step);
    if (!sent) {
        const auto& e = sent.error();
        // A missing row means an unknown user only during the target lookup; in a later step it
        // stays a store failure. This has to be tested before the Store check, which could
        // otherwise claim the missing row.
        const bool no_user = e.is(::ops::OpError::Kind::NotFound) || (e.is_missing_row() && step == ::ops::ping::Step::TargetLookup);
        if (no_user) co_return error_result("User '" + name + "' not found.");
        if (e.is(::ops::OpError::Kind::Store)) co_return store_failure(step, e);
        if (e.reason() == ::ops::Reason::PingTooLong) co_return error_result("Ping body must be at most 240 characters.");
        if (e.reason() == ::ops::Reason::PingMentionsDisabled) co_return error_result("This user has disabled ping mentions.");
        if (e.reason() == ::ops::Reason::PingMentionsTeamOnly)
            co_return error_result("This user only accepts ping mentions from teammates.");
        co_return op_error_result(e, "ping_user", "Failed to ping user.");
    }
    // The ping has already been sent here, so a rendering failure says that it was created;
    // wording it as a failed ping would invite the agent to send it twice.
    auto view = co_await events_server::render_event_response(state, std::move(*sent));
    if (!view) {
        VOSKARN_ERROR("ping_user response rendering failed error={}", view.error().display());
        co_return error_result("Ping created, but its response could not be rendered.");
    }
    co_return text_result(events_server::event_view_json(*view));
}

}  // namespace mcp::tools::ping
