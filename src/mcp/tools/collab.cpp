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
#include "core/state.hpp"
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
#include "ops/reply.hpp"

namespace mcp::tools {

std::optional<std::int64_t> as_optional_i64(const boost::json::value* v) {
    if (v && v->is_int64()) return v->get_int64();
    return std::nullopt;
}

}  // namespace mcp::tools

namespace mcp::tools::collab {

namespace {

using ReviewStatus = models::RepoPullReviewStatus;

// A copy of a JSON value whose objects list their members in byte order of their keys.
boost::json::value sorted_copy(const boost::json::value& v) {
    if (const auto* a = v.if_array()) {
        boost::json::array out;
        for (const auto& e : *a) out.push_back(sorted_copy(e));
        return out;
    }
    if (const auto* o = v.if_object()) {
        std::vector<std::string> keys;
        for (const auto& kv : *o) keys.emplace_back(kv.key());
        std::sort(keys.begin(), keys.end());
        boost::json::object out;
        for (const auto& k : keys) out[k] = sorted_copy(o->at(k));
        return out;
    }
    return v;
}

// A text member when it is one, else nothing.
std::optional<std::string> optional_text(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Names in the new text that the old one did not have.
core::validation::Mentions added_mentions(std::string_view old_text, std::string_view new_text) {
    return core::validation::added_mentions(core::validation::extract_mentions(old_text),
                                            core::validation::extract_mentions(new_text));
}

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

// The tail every reply and review write shares: the item's own event behind a savepoint (a failed insert costs
// only the event), the events of the people and teams it mentions, then the commit and the publishing.
// An answer back means the write did not happen and is the refusal to give.
template <typename Emit>
boost::asio::awaitable<std::optional<ToolResult>> emit_commit_publish(
    pg::Transaction& tx, const core::state::AppState& state, const models::User& user, const models::Repo& repo,
    const std::optional<models::TeamSlug>& team_slug, const Emit& emit, const event_emit::MentionSource& subject,
    const core::validation::Mentions& mentions, std::string_view what, std::string_view failure) {
    pg::Executor db(tx);
    std::vector<models::Event> events;
    auto stored = co_await event_emit::behind_savepoint(db, emit);
    if (stored) events.push_back(std::move(*stored));
    auto mentioned = co_await event_emit::emit_mentions(db, user, repo, team_slug, subject, mentions);
    if (!mentioned) co_return db_error_result(mentioned.error());
    for (auto& e : *mentioned) events.push_back(std::move(e));
    const bool committed = co_await commit_then_publish(tx, state, std::move(events), what);
    if (!committed) co_return error_result(std::string(failure));
    co_return std::nullopt;
}

boost::json::object review_json(const models::RepoPullReview& review, const models::User& author, const models::User& viewer) {
    boost::json::object o;
    serialize_review_fields(o, review);
    o["created_by"] = user_object(author, viewer);
    return o;
}

// The repository, readable and not archived, and a pull of it the caller may see.
struct ReviewPlace {
    models::Repo repo;
    models::RepoPull pull;
};

boost::asio::awaitable<ArgResult<ReviewPlace>> open_pull(pg::Executor db, const models::User& user, const std::string& path,
                                                         std::int32_t number) {
    auto repo = co_await context::resolve_readable_repo(db, user, path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    if (repo->status == models::RepoStatus::Archived) co_return std::unexpected(error_result("Archived repos are read-only."));
    auto pull = co_await models::repo_pull::find_by_number(db, repo->id, number);
    if (!pull) co_return std::unexpected(db_error_result(pull.error()));
    auto visible = co_await access::require_pull_visible(db, *repo, *pull, user);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    co_return ReviewPlace{std::move(*repo), std::move(*pull)};
}

}  // namespace

ToolResult reply_result(const models::RepoThreadReply& r) {
    boost::json::object o;
    o["number"] = r.number;
    o["version"] = r.version;
    if (r.parent_reply_number) o["parent_reply_number"] = *r.parent_reply_number;
    o["kind"] = models::word(r.kind);
    o["status"] = models::word(r.status);
    o["is_deleted"] = r.is_deleted;
    o["body"] = r.body;
    // Stored by the database as JSON, so it reads back; a value that would not is written as null.
    boost::system::error_code ec;
    auto links = boost::json::parse(r.links.text, ec);
    o["links"] = ec ? boost::json::value() : sorted_copy(links);
    o["created_by_uuid"] = r.created_by_uuid.value.to_string();
    o["created_by_username"] = r.created_by_username.value;
    o["created_at"] = base::time::format_rfc3339(r.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(r.updated_at.value);
    return text_result(base::json::write(o));
}

ArgResult<models::RepoThreadReplyKind> parse_reply_kind(std::string_view text) {
    for (auto k : models::all_values<models::RepoThreadReplyKind>())
        if (models::word(k) == text) return k;
    return std::unexpected(error_result(fmt::format("Invalid reply kind '{}'.", text)));
}

ArgResult<models::RepoThreadReplyStatus> parse_reply_status(std::string_view text) {
    for (auto s : models::all_values<models::RepoThreadReplyStatus>())
        if (models::word(s) == text) return s;
    return std::unexpected(error_result(fmt::format("Invalid reply status '{}'. Expected one of: open, accepted, rejected.", text)));
}

ArgResult<models::RepoPullReviewStatus> parse_review_status(std::string_view text) {
    for (auto s : {ReviewStatus::Open, ReviewStatus::Approved, ReviewStatus::Changes, ReviewStatus::Closed})
        if (models::word(s) == text) return s;
    return std::unexpected(error_result(fmt::format("Invalid pull review status '{}'.", text)));
}

boost::asio::awaitable<ToolResult> create_reply(const boost::json::value* args, const core::state::AppState& state,
                                                const models::User& user) {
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
    if (auto text = optional_text(args, "status")) {
        auto status = parse_reply_status(*text);
        if (!status) co_return std::move(status.error());
        content.status = *status;
    }
    if (const auto* links = member(args, "links")) content.links = pg::Json{boost::json::serialize(*links)};
    auto locator = repo_locator(*repo_arg);
    if (!locator) co_return std::move(locator.error());

    const ::ops::reply::CreateInput input{parent, std::move(content)};
    auto created = co_await ::ops::reply::create(state, user, *locator, *thread_number, input);
    if (!created) co_return op_error_result(created.error(), "create_reply", "Failed to create reply.");
    co_return reply_result(*created);
}

boost::asio::awaitable<ToolResult> update_reply(const boost::json::value* args, const core::state::AppState& state,
                                                const models::User& user) {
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
    std::optional<pg::Json> links;
    if (const auto* v = member(args, "links")) links = pg::Json{boost::json::serialize(*v)};
    auto locator = repo_locator(*repo_arg);
    if (!locator) co_return std::move(locator.error());

    const ::ops::reply::UpdateInput input{kind, status, body, std::move(links)};
    auto written = co_await ::ops::reply::update(state, user, *locator, *thread_number, *reply_number, input);
    if (!written) co_return op_error_result(written.error(), "update_reply", "Failed to update reply.");
    co_return reply_result(*written);
}

boost::asio::awaitable<ToolResult> create_pull_review(const boost::json::value* args,
                                                      const core::state::AppState& state, const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    auto status_arg = required_str(args, "status");
    if (!status_arg) co_return std::move(status_arg.error());
    auto status = parse_review_status(*status_arg);
    if (!status) co_return std::move(status.error());
    auto body_arg = required_str(args, "body");
    if (!body_arg) co_return std::move(body_arg.error());
    const std::string body(*body_arg);

    std::optional<ReviewPlace> place;
    {
        auto session = co_await state.db->session();
        if (!session) co_return error_result("Internal error.");
        pg::Executor db(*session);
        auto opened = co_await open_pull(db, user, read->repo, read->pull_number);
        if (!opened) co_return std::move(opened.error());
        place = std::move(*opened);
    }

    pg::Executor pool(state.db);
    auto tx = co_await pool.begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    auto created = co_await models::repo_pull_review::create(db, place->pull.id, user.id, *status, body);
    if (!created) {
        if (created.error().is(models::DbError::Kind::Constraint) && created.error().constraint_name() == "unique_repo_pull_review_user")
            co_return error_result("You have already reviewed this pull. Use 'update_pull_review' to change your existing review.");
        co_return db_error_result(created.error());
    }

    const auto team_slug = access::team_slug_of(read->repo);
    const models::Repo& repo = place->repo;
    const models::RepoPull& the_pull = place->pull;
    const models::RepoPullReview& review = *created;
    auto emit = [&](pg::Executor sp) {
        return event_emit::emit_pull_review(sp, "pull-review-created", user, repo, the_pull, review, team_slug);
    };
    const auto mentions = core::validation::extract_mentions(review.body);
    const event_emit::MentionSource subject{event_emit::MentionSource::PullReview{&the_pull, &review}};
    auto failed = co_await emit_commit_publish(*tx, state, user, repo, team_slug, emit, subject, mentions,
                                               "create_pull_review", "Failed to create pull review.");
    if (failed) co_return std::move(*failed);
    co_return text_result(base::json::write(review_json(review, user, user)));
}

boost::asio::awaitable<ToolResult> update_pull_review(const boost::json::value* args,
                                                      const core::state::AppState& state, const models::User& user) {
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    const auto* uuid_member = member(args, "review_uuid");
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

    std::optional<ReviewPlace> place;
    std::optional<models::User> author;
    std::string old_body;
    std::optional<models::RepoPullReview> review;
    {
        auto session = co_await state.db->session();
        if (!session) co_return error_result("Internal error.");
        pg::Executor db(*session);
        auto opened = co_await open_pull(db, user, read->repo, read->pull_number);
        if (!opened) co_return std::move(opened.error());
        auto found = co_await models::repo_pull_review::find_by_uuid(db, *review_uuid);
        if (!found) co_return db_error_result(found.error());
        if (found->repo_pull_id != opened->pull.id) co_return error_result("Review not found for this pull.");
        if (found->created_by_id != user.id && !user.is_staff.value) co_return error_result("You can only update your own reviews.");
        if (found->created_by_id == user.id) {
            author = user;
        } else {
            auto loaded = co_await models::user::find_by_id(db, found->created_by_id);
            if (!loaded) co_return db_error_result(loaded.error());
            author = std::move(*loaded);
        }
        old_body = found->body;
        review = std::move(*found);
        place = std::move(*opened);
    }

    pg::Executor pool(state.db);
    auto tx = co_await pool.begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    auto updated = co_await models::repo_pull_review::update(db, review->id, status, body);
    if (!updated) co_return db_error_result(updated.error());

    const auto team_slug = access::team_slug_of(read->repo);
    const models::Repo& repo = place->repo;
    const models::RepoPull& the_pull = place->pull;
    const models::RepoPullReview& changed = *updated;
    auto emit = [&](pg::Executor sp) {
        return event_emit::emit_pull_review(sp, "pull-review-updated", user, repo, the_pull, changed, team_slug);
    };
    const auto mentions = added_mentions(old_body, body.value_or(old_body));
    const event_emit::MentionSource subject{event_emit::MentionSource::PullReview{&the_pull, &changed}};
    auto failed = co_await emit_commit_publish(*tx, state, user, repo, team_slug, emit, subject, mentions,
                                               "update_pull_review", "Failed to update pull review.");
    if (failed) co_return std::move(*failed);
    co_return text_result(base::json::write(review_json(changed, *author, user)));
}

}  // namespace mcp::tools::collab
