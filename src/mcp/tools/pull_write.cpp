#include "mcp/tools/pull_write.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/state.hpp"
#include "core/validation.hpp"
#include "db/repo_pull.hpp"
#include "db/team.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/publish.hpp"
#include "git/merge.hpp"
#include "http_shared/pull_create.hpp"
#include "http_shared/pull_merge.hpp"
#include "http_shared/pull_source_change.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/pull_lookup.hpp"

namespace mcp::tools::pull {

namespace {

using Status = models::RepoPullStatus;
namespace create_rules = http_shared::pull_create;

// A text member when it is one; anything else counts as absent.
std::optional<std::string> optional_text(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The mentions of a title and a body together.
core::validation::Mentions mentions_of(std::string_view title, std::string_view body) {
    return core::validation::extract_mentions_from_pair(title, body);
}

// Commits, logging a failure under `what`; the events go out only after a commit that held.
boost::asio::awaitable<bool> commit_then_publish(pg::Transaction& tx, const core::state::AppState& state,
                                                 std::vector<models::Event> events, std::string_view what) {
    auto committed = co_await tx.commit();
    if (!committed) {
        spdlog::error("{} commit failed: {}", what, committed.error().message);
        co_return false;
    }
    co_await events_server::publish(state, std::move(events));
    co_return true;
}

ToolResult merge_error_result(const git::merge::PullMergeError& e) {
    using Kind = git::merge::PullMergeError::Kind;
    switch (e.kind) {
        case Kind::InvalidTargetRef: return error_result("Target ref is not a valid branch reference.");
        case Kind::RefNotFound: return error_result("Source or target ref could not be resolved.");
        case Kind::FastForwardRequired:
            return error_result("Source and target branches have diverged and require a fast-forward merge.");
        case Kind::Conflicts: {
            std::string text = "Merge has unresolved file conflicts: ";
            for (std::size_t i = 0; i < e.paths.size(); ++i) text += (i ? ", " : "") + e.paths[i];
            return error_result(text);
        }
        case Kind::Stale: return error_result("Target ref has changed since the merge was initiated.");
        case Kind::Failed: break;
    }
    return error_result("Merge failed.");
}

}  // namespace

ArgResult<models::RepoPullStatus> parse_pull_status(std::string_view text) {
    for (auto s : {Status::Open, Status::Draft, Status::Closed, Status::Merged})
        if (models::word(s) == text) return s;
    return std::unexpected(error_result(fmt::format("Invalid pull status '{}'.", text)));
}

ArgResult<models::RepoPullVisibility> parse_pull_visibility(std::string_view text) {
    if (text == "public") return models::RepoPullVisibility::Public;
    if (text == "private") return models::RepoPullVisibility::Private;
    return std::unexpected(error_result(fmt::format("Invalid pull visibility '{}'.", text)));
}

std::expected<void, ToolResult> require_pull_ref_write_access(models::UserId creator, models::UserId caller,
                                                              models::IsStaff staff) {
    if (creator == caller || staff.value) return {};
    return std::unexpected(error_result("Write access to pull ref required."));
}

// The pull a caller may change, read inside the caller's transaction: the repository readable, the pull locked
// until the commit (a merge committed meanwhile is seen and a merged pull stays as merged), visible, not merged,
// and the caller its author or a maintainer.
struct ChangeablePull {
    models::Repo repo;
    models::RepoPull pull;
};

boost::asio::awaitable<ArgResult<ChangeablePull>> lock_changeable_pull(pg::Transaction& tx, const models::User& user,
                                                                       const RepoAndPull& read) {
    pg::Executor db(tx);
    auto repo = co_await access::find_repo_by_path(db, read.repo);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto readable = co_await access::require_repo_read(db, *repo, user);
    if (!readable) co_return std::unexpected(std::move(readable.error()));
    auto pull = co_await models::repo_pull::find_by_number_for_update(tx, repo->id, read.pull_number);
    if (!pull) co_return std::unexpected(db_error_result(pull.error()));
    auto visible = co_await access::require_pull_visible(db, *repo, *pull, user);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    if (pull->status == Status::Merged) co_return std::unexpected(error_result("Merged pulls cannot be modified."));
    auto may_change = co_await access::require_pull_author_or_maintainer(db, *repo, *pull, user);
    if (!may_change) co_return std::unexpected(std::move(may_change.error()));
    co_return ChangeablePull{std::move(*repo), std::move(*pull)};
}

boost::asio::awaitable<ToolResult> create_pull(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_arg = required_str(args, "repo");
    if (!repo_arg) co_return std::move(repo_arg.error());
    const std::string repo_path(*repo_arg);
    const auto source_path = optional_text(args, "source_repo");
    auto source_ref_arg = required_str(args, "source_ref");
    if (!source_ref_arg) co_return std::move(source_ref_arg.error());
    const std::string source_ref(*source_ref_arg);
    const auto target_ref_arg = optional_text(args, "target_ref");
    auto title_arg = required_str(args, "title");
    if (!title_arg) co_return std::move(title_arg.error());
    const std::string title(*title_arg);
    const std::string body = optional_text(args, "body").value_or("");
    Status status = Status::Open;
    if (auto text = optional_text(args, "status")) {
        auto parsed = parse_pull_status(*text);
        if (!parsed) co_return std::move(parsed.error());
        if (*parsed != Status::Open && *parsed != Status::Draft) co_return error_result("Pull status must be 'open' or 'draft'.");
        status = *parsed;
    }
    std::optional<models::RepoPullVisibility> requested;
    if (auto text = optional_text(args, "visibility")) {
        auto parsed = parse_pull_visibility(*text);
        if (!parsed) co_return std::move(parsed.error());
        requested = *parsed;
    }

    pg::Executor pool(state.db);
    auto tx = co_await pool.begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    auto target = co_await access::find_repo_by_path(db, repo_path);
    if (!target) co_return std::move(target.error());
    auto readable = co_await access::require_repo_read(db, *target, user);
    if (!readable) co_return std::move(readable.error());
    const std::string target_ref = target_ref_arg.value_or(target->default_branch);

    const std::optional<models::User> actor = user;
    auto allowed = co_await create_rules::pull_create_access(db, *target, actor);
    if (!allowed) co_return db_error_result(allowed.error());
    switch (*allowed) {
        case create_rules::PullCreateAccess::Allowed: break;
        case create_rules::PullCreateAccess::Archived: co_return error_result("Archived repos are read-only.");
        case create_rules::PullCreateAccess::TeamMembersOnly:
            co_return error_result("Pull creation is limited to team members, repo owners, and staff for this public repo.");
        case create_rules::PullCreateAccess::OwnersOnly:
            co_return error_result("Pull creation is limited to repo owners and staff for this public repo.");
    }

    // The source must be readable itself: a private fork opens nothing through its upstream.
    models::Repo source = *target;
    if (source_path && *source_path != repo_path) {
        auto found = co_await access::find_repo_by_path(db, *source_path);
        if (!found) co_return std::move(found.error());
        auto source_readable = co_await access::require_repo_read(db, *found, user);
        if (!source_readable) co_return error_result("Repo not found.");
        source = std::move(*found);
    }

    using RefKind = create_rules::PullRefCheck::Kind;
    auto refs = co_await create_rules::check_pull_refs_exist(state.repos_dir, source, *target, source_ref, target_ref);
    if (refs.kind == RefKind::SourceMissing) co_return error_result(fmt::format("Source branch '{}' was not found.", source_ref));
    if (refs.kind == RefKind::TargetMissing) co_return error_result(fmt::format("Target branch '{}' was not found.", target_ref));

    const bool maintainer = co_await access::require_repo_write(db, *target, user);
    auto visibility = create_rules::pull_visibility(requested, *target, maintainer);
    if (!visibility) {
        if (target->visibility == models::RepoVisibility::Private)
            co_return error_result("Pulls on private repos cannot be made public.");
        co_return error_result("This repo requires private pulls.");
    }

    models::NewRepoPull values{target->id, target_ref, source.id, source_ref, title, body, user.id, status, *visibility};
    auto created = co_await models::repo_pull::create(*tx, values);
    if (!created) co_return db_error_result(created.error());

    const auto team_slug = access::team_slug_of(repo_path);
    std::vector<models::Event> events;
    const models::Repo& target_repo = *target;
    const models::RepoPull& the_pull = *created;
    auto emit = [&](pg::Executor sp) { return event_emit::emit_pull_created(sp, user, target_repo, the_pull, team_slug); };
    auto stored = co_await event_emit::behind_savepoint(db, emit);
    if (stored) events.push_back(std::move(*stored));
    const auto mentions = mentions_of(title, body);
    const event_emit::MentionSource subject{event_emit::MentionSource::Pull{&the_pull}};
    auto mentioned = co_await event_emit::emit_mentions(db, user, target_repo, team_slug, subject, mentions);
    if (!mentioned) co_return db_error_result(mentioned.error());
    for (auto& e : *mentioned) events.push_back(std::move(e));

    const bool committed = co_await commit_then_publish(*tx, state, std::move(events), "create_pull");
    if (!committed) co_return error_result("Failed to create pull.");
    // After the commit: a failure to write the hidden head is logged and leaves the pull as it is.
    co_await create_rules::sync_created_pull_head(state.repos_dir, target_repo, source, the_pull);
    co_return pull_result(the_pull);
}

boost::asio::awaitable<ToolResult> update_pull(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    models::RepoPullUpdate change;
    change.target_ref = optional_text(args, "target_ref");
    change.source_ref = optional_text(args, "source_ref");
    change.title = optional_text(args, "title");
    change.body = optional_text(args, "body");
    if (auto text = optional_text(args, "visibility")) {
        auto parsed = parse_pull_visibility(*text);
        if (!parsed) co_return std::move(parsed.error());
        change.visibility = *parsed;
    }
    if (!change.target_ref && !change.source_ref && !change.title && !change.body && !change.visibility)
        co_return error_result("No pull fields to update.");

    pg::Executor pool(state.db);
    auto tx = co_await pool.begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    auto opened = co_await lock_changeable_pull(*tx, user, *read);
    if (!opened) co_return std::move(opened.error());
    const models::Repo& repo = opened->repo;
    const models::RepoPull& previous = opened->pull;
    if (change.target_ref || change.source_ref) {
        auto refs = require_pull_ref_write_access(previous.created_by_id, user.id, user.is_staff);
        if (!refs) co_return std::move(refs.error());
    }
    if (change.visibility == models::RepoPullVisibility::Public) {
        if (repo.visibility == models::RepoVisibility::Private) co_return error_result("Pulls on private repos cannot be made public.");
        const bool maintainer = co_await access::require_repo_write(db, repo, user);
        if (repo.require_private_pulls && !maintainer) co_return error_result("This repo requires private pulls.");
    }

    auto updated = co_await models::repo_pull::update(db, previous.id, change);
    if (!updated) co_return db_error_result(updated.error());

    const auto team_slug = access::team_slug_of(read->repo);
    std::vector<models::Event> events;
    const models::Repo& the_repo = repo;
    const models::RepoPull& the_pull = *updated;
    auto emit = [&](pg::Executor sp) { return event_emit::emit_pull_updated(sp, user, the_repo, the_pull, team_slug); };
    auto stored = co_await event_emit::behind_savepoint(db, emit);
    if (stored) events.push_back(std::move(*stored));
    const auto added = core::validation::added_mentions(mentions_of(previous.title, previous.body), mentions_of(the_pull.title, the_pull.body));
    const event_emit::MentionSource subject{event_emit::MentionSource::Pull{&the_pull}};
    auto mentioned = co_await event_emit::emit_mentions(db, user, the_repo, team_slug, subject, added);
    if (!mentioned) co_return db_error_result(mentioned.error());
    for (auto& e : *mentioned) events.push_back(std::move(e));

    const bool committed = co_await commit_then_publish(*tx, state, std::move(events), "update_pull");
    if (!committed) co_return error_result("Failed to update pull.");
    // Approvals given to the old branch go back to open; a pull from another repository follows its new branch.
    co_await http_shared::pull_source_change::refresh_after_source_ref_change(state, the_repo, the_pull, previous.source_ref);
    co_return pull_result(the_pull);
}

boost::asio::awaitable<ToolResult> update_pull_status(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user, models::RepoPullStatus requested) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    pg::Executor pool(state.db);
    auto tx = co_await pool.begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    auto opened = co_await lock_changeable_pull(*tx, user, *read);
    if (!opened) co_return std::move(opened.error());
    const models::Repo& repo = opened->repo;
    const models::RepoPull& pull = opened->pull;

    const Status previous = pull.status;
    auto changed = co_await models::repo_pull::change_status(db, pull.id, requested, user.id);
    if (!changed) co_return db_error_result(changed.error());

    const auto team_slug = access::team_slug_of(read->repo);
    std::vector<models::Event> events;
    const models::Repo& the_repo = repo;
    const models::RepoPull& the_pull = *changed;
    auto emit = [&](pg::Executor sp) {
        if (requested == Status::Closed) return event_emit::emit_pull_closed(sp, user, the_repo, the_pull, team_slug);
        if (previous == Status::Closed) return event_emit::emit_pull_reopened(sp, user, the_repo, the_pull, team_slug);
        return event_emit::emit_pull_updated(sp, user, the_repo, the_pull, team_slug);
    };
    auto stored = co_await event_emit::behind_savepoint(db, emit);
    if (stored) events.push_back(std::move(*stored));
    const bool committed = co_await commit_then_publish(*tx, state, std::move(events), "update_pull_status");
    if (!committed) co_return error_result("Failed to update pull.");
    co_return pull_result(the_pull);
}

boost::asio::awaitable<ToolResult> close_pull(const boost::json::value* args, const core::state::AppState& state,
                                              const models::User& user) {
    auto result = co_await update_pull_status(args, state, user, Status::Closed);
    co_return result;
}

boost::asio::awaitable<ToolResult> reopen_pull(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    auto result = co_await update_pull_status(args, state, user, Status::Open);
    co_return result;
}

boost::asio::awaitable<ToolResult> merge_pull(const boost::json::value* args, const core::state::AppState& state,
                                              const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    // A guard given in any other shape than text is refused like a malformed one, never ignored.
    for (const char* guard : {"expected_target_oid", "expected_source_oid"})
        if (const auto* v = member(args, guard); v && !v->is_string() && !v->is_null()) co_return error_result(fmt::format("{} must be a string.", guard));
    http_shared::pull_merge::MergePullRequest request;
    request.expected_target_id = optional_text(args, "expected_target_oid");
    request.expected_source_id = optional_text(args, "expected_source_oid");
    request.message = optional_text(args, "message");
    if (auto bad = core::validation::merge_guards_problem(request.expected_target_id, request.expected_source_id)) co_return error_result(*bad);
    request.actor = user;
    request.pull_number = read->pull_number;
    request.allow_merge_commit = true;
    {
        // The gates read on a connection of their own, given back before the merge takes its transaction.
        auto session = co_await state.db->session();
        if (!session) co_return error_result("Internal error.");
        pg::Executor db(*session);
        auto repo = co_await access::find_repo_by_path(db, read->repo);
        if (!repo) co_return std::move(repo.error());
        auto readable = co_await access::require_repo_read(db, *repo, user);
        if (!readable) co_return std::move(readable.error());
        auto maintainer = co_await access::require_repo_maintainer(db, *repo, user);
        if (!maintainer) co_return std::move(maintainer.error());
        if (repo->team_id) {
            auto team = co_await models::team::find_by_id(db, *repo->team_id);
            if (!team) co_return db_error_result(team.error());
            request.team = std::move(*team);
        }
        request.target_repo = std::move(*repo);
    }
    // The shared merge locks the pull row, gates on protection, merges on the blocking pool, records, commits,
    // publishes and drops the hidden head; nothing cancels it once started, whatever the client does.
    auto merged = co_await http_shared::pull_merge::merge_pull(state, request);
    if (!merged) {
        using Kind = http_shared::pull_merge::MergePullError::Kind;
        const auto& e = merged.error();
        switch (e.kind) {
            case Kind::PullNotFound: co_return error_result("Not found.");
            case Kind::PullNotOpen:
                if (e.status == Status::Merged) co_return error_result("This pull has already been merged.");
                co_return error_result("Only open pulls can be merged.");
            case Kind::BranchProtection: co_return error_result(e.reason);
            case Kind::Merge: co_return merge_error_result(e.merge);
            case Kind::Db: co_return db_error_result(e.db.value_or(models::DbError(models::DbError::Kind::Driver)));
        }
    }
    boost::json::object answer;
    answer["pull"] = pull_view(merged->pull);
    answer["merge_mode"] = git::merge::merge_mode_text(merged->outcome.mode);
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::pull
