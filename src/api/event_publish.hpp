#pragma once
// The events the REST endpoints store, and their way to open streams: the JSON view of a stored event and
// the envelope sent on the broadcast channel after the commit.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace api::events {

// Stores "repo-created" behind a savepoint: a failed insert leaves the surrounding transaction usable and
// yields nothing to publish.
boost::asio::awaitable<std::optional<models::Event>> emit_repo_created(pg::Executor tx, const models::Repo& repo,
                                                                       const std::optional<std::string>& team_slug, const models::User& actor);

// The API scope texts of stored scopes ("repo:teams/core/web", "user:ann"); a scope whose record is gone
// keeps its stored text.
boost::asio::awaitable<std::vector<std::string>> api_scope_texts(pg::Executor db, const std::vector<models::EventScope>& scopes);

// The event view as JSON text: id, kind, actor_user_uuid, actor_user_username, scopes, summary, created_at.
boost::asio::awaitable<std::expected<std::string, models::DbError>> render_event_json(pg::Executor db, const models::EventWithActor& event);

// Sends one envelope per committed event; failures are logged and never reach the request.
boost::asio::awaitable<void> publish(const core::state::AppState& state, const std::vector<models::Event>& events);

}  // namespace api::events
