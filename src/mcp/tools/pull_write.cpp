#include "mcp/tools/pull_write.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "state/app_state.hpp"
#include "db/repo_pull.hpp"
#include "git/merge.hpp"
#include "ops/pull_merge.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/result.hpp"
#include "ops/pull.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/pull_lookup.hpp"

namespace mcp::tools::pull {

namespace {

using Status = models::RepoPullStatus;

// A text member when it is one; anything else counts as absent.
std::optional<std::string> optional_text(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The operation's refusals in the tools' words: a missing pull is "Not found.", a refused row names the
// constraint it broke, as every store refusal of the tools does, and a missing branch names the branch
// asked for; the rest as every tool words an operation's error.
ToolResult pull_error_result(const ::ops::OpError& e, std::string_view tool, std::string_view failure) {
    if (e.is(::ops::OpError::Kind::NotFound) && e.code() == "not_found") return error_result("Not found.");
    if (const auto& constraint = e.constraint()) return error_result(fmt::format("Constraint violation: {}", *constraint));
    if (e.code() == "source_ref_not_found" || e.code() == "target_ref_not_found") {
        // "Source branch 'x' does not exist in source repo." -> "Source branch 'x' was not found."
        const auto& m = e.message();
        auto end = m.rfind('\'');
        if (end != std::string::npos) return error_result(m.substr(0, end + 1) + " was not found.");
    }
    return op_error_result(e, tool, failure);
}

ToolResult merge_error_result(const git::merge::PullMergeError& e) {
    using Kind = git::merge::PullMergeError::Kind;
    switch (e.kind) {
        case Kind::InvalidTargetRef: return error_result("Target ref is not a valid branch reference.");
        case Kind::RefNotFound: return error_result("Source or target ref could not be resolved.");
        case Kind::FastForwardRequired: return error_result("Source and target branches have diverged and require a fast-forward merge.");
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

    auto target = repo_locator(repo_path);
    if (!target) co_return std::move(target.error());
    ::ops::pull::CreateInput input{std::nullopt, source_ref, target_ref_arg, title, body, status, requested};
    if (source_path && *source_path != repo_path) {
        auto source = repo_locator(*source_path);
        if (!source) co_return std::move(source.error());
        input.source = std::move(*source);
    }
    auto created = co_await ::ops::pull::create(state, user, *target, input);
    if (!created) co_return pull_error_result(created.error(), "create_pull", "Failed to create pull.");
    co_return pull_result(created->pull);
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

    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    auto updated = co_await ::ops::pull::update(state, user, *locator, read->pull_number, change);
    if (!updated) co_return pull_error_result(updated.error(), "update_pull", "Failed to update pull.");
    co_return pull_result(*updated);
}

boost::asio::awaitable<ToolResult> update_pull_status(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user, models::RepoPullStatus requested) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    auto changed = co_await ::ops::pull::set_status(state, user, *locator, read->pull_number, requested);
    if (!changed) co_return pull_error_result(changed.error(), "update_pull_status", "Failed to update pull.");
    co_return pull_result(*changed);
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
        if (const auto* v = member(args, guard); v && !v->is_string() && !v->is_null())
            co_return error_result(fmt::format("{} must be a string.", guard));
    const ::ops::pull::MergeInput input{optional_text(args, "expected_target_oid"), optional_text(args, "expected_source_oid"),
                                        optional_text(args, "message")};
    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    // The shared merge locks the pull row, gates on protection, merges on the blocking pool, records, commits,
    // publishes and drops the hidden head; nothing cancels it once started, whatever the client does.
    auto merged = co_await ::ops::pull::merge(state, user, *locator, read->pull_number, input);
    if (!merged) {
        if (const auto* refused = std::get_if<::ops::OpError>(&merged.error()))
            co_return pull_error_result(*refused, "merge_pull", "Failed to merge pull.");
        using Kind = ops::pull_merge::MergePullError::Kind;
        const auto& e = std::get<ops::pull_merge::MergePullError>(merged.error());
        switch (e.kind) {
            case Kind::PullNotFound: break;  // told by the operation
            case Kind::PullNotOpen:
                if (e.status == Status::Merged) co_return error_result("This pull has already been merged.");
                co_return error_result("Only open pulls can be merged.");
            case Kind::BranchProtection: co_return error_result(e.reason);
            case Kind::Merge: co_return merge_error_result(e.merge);
            case Kind::Db: co_return db_error_result(e.db.value_or(models::DbError(models::DbError::Kind::Driver)));
        }
        co_return error_result("Not found.");
    }
    boost::json::object answer;
    answer["pull"] = pull_view(merged->pull);
    answer["merge_mode"] = git::merge::merge_mode_text(merged->outcome.mode);
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::pull
