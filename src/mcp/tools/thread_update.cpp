/*
 * Reads a partial change of a thread from JSON arguments, passes it to the thread operation and
 * answers with the thread that comes back. Checks run from cheap to costly: the required members,
 * the fields to change, that at least one field is given, and the form of the repository path, all
 * before the operation is awaited. A field left out stays an empty optional throughout, which is
 * how it differs from one set to an empty text.
 */
#include "mcp/tools/thread_update.hpp"

#include "db/repo_thread.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "ops/thread.hpp"

namespace asio = boost::asio;

namespace mcp::tools::thread {

namespace {

// Absent and not a string are the same here: a title of 5 counts as no title, and if sent alone
// the call ends with "No thread fields to update." An empty string is a value and does count as a
// change.
std::optional<std::string> string_member(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Three outcomes: no text is a success holding an empty optional, a known word is a success
// holding its value, and an unknown word is an error quoting it. Callers must therefore test the
// result first and the optional inside it second.
template <class E>
ArgResult<std::optional<E>> word_member(const boost::json::value* args, std::string_view name, std::string_view what) {
    auto text = string_member(args, name);
    if (!text) return std::optional<E>{};
    auto value = models::from_word<E>(*text);
    if (!value) return std::unexpected(error_result("Invalid thread " + std::string(what) + " '" + *text + "'."));
    return std::optional<E>(*value);
}

// Only the four word fields can fail, and the first bad one in the order kind, status, priority,
// size is the one reported. The change is returned only once all four have passed.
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

// Must name every field parse_thread_update can set; one left out here would be turned away when
// sent alone.
bool is_empty(const models::RepoThreadUpdate& c) { return !c.title && !c.body && !c.kind && !c.status && !c.priority && !c.size; }

}  // namespace

asio::awaitable<ToolResult> update_thread(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_text = required_str(args, "repo");
    if (!repo_text) co_return std::move(repo_text.error());
    const std::string repo_path(*repo_text);
    const auto* number_value = member(args, "thread_number");
    // Only a JSON integer held as a signed 64-bit value passes. The string "12" or the number 12.0
    // gets the same answer as a missing number.
    if (!number_value || !number_value->is_int64()) co_return error_result("Missing required parameter 'thread_number'.");
    const std::int64_t number = number_value->get_int64();
    auto change = parse_thread_update(args);
    if (!change) co_return std::move(change.error());
    if (is_empty(*change)) co_return error_result("No thread fields to update.");

    auto locator = repo_locator(repo_path);
    if (!locator) co_return std::move(locator.error());
    auto after = co_await ::ops::thread::update(state, caller, *locator, number, *change);
    if (!after) co_return op_error_result(after.error(), "update_thread", "Failed to update thread.");
    co_return text_result(base::json::write(models::repo_thread::serialize_thread(*after)));
}

}  // namespace mcp::tools::thread
