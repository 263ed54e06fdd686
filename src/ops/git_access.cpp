#include "ops/git_access.hpp"

#include "db/api_token.hpp"
#include "db/held_caller.hpp"
#include "ops/token_standing.hpp"
#include "repo_access/decide.hpp"
#include "state/app_state.hpp"

namespace ops::git_access {

namespace asio = boost::asio;
using git::protocol::Service;

namespace {

using Judged = std::expected<Admitted, Refusal>;

// A lookup that failed in the store (no pooled connection in time, the database away) is the server's failure:
// "not found" would tell the client the repository is gone.
Refusal missing(const models::DbError& e) { return e.is(models::DbError::Kind::NotFound) ? Refusal::NotFound : Refusal::StoreFailed; }

bool servable(const models::Repo& repo, const models::Team* team) {
    return repo.status != models::RepoStatus::Deleted && repo.is_active && (!team || team->is_active);
}

// A private repository is told to be gone only to whoever could read it were it live (core::access::gone_to),
// so one that cannot be served is judged with its caller first; a public one is gone to everyone at once.
bool hides_state(const models::Repo& repo) { return repo.visibility == models::RepoVisibility::Private; }

// The token's user, or why it speaks for none.
asio::awaitable<std::pair<token::Standing, std::optional<models::User>>> user_of_token(pg::Executor db, std::string_view text) {
    auto user = co_await token::user_of(db, text);
    if (!user) co_return std::pair{token::standing_of(user.error()), std::optional<models::User>()};
    co_return std::pair{token::Standing::Usable, std::optional<models::User>(std::move(*user))};
}

// The service's right under the decision, or the refusal.
std::optional<Refusal> refusal_of(const core::access::Decision& d, bool signed_in, Service service) {
    const auto& right = service == Service::ReceivePack ? d.write : d.read;
    if (right) return std::nullopt;
    // Deleted and inactive repositories are not found at all; were one to come here, it is not there.
    if (right.refusal == core::access::Refusal::NotFound) return Refusal::NotFound;
    return signed_in ? Refusal::Forbidden : Refusal::SignIn;
}

}  // namespace

asio::awaitable<Judged> find_repo(const core::state::AppState& state, const RepoOwner& owner, std::string slug) {
    if (slug.size() >= 4 && slug.ends_with(".git")) slug.resize(slug.size() - 4);
    pg::Executor db(state.db);
    if (owner.kind == RepoOwner::Kind::Team) {
        auto team = co_await models::team::find_by_slug(db, owner.name);
        if (!team) co_return std::unexpected(missing(team.error()));
        auto repo = co_await models::repo::find_by_team_slug(db, owner.name, slug);
        if (!repo) co_return std::unexpected(missing(repo.error()));
        if (!servable(*repo, &*team) && !hides_state(*repo)) co_return std::unexpected(Refusal::NotFound);
        // Named first: g++ 12 misjudges the owner moved straight into the result as uninitialized.
        Admitted found{.repo = std::move(*repo), .owner = std::move(*team), .user = {}, .decision = {}, .token = {}};
        co_return std::move(found);
    }
    auto user = co_await models::user::find_by_username(db, owner.name);
    if (!user) co_return std::unexpected(missing(user.error()));
    auto repo = co_await models::repo::find_by_user_id_and_slug(db, user->id, slug);
    if (!repo) co_return std::unexpected(missing(repo.error()));
    if (repo->team_id || (!servable(*repo, nullptr) && !hides_state(*repo))) co_return std::unexpected(Refusal::NotFound);
    Admitted found{.repo = std::move(*repo), .owner = std::move(*user), .user = {}, .decision = {}, .token = {}};
    co_return std::move(found);
}

asio::awaitable<Judged> judge_caller(const core::state::AppState& state, Admitted found, Credentials credentials, Service service) {
    pg::Executor db(state.db);
    // A store that failed says nothing about the caller's credentials: the client is told only that the server
    // failed, never that it was refused.
    if (auto* bearer = std::get_if<BearerCredentials>(&credentials)) {
        auto [standing, user] = co_await user_of_token(db, bearer->token);
        if (standing == token::Standing::StoreFailed) co_return std::unexpected(Refusal::StoreFailed);
        if (standing != token::Standing::Usable) co_return std::unexpected(Refusal::SignIn);
        found.user = std::move(user);
        found.token = std::move(bearer->token);
    } else if (auto* basic = std::get_if<BasicCredentials>(&credentials)) {
        if (basic->username.empty()) co_return std::unexpected(Refusal::SignIn);
        auto [standing, user] = co_await user_of_token(db, basic->password);
        if (standing == token::Standing::StoreFailed) co_return std::unexpected(Refusal::StoreFailed);
        if (standing == token::Standing::Refused) co_return std::unexpected(Refusal::SignIn);
        if (standing == token::Standing::Usable) {
            found.user = std::move(user);
            found.token = std::move(basic->password);
        } else {
            // Counted with the web's sign-ins; over the limit it is refused as any wrong password is, unchecked.
            sign_in::Attempt attempt{
                .client = basic->client, .identifier = std::move(basic->username), .password = std::move(basic->password)};
            auto checked = co_await sign_in::check_password(state, std::move(attempt));
            if (!checked && checked.error().is(OpError::Kind::Store)) co_return std::unexpected(Refusal::StoreFailed);
            if (!checked) co_return std::unexpected(Refusal::SignIn);
            found.user = std::move(*checked);
        }
    }
    // A private fork is readable only with access to the fork itself, never through its upstream.
    auto decision = co_await repo_access::decide(db, found.user, found.repo);
    if (!decision) co_return std::unexpected(Refusal::StoreFailed);
    // One who may not read it in any state hears what they hear of a live one; whoever could read it, that it
    // is not there.
    if (!servable(found.repo, found.team()) && (core::access::gone_to(*decision) || decision->read))
        co_return std::unexpected(Refusal::NotFound);
    if (auto refused = refusal_of(*decision, found.user.has_value(), service)) co_return std::unexpected(*refused);
    // A write needs somebody to write as, whatever the decision grants.
    if (service == Service::ReceivePack && !found.user) co_return std::unexpected(Refusal::SignIn);
    found.decision = *decision;
    co_return std::move(found);
}

asio::awaitable<Judged> admit(const core::state::AppState& state, const RepoOwner& owner, std::string slug, Credentials credentials,
                              Service service) {
    auto found = co_await find_repo(state, owner, std::move(slug));
    if (!found) co_return std::unexpected(found.error());
    co_return co_await judge_caller(state, std::move(*found), std::move(credentials), service);
}

asio::awaitable<std::expected<Admitted, WriteRefusal>> judge_write_again(pg::Executor tx, const Admitted& admitted) {
    using Again = std::expected<Admitted, WriteRefusal>;
    auto refused = [](Refusal r) -> Again { return std::unexpected(WriteRefusal{r, {}}); };
    // A store that failed keeps its own words: the push's log line says what failed, not only that something did.
    auto failed = [](const models::DbError& e) -> Again { return std::unexpected(WriteRefusal{Refusal::StoreFailed, e.message()}); };
    auto lookup = [&](const models::DbError& e) -> Again {
        return missing(e) == Refusal::NotFound ? refused(Refusal::NotFound) : failed(e);
    };
    if (!admitted.user) co_return refused(Refusal::SignIn);
    // Held first: whatever changes the repository's row, or adds a row that names it, waits for the end of `tx`
    // from here on; what committed before is read below.
    auto locked = co_await models::repo::lock_by_uuid(tx, admitted.repo.uuid);
    if (!locked) co_return lookup(locked.error());
    // The rest of what the standing is read from is held the same way: a revoked token, a deactivated user or
    // a membership taken away either committed before and is read below, or waits for the refs to have moved.
    models::held_caller::Ask ask{.user_id = admitted.user->id, .team_id = admitted.repo.team_id, .hold_team = true};
    if (admitted.token) ask.token_digest = models::api_token::digest(*admitted.token);
    // A user gone since is told below, as a refusal, by the reads that find nothing.
    auto held = co_await models::held_caller::hold(tx, ask);
    if (!held && !held.error().is(models::DbError::Kind::NotFound)) co_return failed(held.error());
    auto repo = co_await models::repo::find_by_id(tx, admitted.repo.id);
    if (!repo) co_return lookup(repo.error());
    Admitted now{.repo = std::move(*repo), .owner = admitted.owner, .user = {}, .decision = {}, .token = admitted.token};
    if (const auto* team = admitted.team()) {
        auto fresh = co_await models::team::find_by_id(tx, team->id);
        if (!fresh) co_return lookup(fresh.error());
        now.owner = std::move(*fresh);
    }
    if (!servable(now.repo, now.team())) co_return refused(Refusal::NotFound);
    if (admitted.token) {
        auto user = co_await token::user_of(tx, *admitted.token);
        if (!user && token::standing_of(user.error()) == token::Standing::StoreFailed) co_return failed(user.error());
        if (!user) co_return refused(Refusal::SignIn);
        now.user = std::move(*user);
    } else {
        auto user = co_await models::user::find_by_id(tx, admitted.user->id);
        if (!user && missing(user.error()) == Refusal::NotFound) co_return refused(Refusal::SignIn);
        if (!user) co_return failed(user.error());
        if (!user->is_active) co_return refused(Refusal::SignIn);
        now.user = std::move(*user);
    }
    auto decision = co_await repo_access::decide(tx, now.user, now.repo);
    if (!decision) co_return failed(decision.error());
    if (auto refusal = refusal_of(*decision, true, Service::ReceivePack)) co_return refused(*refusal);
    now.decision = *decision;
    co_return std::move(now);
}

std::string_view refusal_text(Refusal refusal) {
    switch (refusal) {
        case Refusal::NotFound: return "repository not found";
        case Refusal::SignIn: return "unauthorized";
        case Refusal::Forbidden: return "forbidden";
        case Refusal::StoreFailed: break;
    }
    return "failed to judge the push";
}

}  // namespace ops::git_access
