#include "web/pages/signin.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>

#include "base/unicode.hpp"
#include "face/state.hpp"
#include "limits/extract.hpp"
#include "limits/rate_limiter.hpp"
#include "runtime/runtime.hpp"
#include "web/account_form.hpp"
#include "web/context.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/session.hpp"

namespace web::auth {

namespace {

tmpl::Value signin_context(std::optional<std::string_view> error, std::string_view identifier,
                           const std::optional<std::string>& target, std::string_view token) {
    boost::json::object form;
    form["identifier"] = identifier;
    form["password"] = "";
    if (target) form["next"] = *target;
    else form["next"] = nullptr;
    form["csrf_token"] = token;
    boost::json::object c;
    if (error) c["error"] = *error;
    else c["error"] = nullptr;
    c["form"] = std::move(form);
    c["signup_href"] = session::path_with_next("/signup", target);
    c["session"] = nullptr;
    c["current_user"] = nullptr;
    return tmpl::Value::from_json(boost::json::value(std::move(c)));
}

// The hash an unknown or inactive account is checked against, so that its refusal costs what a wrong
// password costs. Made once, on the blocking pool.
const std::string& dummy_hash() {
    static std::once_flag once;
    static std::string hash;
    std::call_once(once, [] { hash = models::user::hash_password("voskarn sign-in decoy").value_or(""); });
    return hash;
}

boost::asio::awaitable<void> spend_dummy_check(std::string password) {
    auto work = [&password] {
        const std::string& hash = dummy_hash();
        if (!hash.empty()) (void)models::user::check_password(hash, password);
    };
    co_await runtime::run_blocking(std::move(work));
}

// What one sign-in attempt was counted under, so that a success can take its counts back.
struct Counted {
    const limits::RateLimiter* limiter = nullptr;
    std::optional<limits::subject::RateLimitSubject> address;
    std::optional<limits::subject::RateLimitSubject> pair;
};

// Counts the attempt under the standing sign-in rules, whatever the site's switch says: per client address
// (private ones too; a configured proxy that names no client stands for many and is not counted) and per
// identifier and address together, so that failures from one address never lock the account's owner out
// elsewhere. The refusing decision, when either is over its rule.
boost::asio::awaitable<std::optional<limits::RateLimitDecision>> count_attempt(http::Request& req, std::string identifier,
                                                                             Counted& counted) {
    const limits::RateLimiter* limiter = req.ext<limits::RateLimiter>();
    if (!limiter) co_return std::nullopt;
    counted.limiter = limiter;
    const auto address = limits::subject::client_address(req);
    const auto& proxies = limiter->trusted_proxies();
    const bool proxy = address && std::find(proxies.begin(), proxies.end(), *address) != proxies.end();
    if (address && !proxy) {
        std::vector<limits::StandingRule> rules{limits::kSigninAddressRule};
        auto subject = limits::subject::RateLimitSubject::anonymous(*address);
        auto decision = co_await limiter->check_standing(std::move(rules), subject);
        if (!decision.allowed) co_return decision;
        counted.address = std::move(subject);
    }
    std::vector<limits::StandingRule> rules{limits::kSigninIdentifierRule};
    std::string name = base::unicode::to_lower(identifier) + '\n' + (address ? address->text() : std::string());
    auto subject = limits::subject::RateLimitSubject::named(name);
    auto decision = co_await limiter->check_standing(std::move(rules), subject);
    if (!decision.allowed) co_return decision;
    counted.pair = std::move(subject);
    co_return std::nullopt;
}

// A sign-in that succeeded was no failure: its counts go back.
boost::asio::awaitable<void> forget_attempt(const Counted& counted) {
    if (!counted.limiter) co_return;
    if (counted.address) {
        std::vector<limits::StandingRule> rules{limits::kSigninAddressRule};
        co_await counted.limiter->take_back(std::move(rules), *counted.address);
    }
    if (counted.pair) {
        std::vector<limits::StandingRule> rules{limits::kSigninIdentifierRule};
        co_await counted.limiter->take_back(std::move(rules), *counted.pair);
    }
}

enum class Outcome { SignedIn, Refused, StoreFailure };

struct Attempt {
    Outcome outcome = Outcome::Refused;
    std::optional<models::User> user;
};

boost::asio::awaitable<Attempt> check_credentials(const core::state::AppState& state, std::string identifier,
                                                  std::string password) {
    std::optional<models::DbResult<models::User>> found;
    if (identifier.find('@') != std::string::npos) {
        found = co_await models::user::find_by_email(state.db, identifier);
    } else if (is_username_shape(identifier)) {
        found = co_await models::user::find_by_username(state.db, identifier);
    }
    if (found && !*found && !found->error().is(models::DbError::Kind::NotFound)) co_return Attempt{Outcome::StoreFailure, {}};
    if (!found || !*found || !(*found)->is_active.value) {
        co_await spend_dummy_check(std::move(password));
        co_return Attempt{Outcome::Refused, {}};
    }
    const models::UserId id = (*found)->id;
    auto ok = co_await models::user::verify_password(state.db, id, password);
    if (!ok) co_return Attempt{Outcome::StoreFailure, {}};
    if (!*ok) co_return Attempt{Outcome::Refused, {}};
    co_return Attempt{Outcome::SignedIn, std::move(**found)};
}

}  // namespace

PageResult render_signin_error(const core::state::AppState& state, const http::Request& req, std::string_view message,
                               std::string_view identifier, const std::optional<std::string>& target, int status) {
    auto token = forms::authenticity_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    return render_page(state.templates, "auth/signin.html", signin_context(message, identifier, target, *token), status);
}

PageTask signin_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto next = query->one("next");
    if (!next) co_return next.error().response();

    std::optional<std::string> target = *next ? session::local_redirect_target(**next) : std::nullopt;
    auto user = co_await session::require_user(state, *ctx->session);
    if (user) co_return http::Response::redirect(target.value_or("/"), 303);

    auto error = flash::take_flash(*ctx->session, "signin_error");
    auto identifier = flash::take_flash(*ctx->session, "signin_identifier").value_or("");
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<std::string_view> message;
    if (error) message = *error;
    co_return render_page(state.templates, "auth/signin.html", signin_context(message, identifier, target, *token));
}

PageTask signin_submit(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = forms::pick_fields(*params, {"identifier", "password", "csrf_token"}, {"next"});
    if (!form) co_return form.error().response();

    auto next = form->get("next");
    std::optional<std::string> target = next ? session::local_redirect_target(*next) : std::nullopt;
    auto signed_in = co_await session::require_user(state, *ctx->session);
    if (signed_in) co_return http::Response::redirect(target.value_or("/"), 303);

    std::string identifier = forms::trimmed(form->at("identifier"));
    std::string password = forms::trimmed(form->at("password"));
    if (auto ok = forms::verify_csrf(req, form->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));

    if (identifier.empty() || password.empty() || form->at("csrf_token").empty()) {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        co_return render_page(state.templates, "auth/signin.html",
                              signin_context(kSigninRequired, identifier, target, *token));
    }

    Counted counted;
    auto limited = co_await count_attempt(req, identifier, counted);
    if (limited) {
        auto page = render_signin_error(state, req, kSigninThrottled, identifier, target, 429);
        if (page) page->header("retry-after", std::to_string(limited->retry_after));
        co_return page;
    }

    auto attempt = co_await check_credentials(state, identifier, std::move(password));
    switch (attempt.outcome) {
        case Outcome::StoreFailure: co_return std::unexpected(WebError(WebError::Kind::Internal, "db_error"));
        case Outcome::Refused: co_return render_signin_error(state, req, kSigninRefused, identifier, target, 401);
        case Outcome::SignedIn: break;
    }
    co_await forget_attempt(counted);
    auto started = co_await session::start_user_session(state, *ctx->session, *attempt.user);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return http::Response::redirect(target.value_or("/"), 303);
}

PageTask signout(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!form) co_return form.error().response();

    auto user = co_await session::require_user(state, *ctx->session);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (auto ok = forms::verify_csrf(req, form->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    auto ended = co_await session::end_user_session(state, *ctx->session);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return http::Response::redirect("/signin", 303);
}

}  // namespace web::auth
