#pragma once
// API event scopes: the texts callers use to name the events they follow ("self", "user:ann",
// "team:core", "repo:teams/core/web", "pull:ann/notes/7", "thread:ann/notes/3"), resolved to stored scopes
// and checked against what the caller may see.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "db/event_scope.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace events_server::feed {
class AccessEpochs;
}

namespace api::event {

// The text after "pull:" or "thread:": a locator and a number of at least 1.
std::optional<std::pair<models::RepoLocator, std::int32_t>> parse_numbered_locator(std::string_view text);
// One API scope text; nullopt when it does not follow the syntax.
std::optional<models::RequestedScope> parse_api_scope(std::string_view text);

// One stored scope per text, in order; the first text that is malformed (400 "scope"), names nothing
// (404 "scope_not_found") or is not visible to the caller ends the call.
boost::asio::awaitable<ApiResult<std::vector<models::EventScope>>> authorize_scopes(pg::Executor db, const std::vector<std::string>& texts,
                                                                                     const std::optional<models::User>& viewer);
boost::asio::awaitable<ApiResult<void>> ensure_scope_visible(pg::Executor db, const models::EventScope& scope,
                                                             const std::optional<models::User>& viewer);

// Whether events reach a reader: an event is shown only when every repository, pull and thread it concerns is
// visible to the reader (`ensure_scope_visible`); its user and team scopes never hide it, so an event of a
// private repository does not reach an outsider through a scope the outsider follows. The event stream, the
// event list and the single event all judge through this one rule. Judgements are kept for the object's life.
class EventVisibility {
public:
    // With the live feed's access counts, a judgement lasts only until its repository's count moves.
    explicit EventVisibility(std::optional<models::User> viewer,
                             std::shared_ptr<const events_server::feed::AccessEpochs> epochs = nullptr)
        : viewer_(std::move(viewer)), epochs_(std::move(epochs)) {}

    // False when the scope hides its events; an error only when the store could not tell.
    boost::asio::awaitable<ApiResult<bool>> scope_visible(pg::Executor db, const models::EventScope& scope);
    boost::asio::awaitable<ApiResult<bool>> event_visible(pg::Executor db, const std::vector<models::EventScope>& scopes);
    // The stored scope texts among `texts` that hide the events carrying them, for a query that leaves those
    // events out before its limit. A text that does not parse hides its events.
    boost::asio::awaitable<ApiResult<std::vector<std::string>>> hiding_scopes(pg::Executor db, const std::vector<std::string>& texts);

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
    boost::asio::awaitable<ApiResult<bool>> repo_visible(pg::Executor db, models::RepoId repo);

    std::uint64_t epoch_of(std::int64_t repo) const;
    struct Judged {
        bool visible;
        std::uint64_t epoch;  // the repository's access count when judged
    };

    std::optional<models::User> viewer_;
    std::shared_ptr<const events_server::feed::AccessEpochs> epochs_;
    std::map<std::int64_t, Judged> repos_;                           // repository id
    std::map<std::pair<std::int64_t, std::int64_t>, Judged> pulls_;  // (repository id, pull id)
};

}  // namespace api::event
