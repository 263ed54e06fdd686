#include "events/merged_pull.hpp"

#include <boost/json.hpp>

#include "events/event_emit.hpp"
#include "pg/pool.hpp"

namespace events_server::pull_merge {

boost::asio::awaitable<models::DbResult<std::pair<models::RepoPull, models::Event>>> record_pull_merged(
    pg::Transaction& tx, models::RepoPullId pull_id, const models::User& actor, const models::Repo& repo,
    const std::string& merge_commit_oid, const std::string& source_oid, const std::optional<models::Team>& team,
    const std::optional<std::string>& target_oid_before_merge, std::optional<models::RepoPullMergeOrigin> origin) {
    models::RepoPullStatusChange change;
    change.status = models::RepoPullStatus::Merged;
    change.acted_by_id = actor.id;
    change.merge_commit_oid = merge_commit_oid;
    change.source_oid_at_merge = source_oid;
    change.target_oid_before_merge = target_oid_before_merge;
    change.merge_origin = origin;
    auto pull = co_await models::repo_pull::set_status(pg::Executor(tx), pull_id, change);
    if (!pull) co_return std::unexpected(pull.error());

    models::NewEvent ev;
    ev.kind = "pull-merged";
    ev.actor_user_id = actor.id;
    ev.scopes = event_emit::pull_scopes(repo, pull->id, pull->visibility, actor.id);
    models::add_scope_once(ev.scopes, models::EventScope::user(pull->created_by_id));
    std::optional<models::TeamSlug> team_slug;
    if (team) team_slug = team->slug;
    // Unlike the other pull events: the merge keys, and no "username".
    boost::json::object summary;
    summary["pull_number"] = pull->number;
    summary["pull_title"] = pull->title;
    summary["source_ref"] = pull->source_ref;
    summary["target_ref"] = pull->target_ref;
    if (pull->merge_commit_oid) summary["merge_commit_oid"] = *pull->merge_commit_oid;
    else summary["merge_commit_oid"] = nullptr;
    summary["merge_origin"] = models::word(pull->merge_origin);
    event_emit::add_repo_keys(summary, repo, team_slug, actor.username.value);
    ev.summary = std::move(summary);

    auto stored = co_await models::event::insert_event(pg::Executor(tx), ev);
    if (!stored) co_return std::unexpected(stored.error());
    co_return std::pair{std::move(*pull), std::move(*stored)};
}

bool still_as_detected(const models::RepoPull& locked, const std::string& target_ref, models::RepoId source_repo_id,
                       const std::string& source_ref) {
    const bool active = locked.status == models::RepoPullStatus::Open || locked.status == models::RepoPullStatus::Draft;
    return active && locked.target_ref == target_ref && locked.source_repo_id == source_repo_id && locked.source_ref == source_ref;
}

}  // namespace events_server::pull_merge
