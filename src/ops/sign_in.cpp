#include "ops/sign_in.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "db/ended_session.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;

namespace ops::sign_in {

namespace {

// The hash an unknown or inactive account is checked against, so that its refusal costs what a wrong
// password costs. Made once, on the blocking pool.
const std::string& decoy_hash() {
    static std::once_flag once;
    static std::string hash;
    std::call_once(once, [] { hash = models::user::hash_password("voskarn sign-in decoy").value_or(""); });
    return hash;
}

asio::awaitable<void> spend_decoy_check(std::string password) {
    auto work = [&password] {
        const std::string& hash = decoy_hash();
        if (!hash.empty()) (void)models::user::check_password(hash, password);
    };
    co_await runtime::run_blocking(std::move(work));
}

// What one attempt was counted under, so that a success can take its counts back.
struct Counted {
    const limits::RateLimiter* limiter = nullptr;
    std::optional<limits::subject::RateLimitSubject> address;
    std::optional<limits::subject::RateLimitSubject> pair;
};

// Counts the attempt under the standing sign-in rules, whatever the site's switch says: per client address
// (private ones too; a trusted proxy that names no client stands for many and is not counted) and per
// identifier and address together. The refusing decision, when either is over its rule.
asio::awaitable<std::optional<limits::RateLimitDecision>> count_attempt(const Client& client, const std::string& identifier,
                                                                        Counted& counted) {
    const limits::RateLimiter* limiter = client.limiter;
    if (!limiter) co_return std::nullopt;
    counted.limiter = limiter;
    const auto& address = client.address;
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

// An attempt that succeeded was no failure: its counts go back.
asio::awaitable<void> forget_attempt(const Counted& counted) {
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

}  // namespace

bool is_username_shape(std::string_view text) {
    if (text.size() < 2 || text.size() > 20) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

OpError throttled(std::chrono::seconds retry_after) {
    return OpError::invalid(Reason::SignInThrottled, "Too many sign-in attempts. Try again later.").with_retry_after(retry_after);
}

namespace {

std::unexpected<OpError> refused() { return fail(OpError::invalid(Reason::SignInRefused, "Invalid username or password.")); }

std::unexpected<OpError> over_limit(const limits::RateLimitDecision& decision) {
    return fail(throttled(std::chrono::seconds(decision.retry_after)));
}

}  // namespace

asio::awaitable<Result<models::User>> check_password(const core::state::AppState& state, Attempt attempt) {
    Counted counted;
    if (auto limited = co_await count_attempt(attempt.client, attempt.identifier, counted)) co_return over_limit(*limited);

    std::optional<models::DbResult<models::User>> found;
    if (attempt.by_email && attempt.identifier.find('@') != std::string::npos) {
        found = co_await models::user::find_by_email(state.db, attempt.identifier);
    } else if (is_username_shape(attempt.identifier)) {
        found = co_await models::user::find_by_username(state.db, attempt.identifier);
    }
    // These two are told by their words, so their time has nothing to hide: no password is checked.
    if (!found) co_return fail(OpError::invalid(Reason::SignInShape, "Invalid email or username."));
    if (!*found && !found->error().is(models::DbError::Kind::NotFound)) co_return store_fail(std::move(found->error()));
    if (*found && !(*found)->is_active.value) co_return fail(OpError::invalid(Reason::SignInInactive, "Account is inactive."));
    if (!*found) {
        if (attempt.even_cost) co_await spend_decoy_check(std::move(attempt.password));
        co_return refused();
    }

    auto ok = co_await models::user::verify_password(state.db, (*found)->id, attempt.password);
    if (!ok) co_return store_fail(std::move(ok.error()));
    if (!*ok) co_return refused();
    co_await forget_attempt(counted);
    co_return std::move(**found);
}

asio::awaitable<Result<void>> confirm_password(const core::state::AppState& state, const Client& client, const models::User& user,
                                               std::string typed) {
    Counted counted;
    if (auto limited = co_await count_attempt(client, user.username.value, counted)) co_return over_limit(*limited);
    auto ok = co_await models::user::verify_password(state.db, user.id, typed);
    if (!ok && !ok.error().is(models::DbError::Kind::Password)) co_return store_fail(std::move(ok.error()));
    if (!ok || !*ok) co_return refused();
    co_await forget_attempt(counted);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> end_session(const core::state::AppState& state, const pg::Uuid& session_id,
                                                 pg::Timestamp signed_in_at) {
    auto ended = co_await models::ended_session::end(state.db, session_id, signed_in_at, state.session_lifetime);
    if (!ended) co_return store_fail(std::move(ended.error()));
    co_return Result<void>{};
}

}  // namespace ops::sign_in
