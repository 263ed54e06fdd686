/*
 * Turns the JSON arguments of four tool calls, which create or update a thread reply or a pull
 * review, into typed inputs for ops::reply and ops::review, and words the outcome as a ToolResult.
 * Each coroutine follows one path: read and check the arguments, build a locator from the repo
 * text, await the operation, then map its error or serialize what it returned. A bad argument ends
 * the call before the operation starts, because the parse helpers carry a finished ToolResult as
 * their error. No state is kept here between calls; AppState and the Caller are only passed
 * through.
 */
#include "mcp/tools/collab.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/publish.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/review_view.hpp"
#include "ops/review.hpp"
#include "ops/reply.hpp"

namespace mcp::tools {

// Only a value held as a signed integer counts: 7 gives 7, while 7.5, "7", null and a missing
// member all give nothing. The Boost.JSON parser holds 9223372036854775808, one past the signed
// maximum, as unsigned, so that gives nothing too. A caller that must tell "too large" from "not
// given" has to test is_uint64 itself, as create_reply does.
std::optional<std::int64_t> as_optional_i64(const boost::json::value* v) {
    if (v && v->is_int64()) return v->get_int64();
    return std::nullopt;
}

}  // namespace mcp::tools

namespace mcp::tools::collab {

namespace {

using ReviewStatus = models::RepoPullReviewStatus;

// A text member when it is one, else nothing.
std::optional<std::string> optional_text(const boost::json::value* args, std::string_view name) {
    // A member of another type reads the same as an absent one, so "status": 5 raises no error and
    // the caller goes on as if no status had been sent.
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

boost::json::object review_json(const models::RepoPullReview& review, const models::User& author, const models::User& viewer) {
    boost::json::object o;
    serialize_review_fields(o, review);
    o["created_by"] = user_object(author, viewer);
    return o;
}

// The reply and review tools log a failed commit alone: a statement the store fails (the reply, the review,
// their mentions, a lookup before them) is answered in the store's words and not logged; the rest as every
// tool words an operation's error.
ToolResult write_error_result(const ::ops::OpError& e, std::string_view tool, std::string_view failure) {
    // All three conditions are needed: the stage separates a failed statement from a failed
    // commit, and db() must be set before it is dereferenced. The tool name and failure text
    // matter only on the fallback route.
    if (e.is(::ops::OpError::Kind::Store) && e.stage() == ::ops::OpError::Stage::Statement && e.db()) return db_error_result(*e.db());
    return op_error_result(e, tool, failure);
}

// A missing pull or review is "Not found." here.
ToolResult review_error_result(const ::ops::OpError& e, std::string_view tool, std::string_view failure) {
    // Tested first, so a missing row gets the fixed wording. The reply tools call
    // write_error_result directly and leave a NotFound to op_error_result.
    if (e.reason() == ::ops::Reason::NotFound) return error_result("Not found.");
    return write_error_result(e, tool, failure);
}

}  // namespace

ToolResult reply_result(const models::RepoThreadReply& r) {
    // The tools answer a reply's links with their keys in order, whatever order they were stored in.
    return text_result(models::repo_thread::write_reply(r, true));
}

// The match is exact, including case. Kinds come from the enum's own list, so a new enumerator is
// accepted without a change here.
ArgResult<models::RepoThreadReplyKind> parse_reply_kind(std::string_view text) {
    for (auto k : models::all_values<models::RepoThreadReplyKind>())
        if (models::word(k) == text) return k;
    return std::unexpected(error_result(fmt::format("Invalid reply kind '{}'.", text)));
}

// The loop follows the enum but the words in the message are written by hand, so a new status
// needs the text extended as well.
ArgResult<models::RepoThreadReplyStatus> parse_reply_status(std::string_view text) {
    for (auto s : models::all_values<models::RepoThreadReplyStatus>())
        if (models::word(s) == text) return s;
    return std::unexpected(error_result(fmt::format("Invalid reply status '{}'. Expected one of: open, accepted, rejected.", text)));
}

// The accepted statuses are listed one by one, unlike the reply parsers, so a new enumerator is
// refused until it is added to this list.
ArgResult<models::RepoPullReviewStatus> parse_review_status(std::string_view text) {
    for (auto s : {ReviewStatus::Open, ReviewStatus::Approved, ReviewStatus::Changes, ReviewStatus::Closed})
        if (models::word(s) == text) return s;
    return std::unexpected(error_result(fmt::format("Invalid pull review status '{}'.", text)));
}

// The checks run in a fixed order and the first failure is the only one answered. As this is a
// coroutine taking a pointer and references, args, state and caller must outlive the await.
boost::asio::awaitable<ToolResult> create_reply(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_arg = required_str(args, "repo");
    if (!repo_arg) co_return std::move(repo_arg.error());
    auto thread_number = required_i32(args, "thread_number");
    if (!thread_number) co_return std::move(thread_number.error());
    auto kind_arg = required_str(args, "kind");
    if (!kind_arg) co_return std::move(kind_arg.error());
    auto kind = parse_reply_kind(*kind_arg);
    if (!kind) co_return std::move(kind.error());
    auto body_arg = required_str(args, "body");
    if (!body_arg) co_return std::move(body_arg.error());
    // Any 64-bit number is passed on: one no reply can carry names none.
    const auto parent = as_optional_i64(member(args, "parent_reply_number"));
    // A number beyond the signed 64-bit range names no reply either, rather than no parent at all.
    if (const auto* p = member(args, "parent_reply_number"); p && p->is_uint64()) co_return error_result("Not found.");
    models::ReplyContent content;
    content.kind = *kind;
    content.status = models::RepoThreadReplyStatus::Open;
    content.body = std::string(*body_arg);
    // Open, set above, stands unless a status text is given; an unknown word ends the call instead
    // of falling back to Open.
    if (auto text = optional_text(args, "status")) {
        auto status = parse_reply_status(*text);
        if (!status) co_return std::move(status.error());
        content.status = *status;
    }
    if (const auto* links = member(args, "links")) {
        if (auto problem = core::validation::reply_links_problem(*links)) co_return error_result(std::move(*problem));
        content.links = pg::Json{boost::json::serialize(*links)};
    }
    // The repo text is turned into a locator only now, so a call with both a malformed repo and an
    // unknown status is answered about the status.
    auto locator = repo_locator(*repo_arg);
    if (!locator) co_return std::move(locator.error());

    const ::ops::reply::CreateInput input{parent, std::move(content)};
    auto created = co_await ::ops::reply::create(state, caller, *locator, *thread_number, input);
    if (!created) co_return write_error_result(created.error(), "create_reply", "Failed to create reply.");
    co_return reply_result(*created);
}

// Only repo, thread_number and reply_number are required. With none of the other members given,
// the operation is still called, with four empty optionals.
boost::asio::awaitable<ToolResult> update_reply(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto repo_arg = required_str(args, "repo");
    if (!repo_arg) co_return std::move(repo_arg.error());
    auto thread_number = required_i32(args, "thread_number");
    if (!thread_number) co_return std::move(thread_number.error());
    auto reply_number = required_i32(args, "reply_number");
    if (!reply_number) co_return std::move(reply_number.error());
    std::optional<models::RepoThreadReplyKind> kind;
    if (auto text = optional_text(args, "kind")) {
        auto parsed = parse_reply_kind(*text);
        if (!parsed) co_return std::move(parsed.error());
        kind = *parsed;
    }
    const auto body = optional_text(args, "body");
    std::optional<models::RepoThreadReplyStatus> status;
    if (auto text = optional_text(args, "status")) {
        auto parsed = parse_reply_status(*text);
        if (!parsed) co_return std::move(parsed.error());
        status = *parsed;
    }
    // An empty optional means no links member was sent. That differs from an empty array, which,
    // if it passes the check, is handed on as the text "[]".
    std::optional<pg::Json> links;
    if (const auto* v = member(args, "links")) {
        if (auto problem = core::validation::reply_links_problem(*v)) co_return error_result(std::move(*problem));
        links = pg::Json{boost::json::serialize(*v)};
    }
    auto locator = repo_locator(*repo_arg);
    if (!locator) co_return std::move(locator.error());

    const ::ops::reply::UpdateInput input{kind, status, body, std::move(links)};
    auto written = co_await ::ops::reply::update(state, caller, *locator, *thread_number, *reply_number, input);
    if (!written) co_return write_error_result(written.error(), "update_reply", "Failed to update reply.");
    co_return reply_result(*written);
}

// There is no null test on args here as in the reply tools; repo_and_pull_number receives the
// pointer as it is.
boost::asio::awaitable<ToolResult> create_pull_review(const boost::json::value* args, const core::state::AppState& state,
                                                      ::ops::Caller& caller) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto status_arg = required_str(args, "status");
    if (!status_arg) co_return std::move(status_arg.error());
    auto status = parse_review_status(*status_arg);
    if (!status) co_return std::move(status.error());
    auto body_arg = required_str(args, "body");
    if (!body_arg) co_return std::move(body_arg.error());
    const std::string body(*body_arg);

    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    const ::ops::review::CreateInput input{*status, body};
    auto created = co_await ::ops::review::create(state, caller, *locator, read->pull_number, input);
    if (!created) {
        // This must come before the general mapping, which has no wording of its own for a
        // constraint. Every Constraint reason from the operation is answered as a second review by
        // the same user.
        if (created.error().reason() == ::ops::Reason::Constraint)
            co_return error_result("You have already reviewed this pull. Use 'update_pull_review' to change your existing review.");
        co_return review_error_result(created.error(), "create_pull_review", "Failed to create pull review.");
    }
    // The author comes from the operation's result and the viewer from the caller. The dereference
    // relies on the caller holding a user once the operation has succeeded.
    co_return text_result(base::json::write(review_json(created->review, created->author, *caller.user())));
}

boost::asio::awaitable<ToolResult> update_pull_review(const boost::json::value* args, const core::state::AppState& state,
                                                      ::ops::Caller& caller) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    const auto* uuid_member = member(args, "review_uuid");
    // A review_uuid that is not a string is answered as missing; a string that does not parse gets
    // its own message below.
    if (!uuid_member || !uuid_member->is_string()) co_return missing_parameter("review_uuid");
    auto review_uuid = base::uuid::parse(std::string_view(uuid_member->get_string()));
    if (!review_uuid) co_return error_result("Invalid review UUID.");
    std::optional<ReviewStatus> status;
    if (auto text = optional_text(args, "status")) {
        auto parsed = parse_review_status(*text);
        if (!parsed) co_return std::move(parsed.error());
        status = *parsed;
    }
    const auto body = optional_text(args, "body");

    auto locator = repo_locator(read->repo);
    if (!locator) co_return std::move(locator.error());
    // Either field may be empty, and both may be: nothing here requires a change to be named.
    const ::ops::review::UpdateInput input{status, body};
    auto updated = co_await ::ops::review::update(state, caller, *locator, read->pull_number, *review_uuid, input);
    // Unlike in create_pull_review, a Constraint reason has no special answer here and takes the
    // general route.
    if (!updated) co_return review_error_result(updated.error(), "update_pull_review", "Failed to update pull review.");
    co_return text_result(base::json::write(review_json(updated->review, updated->author, *caller.user())));
}

}  // namespace mcp::tools::collab
