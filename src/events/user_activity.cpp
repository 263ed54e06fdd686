/*
 * Writes a user's activity text and stores the events that follow from it, all on the executor the
 * caller passes in. The row is written first; if the text changed, the update event is stored next
 * and the mention events last. Each stored event joins the caller's list in that order. The first
 * failure is returned at once and nothing here undoes earlier writes, so the caller must roll back
 * to keep text and events together.
 */
#include "events/user_activity.hpp"

#include <boost/json/object.hpp>

#include "base/time.hpp"
#include "db/team.hpp"
#include "db/user_activity.hpp"
#include "events/mentions.hpp"

namespace events_server::user_activity {
namespace {

namespace json = boost::json;
using models::EventScope;

constexpr const char* kActiveTeamsOfUser = R"sql(-- $1 - user_id
SELECT team_member.team_id
FROM team_member
JOIN team ON team.id = team_member.team_id
WHERE team_member.user_id = $1 AND team.is_active)sql";

}  // namespace

// `user` must be the account as read before this call: its old text decides whether events are
// stored.
Task<models::User> update_user_activity(pg::Executor db, std::vector<models::Event>& events, const models::User& actor,
                                        const models::User& user, std::string_view activity) {
    // Runs before the comparison, so an unchanged text is still written, and the returned time is
    // the one the row reports.
    auto row = co_await models::user::upsert_activity(db, user.id, activity);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // The events are built from this copy, so they carry the stored text and time rather than the
    // old ones.
    models::User updated = user;
    updated.activity = row->activity;
    updated.activity_updated_at = row->updated_at;
    if (activity == user.activity) co_return updated;

    auto stored = co_await emit_activity_updated(db, events, actor, updated);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto mentions = core::validation::extract_mentions(activity);
    if (mentions.empty()) co_return updated;
    auto mentioned = co_await emit_activity_mentions(db, events, actor, updated, mentions);
    if (!mentioned) co_return std::unexpected(std::move(mentioned.error()));
    co_return updated;
}

Task<void> emit_activity_updated(pg::Executor db, std::vector<models::Event>& events, const models::User& actor,
                                 const models::User& updated) {
    std::vector<EventScope> scopes{EventScope::user(updated.id)};
    // Added for a different actor alone, so a user changing their own text gets one user scope,
    // not two.
    if (actor.id != updated.id) scopes.push_back(EventScope::user(actor.id));
    auto teams = co_await db.query(kActiveTeamsOfUser, updated.id);
    if (!teams) co_return models::db_fail(teams.error());
    // A team id that cannot be read fails the whole operation rather than leaving that team out of
    // the scopes.
    for (const auto& r : *teams) {
        auto id = r.try_get<models::TeamId>("team_id");
        if (!id) co_return models::db_fail(id.error());
        scopes.push_back(EventScope::team(*id));
    }
    json::object summary;
    summary["username"] = updated.username.value;
    summary["activity"] = updated.activity;
    // The key is always written, with null when there is no time.
    summary["activity_updated_at"] =
        updated.activity_updated_at ? json::value(base::time::format_rfc3339(updated.activity_updated_at->value)) : json::value(nullptr);
    models::NewEvent e{"user-activity-updated", actor.id, std::move(scopes), std::move(summary)};
    auto stored = co_await models::event::insert_event(db, e);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Reached after a successful insert, so the list holds no event that was not stored.
    events.push_back(std::move(*stored));
    co_return models::DbResult<void>{};
}

Task<void> emit_activity_mentions(pg::Executor db, std::vector<models::Event>& events, const models::User& actor,
                                  const models::User& updated, const core::validation::Mentions& mentions) {
    // Fields handed to store_mention_events for the mentions; the user's name and the actor's are
    // separate because they may be different people.
    json::object base;
    base["username"] = updated.username.value;
    base["actor_username"] = actor.username.value;
    auto stored = co_await event_emit::store_mention_events(db, actor, mentions, EventScope::user(updated.id), base,
                                                            event_emit::MentionTeams{std::nullopt, true});
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    for (auto& e : *stored) events.push_back(std::move(e));
    co_return models::DbResult<void>{};
}

}  // namespace events_server::user_activity
