/*
 * Resolves the owner and slug of a request path to a repository the caller may use, and answers
 * the single read, the creation and the route table for both owner forms. Most reads follow one
 * path: the path texts become a RepoPathScope, the lookup in ops finds the record, and
 * ensure_access asks repo_access::decide and words a refusal by the Gate. The lookup's refusal
 * comes before the gate's. gated_for_viewer runs the same steps on one batch, with the token
 * judged in the lookup. Creation leaves the token to its operation.
 */
#include "api/repo.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/fork.hpp"
#include "api/json_body.hpp"
#include "api/protection.hpp"
#include "api/repo_settings.hpp"
#include "api/route_frame.hpp"
#include "api/slug_check.hpp"
#include "api/team.hpp"
#include "base/json.hpp"
#include "core/repo_dir.hpp"
#include "core/validation.hpp"
#include "db/team.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "face/repo_with_clone_url.hpp"
#include "face/state.hpp"
#include "git/utils/repo_init.hpp"
#include "http/extract.hpp"
#include "pg/batch.hpp"
#include "ops/repo.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;

namespace api::repo {

// A parameter the route does not carry becomes empty text, not an error. The form must therefore
// match the prefix the route was registered under: with the wrong one, the owner would be looked
// up as an empty name.
RepoPathScope path_scope(const http::Request& req, PathForm form) {
    auto text = [&req](std::string_view name) { return std::string(req.param(name).value_or("")); };
    if (form == PathForm::Team) return RepoPathScope{RepoPathScope::Team{text("team_slug"), text("repo_slug")}};
    return RepoPathScope{RepoPathScope::User{text("username"), text("repo_slug")}};
}

// Whatever is not a Team is read as a User. std::get throws std::bad_variant_access on another
// alternative, so a third kind of owner would need its own branch here.
std::string clone_owner_path(const RepoPathScope& scope) {
    if (const auto* t = std::get_if<RepoPathScope::Team>(&scope.value)) return core::clone_url::team_owner_path(t->team_slug);
    return core::clone_url::user_owner_path(std::get<RepoPathScope::User>(scope.value).username);
}

// `refusal` is looked at only for Read and Maintainer; the other gates give one answer whatever
// the reason. The same Archived refusal thus becomes the archived answer at Maintainer, but the
// plain 403 "repo_access" at ReadOrUpstream.
ApiError api_error_from_access_error(Gate gate, core::access::Refusal refusal, const models::Repo& repo) {
    using R = core::access::Refusal;
    using ops::OpError;
    using ops::Reason;
    const auto no_access = [] { return api_error_from_op(OpError::forbidden(Reason::RepoAccess, "You do not have access to this repo.")); };
    const auto not_found = [] { return api_error_from_op(OpError::not_found(Reason::RepoNotFound, "Repo not found.")); };
    switch (gate) {
        // Same words as `not_found` above, but with the reason RepoAccess where that one has
        // RepoNotFound, so a client reading the reason can tell them apart.
        case Gate::Scope: return api_error_from_op(OpError::not_found(Reason::RepoAccess, "Repo not found."));
        // Goes through the store's own not-found error, so the answer is the one a lookup that
        // found no row would get by the same mapping.
        case Gate::Hidden: return api_error_from_db(models::DbError::not_found());
        case Gate::ReadOrUpstream: return no_access();
        case Gate::Read:
            if (refusal == R::NotFound) return not_found();
            // Any refusal but NotFound lands here. A repository with a team points the caller to
            // membership; a personal one has no team to join and gets the general refusal.
            if (repo.team_id) return api_error_from_op(OpError::forbidden(Reason::TeamMembersOnly, "Only available to team members."));
            return no_access();
        case Gate::Maintainer:
            if (refusal == R::NotFound) return not_found();
            if (refusal == R::Archived) return api_error_from_op(OpError::archived());
            return api_error_from_op(OpError::forbidden(Reason::MaintainerRequired, "Maintainer access required."));
    }
    // Every gate above returns, so this line answers only a value outside the enumeration. With no
    // default label, a compiler can still warn about an enumerator that has no case.
    return not_found();
}

asio::awaitable<ApiResult<void>> ensure_access(pg::Executor db, Gate gate, const models::Repo& repo,
                                               const std::optional<models::User>& user) {
    // No user stays no viewer, which is how an anonymous caller reaches the decision. The viewer
    // lives in this frame because the awaited overload takes it by reference; returning its
    // awaitable without awaiting it here would leave that reference dangling.
    std::optional<core::access::Viewer> viewer;
    if (user) viewer = repo_access::viewer_of(*user);
    co_return co_await ensure_access(db, gate, repo, viewer);
}

asio::awaitable<ApiResult<void>> ensure_access(pg::Executor db, Gate gate, const models::Repo& repo,
                                               const std::optional<core::access::Viewer>& viewer) {
    auto decision = co_await repo_access::decide(db, viewer, repo);
    if (!decision) co_return std::unexpected(api_error_from_db(decision.error()));
    // Maintainer is the one gate that asks for the right to write, as ops::write_as_heard words
    // it. The other four all judge `read` and differ only in how the refusal sounds, so changing a
    // gate among them changes the answer and not who gets in.
    const auto right = gate == Gate::Maintainer ? ops::write_as_heard(*decision) : decision->read;
    if (right) co_return ApiResult<void>{};
    // Dereferencing `refusal` relies on a right that does not hold always carrying its reason.
    co_return std::unexpected(api_error_from_access_error(gate, *right.refusal, repo));
}

// Finds the record and translates the operation's error, but does not judge the right to read or
// write: a repository returned from here still has to pass ensure_access.
asio::awaitable<ApiResult<models::Repo>> find_repo(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                   const RepoPathScope& scope) {
    auto repo = co_await ops::locate_repo(db, viewer, scope);
    if (!repo) co_return std::unexpected(api_error_from_op(repo.error()));
    co_return std::move(*repo);
}

// Needed after ops::locate_repo_for_token, which runs before the viewer is known. Both users of
// that lookup, gated_for_viewer and get_team_repo, call this before they answer with the record;
// leaving it out would let a deleted repository through to the next step.
asio::awaitable<ApiResult<void>> require_not_gone(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                  const models::Repo& repo, const RepoPathScope& scope) {
    auto kept = co_await ops::require_not_gone(db, viewer, repo, scope.repo_slug());
    if (!kept) co_return std::unexpected(api_error_from_op(kept.error()));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<models::Repo>> find_repo_any_state(pg::Executor db, const RepoPathScope& scope) {
    auto repo = co_await ops::locate_repo_any_state(db, scope);
    if (!repo) co_return std::unexpected(api_error_from_op(repo.error()));
    co_return std::move(*repo);
}

asio::awaitable<ApiResult<void>> ensure_read_access(pg::Executor db, const models::Repo& repo, const models::User& user) {
    // ensure_access takes its user as an optional by reference, so the copy is kept in this frame
    // until the awaited check is done.
    std::optional<models::User> caller(user);
    co_return co_await ensure_access(db, Gate::Read, repo, caller);
}

// Judges the same read right as ensure_read_access; only the wording of the refusal differs.
asio::awaitable<ApiResult<void>> ensure_read_access_or_upstream(pg::Executor db, const models::Repo& repo, const models::User& user) {
    std::optional<models::User> caller(user);
    co_return co_await ensure_access(db, Gate::ReadOrUpstream, repo, caller);
}

// Judged by the right to write, so a caller who may read an archived repository can still be
// refused here, with the archived answer.
asio::awaitable<ApiResult<void>> ensure_maintainer_access(pg::Executor db, const models::Repo& repo, const models::User& user) {
    std::optional<models::User> caller(user);
    co_return co_await ensure_access(db, Gate::Maintainer, repo, caller);
}

// The lookup and the gate both judge auth.user as handed in, and the result carries a copy of that
// same user.
asio::awaitable<ApiResult<GatedRepo>> resolve_gated(pg::Executor db, const auth::ApiAuth& auth, const RepoPathScope& scope, Gate gate) {
    // The viewer is a temporary that the lookup takes by reference; it lives until the end of this
    // whole awaited expression, so the co_await must stay in the same statement.
    auto repo = co_await find_repo(db, repo_access::viewer_of(auth.user), scope);
    if (!repo) co_return std::unexpected(repo.error());
    std::optional<models::User> caller(auth.user);
    auto allowed = co_await ensure_access(db, gate, *repo, caller);
    if (!allowed) co_return std::unexpected(allowed.error());
    co_return GatedRepo{auth.user, std::move(*repo)};
}

// Refusals come in a fixed order: the token, a missing repository, one that is gone, then the
// gate. The statements below keep that order, and each relies on the one before it having passed.
asio::awaitable<ApiResult<ViewerGated>> gated_for_viewer(pg::Batch& batch, auth::RouteCaller& route_caller, const RepoPathScope& scope,
                                                         Gate gate) {
    pg::Executor db(batch);
    // One lookup brings back two separate outcomes, `caller` and `repo`, and either can fail while
    // the other holds a value.
    auto found = co_await ops::locate_repo_for_token(db, route_caller.token(), scope);
    // Judged before found.repo is looked at, so a caller whose token fails is not told whether the
    // repository exists.
    auto caller = route_caller.viewer_of(found.caller);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    if (!found.repo) co_return std::unexpected(api_error_from_op(found.repo.error()));
    const std::optional<core::access::Viewer> viewer(*caller);
    if (auto kept = co_await require_not_gone(db, viewer, *found.repo, scope); !kept) co_return std::unexpected(std::move(kept.error()));
    auto allowed = co_await ensure_access(db, gate, *found.repo, viewer);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    co_return ViewerGated{*caller, std::move(*found.repo)};
}

http::Response write_repo_view(const core::clone_url::RepoWithCloneUrl& repo, int status) {
    return http::Response::json(status, repo.json_text());
}

namespace {

http::Response reject(const ApiError& e) { return e.into_response(); }

std::string param(const http::Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

// write_repo_view of a record where it lies: a read answers the record it found without moving it into a view.
http::Response read_repo_view(const models::Repo& repo, std::string_view git_base_url, std::string_view owner_path) {
    // The owner part of the clone URL is the text of the request path, while the slug is the one
    // stored in the record.
    return http::Response::json(200,
                                core::clone_url::repo_json_text(repo, core::clone_url::clone_url(git_base_url, owner_path, repo.slug)));
}

// The record of a team's repository for a member of the team (or staff). The token's caller with the
// repository, and the team, are independent reads that go out in one round; the member gate is judged in
// their order of refusal (the token, the team, the membership, then the repository).
asio::awaitable<http::Response> get_team_repo(http::Request& req, auth::RouteCaller& route_caller) {
    const auto& state = core::state::from(req);
    const RepoPathScope::Team path{param(req, "team_slug"), param(req, "repo_slug")};
    const RepoPathScope scope{path};
    pg::Batch batch(*state.db);
    pg::Executor db(batch);
    // Neither read needs the other's result, which is what lets them share a round. The membership
    // check below needs both the team and the caller, so it has to wait for them.
    auto [found, team] =
        co_await batch.both(ops::locate_repo_for_token(db, route_caller.token(), scope), team::find_team(db, path.team_slug));
    auto caller = route_caller.viewer_of(found.caller);
    if (!caller) co_return reject(caller.error());
    if (!team) co_return reject(team.error());
    // Membership takes the place of a Gate here: this handler makes no call to ensure_access.
    auto member = co_await team::ensure_team_member(db, *team, *caller);
    if (!member) co_return reject(member.error());
    // Looked at only after membership, so somebody outside the team gets the same refusal whether
    // or not the repository exists.
    if (!found.repo) co_return reject(api_error_from_op(found.repo.error()));
    if (auto kept = co_await require_not_gone(db, std::optional<core::access::Viewer>(*caller), *found.repo, scope); !kept)
        co_return reject(kept.error());
    co_return read_repo_view(*found.repo, state.git_base_url, core::clone_url::team_owner_path(path.team_slug));
}

// The record of a user's repository once the token's owner may read it. The token and the record are
// independent reads: they go to the server together, in one round trip, on a connection the batch takes with
// that round (a failure to get one answers both reads) and gives back before the record is written out.
asio::awaitable<http::Response> get_user_repo(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    const RepoPathScope scope{RepoPathScope::User{param(req, "username"), param(req, "repo_slug")}};
    pg::Batch batch(*state.db);
    auto repo = co_await gated_for_viewer(batch, caller, scope, Gate::ReadOrUpstream);
    if (!repo) co_return reject(repo.error());
    co_return read_repo_view(repo->repo, state.git_base_url, clone_owner_path(scope));
}

// create_repo dereferences models::from_word for a word that has passed these lists. A word added
// here needs its enumerator and mapping too, or that dereference has no value behind it.
constexpr std::string_view kVisibilities[] = {"public", "private"};
constexpr std::string_view kPullPolicies[] = {"any", "team", "owner"};

// `public_repo_pull_policy` and `require_private_pulls` start at the values an absent member
// stands for: "any" and false.
struct RepoCreate {
    std::string name, slug, visibility, default_branch, about, description, public_repo_pull_policy = "any";
    bool require_private_pulls = false;
};

// Members are read in a fixed order and the first bad one is answered: a body without `name` and
// `slug` hears of `name` only. JsonFields is built with its default treatment of null, whereas the
// update body asks for Null::absent, so the two do not share one rule for null.
std::expected<RepoCreate, http::Rejection> read_repo_create(const boost::json::object& o) {
    JsonFields f(o);
    RepoCreate c;
    auto name = f.required_string("name");
    if (!name) return std::unexpected(name.error());
    auto slug = f.required_string("slug");
    if (!slug) return std::unexpected(slug.error());
    auto visibility = f.required_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    auto branch = f.required_string("default_branch");
    if (!branch) return std::unexpected(branch.error());
    auto about = f.optional_string("about");
    if (!about) return std::unexpected(about.error());
    auto description = f.optional_string("description");
    if (!description) return std::unexpected(description.error());
    auto private_pulls = f.optional_bool("require_private_pulls");
    if (!private_pulls) return std::unexpected(private_pulls.error());
    auto policy = f.optional_word("public_repo_pull_policy", kPullPolicies);
    if (!policy) return std::unexpected(policy.error());
    c.name = std::move(*name);
    c.slug = std::move(*slug);
    c.visibility = std::move(*visibility);
    c.default_branch = std::move(*branch);
    // The arrow reaches through the expected to the optional inside, so value_or covers an absent
    // member; a failed read has already returned above.
    c.about = about->value_or("");
    c.description = description->value_or("");
    c.require_private_pulls = private_pulls->value_or(false);
    // An absent policy keeps the "any" the struct began with.
    if (*policy) c.public_repo_pull_policy = **policy;
    return c;
}

// The token is judged in the creation's first round.
asio::awaitable<http::Response> create_repo(http::Request& req, auth::RouteCaller& caller, bool team_form) {
    const auto& state = core::state::from(req);
    // `team_form` picks the path parameter here, and further down the kind of owner and the clone
    // path. All three must follow the same form, or the repository would be created under one
    // owner and its URL shown for another.
    std::string owner = param(req, team_form ? "team_slug" : "username");
    auto json = co_await json_body(req, records::kRepoCreate);
    if (!json) co_return json.error().response();
    auto body = read_repo_create(*json);
    if (!body) co_return body.error().response();

    // Reached only with a body that parsed, so a malformed one is answered before the token is
    // judged.
    auto& actor = caller.operation();
    models::NewRepo values;
    values.name = body->name;
    values.description = body->description;
    values.about = body->about;
    values.slug = body->slug;
    values.visibility = *models::from_word<models::RepoVisibility>(body->visibility);
    values.default_branch = body->default_branch;
    values.public_repo_pull_policy = *models::from_word<models::PublicRepoPullPolicy>(body->public_repo_pull_policy);
    // Not read from the body: a new repository starts with fast-forward required, and a later
    // update can change it through its own `require_fastforward` member.
    values.require_fastforward = true;
    values.require_private_pulls = body->require_private_pulls;
    const ops::repo::Owner owner_of =
        team_form ? ops::repo::Owner{ops::repo::Owner::Team{owner}} : ops::repo::Owner{ops::repo::Owner::User{owner}};
    auto created = co_await ops::repo::create(state, actor, owner_of, std::move(values));
    if (!created) co_return reject(api_error_from_op(created.error()));
    auto owner_path = team_form ? core::clone_url::team_owner_path(owner) : core::clone_url::user_owner_path(owner);
    co_return write_repo_view(core::clone_url::with_clone_url(std::move(*created), state.git_base_url, owner_path), 201);
}

asio::awaitable<http::Response> create_team_repo(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await create_repo(req, caller, true);
}
asio::awaitable<http::Response> create_user_repo(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await create_repo(req, caller, false);
}

}  // namespace

// Handlers fetch path parameters by name, so the names in braces must match what they ask for; a
// renamed one would read as empty text. The two slug checks are registered without
// auth::token_route, so the table itself asks no token for them.
http::Router router() {
    http::Router r;
    const std::string T = "/teams/{team_slug}/repos/{repo_slug}";
    const std::string U = "/users/{username}/repos/{repo_slug}";
    r.get("/teams/{team_slug}/repos", auth::token_route(auth::Needs::Actor, list_team_repos));
    r.post("/teams/{team_slug}/repos", auth::token_route(create_team_repo));
    r.get("/teams/{team_slug}/check-repo-slug", check_team_repo_slug);
    r.get("/users/{username}/check-repo-slug", check_user_repo_slug);
    r.get(T, auth::token_route(get_team_repo));
    r.put(T, auth::token_route(update_team_repo));
    r.get("/users/{username}/repos", auth::token_route(auth::Needs::Actor, list_user_repos));
    r.post("/users/{username}/repos", auth::token_route(create_user_repo));
    r.get(U, auth::token_route(get_user_repo));
    r.put(U, auth::token_route(update_user_repo));
    // The last two arguments name the parameters for a fork's user and a fork's team. Under T
    // `team_slug` already means the upstream's team, so the fork's team is `fork_team_slug`; under
    // U `username` is taken, so the fork's user is `fork_username`.
    add_fork_routes(r, T, PathForm::Team, "username", "fork_team_slug");
    add_fork_routes(r, U, PathForm::User, "fork_username", "team_slug");
    add_protection_routes(r, T, PathForm::Team);
    add_protection_routes(r, U, PathForm::User);
    return r;
}

}  // namespace api::repo
