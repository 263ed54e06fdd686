#include "mcp/tools/thread_update.hpp"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/access.hpp"
#include "core/state.hpp"
#include "core/validation.hpp"
#include "db/repo_thread.hpp"
#include "http_shared/thread_update.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace mcp::tools::thread {

namespace {

std::optional<std::string> string_member(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

template <class E>
ArgResult<std::optional<E>> word_member(const boost::json::value* args, std::string_view name, std::string_view what) {
    auto text = string_member(args, name);
    if (!text) return std::optional<E>{};
    auto value = models::from_word<E>(*text);
    if (!value) return std::unexpected(error_result("Invalid thread " + std::string(what) + " '" + *text + "'."));
    return std::optional<E>(*value);
}

ArgResult<models::RepoThreadUpdate> parse_thread_update(const boost::json::value* args) {
    models::RepoThreadUpdate change;
    change.title = string_member(args, "title");
    change.body = string_member(args, "body");
    auto kind = word_member<models::RepoThreadKind>(args, "kind", "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto status = word_member<models::RepoThreadStatus>(args, "status", "status");
    if (!status) return std::unexpected(std::move(status.error()));
    auto priority = word_member<models::RepoThreadPriority>(args, "priority", "priority");
    if (!priority) return std::unexpected(std::move(priority.error()));
    auto size = word_member<models::RepoThreadSize>(args, "size", "size");
    if (!size) return std::unexpected(std::move(size.error()));
    change.kind = *kind;
    change.status = *status;
    change.priority = *priority;
    change.size = *size;
    return change;
}

bool is_empty(const models::RepoThreadUpdate& c) { return !c.title && !c.body && !c.kind && !c.status && !c.priority && !c.size; }

boost::json::object thread_json(const models::RepoThread& t) {
    boost::json::object o;
    o["uuid"] = t.uuid.to_string();
    o["number"] = t.number;
    o["title"] = t.title;
    o["body"] = t.body;
    o["kind"] = models::word(t.kind);
    o["status"] = models::word(t.status);
    o["is_deleted"] = t.is_deleted;
    o["priority"] = models::word(t.priority);
    o["size"] = models::word(t.size);
    o["created_by_uuid"] = t.created_by_uuid.value.to_string();
    o["created_by_username"] = t.created_by_username.value;
    o["created_at"] = base::time::format_rfc3339(t.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(t.updated_at.value);
    return o;
}

}  // namespace

asio::awaitable<ToolResult> update_thread(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_text = required_str(args, "repo");
    if (!repo_text) co_return std::move(repo_text.error());
    const std::string repo_path(*repo_text);
    const auto* number_value = member(args, "thread_number");
    if (!number_value || !number_value->is_int64()) co_return error_result("Missing required parameter 'thread_number'.");
    const std::int64_t number = number_value->get_int64();
    auto change = parse_thread_update(args);
    if (!change) co_return std::move(change.error());
    if (is_empty(*change)) co_return error_result("No thread fields to update.");

    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    auto repo = co_await context::resolve_readable_repo(db, user, repo_path);
    if (!repo) co_return std::move(repo.error());
    // A number no thread can carry finds none; it is never cut down to one that some thread does.
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) co_return error_result("Not found.");
    auto before = co_await models::repo_thread::find_by_number(db, repo->id, static_cast<std::int32_t>(number));
    if (!before) co_return db_error_result(before.error());

    // The one thread-write rule of every face: the author; the text also staff; the classification any writer
    // of the repository; nothing while the repository is archived.
    auto decision = co_await repo_access::decide(db, user, *repo);
    if (!decision) co_return db_error_result(decision.error());
    const bool text = change->title || change->body;
    auto right = core::access::thread_write(*decision, before->created_by_id == user.id, user.is_staff.value, text);
    if (!right) {
        if (*right.refusal == core::access::Refusal::Archived) co_return error_result("Archived repos are read-only.");
        co_return error_result("Write access to thread required.");
    }

    std::optional<models::TeamSlug> team_slug;
    if (auto path = split_repo_path(repo_path); path.kind == RepoPath::Kind::Team) team_slug = models::TeamSlug{path.owner};
    auto after = co_await http_shared::thread_update::write_thread_update(*tx, state, user, *repo, team_slug, *before, *change);
    if (!after) {
        if (after.error().step != http_shared::thread_update::UpdateFailure::Step::Commit) co_return db_error_result(after.error().error);
        spdlog::error("update_thread commit failed: {}", after.error().error.message());
        co_return error_result("Failed to update thread.");
    }
    co_return text_result(base::json::write(thread_json(*after)));
}

}  // namespace mcp::tools::thread
