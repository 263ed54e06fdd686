/*
 * Turns the names found in a text into stored events in three steps. emit_mentions derives the
 * summary and the scope from the record that holds the text, emit_mention_events limits teams to
 * the subject's own, and store_mention_events looks the names up and inserts the rows. A failed
 * lookup returns its error before anything is inserted, leaving the caller to deal with its
 * transaction.
 */
#include "events/mentions.hpp"

namespace event_emit {

namespace json = boost::json;
using models::EventScope;

Task<std::vector<models::Event>> store_mention_events(pg::Executor db, const models::User& actor,
                                                      const core::validation::Mentions& mentions, EventScope subject_scope,
                                                      const json::object& base_summary, MentionTeams teams) {
    std::vector<models::NewEvent> rows;
    std::vector<std::string> usernames(mentions.usernames.begin(), mentions.usernames.end());
    if (!usernames.empty()) {
        auto users = co_await models::user::find_mentionable(db, actor.id, usernames);
        if (!users) co_return std::unexpected(std::move(users.error()));
        for (const auto& u : *users) {
            // Each row gets its own copy of the base summary, so the name added for one recipient
            // doesn't show up in another's event.
            json::object summary = base_summary;
            summary["mentioned_username"] = u.username.value;
            rows.push_back({"user-mention", actor.id, {EventScope::user(u.id), subject_scope}, std::move(summary)});
        }
    }
    std::vector<std::string> slugs(mentions.team_slugs.begin(), mentions.team_slugs.end());
    // Getting past this test with every_member_team false means subject_team is set, which the
    // dereference in the loop relies on. If teams 4 and 9 are found and the subject team is 4,
    // only 4 gets a row; with every_member_team both do.
    if ((teams.subject_team || teams.every_member_team) && !slugs.empty()) {
        auto found = co_await models::team::find_member_teams_by_slugs(db, actor.id, slugs);
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (const auto& t : *found) {
            // In a repository only its own team is notified; other teams the writer belongs to are not.
            if (!teams.every_member_team && t.id != *teams.subject_team) continue;
            json::object summary = base_summary;
            summary["mentioned_team_slug"] = t.slug.value;
            rows.push_back({"team-mention", actor.id, {EventScope::team(t.id), subject_scope}, std::move(summary)});
        }
    }
    // Also reached when names were given but none resolved to a recipient: that is a success with
    // no events, not an error.
    if (rows.empty()) co_return std::vector<models::Event>{};
    co_return co_await models::event::insert_events(db, rows);
}

Task<std::vector<models::Event>> emit_mention_events(pg::Executor db, const models::User& actor, const core::validation::Mentions& mentions,
                                                     EventScope subject_scope, const json::object& base_summary,
                                                     std::optional<models::TeamId> subject_team) {
    co_return co_await store_mention_events(db, actor, mentions, subject_scope, base_summary, MentionTeams{subject_team, false});
}

Task<std::vector<models::Event>> emit_mentions(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                               const std::optional<models::TeamSlug>& team_slug, const MentionSource& source,
                                               const core::validation::Mentions& mentions) {
    if (mentions.empty()) co_return std::vector<models::Event>{};
    json::object summary;
    // Null for a team's repository. The slug below comes from the caller instead of from `repo`,
    // so the two keys agree only if the caller passes a slug exactly when repo.team_id is set.
    summary["owner_username"] = repo.team_id ? json::value(nullptr) : json::value(repo.created_by_username.value);
    summary["team_slug"] = team_slug ? json::value(team_slug->value) : json::value(nullptr);
    summary["repo_slug"] = repo.slug;
    // Empty only until the branches below run; each must set it, as it is dereferenced at the end.
    std::optional<EventScope> scope;
    if (const auto* t = std::get_if<MentionSource::Thread>(&source.value)) {
        summary["thread_number"] = t->thread->number;
        summary["thread_title"] = t->thread->title;
        scope = EventScope::thread(repo.id, t->thread->id);
    } else if (const auto* r = std::get_if<MentionSource::Reply>(&source.value)) {
        summary["thread_number"] = r->thread->number;
        summary["thread_title"] = r->thread->title;
        summary["reply_number"] = r->reply->number;
        // A reply's events carry its thread's scope; only reply_number in the summary tells them
        // from the thread's own.
        scope = EventScope::thread(repo.id, r->thread->id);
    } else if (const auto* p = std::get_if<MentionSource::Pull>(&source.value)) {
        summary["pull_number"] = p->pull->number;
        summary["pull_title"] = p->pull->title;
        scope = EventScope::pull(repo.id, p->pull->id);
    } else {
        // Takes whatever the tests above left over, so a new alternative in the variant needs its
        // own branch, or std::get throws here.
        const auto& v = std::get<MentionSource::PullReview>(source.value);
        summary["pull_number"] = v.pull->number;
        summary["pull_title"] = v.pull->title;
        summary["review_uuid"] = v.review->uuid.to_string();
        scope = EventScope::pull(repo.id, v.pull->id);
    }
    summary["actor_username"] = actor.username.value;
    // Without a repo.team_id, mentioned team slugs are not even looked up.
    co_return co_await emit_mention_events(db, actor, mentions, *scope, summary, repo.team_id);
}

}  // namespace event_emit
