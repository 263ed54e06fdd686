/*
 * Answers questions about one pull as the calling user sees it, without changing anything. Each
 * tool takes the repository path and pull number from the arguments before it asks for a pooled
 * session, then keeps that one session for its queries. The pull is resolved through
 * resolve_readable_pull first, so nothing else about it is read for a caller who may not see it. A
 * failed step ends the tool with that step's error. The JSON answer is written only at the end,
 * from rows already loaded.
 */
#include "mcp/tools/pull_read.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "core/access.hpp"
#include "state/app_state.hpp"
#include "db/repo_pull_review.hpp"
#include "repo_access/decide.hpp"
#include "ops/pull_protection.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/pull_lookup.hpp"
#include "mcp/tools/review_view.hpp"

namespace mcp::tools::pull {

namespace protection = ops::pull_protection;

boost::asio::awaitable<ToolResult> get_pull_protection(const boost::json::value* args, const core::state::AppState& state,
                                                       const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    pg::Executor db(*session);
    auto found = co_await resolve_readable_pull(db, read->repo, user, read->pull_number);
    if (!found) co_return std::move(found.error());

    // Nothing is left to judge once a pull is merged, so evaluate_for_user is skipped. The answer
    // has the same shape as for an unmerged pull, with the number and target ref filled in and the
    // other fields as a fresh PullProtection holds them.
    if (found->pull.status == models::RepoPullStatus::Merged) {
        protection::PullProtection merged;
        merged.pull_number = found->pull.number;
        merged.target_ref = found->pull.target_ref;
        co_return text_result(base::json::write(protection::to_json(merged)));
    }
    const std::optional<models::User> viewer = user;
    auto judged = co_await protection::evaluate_for_user(db, state.repos_dir, viewer, found->repo, found->pull);
    // Worded as the tool's own reads are, and as unlogged: the judgement fails only in the store.
    if (!judged)
        co_return judged.error().db() ? db_error_result(*judged.error().db())
                                      : op_error_result(judged.error(), "get_pull_protection", "Internal error.");
    co_return text_result(base::json::write(protection::to_json(*judged)));
}

boost::asio::awaitable<ToolResult> get_my_pull_review(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    pg::Executor db(*session);
    auto found = co_await resolve_readable_pull(db, read->repo, user, read->pull_number);
    if (!found) co_return std::move(found.error());
    auto review = co_await models::repo_pull_review::find_by_pull_and_creator(db, found->pull.id, user.id);
    // The result has two layers: an error here is a failed query, while a successful but empty one
    // means that the caller has written no review and is handled below.
    if (!review) co_return db_error_result(review.error());

    boost::json::object answer;
    answer["pull_number"] = read->pull_number;
    if (*review) {
        boost::json::object view;
        collab::serialize_review_fields(view, **review);
        answer["review"] = std::move(view);
    } else {
        // The key is present either way, so a client reads null rather than a missing member when
        // there is no review.
        answer["review"] = nullptr;
    }
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::pull

namespace mcp::tools::context {

namespace attachment_ops = ::ops::attachment_ops;

namespace {

// Keeps the order of the views; no attachments give an empty array, not null.
boost::json::array attachments_json(const std::vector<attachment_ops::AttachmentView>& views) {
    boost::json::array out;
    for (const auto& v : views) out.push_back(v.to_json());
    return out;
}

}  // namespace

// Gathers everything before building the answer, with one attachment query for the pull, one for
// the caller's own review if there is one, and one for each listed review. With three listed
// reviews, one of them the caller's, that makes five load_attachments calls and three author
// lookups, all run one after another on the same session.
boost::asio::awaitable<ToolResult> get_pull_context(const boost::json::value* args, const core::state::AppState& state,
                                                    const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    pg::Executor db(*session);
    auto found = co_await pull::resolve_readable_pull(db, read->repo, user, read->pull_number);
    if (!found) co_return std::move(found.error());
    const models::Repo& repo = found->repo;
    const models::RepoPull& the_pull = found->pull;

    auto mine = co_await models::repo_pull_review::find_by_pull_and_creator(db, the_pull.id, user.id);
    if (!mine) co_return db_error_result(mine.error());
    // Used only for can_merge further down, but fetched here so that a store failure ends the tool
    // before any attachments are loaded.
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return db_error_result(decision.error());
    // Built from the path as the caller gave it, and shared by all the attachment lookups below.
    auto base_path = repo_api_base_path(read->repo);
    if (!base_path) co_return std::move(base_path.error());

    const attachment_ops::AttachmentTargetSelection pull_target{attachment_ops::AttachmentTargetSelection::Pull{the_pull.number}};
    auto pull_attachments = co_await load_attachments(db, repo, pull_target, *base_path);
    if (!pull_attachments) co_return std::move(pull_attachments.error());

    std::optional<boost::json::object> my_review;
    // This view carries no created_by, unlike the entries of `reviews`, since its author is the
    // caller.
    if (*mine) {
        const attachment_ops::AttachmentTargetSelection target{
            attachment_ops::AttachmentTargetSelection::PullReview{the_pull.number, (*mine)->uuid}};
        auto attachments = co_await load_attachments(db, repo, target, *base_path);
        if (!attachments) co_return std::move(attachments.error());
        boost::json::object view;
        collab::serialize_review_fields(view, **mine);
        view["attachments"] = attachments_json(*attachments);
        my_review = std::move(view);
    }

    auto reviews = co_await models::repo_pull_review::list_for_pull(db, the_pull.id);
    if (!reviews) co_return db_error_result(reviews.error());
    boost::json::array review_items;
    for (const auto& review : *reviews) {
        // A review's attachments are addressed by the pull's number and the review's uuid, not by
        // row ids.
        const attachment_ops::AttachmentTargetSelection target{
            attachment_ops::AttachmentTargetSelection::PullReview{the_pull.number, review.uuid}};
        auto attachments = co_await load_attachments(db, repo, target, *base_path);
        // One failed lookup drops the whole answer; a review is never left out silently.
        if (!attachments) co_return std::move(attachments.error());
        auto author = co_await models::user::find_by_id(db, review.created_by_id);
        if (!author) co_return db_error_result(author.error());
        boost::json::object view;
        collab::serialize_review_fields(view, review);
        view["created_by"] = collab::user_object(*author, user);
        view["attachments"] = attachments_json(*attachments);
        review_items.push_back(std::move(view));
    }

    // What the change tools would let through: the author keeps the author's right only while the repository
    // is writable, so in an archived repository nobody may change the pull.
    auto change_right = co_await access::require_pull_author_or_maintainer(db, repo, the_pull, user);
    // Unlike the errors above, one from this check does not end the tool: it only turns the flags
    // that depend on it to false.
    const bool may_change = change_right.has_value();
    const auto status = the_pull.status;
    const bool merged = status == models::RepoPullStatus::Merged;
    boost::json::object permissions;
    // Only merging freezes the texts: a closed pull still reports true here for someone who may
    // change it.
    permissions["can_update_content"] = !merged && may_change;
    // Refs need one more rule than the texts, judged from the viewer and the pull's creator, so
    // this can be false while can_update_content is true.
    permissions["can_update_refs"] =
        !merged && may_change && core::access::may_change_pull_refs(repo_access::viewer_of(user), the_pull.created_by_id.value);
    // Open and Draft can be closed and only Closed can be reopened, so a merged pull reports false
    // for both.
    permissions["can_close"] = (status == models::RepoPullStatus::Open || status == models::RepoPullStatus::Draft) && may_change;
    permissions["can_reopen"] = status == models::RepoPullStatus::Closed && may_change;
    // Draft counts as not open here: a draft passes false to may_merge although it can be closed.
    permissions["can_merge"] = core::access::may_merge(*decision, status == models::RepoPullStatus::Open);
    // Exactly one of these two flags is true, as they test the same lookup. Neither looks at the
    // pull's status.
    permissions["can_create_review"] = !*mine;
    permissions["can_update_review"] = mine->has_value();

    boost::json::object pull_json = pull::pull_view(the_pull);
    pull_json["attachments"] = attachments_json(*pull_attachments);
    boost::json::object answer;
    answer["pull"] = std::move(pull_json);
    answer["reviews"] = std::move(review_items);
    if (my_review) answer["my_review"] = std::move(*my_review);
    else answer["my_review"] = nullptr;
    answer["permissions"] = std::move(permissions);
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::context
