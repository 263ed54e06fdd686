#pragma once
// Which events reach a reader: an event is shown only when every repository, pull and thread it concerns is
// visible to the reader; its user and team scopes never hide it, so an event of a private repository does not
// reach an outsider through a scope the outsider follows. The event stream, the event list, the single event,
// the web home page and the MCP work queue all judge through this one rule.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "db/error.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace events_server::feed {
class AccessEpochs;
}

namespace ops::event_visibility {

// Whether `viewer` (none: an anonymous reader) may see what `scope` names. A repository or thread scope: the
// repository, while the viewer may read it (a deleted or inactive one only those who may manage it); a pull
// scope besides its pull, a private one only its author and those who may write to the repository. A team or
// user scope is always true here. A repository or pull that is not stored is a store NotFound error
// (OpError::store); any other store failure is an error too, so each caller decides what those mean for it.
boost::asio::awaitable<Result<bool>> may_see(pg::Executor db, const models::EventScope& scope,
                                             const std::optional<core::access::Viewer>& viewer);

// The rule for events, judged through `may_see`; judgements are kept for the object's life or, with the live
// feed's access counts, until their repository's count moves.
class EventVisibility {
public:
    explicit EventVisibility(std::optional<core::access::Viewer> viewer,
                             std::shared_ptr<const events_server::feed::AccessEpochs> epochs = nullptr)
        : viewer_(viewer), epochs_(std::move(epochs)) {}
    explicit EventVisibility(const std::optional<models::User>& viewer,
                             std::shared_ptr<const events_server::feed::AccessEpochs> epochs = nullptr);

    // False when the scope hides its events; an error only when the store could not tell.
    boost::asio::awaitable<Result<bool>> scope_visible(pg::Executor db, const models::EventScope& scope);
    boost::asio::awaitable<Result<bool>> event_visible(pg::Executor db, const std::vector<models::EventScope>& scopes);
    // The stored scope texts among `texts` that hide the events carrying them, for a query that leaves those
    // events out before its limit. A text that does not parse hides its events.
    boost::asio::awaitable<Result<std::vector<std::string>>> hiding_scopes(pg::Executor db, const std::vector<std::string>& texts);
    // Judges every repository and pull among `scopes` not judged yet in one statement each (repositories, the
    // viewer's memberships of their teams, pulls), so that `known` then answers for every event carrying only
    // scopes from `scopes`. What a page of many events costs does not grow with the number of its scopes.
    boost::asio::awaitable<Result<void>> judge(pg::Executor db, const std::vector<models::EventScope>& scopes);

    // Whether a user's history takes in an event with `scopes`, judged by `judge` and visible by the rule, by the
    // history's own reach: an event naming a repository, pull or thread must also carry the reader's user scope, the
    // scope of an active team the reader is in, or the scope of a repository, or of a pull of one, that is active
    // and either public, the reader's own or their team's (a private pull's events carry no scope of its
    // repository, so the pull's scope answers for it). Staff reach no further through it: their reach into deleted repositories and
    // private pulls is the rule's. An event naming none of those is taken in as the history's statement chose it.
    boost::asio::awaitable<Result<bool>> history_takes(pg::Executor db, const std::vector<models::EventScope>& scopes);

    // The judgement of an event from what is known already, without the store; nothing when a scope of it
    // has not been judged yet.
    std::optional<bool> known(const std::vector<models::EventScope>& scopes) const;
    // Forgets the judgements an event of `kind` with `scopes` may have changed, so they are made afresh: a
    // repository's (repo-updated: visibility, status, owner), its pulls' too; a pull's (pull-updated); every one
    // when the event concerns a team (team-updated) or the reader's own account or memberships (user-updated,
    // member-added, member-removed, member-role-updated naming the reader). True when the reader's own account or
    // memberships may have changed: a stream loads its reader again and settles what it follows afresh.
    bool forget(std::string_view kind, const std::vector<models::EventScope>& scopes);

private:
    boost::asio::awaitable<Result<bool>> repo_visible(pg::Executor db, models::RepoId repo);
    std::uint64_t epoch_of(std::int64_t repo) const;
    struct Judged {
        bool visible;
        std::uint64_t epoch;  // the repository's access count when judged
        // Of a repository: whether the viewer may write to it, which shows the private pulls of others; not
        // known when judged one scope at a time.
        std::optional<bool> write = std::nullopt;
    };

    std::optional<core::access::Viewer> viewer_;
    std::shared_ptr<const events_server::feed::AccessEpochs> epochs_;
    std::map<std::int64_t, Judged> repos_;                           // repository id
    std::map<std::pair<std::int64_t, std::int64_t>, Judged> pulls_;  // (repository id, pull id)
    // Of a repository `judge` read: whether its own scope is one a history takes in (see history_takes).
    std::map<std::int64_t, bool> history_repos_;
    std::map<std::int64_t, bool> history_teams_;  // team id: an active team of the reader
};

// The home-feed events below `before_id` that `viewer` may read, newest first, `row_limit` rows at most (one
// more than a page to learn whether another follows). Judging and reading share one read-only snapshot, and
// what the viewer may not see is left out before the limit, so no page shows by its size what it hid: the
// candidates are read in batches in the page's order and judged a batch at a time until the page is full, so a
// page costs its own rows and the hidden ones skipped on the way, never the whole feed. Takes a pooled
// connection for its snapshot (an ops::ReadSnapshot) and gives it back before answering.
boost::asio::awaitable<Result<std::vector<models::EventWithActor>>> visible_home_feed(const core::state::AppState& state,
                                                                                      const models::User& viewer,
                                                                                      std::optional<std::int64_t> before_id,
                                                                                      std::int64_t row_limit);

// The page of `query` (a user's history) that `viewer` may read, in the query's order, `query.limit` rows at
// most: judged and read in one read-only snapshot, the hidden events left out before the limit and candidates
// judged in batches, as for the home feed. Takes a pooled connection and gives it back before answering.
boost::asio::awaitable<Result<std::vector<models::EventWithActor>>> visible_user_history(const core::state::AppState& state,
                                                                                         const std::optional<core::access::Viewer>& viewer,
                                                                                         models::UserHistoryQuery query);
boost::asio::awaitable<Result<std::vector<models::EventWithActor>>> visible_user_history(const core::state::AppState& state,
                                                                                         const std::optional<models::User>& viewer,
                                                                                         models::UserHistoryQuery query);

}  // namespace ops::event_visibility
