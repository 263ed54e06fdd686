#include "web/people/ping.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "events/user_ping.hpp"
#include "face/state.hpp"
#include "limits/rate_limiter.hpp"
#include "limits/subject.hpp"
#include "ops/ping.hpp"
#include "web/context.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/session.hpp"

namespace asio = boost::asio;

namespace web::user {

namespace {

constexpr std::string_view kNoticeKey = "user_ping_notice";
constexpr std::string_view kErrorKey = "user_ping_error";
// The allowance REST and MCP pings count against, for the same sender.
constexpr std::string_view kPingLimitKey = "api:ping-user";

// Only the exact text "true" makes this route answer as htmx; any other spelling gets the redirect.
bool exact_htmx(const http::Request& req) {
    auto v = req.header("hx-request");
    return v && *v == "true";
}

std::string not_found_text(std::string_view username) { return fmt::format("user with username '{}' not found", username); }

// A refusal the sender can act on: the text itself for htmx, else a one-shot error on the page sent from.
PageResult refuse(http::Session& session, bool htmx, int status, std::string text, const std::string& back) {
    if (htmx) return http::Response::text(status, std::move(text));
    flash::set_flash(session, std::string(kErrorKey), text);
    return http::Response::redirect(back);
}

// The words of this route for what the ping operation refused.
WebError ping_refusal(const ops::OpError& e, std::string_view username) {
    if (e.is(ops::OpError::Kind::NotFound)) return WebError(WebError::Kind::NotFound, not_found_text(username));
    if (e.is(ops::OpError::Kind::Forbidden)) return WebError(WebError::Kind::Forbidden, e.message());
    if (e.is(ops::OpError::Kind::Invalid))
        return WebError(WebError::Kind::BadRequest, fmt::format("Ping message must be {} characters or fewer.", kPingBodyMaxLen));
    return web_error_from_op(e);
}

}  // namespace

asio::awaitable<std::expected<std::optional<PingForm>, WebError>> ping_form(const core::state::AppState& state,
                                                                            const std::optional<models::User>& viewer,
                                                                            const models::User& target, const std::string& csrf_token,
                                                                            std::string next) {
    using Out = std::expected<std::optional<PingForm>, WebError>;
    const models::User* who = viewer ? &*viewer : nullptr;
    pg::Executor db(state.db);
    auto allowed = co_await user_ping::can_ping(who, target, db);
    if (!allowed) co_return Out(std::unexpect, error::from_db_error(std::move(allowed.error())));
    if (!*allowed) co_return std::optional<PingForm>{};
    co_return std::optional<PingForm>{PingForm{csrf_token, std::move(next)}};
}

boost::json::value ping_form_value(const std::optional<PingForm>& form) {
    if (!form) return nullptr;
    boost::json::object o;
    o["csrf_token"] = form->csrf_token;
    o["next"] = form->next;
    return o;
}

PageTask ping_submit(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    const std::string username(req.param("username").value_or(""));
    // A name no user can hold may make the fallback itself no local path; the home page is then the way back.
    // The sign-in guard comes before the form's fields: a `next` given twice, which the reader refuses once
    // signed in, leads back to the fallback.
    std::string back = session::local_redirect_target("/" + username).value_or("/");
    auto params = co_await http::form_body(req);
    if (!params) {
        const std::optional<std::string> fallback = back;
        co_return co_await session::refused_form(state, *ctx, params.error(), fallback);
    }
    if (auto next = params->one("next"); next && *next) {
        if (auto accepted = session::local_redirect_target(**next)) back = std::move(*accepted);
    }
    std::optional<std::string> signin_next = back;
    auto sender = co_await session::require_user_or_redirect(state, *ctx, std::move(signin_next));
    if (!sender) co_return std::unexpected(std::move(sender.error()));
    auto fields = forms::pick_fields(*params, {}, {"csrf_token", "body", "next"});
    if (!fields) co_return fields.error().response();
    if (auto ok = forms::verify_csrf(req, fields->get("csrf_token").value_or("")); !ok) co_return std::unexpected(std::move(ok.error()));

    const std::string body = forms::trimmed(fields->get("body").value_or(""));
    const bool htmx = exact_htmx(req);

    // Counted before anything is judged, as the REST and MCP pings count: a refused ping uses up its turn too.
    if (const auto* limiter = req.ext<limits::RateLimiter>()) {
        std::vector<std::string> keys{std::string(kPingLimitKey)};
        auto subject = limits::subject::RateLimitSubject::user(sender->uuid);
        auto decision = co_await limiter->check(std::move(keys), std::move(subject));
        if (!decision.allowed) {
            auto text = fmt::format("Too many pings. Try again in {} seconds.", decision.retry_after);
            auto answer = refuse(*ctx->session, htmx, 429, std::move(text), back);
            if (answer) answer->header("retry-after", std::to_string(decision.retry_after));
            co_return answer;
        }
    }

    if (base::unicode::scalar_count(body) > kPingBodyMaxLen)
        co_return refuse(*ctx->session, htmx, 400, fmt::format("Ping message must be {} characters or fewer.", kPingBodyMaxLen), back);

    auto sent = co_await ops::ping::send(state, *sender, username, body);
    if (!sent) co_return std::unexpected(ping_refusal(sent.error(), username));

    std::string mentioned;
    if (const auto* summary = sent->summary.if_object()) {
        if (const auto* name = summary->if_contains("mentioned_username"); name && name->is_string()) mentioned = name->as_string();
    }
    const std::string notice = fmt::format("Pinged @{}.", mentioned);
    flash::set_flash(*ctx->session, std::string(kNoticeKey), notice);
    if (htmx) co_return http::Response::text(200, notice);
    co_return http::Response::redirect(back);
}

}  // namespace web::user
