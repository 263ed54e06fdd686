#pragma once
// The one repository opener of the operations: a locator (how a face names a repository: team slug or
// username, and the repository slug, as spelled) to the repository row (not the repository on disk, which
// git::open_bare opens), the team slug for event summaries, and the access decision of the acting user.
// Rules over the decision live in core/access; the refusals below are worded as the API answers them.
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace ops {

class UnitOfWork;

// How a face names a repository; texts exactly as the path or argument spells them.
struct RepoLocator {
    struct Team {
        std::string team_slug;
        std::string repo_slug;
    };
    struct User {
        std::string username;
        std::string repo_slug;
    };
    std::variant<Team, User> value;

    const std::string& repo_slug() const;
    // The team slug as spelled, for event summaries and mentions; none for a personal repository.
    std::optional<models::TeamSlug> team_slug() const;
};

// The repository a locator names, whatever its state. No row: OpError::repo_missing with "repo with team
// '<team>' and slug '<slug>' not found." or "personal repo with username '<user>' and slug '<slug>' not found.".
boost::asio::awaitable<Result<models::Repo>> locate_repo_any_state(pg::Executor db, const RepoLocator& locator);
// What `viewer` may hear of the repository `found` (locate_repo_any_state's answer): a live one as it is; a
// deleted or inactive one is refused as the access refusal NotFound ("repo_not_found" "repo with slug
// '<slug>' not found.") to whoever could read it were it live (core::access::gone_to), and handed on to a
// stranger to a private repository, whose gates then refuse it as they refuse a live one: its state is not told.
boost::asio::awaitable<Result<models::Repo>> as_heard(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                      Result<models::Repo> found, const RepoLocator& locator);
// as_heard's refusal for a repository row already in hand, the slug of its text as given.
boost::asio::awaitable<Result<void>> require_not_gone(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                      const models::Repo& repo, std::string_view slug);
// locate_repo_any_state, then as_heard.
boost::asio::awaitable<Result<models::Repo>> locate_repo(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                         const RepoLocator& locator);

// locate_repo_any_state, with the caller of an API token read in the same statement: a read that judges its
// token and finds its repository in one round trip; the repository is in any state, for `as_heard` once the
// caller is known. No live token with that text: ApiTokenNotFound, as models::api_token::find_caller
// answers; a failed statement is both answers.
struct LocatedForToken {
    models::DbResult<models::api_token::TokenCaller> caller;
    Result<models::Repo> repo;
};
boost::asio::awaitable<LocatedForToken> locate_repo_for_token(pg::Executor db, std::string_view token_text, const RepoLocator& locator);

struct OpenRepo {
    models::Repo repo;
    std::optional<models::TeamSlug> team_slug;
    core::access::Decision decision;
};

// The repository of `locator` as `as_heard` lets the viewer have it, with the viewer's access decision, on `db` (the unit of work's
// transaction for a write). Nothing is judged yet: the operation asks the rule it needs.
boost::asio::awaitable<Result<OpenRepo>> open_repo(pg::Executor db, const std::optional<models::User>& viewer, const RepoLocator& locator);

// `open_repo` for the caller of `uow` (ops/caller.hpp): the repository's lookup goes out in the round that
// judges a token, and a refused caller is answered ahead of the lookup's own failure.
struct CallerRepo {
    const models::User* actor;
    OpenRepo opened;
};
boost::asio::awaitable<Result<CallerRepo>> open_repo_for_caller(UnitOfWork& uow, const RepoLocator& locator);

// `open_repo` for `actor`, then `require_read`: where most writes start.
boost::asio::awaitable<Result<OpenRepo>> open_readable(pg::Executor db, const models::User& actor, const RepoLocator& locator);

// The refusal of a right on `repo` in the API's words: NotFound "repo_not_found" "Repo not found.", Archived
// "repo_archived" "Archived repos are read-only.", a refused read "staff_or_member" "Only available to team
// members." on a team repository and "repo_access" "You do not have access to this repo." on a personal one.
// What a refused write or manage right means depends on the action, so the action words it: `denied`.
OpError repo_refusal(core::access::Refusal refusal, const models::Repo& repo, const OpError& denied);
// The read rule (refusals as above; a refused write or manage right cannot come from it).
Result<void> require_read(const OpenRepo& opened);
// `right` as the operation's answer, `denied` standing for NoWriteAccess and NoManageAccess.
Result<void> require(const core::access::Right& right, const models::Repo& repo, const OpError& denied);
// That `repo` takes additions and changes of its content from a signed-in caller at all (core::access::contribute):
// readable, live and not archived. Asked before the thing a write names is looked for, so a thread or reply
// that is not there hears the repository's own refusal as one that is.
Result<void> require_open(const core::access::Decision& decision, const models::Repo& repo);

// The write right as a caller may hear its refusal: one who may not even read the repository (a private one)
// is told only that they may not write there (SignInRequired when nobody is signed in, else NoWriteAccess),
// never its state, so a stranger does not learn that a private repository is archived. Every gate that asks
// the write right before, or without, the read right answers through this.
core::access::Right write_as_heard(const core::access::Decision& d);

}  // namespace ops
