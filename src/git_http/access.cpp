#include "git_http/access.hpp"

#include "state/app_state.hpp"
#include "db/api_token.hpp"
#include "face/rate_limit_request.hpp"
#include "git_http/responses.hpp"
#include "http/authorization.hpp"
#include "http/request.hpp"
#include "ops/token_standing.hpp"
#include "repo_access/decide.hpp"

namespace git::http {

namespace asio = boost::asio;
using protocol::Service;

GitRepoOwner owner_of(const ::http::Request& req) {
    if (auto team = req.param("team_slug")) return {GitRepoOwner::Kind::Team, std::string(*team)};
    return {GitRepoOwner::Kind::User, std::string(req.param("username").value_or(""))};
}

bool tabs_and_visible(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

GitCredentials parse_authorization(std::optional<std::string_view> header) {
    namespace authz = ::http::authorization;
    auto cred = authz::parse(header);
    if (auto* b = std::get_if<authz::Bearer>(&cred)) return BearerCredentials{std::move(b->token)};
    if (auto* b = std::get_if<authz::Basic>(&cred)) return BasicCredentials{std::move(b->username), std::move(b->password), {}};
    return std::monostate{};
}

GitCredentials extract_credentials(const ::http::Request& req) {
    auto credentials = parse_authorization(req.header("authorization"));
    if (auto* basic = std::get_if<BasicCredentials>(&credentials))
        basic->client = {req.ext<limits::RateLimiter>(), face::rate_limit::client_address(req)};
    return credentials;
}

asio::awaitable<std::expected<ResolvedRepo, ::http::Response>> resolve_repo(const core::state::AppState& state, const GitRepoOwner& owner,
                                                                            std::string slug) {
    // A lookup that failed in the store (no pooled connection in time, the database away) is a server error: a
    // 404 would tell the client the repository is gone.
    auto missing = [](const models::DbError& e) {
        return std::unexpected(::http::Response::empty(e.is(models::DbError::Kind::NotFound) ? 404 : 500));
    };
    auto not_found = std::unexpected(::http::Response::empty(404));
    if (slug.size() >= 4 && slug.ends_with(".git")) slug.resize(slug.size() - 4);
    pg::Executor db(state.db);
    if (owner.kind == GitRepoOwner::Kind::Team) {
        auto team = co_await models::team::find_by_slug(db, owner.name);
        if (!team) co_return missing(team.error());
        auto repo = co_await models::repo::find_by_team_slug(db, owner.name, slug);
        if (!repo) co_return missing(repo.error());
        if (repo->status == models::RepoStatus::Deleted || !repo->is_active || !team->is_active) co_return not_found;
        // Named first: g++ 12 misjudges the owner moved straight into the frame's result as uninitialized.
        ResolvedRepo found{std::move(*repo), std::move(*team)};
        co_return std::move(found);
    }
    auto user = co_await models::user::find_by_username(db, owner.name);
    if (!user) co_return missing(user.error());
    auto repo = co_await models::repo::find_by_user_id_and_slug(db, user->id, slug);
    if (!repo) co_return missing(repo.error());
    if (repo->team_id) co_return not_found;
    if (repo->status == models::RepoStatus::Deleted || !repo->is_active) co_return not_found;
    ResolvedRepo found{std::move(*repo), std::move(*user)};
    co_return std::move(found);
}

namespace {

// The token's user, or why it speaks for none.
asio::awaitable<std::pair<ops::token::Standing, std::optional<models::User>>> authenticate_token(pg::Executor db, std::string_view token) {
    auto user = co_await ops::token::user_of(db, token);
    if (!user) co_return std::pair{ops::token::standing_of(user.error()), std::optional<models::User>()};
    co_return std::pair{ops::token::Standing::Usable, std::optional<models::User>(std::move(*user))};
}

// The Git answer to the access decision, in one place: the service's right or the refusal to answer.
std::optional<::http::Response> refusal(const core::access::Decision& d, bool signed_in, Service service) {
    const auto& right = service == Service::ReceivePack ? d.write : d.read;
    if (right) return std::nullopt;
    // Deleted and inactive repositories are not resolved at all; were one to come here, it is not there.
    if (right.refusal == core::access::Refusal::NotFound) return ::http::Response::empty(404);
    return auth_failure_response(signed_in, service);
}

}  // namespace

asio::awaitable<std::expected<Authorized, ::http::Response>> authorize(GitCredentials credentials, const core::state::AppState& state,
                                                                       const ResolvedRepo& resolved, Service service) {
    pg::Executor db(state.db);
    auto refuse = [&](bool signed_in) { return std::unexpected(auth_failure_response(signed_in, service)); };
    // A store that failed says nothing about the caller's credentials: the client is told only that the server
    // failed, never that it was refused.
    auto store_failed = [] { return std::unexpected(::http::Response::empty(500)); };
    std::optional<models::User> caller;
    if (auto* bearer = std::get_if<BearerCredentials>(&credentials)) {
        auto [outcome, user] = co_await authenticate_token(db, bearer->token);
        if (outcome == ops::token::Standing::StoreFailed) co_return store_failed();
        if (outcome != ops::token::Standing::Usable) co_return refuse(false);
        caller = std::move(user);
    } else if (auto* basic = std::get_if<BasicCredentials>(&credentials)) {
        if (basic->username.empty()) co_return refuse(false);
        auto [outcome, user] = co_await authenticate_token(db, basic->password);
        if (outcome == ops::token::Standing::StoreFailed) co_return store_failed();
        if (outcome == ops::token::Standing::Refused) co_return refuse(false);
        if (outcome == ops::token::Standing::Usable) {
            caller = std::move(user);
        } else {
            // Counted with the web's sign-ins; over the limit it is refused as any wrong password is, unchecked.
            ops::sign_in::Attempt attempt{
                .client = basic->client, .identifier = std::move(basic->username), .password = std::move(basic->password)};
            auto checked = co_await ops::sign_in::check_password(state, std::move(attempt));
            if (!checked && checked.error().is(ops::OpError::Kind::Store)) co_return store_failed();
            if (!checked) co_return refuse(false);
            caller = std::move(*checked);
        }
    }
    // A private fork is readable only with access to the fork itself, never through its upstream.
    auto decision = co_await repo_access::decide(db, caller, resolved.repo);
    if (!decision) co_return store_failed();
    if (auto refused = refusal(*decision, caller.has_value(), service)) co_return std::unexpected(std::move(*refused));
    co_return Authorized{std::move(caller), *decision};
}

}  // namespace git::http
