// One reply's view and fragment, for the answers that change or show a single reply: the same view the thread
// page builds for each of its replies, read for this reply alone.
#include <algorithm>

#include "core/repo_dir.hpp"
#include "db/content_attachment.hpp"
#include "db/repo_pull.hpp"
#include "face/state.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/reply_pages.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

WebError db_failure(models::DbError e) { return error::from_db_error(std::move(e)); }

}  // namespace

WebError missing_reply(std::int64_t number) {
    return WebError(WebError::Kind::NotFound, "repo thread reply '" + std::to_string(number) + "' not found");
}

WebTask<boost::json::object> build_reply_view(const core::state::AppState& state, const ReplyFragmentContext& in,
                                              const models::RepoThreadReply& reply) {
    // The context and thread pointers are dereferenced without a test, so the caller sets both and
    // keeps them alive until this task has finished.
    const RepoContext& context = *in.context;
    const models::RepoThread& thread = *in.thread;
    const models::Repo& repo = context.repo;
    // The queries below take a list of reply numbers; a list of one makes them answer for this
    // reply alone.
    const std::vector<std::int32_t> numbers{reply.number};

    ReplyViewContext x;
    x.repo_path = context.repo_path;
    x.thread_number = thread.number;
    x.csrf_token = in.csrf_token;
    x.viewer = in.viewer;
    x.reply_root = in.view.reply_root;
    x.sort = in.view.sort;
    // A view that names no page or size falls back to page 1 with 20 replies per page.
    x.page = in.view.page.value_or(1);
    x.per_page = in.view.per_page.value_or(20);
    x.next = in.next;
    x.decision = context.decision;

    auto counts = co_await models::repo_thread::count_children(state.db, thread.id, numbers);
    if (!counts) co_return std::unexpected(db_failure(std::move(counts.error())));
    for (const auto& c : *counts) x.child_counts[c.parent_reply_number] = c.child_count;
    // A reply still at version 1 skips this query, and its number then has no entry in x.versions.
    if (reply.version > 1) {
        auto versions = co_await models::repo_thread::list_version_numbers(state.db, thread.id, numbers);
        if (!versions) co_return std::unexpected(db_failure(std::move(versions.error())));
        for (const auto& v : *versions) x.versions[v.number].push_back(v.version);
    }
    auto attached = co_await models::content_attachment::list_for_replies(state.db, thread.id, numbers);
    if (!attached) co_return std::unexpected(db_failure(std::move(attached.error())));
    // With a single reply asked for there is nothing to group by, so only the detail of each row
    // is kept.
    std::vector<models::ContentAttachmentDetail> rows;
    for (auto& a : *attached) rows.push_back(std::move(a.detail));
    // A deleted thread counts here just as a deleted reply does: either one alone makes the flag
    // true.
    const auto rights = attachments::created_section_rights(repo, reply.created_by_id, thread.is_deleted || reply.is_deleted, in.viewer);
    x.attachments[reply.number] =
        attachments::section_value("Reply r" + std::to_string(reply.number), x.next, attachments::TargetRef{thread.number, reply.number},
                                   context.repo_path, in.viewer, rights, repo, rows);

    // The pulls the reply links, as far as the viewer may see them: the thread page's rule, the pull pages' own.
    const auto links = parse_reply_links(reply.links);
    const auto pull_numbers = linked_pull_numbers(links);
    std::vector<models::RepoPull> seen;
    if (!pull_numbers.empty()) {
        auto pulls = co_await models::repo_pull::find_by_numbers(state.db, repo.id, pull_numbers);
        if (!pulls) co_return std::unexpected(db_failure(std::move(pulls.error())));
        // A linked pull is kept when it is public, when the signed-in viewer created it, or when
        // the access decision is on the owner side. Dropped pulls never enter by_number, so the
        // link views are built without them.
        for (auto& p : *pulls) {
            const bool author = in.viewer && p.created_by_id == in.viewer->id;
            if (p.visibility == models::RepoPullVisibility::Public || author || core::access::owner_side(context.decision))
                seen.push_back(std::move(p));
        }
    }
    // The map holds pointers into seen, so it is filled only once seen has stopped growing; a
    // later push_back could move the elements and leave the pointers dangling.
    PullsByNumber by_number;
    for (const auto& p : seen) by_number[p.number] = &p;
    // Only a commit link makes the job below open the repository on disk. Without one git_repo
    // stays null, and reference_link_views is given a null pointer.
    const bool has_commit_link = std::any_of(links.begin(), links.end(), [](const ReplyLink& l) { return l.kind == "commit"; });
    {
        const std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
        const auto* r = &reply;
        // The job captures locals by reference and writes into x, which works because the co_await
        // below keeps this frame waiting until the job is done.
        auto build = [&] {
            git::RepoPtr git_repo;
            if (has_commit_link) git_repo = git::open_bare(dir);
            x.link_views[r->id.value] = reference_link_views(context.repo_path, repo.default_branch, git_repo.get(), by_number, r->links);
        };
        // Opening the repository and reading commits are synchronous, so they run on the blocking
        // pool and not on the thread that drives this coroutine.
        co_await runtime::run_blocking(build);
    }
    co_return reply_views(reply, {}, x);
}

WebTask<ThreadPicker> load_thread_picker(const core::state::AppState& state, const models::Repo& repo,
                                         const std::optional<models::User>& viewer) {
    ThreadPicker out;
    // The early return below leaves the choices empty and can_upload false. It also guarantees
    // that viewer holds a value where it is dereferenced further down.
    out.enabled = viewer && repo.status != models::RepoStatus::Archived;
    if (!out.enabled) co_return out;
    auto listed = co_await attachments::list_attachable_uploads(state, repo);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    out.choices = std::move(*listed);
    auto may = co_await attachments::viewer_can_upload(state, repo, *viewer);
    if (!may) co_return std::unexpected(std::move(may.error()));
    out.can_upload = *may;
    co_return out;
}

void thread_picker_keys(boost::json::object& c, const ThreadPicker& picker, std::uint64_t max_upload_size) {
    c["attachment_picker_enabled"] = picker.enabled;
    c["attachment_picker_can_upload"] = picker.can_upload;
    c["attachment_picker_uploads"] = picker.choices.entries;
    // The limit goes in as decimal text, not as a JSON number: 1048576 becomes "1048576".
    c["attachment_picker_max_upload_size"] = std::to_string(max_upload_size);
}

// This is a plain function and cannot await a query, so the thread, viewer, picker and reply view
// must all be loaded beforehand. The reply view is the object build_reply_view returns.
PageResult render_reply_fragment(const core::state::AppState& state, const ReplyFragmentContext& x, const boost::json::object& reply_view) {
    const RepoContext& context = *x.context;
    boost::json::object c;
    c["repo_path"] = context.repo_path;
    c["repo"] = models::repo::serialize_repo(context.repo);
    // The current_user key is set either way, with null for a signed-out viewer.
    if (x.viewer) c["current_user"] = models::user::serialize_user(*x.viewer);
    else c["current_user"] = nullptr;
    c["csrf_token"] = x.csrf_token;
    c["thread"] = thread_value(*x.thread);
    c["reply"] = reply_view;
    // Without a picker its four keys are left out altogether, not set to false or empty.
    if (x.picker) thread_picker_keys(c, *x.picker, state.uploads_max_size);
    threads::linkify_keys(c, context);
    return render_page(state.templates, "repo/partials/thread_reply_fragment.html",
                       tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace web::repo
