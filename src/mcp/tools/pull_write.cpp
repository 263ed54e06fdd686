/*
 * Turns tool arguments into calls of the shared pull operations and words their results for the
 * client. Each tool checks its arguments first, so a malformed call is refused before any
 * operation starts, then makes a locator from the repository path and awaits a single ops::pull
 * call with the Caller passed on. Refusals go through pull_error_result, with creation and merging
 * picking out a few reasons of their own beforehand. Closing and reopening are update_pull_status
 * with a fixed status.
 */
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
    // The first match wins, so an error that carries both a constraint and a missing branch reason
    // is worded by its constraint.
    if (e.reason() == ::ops::Reason::NotFound) return error_result("Not found.");
    if (e.constraint()) return error_result(fmt::format("Constraint violation: {}", e.constraint_name()));
    if (e.reason() == ::ops::Reason::SourceRefMissing) return error_result(fmt::format("Source branch '{}' was not found.", e.subject()));
    if (e.reason() == ::ops::Reason::TargetRefMissing) return error_result(fmt::format("Target branch '{}' was not found.", e.subject()));
    return op_error_result(e, tool, failure);
}

}  // namespace

ArgResult<models::RepoPullStatus> parse_pull_status(std::string_view text) {
    // Compares with each status's own word, so a status added to the enum is refused here until it
    // joins this list.
    for (auto s : {Status::Open, Status::Draft, Status::Closed, Status::Merged})
        if (models::word(s) == text) return s;
    return std::unexpected(error_result(fmt::format("Invalid pull status '{}'.", text)));
}

ArgResult<models::RepoPullVisibility> parse_pull_visibility(std::string_view text) {
    if (text == "public") return models::RepoPullVisibility::Public;
    if (text == "private") return models::RepoPullVisibility::Private;
    return std::unexpected(error_result(fmt::format("Invalid pull visibility '{}'.", text)));
}

// Refusals come in the order of the checks: missing members, then a bad status or visibility, then
// the target path. An unusable source path is only noted in the input and refused by the
// operation.
boost::asio::awaitable<ToolResult> create_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_arg = required_str(args, "repo");
    if (!repo_arg) co_return std::move(repo_arg.error());
    // Copied into strings of the coroutine's own, which stay valid across the await below.
    const std::string repo_path(*repo_arg);
    const auto source_path = optional_text(args, "source_repo");
    auto source_ref_arg = required_str(args, "source_ref");
    if (!source_ref_arg) co_return std::move(source_ref_arg.error());
    const std::string source_ref(*source_ref_arg);
    const auto target_ref_arg = optional_text(args, "target_ref");
    auto title_arg = required_str(args, "title");
    if (!title_arg) co_return std::move(title_arg.error());
    const std::string title(*title_arg);
    // An absent body and one that is not text both become the empty string.
    const std::string body = optional_text(args, "body").value_or("");
    Status status = Status::Open;
    if (auto text = optional_text(args, "status")) {
        auto parsed = parse_pull_status(*text);
        if (!parsed) co_return std::move(parsed.error());
        // Parsing knows four words but a new pull may start in only two states: "closed" parses
        // and is refused here, while "done" already failed above with "Invalid pull status
        // 'done'.".
        if (*parsed != Status::Open && *parsed != Status::Draft) co_return error_result("Pull status must be 'open' or 'draft'.");
        status = *parsed;
    }
    // Stays empty when the caller names no visibility; the operation is told so instead of being
    // given a default chosen here.
    std::optional<models::RepoPullVisibility> requested;
    if (auto text = optional_text(args, "visibility")) {
        auto parsed = parse_pull_visibility(*text);
        if (!parsed) co_return std::move(parsed.error());
        requested = *parsed;
    }

    auto target = repo_locator(repo_path);
    if (!target) co_return std::move(target.error());
    ::ops::pull::CreateInput input{std::nullopt, source_ref, target_ref_arg, title, body, status, requested};
    // A source path no repository can have is refused where the source is looked at, after the target
    // repository's own refusals.
    if (source_path && *source_path != repo_path) {
        if (auto source = repo_locator(*source_path)) input.source = std::move(*source);
        else input.source_unreadable = true;
    }
    auto created = co_await ::ops::pull::create(state, caller, *target, input);
    // Handled ahead of pull_error_result because the message names the source path, which that
    // function is not given.
    if (!created && created.error().reason() == ::ops::Reason::SourceRepoRequired) co_return invalid_repo_path(*source_path);
    if (!created) co_return pull_error_result(created.error(), "create_pull", "Failed to create pull.");
    co_return pull_result(created->pull);
}

// Fields left out stay empty in `change`, which marks them as not asked for. At least one must be
// set before the operation is called.
boost::asio::awaitable<ToolResult> update_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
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
    // An empty string is still a value: body "" passes this test as a change. A body of null or 5
    // counts as absent, so alone it ends here.
    if (!change.target_ref && !change.source_ref && !change.title && !change.body && !change.visibility)
        co_return error_result("No pull fields to update.");

    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    auto updated = co_await ::ops::pull::update(state, caller, *locator, read->pull_number, change);
    if (!updated) co_return pull_error_result(updated.error(), "update_pull", "Failed to update pull.");
    co_return pull_result(*updated);
}

// The status comes from the calling code, not from the arguments, and whether the pull may move to
// it is left to set_status.
boost::asio::awaitable<ToolResult> update_pull_status(const boost::json::value* args, const core::state::AppState& state,
                                                      ::ops::Caller& caller, models::RepoPullStatus requested) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    auto changed = co_await ::ops::pull::set_status(state, caller, *locator, read->pull_number, requested);
    if (!changed) co_return pull_error_result(changed.error(), "update_pull_status", "Failed to update pull.");
    co_return pull_result(*changed);
}

boost::asio::awaitable<ToolResult> close_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    // Errors are worded and labelled as update_pull_status's, since the whole work happens there.
    auto result = co_await update_pull_status(args, state, caller, Status::Closed);
    co_return result;
}

boost::asio::awaitable<ToolResult> reopen_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    // Asks for Open whatever the pull was before it was closed, so a pull closed as a draft is not
    // asked back as a draft.
    auto result = co_await update_pull_status(args, state, caller, Status::Open);
    co_return result;
}

boost::asio::awaitable<ToolResult> merge_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    // A guard given in any other shape than text is refused like a malformed one, never ignored.
    for (const char* guard : {"expected_target_oid", "expected_source_oid"})
        if (const auto* v = member(args, guard); v && !v->is_string() && !v->is_null())
            co_return error_result(fmt::format("{} must be a string.", guard));
    // A null guard passed the check above and becomes empty here, the same as leaving it out. The
    // message has no such check: one that is not text is dropped and the merge goes on.
    const ::ops::pull::MergeInput input{optional_text(args, "expected_target_oid"), optional_text(args, "expected_source_oid"),
                                        optional_text(args, "message"), ::ops::pull_merge::CommitFailureLog::ErrorWithCause};
    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    // The shared merge locks the pull row, gates on protection, merges on the blocking pool, records, commits,
    // publishes and drops the hidden head; nothing cancels it once started, whatever the client does.
    auto merged = co_await ::ops::pull::merge(state, caller, *locator, read->pull_number, input);
    if (!merged) {
        const auto& e = merged.error();
        // The Git side's refusals as the tools word them: a failed merge is "Merge failed.", conflicts list
        // their paths.
        if (e.reason() == ::ops::Reason::MergeFailed) co_return error_result("Merge failed.");
        // The Git layer's error is rebuilt from the paths just for its message, which keeps the
        // wording in one place.
        if (e.reason() == ::ops::Reason::MergeConflicts)
            co_return error_result(git::merge::PullMergeError{git::merge::PullMergeError::Kind::Conflicts, e.paths()}.message());
        // What remains, such as a missing pull or a broken constraint, is worded as in the other
        // tools.
        co_return pull_error_result(e, "merge_pull", "Failed to record merge.");
    }
    boost::json::object answer;
    answer["pull"] = pull_view(merged->pull);
    answer["merge_mode"] = git::merge::merge_mode_text(merged->outcome.mode);
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::pull
