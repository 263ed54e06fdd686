/*
 * Builds the row for a merged pull from the pull as it stands after the merge, leaving the insert
 * to the caller.
 */
#include "events/merged_pull.hpp"

#include <boost/json/object.hpp>

#include "db/enums.hpp"
#include "events/event_emit.hpp"

namespace event_emit {

models::NewEvent pull_merged_event(const models::User& actor, const models::Repo& repo, const models::RepoPull& pull,
                                   const std::optional<models::TeamSlug>& team_slug) {
    auto scopes = pull_scopes(repo, pull.id, pull.visibility, actor.id);
    // Adds the author as a recipient without a duplicate, since the actor may be the author.
    models::add_scope_once(scopes, models::EventScope::user(pull.created_by_id));
    boost::json::object summary;
    summary["pull_number"] = pull.number;
    summary["pull_title"] = pull.title;
    summary["source_ref"] = pull.source_ref;
    summary["target_ref"] = pull.target_ref;
    // The key is present either way, so a reader finds null, not a missing key, when no merge
    // commit is recorded.
    if (pull.merge_commit_oid) summary["merge_commit_oid"] = *pull.merge_commit_oid;
    else summary["merge_commit_oid"] = nullptr;
    summary["merge_origin"] = models::word(pull.merge_origin);
    add_repo_keys(summary, repo, team_slug, actor.username.value);
    return models::NewEvent{"pull-merged", actor.id, std::move(scopes), std::move(summary)};
}

}  // namespace event_emit
