/*
 * Turns a locator into a repository row and an access decision, and words the refusals that come
 * out of it. The lookup goes first and ignores the row's state; the decision then tells whether a
 * deleted or inactive repository must look missing to this viewer. The openers stop there and
 * leave rights to the require functions, except open_readable, which also asks for read. Store
 * failures are kept apart from refusals on the whole path.
 */
#include "ops/open_repo.hpp"

#include <fmt/format.h>

#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace ops {

const std::string& RepoLocator::repo_slug() const {
    return std::visit([](const auto& v) -> const std::string& { return v.repo_slug; }, value);
}

std::optional<models::TeamSlug> RepoLocator::team_slug() const {
    if (const auto* t = std::get_if<Team>(&value)) return models::TeamSlug{t->team_slug};
    return std::nullopt;
}

namespace {

// What locate_repo_any_state answers for what the store found.
Result<models::Repo> any_state(models::DbResult<models::Repo> repo, const RepoLocator& locator) {
    if (repo) return std::move(*repo);
    // Only NotFound may turn into the "not found" answer; any other database error goes on as a
    // store failure, so an outage is not reported as a missing repository.
    if (!repo.error().is(models::DbError::Kind::NotFound)) return store_fail(std::move(repo.error()));
    const auto* team = std::get_if<RepoLocator::Team>(&locator.value);
    const auto* user = std::get_if<RepoLocator::User>(&locator.value);
    // The variant has two alternatives, so a null team means user is set and can be dereferenced
    // in the other arm.
    auto missing = team ? fmt::format("repo with team '{}' and slug '{}' not found.", team->team_slug, team->repo_slug)
                        : fmt::format("personal repo with username '{}' and slug '{}' not found.", user->username, user->repo_slug);
    return fail(OpError::repo_missing(std::move(missing)));
}

OpError gone(std::string_view slug) {
    return OpError::access(core::access::Refusal::NotFound, Reason::RepoNotFound, fmt::format("repo with slug '{}' not found.", slug));
}

// Both conditions count: a row that is not Deleted but has is_active false is not live, while an
// archived, active one is.
bool live(const models::Repo& repo) { return repo.status != models::RepoStatus::Deleted && repo.is_active; }

// The lookup's refusal of a repository the decision says is gone to its viewer.
Result<void> not_gone(const core::access::Decision& decision, const RepoLocator& locator) {
    // For openers that already hold the decision; going through require_not_gone would make them
    // decide a second time for a row that is not live.
    if (core::access::gone_to(decision)) return fail(gone(locator.repo_slug()));
    return {};
}

}  // namespace

asio::awaitable<Result<models::Repo>> locate_repo_any_state(pg::Executor db, const RepoLocator& locator) {
    // Only a starting value, since the result must hold something before it is assigned; one of
    // the two branches below replaces it.
    models::DbResult<models::Repo> repo = std::unexpected(models::DbError::not_found());
    const auto* team = std::get_if<RepoLocator::Team>(&locator.value);
    const auto* user = std::get_if<RepoLocator::User>(&locator.value);
    if (team) repo = co_await models::repo::find_by_team_slug(db, team->team_slug, team->repo_slug);
    else repo = co_await models::repo::find_by_username(db, user->username, user->repo_slug);
    co_return any_state(std::move(repo), locator);
}

asio::awaitable<Result<void>> require_not_gone(pg::Executor db, const std::optional<core::access::Viewer>& viewer, const models::Repo& repo,
                                               std::string_view slug) {
    // A live repository costs nothing more here: the gates that follow decide on it.
    if (live(repo)) co_return Result<void>{};
    auto decision = co_await repo_access::decide(db, viewer, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    if (core::access::gone_to(*decision)) co_return fail(gone(slug));
    co_return Result<void>{};
}

asio::awaitable<Result<models::Repo>> as_heard(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                               Result<models::Repo> found, const RepoLocator& locator) {
    // A failed lookup goes through unchanged, so callers can pass the lookup's answer in without
    // checking it first.
    if (!found) co_return fail(std::move(found.error()));
    auto kept = co_await require_not_gone(db, viewer, *found, locator.repo_slug());
    if (!kept) co_return fail(std::move(kept.error()));
    co_return std::move(found);
}

asio::awaitable<Result<models::Repo>> locate_repo(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                  const RepoLocator& locator) {
    // The inner co_await is an argument, so the lookup has finished before as_heard starts.
    co_return co_await as_heard(db, viewer, co_await locate_repo_any_state(db, locator), locator);
}

asio::awaitable<LocatedForToken> locate_repo_for_token(pg::Executor db, std::string_view token_text, const RepoLocator& locator) {
    models::DbResult<models::repo::FoundWithCaller> found = std::unexpected(models::DbError::not_found());
    const auto* team = std::get_if<RepoLocator::Team>(&locator.value);
    const auto* user = std::get_if<RepoLocator::User>(&locator.value);
    if (team) found = co_await models::repo::find_by_team_slug_with_caller(db, token_text, team->team_slug, team->repo_slug);
    else found = co_await models::repo::find_by_username_with_caller(db, token_text, user->username, user->repo_slug);
    // Braced initialisers run left to right: the error is copied for the caller's answer first and
    // moved into the repository's answer second. The other order would copy from a moved-from
    // error.
    if (!found) co_return LocatedForToken{std::unexpected(found.error()), store_fail(std::move(found.error()))};
    // This stands when the statement ran but matched no live token; a caller that was found
    // replaces it.
    models::DbResult<models::api_token::TokenCaller> caller = std::unexpected(models::DbError(models::DbError::Kind::ApiTokenNotFound));
    if (found->caller) caller = std::move(*found->caller);
    // The record found goes straight to the answer: it is moved as few times as its state's judging allows.
    if (!found->repo) co_return LocatedForToken{std::move(caller), any_state(std::unexpected(models::DbError::not_found()), locator)};
    co_return LocatedForToken{std::move(caller), Result<models::Repo>(std::move(*found->repo))};
}

asio::awaitable<Result<OpenRepo>> open_repo(pg::Executor db, const std::optional<models::User>& viewer, const RepoLocator& locator) {
    auto repo = co_await locate_repo_any_state(db, locator);
    if (!repo) co_return fail(std::move(repo.error()));
    auto decision = co_await repo_access::decide(db, viewer, *repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    if (auto kept = not_gone(*decision, locator); !kept) co_return fail(std::move(kept.error()));
    co_return OpenRepo{std::move(*repo), locator.team_slug(), *decision};
}

asio::awaitable<Result<CallerRepo>> open_repo_for_caller(UnitOfWork& uow, const RepoLocator& locator) {
    auto repo = co_await locate_repo_any_state(uow.db(), locator);
    auto actor = co_await uow.actor();
    // The actor's failure must be looked at before the repository's, or a caller with a refused
    // token could learn whether the repository exists.
    if (!actor) co_return fail(std::move(actor.error()));
    if (!repo) co_return fail(std::move(repo.error()));
    auto decision = co_await repo_access::decide(uow.db(), **actor, *repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    if (auto kept = not_gone(*decision, locator); !kept) co_return fail(std::move(kept.error()));
    // This has to come before the return below, which moves the repository row away.
    uow.in_hand().repo(*repo, locator.team_slug());
    co_return CallerRepo{*actor, OpenRepo{std::move(*repo), locator.team_slug(), *decision}};
}

asio::awaitable<Result<OpenRepo>> open_readable(pg::Executor db, const models::User& actor, const RepoLocator& locator) {
    // open_repo takes the optional by reference, so it is a local here and stays in the frame
    // until the await is over.
    std::optional<models::User> viewer(actor);
    auto opened = co_await open_repo(db, viewer, locator);
    if (!opened) co_return fail(std::move(opened.error()));
    auto read = require_read(*opened);
    if (!read) co_return fail(std::move(read.error()));
    co_return std::move(*opened);
}

OpError repo_refusal(core::access::Refusal refusal, const models::Repo& repo, const OpError& denied) {
    using R = core::access::Refusal;
    // The refusal kind is kept and only the reason and text vary. For example, SignInRequired on a
    // repository with a team_id still answers as SignInRequired, but with reason TeamMembersOnly;
    // without a team_id the reason is RepoAccess. Write and manage refusals leave the switch and
    // return the action's own wording.
    switch (refusal) {
        case R::NotFound: return OpError::access(refusal, Reason::RepoNotFound, "Repo not found.");
        case R::Archived: return OpError::archived();
        case R::SignInRequired:
        case R::NoReadAccess:
            if (repo.team_id) return OpError::access(refusal, Reason::TeamMembersOnly, "Only available to team members.");
            return OpError::access(refusal, Reason::RepoAccess, "You do not have access to this repo.");
        case R::NoWriteAccess:
        case R::NoManageAccess: break;
    }
    return denied;
}

Result<void> require_read(const OpenRepo& opened) {
    if (opened.decision.read) return {};
    // A read right that is false must carry its refusal, as it is dereferenced here without a
    // check; require and require_open rely on the same rule.
    return fail(repo_refusal(*opened.decision.read.refusal, opened.repo,
                             OpError::access(*opened.decision.read.refusal, Reason::RepoAccess, "You do not have access to this repo.")));
}

Result<void> require(const core::access::Right& right, const models::Repo& repo, const OpError& denied) {
    if (right) return {};
    return fail(repo_refusal(*right.refusal, repo, denied));
}

Result<void> require_open(const core::access::Decision& decision, const models::Repo& repo) {
    auto open = core::access::contribute(decision);
    if (open) return {};
    // contribute refuses only for the repository's read, state or a missing account, never for a right of its own.
    return fail(repo_refusal(*open.refusal, repo, OpError::forbidden(Reason::RepoAccess, "You do not have access to this repo.")));
}

core::access::Right write_as_heard(const core::access::Decision& d) {
    using R = core::access::Refusal;
    // Three cases pass the write right on untouched: it is granted, the viewer can read and may
    // hear the true reason, or the repository is NotFound to them. Take an archived private
    // repository: a reader gets Archived, a signed-in stranger whose read is refused with
    // NoReadAccess gets NoWriteAccess, and a visitor refused with SignInRequired gets
    // SignInRequired.
    if (d.write || d.read || d.read.refusal == R::NotFound) return d.write;
    return core::access::Right{d.read.refusal == R::SignInRequired ? R::SignInRequired : R::NoWriteAccess};
}

}  // namespace ops
