#pragma once
// The records behind the scopes of published events, read once for every open stream, and each stream's
// judgement of an event from them: the same rule as the store-backed judgement of the event streams (every
// repository, thread and pull scope visible to the viewer; team and user scopes never hide), without a
// statement per stream.
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <utility>

#include "core/access.hpp"
#include "db/error.hpp"
#include "db/event_scope.hpp"
#include "pg/pool.hpp"

namespace events_server::scope_facts {

// What the records an event's scopes name were when it was published, read once for every stream. A team's
// members are read only where they can matter (a team's private or withdrawn repository, or a private pull
// of it).
struct ScopeFacts {
    struct Repo {
        std::int64_t id = 0;
        std::optional<std::int64_t> team_id;
        core::access::Repository record;
        bool members_read = false;
        std::vector<std::pair<std::int64_t, core::access::TeamRole>> members;  // by user id, ascending
    };
    struct Pull {
        std::int64_t id = 0;
        std::int64_t repo_id = 0;
        bool is_public = true;
        std::int64_t author_id = 0;
    };
    std::vector<Repo> repos;  // by id, ascending; a repository that is not stored is not here
    std::vector<Pull> pulls;  // by id, ascending; likewise
};
using FactsPtr = std::shared_ptr<const ScopeFacts>;

// The repositories, pulls and, where they can matter, team members that `scopes` (of one or more events)
// name, in one statement whatever their number (none when they name no repository).
boost::asio::awaitable<models::DbResult<FactsPtr>> load(pg::Executor db, const std::vector<models::EventScope>& scopes);
// The same in two steps, for a read that goes out with other work: what to ask for, and the facts from what
// was read.
void ask_for(const std::vector<models::EventScope>& scopes, models::event_scope::ScopeAsk& ask);
FactsPtr from_records(const models::event_scope::ScopeRecords& read, const std::vector<models::EventScope>& scopes);

// Whether `viewer` (none: nobody, an inactive account included) sees an event carrying `scopes`; nothing
// when the facts cannot tell (a membership that was not read and would decide it).
std::optional<bool> sees(const std::optional<core::access::Viewer>& viewer, const ScopeFacts& facts,
                         const std::vector<models::EventScope>& scopes);

}  // namespace events_server::scope_facts
