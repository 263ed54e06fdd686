#pragma once
// A thread's edit once its face has read the thread and decided access: the row, its thread-updated event and
// the mentions that became news, committed and published together. The REST PATCH and the MCP tool both end
// in it.
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/repo.hpp"
#include "db/repo_thread.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace http_shared::thread_update {

// Where an update stopped, with the store's error: the row's write, the mention events, or the commit.
struct UpdateFailure {
    enum class Step { Write, Mentions, Commit };
    Step step;
    models::DbError error;
};

// Writes `change` to `before` (the thread as read inside `tx`) and stores its events on `tx`: the update behind
// a savepoint, so a failed insert cannot undo the edit; then, once the thread is out of draft, the names it
// mentions that it did not mention while it was out of draft before. Commits and publishes; the edited thread.
boost::asio::awaitable<std::expected<models::RepoThread, UpdateFailure>> write_thread_update(
    pg::Transaction& tx, const core::state::AppState& state, const models::User& user, const models::Repo& repo,
    const std::optional<models::TeamSlug>& team_slug, const models::RepoThread& before,
    const models::RepoThreadUpdate& change);

}  // namespace http_shared::thread_update
