#pragma once
// Timers of a user, a team or a repository, for every face: whose timers a call addresses and who may read or
// change them (`open_scope`), then the list, lookup, create, update and delete within that scope. A face reads
// its arguments in its own words; a reading that failed is handed in and refused in its turn, after the scope,
// so every face refuses in the same order. Each change is one unit of work: the timer is found, checked and
// written on one connection, and none of them stores an event (only the scheduler's runs do).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/timer.hpp"
#include "db/user.hpp"
#include "ops/timers/steps.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "ops/open_repo.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::timer {

using Scope = ops::timer_ops::TimerScope;

// Whose timers: the actor's own (a face that names the user in its path passes the name), a team's, or a
// repository's.
struct ScopeRef {
    struct Own {
        std::optional<std::string> username;
    };
    struct Team {
        std::string slug;
    };
    // Owners a face has already read (the pages name them by UUID). A team is judged by
    // `manages_team_timers` as named by its row; a repository as a located one, a deleted or inactive one
    // being the access refusal NotFound. Where `standing_to_read`, reading also needs a standing in the
    // repository (its creator, a member of its team, staff), refused as a change would be by a reader who
    // may not write (NoWriteAccess), the repository's archival aside.
    struct TeamRow {
        models::Team team;
    };
    struct RepoRow {
        models::Repo repo;
        bool standing_to_read = false;
    };
    std::variant<Own, Team, RepoLocator, TeamRow, RepoRow> value;
};

enum class Need { Read, Manage };

// Who reads and manages a team's timers: its owners; where the team is named by its row (the pages, which
// show staff every team), staff too. A team named by its slug (REST, MCP) gives staff no exception.
enum class TeamNamed { BySlug, ByRow };
bool manages_team_timers(const models::User& actor, bool team_owner, TeamNamed named);

// Own: another username (letter case ignored) is 403 "forbidden" "You can only manage your own timers.";
// staff get no exception. Team: a team's owners alone, for reading as for changes (a team not stored is the
// missing row "Team '<slug>' not found."; 403 "forbidden" "Only a team owner can manage team timers."). Repository: a live one
// (`locate_repo`); reading needs read access (403 "repo_access" "You do not have access to this repo."),
// changes write access (404 "repo_not_found", 403 "repo_archived" "Archived repos are read-only.", 403
// "repo_maintainer_access" "Maintainer access required."). Access refusals keep the decision's refusal (for
// a change of a repository the actor cannot read, the read refusal).
boost::asio::awaitable<Result<Scope>> open_scope(pg::Executor db, const models::User& actor, const ScopeRef& ref, Need need);

// The scope opened for reading, and whether the same actor could also change its timers: for a face that
// shows both on one page. `change_refused` is the refusal `open_scope` with Need::Manage would answer.
struct ScopeView {
    Scope scope;
    std::optional<OpError> change_refused;
};
boost::asio::awaitable<Result<ScopeView>> open_scope_view(pg::Executor db, const models::User& actor, const ScopeRef& ref);

// What a face read of a call, or its own refusal of it in its words: refused in its turn as the schedule rules
// refuse (400 "validation_error" with that text).
template <class T>
using Read = std::expected<T, timer_ops::Refusal>;

// The scope's timers, `status` (trimmed) filtering, one row beyond the page. 400 "validation_error" "'<status>'
// is not a valid timer status." for an unknown word.
boost::asio::awaitable<Result<std::vector<models::Timer>>> list(pg::Executor db, const models::User& actor, const Scope& scope,
                                                                const std::optional<std::string>& status, std::uint32_t page,
                                                                std::uint32_t per_page);

// The timer in the scope: a timer not stored is the missing row "Timer not found." (OpError::missing), one of
// another scope 404 "not_found" "Timer not found.". A store failure of the lookup itself (here and where
// update and remove look the timer up) is a store error whose subject is `kTimerLookup`.
inline constexpr std::string_view kTimerLookup = "timer lookup";
// A store failure while a scope is resolved (its team or repository looked up, the caller's membership of the
// team read), by open_scope and by the changes alike, is a store error whose subject is `kScopeLookup`.
inline constexpr std::string_view kScopeLookup = "timer scope lookup";
// A timer that was there when remove looked it up but that its delete no longer found (another call took it in
// between): the missing row "Timer not found.", its subject `kTimerGoneBeforeDelete`.
inline constexpr std::string_view kTimerGoneBeforeDelete = "timer gone before its delete";
boost::asio::awaitable<Result<models::Timer>> find(pg::Executor db, const models::User& actor, const Scope& scope,
                                                   const Read<models::TimerUuid>& uuid);

struct CreateInput {
    Read<std::string> message;
    std::optional<std::string> status;  // active when absent
    Read<ops::timer_ops::ScheduleInput> schedule;
};
// Refused in order: the message, the status, the schedule's reading, the schedule (400 "validation_error" with
// the schedule rules' texts); a refused input takes no connection.
boost::asio::awaitable<Result<models::Timer>> create(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                                     const CreateInput& input);
// The same, for a page form: its one-time value is noted with the timer.
boost::asio::awaitable<Result<models::Timer>> create(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                                     const CreateInput& input, const FormOnce<models::Timer>& once);

struct UpdateInput {
    Read<models::TimerUuid> uuid;
    std::optional<std::string> message;  // absent values keep what is stored
    std::optional<std::string> status;
    // A schedule is replaced whole when any schedule member is given.
    Read<ops::timer_ops::ScheduleInput> schedule;
};
// The timer as `find` refuses it, then the changes' checks; the reactivation rule is judged on the row as the
// update locks it, so a timer the scheduler finished after the caller read it is not made active again without
// a new schedule.
boost::asio::awaitable<Result<models::Timer>> update(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                                     const UpdateInput& input);

// The timer as it was before it was deleted; as `find` refuses it.
boost::asio::awaitable<Result<models::Timer>> remove(const core::state::AppState& state, const models::User& actor, const Scope& scope,
                                                     const Read<models::TimerUuid>& uuid);

// The three changes for a caller whose token the change's unit of work judges: the token goes out in its first
// round, then the scope is opened for Need::Manage on the same transaction, then the change is refused and
// made as above (a create's input after the scope, as the faces refuse it). A scope's refusal is told apart by
// its reason (a repository the actor may read but not change: Reason::Archived or MaintainerRequired, its
// access refusal the write's), never by where it happened.
boost::asio::awaitable<Result<models::Timer>> create(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                                                     const CreateInput& input);
boost::asio::awaitable<Result<models::Timer>> update(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                                                     const UpdateInput& input);
boost::asio::awaitable<Result<models::Timer>> remove(const core::state::AppState& state, Caller& caller, const ScopeRef& ref,
                                                     const Read<models::TimerUuid>& uuid);

}  // namespace ops::timer
