/*
 * Carries the three attachment tools along one path, run, with an Action to tell them apart. The
 * arguments are read first, without the store; then one session loads the repository and judges
 * the caller's access; then the shared attachment operation does the work. Bad arguments are thus
 * answered before the database is asked. An operation's refusal passes through in its own words,
 * while a store failure becomes one general text.
 */
#include "mcp/tools/attachment.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "state/app_state.hpp"
#include "ops/attachment_ops.hpp"
#include "repo_access/decide.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace mcp::tools::attachment {

namespace attachment_ops = ::ops::attachment_ops;

namespace {

enum class Action { AttachUpload, AttachGroup, Detach };

// An absent member gives an empty optional and is no fault: that is how read_target learns which
// kind of target is meant. A JSON null is a member that is present, so it is refused as no
// integer, like "4" or 4.0.
ArgResult<std::optional<std::int32_t>> target_number(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v) return std::optional<std::int32_t>{};
    if (!v->is_int64()) return std::unexpected(error_result("Parameter '" + std::string(name) + "' must be an integer."));
    const auto n = v->get_int64();
    // The range is tested before the cast, which would turn 4294967297 into 1 and so name another
    // thread or pull.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(error_result("Parameter '" + std::string(name) + "' is outside the supported range."));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
}

// The members are read in a fixed order, so of several faulty ones the first in that order is
// answered. Which combinations make a target is left to from_parts, which sees all four at once,
// absent ones as empty.
ArgResult<attachment_ops::AttachmentTargetSelection> read_target(const boost::json::value* args) {
    auto thread = target_number(args, "thread_number");
    if (!thread) return std::unexpected(std::move(thread.error()));
    auto reply = target_number(args, "reply_number");
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto pull = target_number(args, "pull_number");
    if (!pull) return std::unexpected(std::move(pull.error()));
    std::optional<pg::Uuid> review;
    if (const auto* v = member(args, "review_uuid")) {
        if (!v->is_string()) return std::unexpected(error_result("Parameter 'review_uuid' must be a UUID string."));
        auto parsed = base::uuid::parse(std::string_view(v->get_string()));
        if (!parsed) return std::unexpected(error_result("Invalid review UUID."));
        review = *parsed;
    }
    auto selection = attachment_ops::AttachmentTargetSelection::from_parts(*thread, *reply, *pull, review);
    if (!selection) return std::unexpected(error_result(selection.error()));
    return std::move(*selection);
}

// Takes the text for a malformed UUID from the caller and leaves out the parser's fault, unlike
// required_uuid. An absent member and one that is no string share the missing-parameter answer.
ArgResult<base::uuid::Uuid> uuid_argument(const boost::json::value* args, std::string_view name, std::string_view invalid) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::unexpected(missing_parameter(name));
    auto parsed = base::uuid::parse(std::string_view(v->get_string()));
    if (!parsed) return std::unexpected(error_result(std::string(invalid)));
    return *parsed;
}

// The operation's refusals are already in the words the tools answer; a store failure is logged here.
ToolResult attachment_failure(const ::ops::OpError& error) {
    // Every kind but Store and Internal is a refusal meant for the caller. Those two go on to the
    // log, and the caller gets the general text without the store's own words.
    if (!error.is(::ops::OpError::Kind::Store) && !error.is(::ops::OpError::Kind::Internal)) return error_result(error.message());
    // What reaches here is no refusal of the caller's (those have kinds of their own): every store failure is
    // an error line with the store's text.
    VOSKARN_ERROR("attachment tool failed error={}", error.db() ? error.db()->message() : error.debug());
    return error_result("Unable to update attachments.");
}

asio::awaitable<ToolResult> run(const boost::json::value* args, const core::state::AppState& state, const models::User& user,
                                Action action) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_text = required_str(args, "repo");
    if (!repo_text) co_return std::move(repo_text.error());
    // The view from required_str points into the arguments; the copy is what the code after the
    // co_awaits works with.
    const std::string repo_path(*repo_text);
    auto target = read_target(args);
    if (!target) co_return std::move(target.error());
    // The action decides which member is demanded: a group call that gives upload_uuid is answered
    // as missing group_uuid.
    auto uuid = action == Action::AttachGroup ? uuid_argument(args, "group_uuid", "Invalid upload group UUID.")
                                              : uuid_argument(args, "upload_uuid", "Invalid upload UUID.");
    if (!uuid) co_return std::move(uuid.error());
    // The base path is worked out before anything is written, so a path that has none ends the
    // call with no link made. Detach goes through the same check, though its answer carries no
    // hrefs.
    auto base_path = repo_api_base_path(repo_path);
    if (!base_path) co_return std::move(base_path.error());

    // The repository is declared outside the block so that it outlives the session, which ends
    // with the block and is not held while the operation runs.
    models::Repo repo;
    {
        auto session = co_await state.db->session();
        if (!session) co_return error_result("Internal error.");
        pg::Executor db(*session);
        auto found = co_await access::find_repo_by_path(db, repo_path);
        if (!found) co_return std::move(found.error());
        auto decision = co_await repo_access::decide(db, user, *found);
        if (!decision) co_return db_error_result(decision.error());
        // Every refusal of the scope reads as a repository the caller cannot see, as on every tool.
        if (!attachment_ops::judge_attachment_repo(*decision, *found)) co_return error_result("Repo not found.");
        repo = std::move(*found);
    }

    // Both attaching cases return from inside the switch; Detach leaves it and goes on below.
    switch (action) {
        case Action::AttachUpload: {
            auto detail = co_await attachment_ops::attach_upload(state, repo, *target, user, models::FileUploadUuid{*uuid});
            if (!detail) co_return attachment_failure(detail.error());
            co_return text_result(base::json::write(attachment_ops::attachment_hrefs(*base_path, std::move(*detail)).to_json()));
        }
        case Action::AttachGroup: {
            auto details = co_await attachment_ops::attach_group(state, repo, *target, user, models::FileUploadGroupUuid{*uuid});
            if (!details) co_return attachment_failure(details.error());
            boost::json::array attachments;
            // The links keep the order in which the operation gave them, and an empty list is
            // written as [].
            for (auto& d : *details) attachments.push_back(attachment_ops::attachment_hrefs(*base_path, std::move(d)).to_json());
            boost::json::object o;
            o["attachments"] = std::move(attachments);
            o["group_uuid"] = uuid->to_string();
            co_return json_result(o);
        }
        case Action::Detach: break;
    }
    // Reached for Detach alone, so uuid holds the upload's UUID here, not a group's.
    auto removed = co_await attachment_ops::detach(state, user, repo, *target, models::FileUploadUuid{*uuid});
    if (!removed) co_return attachment_failure(removed.error());
    boost::json::object o;
    o["detached"] = true;
    o["upload_uuid"] = uuid->to_string();
    co_return json_result(o);
}

}  // namespace

asio::awaitable<ToolResult> attach_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    co_return co_await run(args, state, user, Action::AttachUpload);
}

asio::awaitable<ToolResult> attach_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user) {
    co_return co_await run(args, state, user, Action::AttachGroup);
}

asio::awaitable<ToolResult> detach_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    co_return co_await run(args, state, user, Action::Detach);
}

}  // namespace mcp::tools::attachment
