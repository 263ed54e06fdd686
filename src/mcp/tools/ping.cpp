#include "mcp/tools/ping.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "core/state.hpp"
#include "db/event.hpp"
#include "events/event_view.hpp"
#include "events/publish.hpp"
#include "events/render.hpp"
#include "events/user_ping.hpp"
#include "limits/subject.hpp"
#include "mcp/tools/args.hpp"

namespace asio = boost::asio;

namespace mcp::tools::ping {

asio::awaitable<ToolResult> ping_user(const boost::json::value* args, const core::state::AppState& state, const models::User& user,
                                      const limits::RateLimiter& limiter) {
    if (!args) co_return error_result("Missing arguments.");
    auto username = required_str(args, "username");
    if (!username) co_return std::move(username.error());
    std::string body;
    if (const auto* v = member(args, "body")) {
        if (!v->is_string()) co_return error_result("Parameter 'body' must be a string.");
        body = std::string(v->get_string());
    }
    const std::string name(*username);

    // Counted before anything is looked up, so a failed ping still uses up the caller's allowance.
    std::vector<std::string> keys{"api:ping-user"};
    auto subject = limits::subject::RateLimitSubject::user(user.uuid);
    auto decision = co_await limiter.check(std::move(keys), std::move(subject));
    if (!decision.allowed) co_return error_result(fmt::format("Too many requests. Retry after {} seconds.", decision.retry_after));

    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) {
        spdlog::error("ping_user transaction failed error={}", tx.error().message);
        co_return error_result("Internal error.");
    }
    pg::Executor db(*tx);
    models::User target = user;
    if (name != "self") {
        auto found = co_await models::user::find_by_username(db, name);
        if (!found && !found.error().is(models::DbError::Kind::NotFound)) {
            spdlog::error("ping_user target lookup failed error={}", found.error().message());
            co_return error_result("Internal error.");
        }
        if (!found || !found->is_active.value) co_return error_result("User '" + name + "' not found.");
        target = std::move(*found);
    }
    auto stored = co_await user_ping::send_ping(db, user, target, body);
    if (!stored) {
        using K = user_ping::PingError::Kind;
        switch (stored.error().kind) {
            case K::BodyTooLong: co_return error_result("Ping body must be at most 240 characters.");
            case K::PingMentionsDisabled: co_return error_result("This user has disabled ping mentions.");
            case K::PingMentionsTeamOnly: co_return error_result("This user only accepts ping mentions from teammates.");
            case K::Db: break;
        }
        spdlog::error("ping_user event creation failed error={}", stored.error().db ? stored.error().db->message() : std::string());
        co_return error_result("Failed to ping user.");
    }
    auto read = co_await models::event::get_event(db, stored->id);
    if (!read) {
        spdlog::error("ping_user event lookup failed error={}", read.error().message());
        co_return error_result("Failed to ping user.");
    }
    std::vector<models::Event> events{std::move(*stored)};
    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) {
        spdlog::error("ping_user commit failed error={}", committed.error().message());
        co_return error_result("Failed to ping user.");
    }
    auto view = co_await events_server::render_event_response(state, std::move(*read));
    if (!view) {
        spdlog::error("ping_user response rendering failed");
        co_return error_result("Ping created, but its response could not be rendered.");
    }
    co_return text_result(events_server::event_view_json(*view));
}

}  // namespace mcp::tools::ping
