/*
 * Turns the owner and repository slug of a request path into the repository, its owner and the
 * viewer's access to it, or into the refusal to show. There are two ways in: find_repo loads the
 * viewer, owner and repository one after another and adds what a page frame shows, while
 * find_repo_target takes a viewer already loaded and finds owner and repository in one query. Both
 * cut a ".git" ending first and pass the row through `readable` before handing anything back, so a
 * new lookup has to do the same. load_repo_page goes one step further and opens the Git directory
 * of the repository found. The helpers at the end build the links and owner names that pages
 * print.
 */
#include "web/repo/context.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/repo_dir.hpp"
#include "db/repo_pull.hpp"
#include "db/team_member.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "web/repo_access.hpp"
#include "web/session.hpp"
#include "web/shared/forks.hpp"

namespace web::repo {

namespace {

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

// An absent row and a deleted or inactive repository both answer with this text, so its wording
// does not tell one from the other.
std::string repo_missing(std::string_view slug) { return "repo with slug '" + std::string(slug) + "' not found"; }

// A clone-style ".git" ending is cut once, letter case counting.
std::string without_git_suffix(std::string slug) {
    // "demo.git" becomes "demo" and "demo.git.git" becomes "demo.git", while "demo.GIT" is left
    // alone. A slug that is just ".git" ends up empty and is looked up as such.
    if (slug.size() >= 4 && slug.ends_with(".git")) slug.resize(slug.size() - 4);
    return slug;
}

// Which viewers a deleted or inactive repository is found for.
enum class Gone { Missing, ToReaders };

// Deleted and inactive repositories look missing here, as on the other faces' path lookups, to everyone who
// could read them were they live (with Gone::ToReaders, to everyone but those who read them still: their
// managers and staff); a private repository's stranger is refused as on a live one. Then the viewer's refusal
// to read.
WebTask<core::access::Decision> readable(const core::state::AppState& state, const RequestContext& ctx, const models::Repo& row,
                                         const std::optional<models::User>& viewer, std::string_view slug,
                                         const std::optional<std::string>& signin_target, Gone gone) {
    auto decision = co_await repo_access::decide(state.db, viewer, row);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    // Under Gone::Missing this is false whatever the decision says, so even a manager who may
    // still read the repository gets not found when it is gone.
    const bool still_read = gone == Gone::ToReaders && decision->read.allowed();
    // Tested before the refusal to read, so that a viewer for whom the repository counts as gone
    // gets the plain not-found answer and no hint, such as an offer to sign in, that it exists.
    if (core::access::gone_to(*decision) && !still_read) co_return std::unexpected(not_found(repo_missing(slug)));
    if (auto refused = access::read_refusal(*decision, ctx, signin_target, row.team_id.has_value(), slug))
        co_return std::unexpected(std::move(*refused));
    co_return *decision;
}

// Declared ahead because the two public lookups below call it before its body. The unnamed
// namespace further down is the same one within this file, so the definition there belongs to this
// declaration; the signatures must stay alike.
WebTask<RepoContext> find_repo(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                               std::string_view url_slug, const std::optional<std::string>& signin_target, Gone gone);

}  // namespace

// The route decides the form: a `team_slug` parameter makes it a team, anything else a user. A
// route with neither gives an empty user name, which fails later in the lookup instead of here.
OwnerLocator locator_of(const http::Request& req) {
    if (auto team = req.param("team_slug")) return OwnerLocator::team(std::string(*team));
    return OwnerLocator::user(std::string(req.param("username").value_or("")));
}

std::string slug_of(const http::Request& req) { return std::string(req.param("repo_slug").value_or("")); }

WebTask<RepoContext> find_repo_by_owner_slug(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                             std::string_view url_slug, const std::optional<std::string>& signin_target) {
    auto found = co_await find_repo(state, ctx, locator, url_slug, signin_target, Gone::Missing);
    co_return found;
}

// Differs from find_repo_by_owner_slug in the last argument alone: a gone repository is still
// returned to viewers whose decision allows reading.
WebTask<RepoContext> find_repo_even_gone(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                         std::string_view url_slug, const std::optional<std::string>& signin_target) {
    auto found = co_await find_repo(state, ctx, locator, url_slug, signin_target, Gone::ToReaders);
    co_return found;
}

namespace {

// The order is viewer, owner, repository, access, then the extras. Each step returns its own
// error, so an unknown owner is reported before an unknown repository.
WebTask<RepoContext> find_repo(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                               std::string_view url_slug, const std::optional<std::string>& signin_target, Gone gone) {
    std::string slug = without_git_suffix(std::string(url_slug));
    // `ctx.session` is dereferenced, so the caller has to pass a context that has one.
    auto viewer = co_await session::load_session_user(state, *ctx.session);
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));

    RepoContext out;
    std::optional<models::Repo> row;
    if (locator.form == OwnerLocator::Form::User) {
        auto user = co_await models::user::find_by_username(state.db, locator.name);
        if (!user) {
            // Only a missing row gets the message naming the owner; other database errors keep
            // their own translation below.
            if (user.error().is(models::DbError::Kind::NotFound))
                co_return std::unexpected(not_found("user with username '" + locator.name + "' not found"));
            co_return std::unexpected(error::from_db_error(std::move(user.error())));
        }
        auto found = co_await models::repo::find_by_user_id_and_slug(state.db, user->id, slug);
        if (!found) {
            if (found.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(not_found(repo_missing(slug)));
            co_return std::unexpected(error::from_db_error(std::move(found.error())));
        }
        row = std::move(*found);
        // Takes the stored spelling of the name, not the URL's, and has to run before the next
        // line moves the user away.
        out.owner_path = "/" + user->username.value;
        out.owner = std::move(*user);
    } else {
        auto team = co_await models::team::find_by_slug(state.db, locator.name);
        if (!team) {
            if (team.error().is(models::DbError::Kind::NotFound))
                co_return std::unexpected(not_found("team with slug '" + locator.name + "' not found"));
            co_return std::unexpected(error::from_db_error(std::move(team.error())));
        }
        auto found = co_await models::repo::find_by_team_slug(state.db, team->slug.value, slug);
        if (!found) {
            if (found.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(not_found(repo_missing(slug)));
            co_return std::unexpected(error::from_db_error(std::move(found.error())));
        }
        row = std::move(*found);
        out.owner_path = "/teams/" + team->slug.value;
        out.owner = std::move(*team);
    }
    // Access is settled before the fork and pull queries, so a refused viewer costs neither of
    // them and learns nothing from them.
    auto decision = co_await readable(state, ctx, *row, *viewer, slug, signin_target, gone);
    if (!decision) co_return std::unexpected(std::move(decision.error()));

    // Owner path and stored slug joined: "/teams/core" and "demo" give "/teams/core/demo".
    out.repo_path = out.owner_path + "/" + row->slug;
    auto fork = co_await shared::forks::load_fork_info(state.db, *row);
    if (!fork) co_return std::unexpected(std::move(fork.error()));
    out.forked_from = std::move(*fork);
    auto open = co_await models::repo_pull::count_open(state.db, row->id);
    // A failed count shows as 0 and the page still loads, whereas a failed fork lookup above ends
    // the request.
    out.open_pulls_count = open ? *open : 0;
    // The settings pages are the owners' own: staff who own nothing here get no link.
    if (decision->owns) {
        // Settings links name the team and repository by uuid, so they do not depend on a slug.
        // This needs `out.owner` set already and `row` not yet moved.
        if (const auto* team = std::get_if<models::Team>(&out.owner))
            out.repo_settings_path = "/profile/teams/" + team->uuid.value.to_string() + "/repos/" + row->uuid.to_string();
        else out.repo_settings_path = "/profile/repos/" + row->uuid.to_string();
    }
    out.decision = *decision;
    out.viewer = std::move(*viewer);
    // The row is moved last because the paths, the fork lookup and the count above all read it.
    out.repo = std::move(*row);
    co_return out;
}

}  // namespace

// For callers that already have the viewer and need no owner record, fork or pull count. Gone
// repositories are missing here for everyone gone_to covers; there is no variant for those who may
// still read them.
WebTask<RepoTarget> find_repo_target(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                     std::string_view url_slug, const std::optional<models::User>& viewer,
                                     const std::optional<std::string>& signin_target) {
    std::string slug = without_git_suffix(std::string(url_slug));
    const bool team = locator.form == OwnerLocator::Form::Team;
    // A placeholder, replaced by whichever branch runs.
    models::DbResult<models::repo::FoundUnderOwner> found = std::unexpected(models::DbError::not_found());
    if (team) found = co_await models::repo::find_under_team_slug(state.db, locator.name, slug);
    else found = co_await models::repo::find_under_username(state.db, locator.name, slug);
    // This covers a failed query. An unknown owner or repository comes back as a successful result
    // with that part empty, which the next two checks tell apart.
    if (!found) co_return std::unexpected(error::from_db_error(std::move(found.error())));
    if (!found->owner)
        co_return std::unexpected(
            not_found(team ? "team with slug '" + locator.name + "' not found" : "user with username '" + locator.name + "' not found"));
    if (!found->repo) co_return std::unexpected(not_found(repo_missing(slug)));
    auto decision = co_await readable(state, ctx, *found->repo, viewer, slug, signin_target, Gone::Missing);
    if (!decision) co_return std::unexpected(std::move(decision.error()));
    // The path starts out empty and is filled below, since it is made from `out.repo`, and the row
    // in `found` has been moved from by then.
    RepoTarget out{std::move(*found->repo), {}, viewer, *decision};
    // Stored spellings: a team slug is matched exactly, a username in any letter case.
    out.repo_path = (team ? "/teams/" + locator.name : "/" + out.repo.created_by_username.value) + "/" + out.repo.slug;
    co_return out;
}

WebTask<RepoPage> load_repo_page(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                 std::string_view url_slug) {
    // No sign-in target is passed on: pages loaded this way hand an empty one to the refusal.
    std::optional<std::string> no_target;
    auto context = co_await find_repo_by_owner_slug(state, ctx, locator, url_slug, no_target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The directory follows from the repository's uuid, not from its owner or slug.
    std::string dir = core::repo_dir_path(state.repos_dir, context->repo.uuid).string();
    // `dir` is captured by reference and outlives the call, as the coroutine waits here; it is
    // also used afterwards for the log.
    auto handle = co_await runtime::run_blocking([&dir] { return git::open_bare_checked(dir); });
    // A directory that is not there is answered as not found. The other faults mean something
    // exists but cannot be opened, so they are logged with the path and answered as an internal
    // error.
    if (!handle && handle.error() == git::OpenFault::Missing) co_return std::unexpected(not_found("repo_disk"));
    if (!handle)
        co_return std::unexpected(error::log_internal_error("repo_disk", "git.open_bare", "the repository on disk did not open", dir,
                                                            std::source_location::current()));
    co_return RepoPage{std::move(*context), std::move(*handle)};
}

// `team_id` alone decides the owner's kind; the creator is looked up only for a repository without
// a team. An owner row that is not found goes through the general database translation, without
// the named message find_repo gives.
WebTask<RepoOwner> load_repo_owner(pg::Executor db, const models::Repo& repo) {
    if (repo.team_id) {
        auto team = co_await models::team::find_by_id(db, *repo.team_id);
        if (!team) co_return std::unexpected(error::from_db_error(std::move(team.error())));
        co_return RepoOwner(std::move(*team));
    }
    auto user = co_await models::user::find_by_id(db, repo.created_by_id);
    if (!user) co_return std::unexpected(error::from_db_error(std::move(user.error())));
    co_return RepoOwner(std::move(*user));
}

std::string compare_href(std::string_view repo_path, std::string_view source, std::string_view target) {
    std::string out(repo_path);
    out += "/compare";
    // Comparing a name with itself would show nothing, so the link leads to the empty form: "main"
    // and "main" give "/alice/demo/compare", "main" and "dev" give
    // "/alice/demo/compare?source=main&target=dev". The test is on the text, so two names of one
    // commit still get the query.
    if (source == target) return out;
    out += "?source=";
    // Branch names may contain characters such as "&" or "#", which unencoded would cut the query
    // short.
    base::url::form_encode_to(out, source);
    out += "&target=";
    base::url::form_encode_to(out, target);
    return out;
}

std::string owner_display_name(const RepoOwner& owner) {
    if (const auto* team = std::get_if<models::Team>(&owner)) return team->name;
    // Any owner that is not a team has to be a user: with a third alternative in the variant,
    // std::get would throw here and in owner_slug.
    const auto& user = std::get<models::User>(owner);
    auto name = base::unicode::trim(user.name);
    // A name of blanks alone falls back to the username, so the page never prints an empty owner:
    // "  Ada " shows as "Ada", "   " as "alice". A team's name is returned untouched.
    return name.empty() ? user.username.value : std::string(name);
}

std::string owner_slug(const RepoOwner& owner) {
    if (const auto* team = std::get_if<models::Team>(&owner)) return team->slug.value;
    return std::get<models::User>(owner).username.value;
}

// Like the repository path but without the leading slash: "teams/core/demo" for a team,
// "alice/demo" for a user. It is returned unencoded, so a caller that puts it in a query has to
// encode it.
std::string source_repo_locator(const RepoContext& context) {
    if (std::holds_alternative<models::Team>(context.owner)) return "teams/" + owner_slug(context.owner) + "/" + context.repo.slug;
    return owner_slug(context.owner) + "/" + context.repo.slug;
}

}  // namespace web::repo
