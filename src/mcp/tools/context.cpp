/*
 * Turns a repository path given as text into the forms the tools need, and builds the answer of
 * the thread tool from it. split_repo_path is the one parser here: the locator and the REST base
 * path both switch on the kind it returns and answer the same error for an invalid path. The
 * thread tool passes one database executor through the repository lookup, the read check and each
 * attachment load. Failures travel as a ready ToolResult in the error side of ArgResult, so a
 * caller hands them on unchanged.
 */
#include "mcp/tools/context.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "db/content_attachment.hpp"
#include "db/enums.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "mcp/tools/access.hpp"

namespace mcp::tools {

namespace attachment_ops = ::ops::attachment_ops;

// Empty pieces count: "alice/" is a User path with an empty slug, while "/alice/app" has three
// pieces and is Invalid. "teams/core" has only two pieces, so it reads as the user "teams" with
// the repository "core".
RepoPath split_repo_path(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        // The piece is stored before this test, so the text after the last slash is kept too, and
        // an empty path gives one empty piece, which ends as Invalid.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.size() == 2) return RepoPath{RepoPath::Kind::User, std::string(pieces[0]), std::string(pieces[1])};
    // The first piece must be exactly "teams", in lower case; "a/b/c" falls through to Invalid.
    if (pieces.size() == 3 && pieces[0] == "teams") return RepoPath{RepoPath::Kind::Team, std::string(pieces[1]), std::string(pieces[2])};
    return RepoPath{};
}

ArgResult<::ops::RepoLocator> repo_locator(std::string_view path) {
    auto parsed = split_repo_path(path);
    switch (parsed.kind) {
        // The strings are moved out of the local parse result, which holds its own copies, so the
        // locator does not depend on the lifetime of `path`.
        case RepoPath::Kind::Team: return ::ops::RepoLocator{::ops::RepoLocator::Team{std::move(parsed.owner), std::move(parsed.slug)}};
        case RepoPath::Kind::User: return ::ops::RepoLocator{::ops::RepoLocator::User{std::move(parsed.owner), std::move(parsed.slug)}};
        case RepoPath::Kind::Invalid: break;
    }
    return std::unexpected(invalid_repo_path(path));
}

ToolResult invalid_repo_path(std::string_view path) {
    return error_result("Invalid repo path '" + std::string(path) + "'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'.");
}

ArgResult<std::string> repo_api_base_path(std::string_view path) {
    auto parsed = split_repo_path(path);
    switch (parsed.kind) {
        case RepoPath::Kind::Team: return "/api/v1/teams/" + parsed.owner + "/repos/" + parsed.slug;
        case RepoPath::Kind::User: return "/api/v1/users/" + parsed.owner + "/repos/" + parsed.slug;
        case RepoPath::Kind::Invalid: break;
    }
    return std::unexpected(invalid_repo_path(path));
}

}  // namespace mcp::tools

namespace mcp::tools::context {

namespace {

boost::json::array views_json(const std::vector<attachment_ops::AttachmentView>& views) {
    boost::json::array out;
    for (const auto& v : views) out.push_back(v.to_json());
    return out;
}

boost::json::object thread_json(const models::RepoThread& t, const std::vector<attachment_ops::AttachmentView>& attachments) {
    boost::json::object o = models::repo_thread::serialize_thread(t);
    // Set after serializing, so this list is the one that stands under the key; a target with no
    // attachments gets an empty array, not a missing member.
    o["attachments"] = views_json(attachments);
    return o;
}

boost::json::object reply_json(const models::RepoThreadReply& r, const std::vector<attachment_ops::AttachmentView>& attachments) {
    boost::json::object o = models::repo_thread::serialize_reply(r);
    o["attachments"] = views_json(attachments);
    return o;
}

}  // namespace

boost::asio::awaitable<ArgResult<models::Repo>> resolve_readable_repo(pg::Executor db, const models::User& user, std::string_view path) {
    auto repo = co_await access::find_repo_by_path(db, path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // The read check needs the row the lookup found, and the row is moved out only once the check
    // has passed.
    auto readable = co_await access::require_repo_read(db, *repo, user);
    if (!readable) co_return std::unexpected(std::move(readable.error()));
    co_return std::move(*repo);
}

boost::asio::awaitable<ArgResult<std::vector<attachment_ops::AttachmentView>>> load_attachments(
    pg::Executor db, const models::Repo& repo, const attachment_ops::AttachmentTargetSelection& target, const std::string& api_base_path) {
    // The selection is resolved within this repository first; the key of what was found, not the
    // numbers the caller gave, picks the attachment rows.
    auto loaded = co_await attachment_ops::load_target(db, repo, target);
    if (!loaded) co_return std::unexpected(op_error_result(loaded.error(), "load_attachments", "Internal error."));
    const models::AttachmentTarget key = loaded->key();
    auto rows = co_await models::content_attachment::list_for_target(db, key);
    if (!rows) co_return std::unexpected(db_error_result(rows.error()));
    std::vector<attachment_ops::AttachmentView> views;
    views.reserve(rows->size());
    for (auto& row : *rows) views.push_back(attachment_ops::attachment_hrefs(api_base_path, std::move(row)));
    co_return views;
}

// Each read needs the one before it: the repository's id finds the thread, and the thread's id
// finds the replies. The first failure ends the call with its error, so no partial thread is ever
// answered.
boost::asio::awaitable<ToolResult> get_thread_context(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto path = required_str(args, "repo");
    if (!path) co_return std::move(path.error());
    auto number = required_i32(args, "thread_number");
    if (!number) co_return std::move(number.error());
    // An owned copy kept for the whole coroutine, since the path is read again after several
    // suspensions.
    const std::string repo_path(*path);

    // Taken only after the arguments have read, so a malformed call uses no connection. It is
    // declared before the executor built on it and so outlives it.
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    pg::Executor db(*session);

    auto repo = co_await resolve_readable_repo(db, user, repo_path);
    if (!repo) co_return std::move(repo.error());
    // The number is looked up under the repository's id, after the read check, so a thread in a
    // repository the user may not read is never fetched.
    auto thread = co_await models::repo_thread::find_by_number(db, repo->id, *number);
    if (!thread) co_return db_error_result(thread.error());
    auto replies = co_await models::repo_thread::list_replies(db, thread->id);
    if (!replies) co_return db_error_result(replies.error());
    // Links follow the path as the caller wrote it: "alice/app" puts them under
    // "/api/v1/users/alice/repos/app".
    auto base_path = repo_api_base_path(repo_path);
    if (!base_path) co_return std::move(base_path.error());

    const attachment_ops::AttachmentTargetSelection thread_target{attachment_ops::AttachmentTargetSelection::Thread{*number}};
    auto thread_attachments = co_await load_attachments(db, *repo, thread_target, *base_path);
    if (!thread_attachments) co_return std::move(thread_attachments.error());

    boost::json::array reply_items;
    // Attachments load one reply at a time on the shared executor, so the items keep the order of
    // list_replies. A thread with 3 replies makes 4 loads in all, the thread's own included.
    for (const auto& reply : *replies) {
        const attachment_ops::AttachmentTargetSelection reply_target{
            attachment_ops::AttachmentTargetSelection::Reply{*number, reply.number}};
        auto attachments = co_await load_attachments(db, *repo, reply_target, *base_path);
        if (!attachments) co_return std::move(attachments.error());
        reply_items.push_back(reply_json(reply, *attachments));
    }
    boost::json::object answer;
    answer["thread"] = thread_json(*thread, *thread_attachments);
    answer["replies"] = std::move(reply_items);
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::context
