// The thread page: the thread, a page of its replies as a tree (or the branch under a focused reply), the pulls
// its replies link, the attachments of the thread and every shown reply, and the forms. Replies are read a
// page at a time with a cap on the rows under them; versions, attachments and child counts of all shown
// replies are read in one statement each.
#include <algorithm>
#include <set>

#include "base/unicode.hpp"
#include "core/repo_dir.hpp"
#include "db/content_attachment.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/reply_pages.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/thread_values.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

// Levels loaded under each reply of the page, and the most rows the page reads for them in all.
constexpr std::int32_t kSubtreeDepth = 6;
// Shared by all the roots of one page, not granted to each. The same number decides
// subtree_truncated further down, so the query limit and that test change together.
constexpr std::int64_t kSubtreeRows = 1000;

// Gives one answer for a reply that was never there and for a deleted one with nothing below it,
// so the page doesn't tell the two apart.
WebError reply_not_found(std::int32_t number) {
    return WebError(WebError::Kind::NotFound, "repo thread reply '" + std::to_string(number) + "' not found");
}

WebError db_failure(models::DbError e) { return error::from_db_error(std::move(e)); }

// An absent value becomes JSON null, while a present but empty string stays "", so the template
// can tell them apart.
boost::json::value opt_text(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return boost::json::value(*v);
}

// The reply the page focuses: the asked version when one is named (live only), else the current one, which
// must still be visible.
WebTask<models::RepoThreadReply> load_focus(const core::state::AppState& state, const models::RepoThread& thread, std::int32_t number,
                                            std::optional<std::int32_t> version) {
    if (version) {
        auto row = co_await models::repo_thread::find_reply_version(state.db, thread.id, number, *version);
        if (!row) {
            if (row.error().is(models::DbError::Kind::NotFound))
                co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo thread reply '" + std::to_string(number) + "' v" +
                                                                                 std::to_string(*version) + " not found"));
            co_return std::unexpected(db_failure(std::move(row.error())));
        }
        // The version's place in the tree is the reply's; its parent as the current row gives it.
        auto current = co_await models::repo_thread::find_reply(state.db, thread.id, number);
        // This lookup may fail without failing the page: the version row is then returned with the
        // id_path and parent it was read with. When it succeeds, the depth and the parent lookup
        // of the page follow the reply's current place.
        if (current) {
            row->id_path = current->id_path;
            row->parent_reply_number = current->parent_reply_number;
        }
        co_return std::move(*row);
    }
    auto row = co_await models::repo_thread::find_reply(state.db, thread.id, number);
    if (!row) {
        if (row.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(reply_not_found(number));
        co_return std::unexpected(db_failure(std::move(row.error())));
    }
    // A deleted reply can still be focused while it has descendants, because the branch under it
    // would otherwise be unreachable by this address. With none left it is answered as not found.
    if (row->is_deleted) {
        auto below = co_await models::repo_thread::has_descendants(state.db, thread.id, number);
        if (!below) co_return std::unexpected(db_failure(std::move(below.error())));
        if (!*below) co_return std::unexpected(reply_not_found(number));
    }
    co_return std::move(*row);
}

// Depth is the number of dots in the path: "4" gives 0, "4.9.15" gives 2. An empty path also gives
// 0, the same as a top-level reply.
std::size_t depth_of(std::string_view id_path) {
    return id_path.empty() ? 0 : static_cast<std::size_t>(std::count(id_path.begin(), id_path.end(), '.'));
}

// What thread_page has parsed from the request before the body runs. The number is the thread's,
// not a reply's; a focused reply comes in view.reply_root. The view holds the page and size as
// asked, paging the values in force.
struct PageInput {
    std::int32_t number = 0;
    ThreadViewQuery view;
    core::paging::Paging paging;
    std::string csrf;
};

// Reads first, builds after: each read that must succeed returns its error at once, and
// ReplyViewContext is filled step by step before any reply is turned into JSON. The parameters are
// references, so the caller has to keep them alive until the coroutine ends.
PageTask thread_page_body(const core::state::AppState& state, const RequestContext& ctx, const RepoContext& context, const PageInput& in) {
    const auto& repo = context.repo;
    const auto& viewer = context.viewer;
    auto thread = co_await load_thread(state, repo, in.number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    const ThreadViewQuery& view = in.view;
    std::optional<models::RepoThreadReply> focus;
    if (view.reply_root) {
        auto loaded = co_await load_focus(state, *thread, *view.reply_root, view.version);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        focus = std::move(*loaded);
    }
    const ReplySort sort = reply_sort_of(view.sort);
    const std::uint32_t page = in.paging.page();
    const std::uint32_t per_page = in.paging.page_size();

    // The page of replies: the focus's children in number order, or the top-level replies in the sort. What
    // the page needs of the whole thread (the summary, the linked pulls, the top-level order) is one pass.
    models::ThreadListSort order = models::ThreadListSort::ActivityDesc;
    // Sorts not named here keep the ActivityDesc default set above. The order matters to the
    // top-level list alone; under a focus the children come from another query that takes no sort.
    if (sort == ReplySort::Activity) order = models::ThreadListSort::Activity;
    else if (sort == ReplySort::Created) order = models::ThreadListSort::Created;
    else if (sort == ReplySort::CreatedDesc) order = models::ThreadListSort::CreatedDesc;
    // The last argument is false under a focus, since the top-level replies aren't wanted then.
    // The call is still made for the summary and the pull targets, which cover the whole thread.
    auto overview = co_await models::repo_thread::thread_page_overview(state.db, thread->id, page, per_page, order, !focus);
    if (!overview) co_return std::unexpected(db_failure(std::move(overview.error())));
    // Only the replies are moved out here. The pull targets and the summary stay in overview and
    // are picked up later, so overview has to live on.
    models::DbResult<std::vector<models::RepoThreadReply>> rows = std::move(overview->replies);
    if (focus) rows = co_await models::repo_thread::list_child_replies(state.db, thread->id, focus->number, page, per_page);
    if (!rows) co_return std::unexpected(db_failure(std::move(rows.error())));
    // From here the page's rows are in reply_page.results, next to the links to the next and
    // previous page; rows is moved from and not read again.
    auto reply_page = in.paging.fill(std::move(*rows));

    std::vector<models::RepoThreadReply> subtree;
    if (!reply_page.results.empty()) {
        std::vector<std::int32_t> roots;
        for (const auto& r : reply_page.results) roots.push_back(r.number);
        // The result has to contain the roots themselves as well as what is below them: the tree
        // and the shown list are built from subtree, and the rows of reply_page are never added to
        // either.
        auto loaded = co_await models::repo_thread::list_reply_subtrees(state.db, thread->id, roots, kSubtreeDepth, kSubtreeRows);
        if (!loaded) co_return std::unexpected(db_failure(std::move(loaded.error())));
        subtree = std::move(*loaded);
    }
    std::optional<models::RepoThreadReply> parent;
    if (focus && focus->parent_reply_number) {
        auto ancestors = co_await models::repo_thread::list_reply_ancestors(state.db, thread->id, focus->number);
        if (!ancestors) co_return std::unexpected(db_failure(std::move(ancestors.error())));
        // The last ancestor is taken as the direct parent, which relies on the list running from
        // the top of the thread downwards.
        if (!ancestors->empty()) parent = ancestors->back();
    }

    // Every reply the answer shows: the tree, and the focus with its parent.
    std::vector<const models::RepoThreadReply*> shown;
    // These are pointers into subtree, focus and parent. None of the three may be resized,
    // reassigned or moved from while shown is in use, which lasts until the reference links are
    // built.
    for (const auto& r : subtree) shown.push_back(&r);
    if (focus) shown.push_back(&*focus);
    if (parent) shown.push_back(&*parent);
    std::vector<std::int32_t> numbers, multi_version;
    for (const auto* r : shown) {
        numbers.push_back(r->number);
        // Rows at version 1 are left out of the versions query and so add nothing to x.versions.
        if (r->version > 1) multi_version.push_back(r->number);
    }

    ReplyViewContext x;
    x.repo_path = context.repo_path;
    x.thread_number = thread->number;
    x.csrf_token = in.csrf;
    x.viewer = viewer;
    x.reply_root = view.reply_root;
    x.sort = view.sort;
    x.page = page;
    x.per_page = per_page;
    // The address of this view, reused as the return target of the forms and attachment sections
    // and for sign-in. It carries the page and size as the request gave them, so values left out
    // stay out, and it does not carry the asked version.
    x.next = thread_href(context.repo_path, thread->number, view.reply_root, view.sort, view.page, view.per_page);
    x.focus = focus.has_value();
    if (focus) x.focus_depth = depth_of(focus->id_path);
    x.decision = context.decision;

    std::vector<models::ContentAttachmentDetail> thread_attachments;
    std::vector<std::string> pull_targets;
    std::optional<models::ThreadReplySummary> summary;
    {
        if (!numbers.empty()) {
            // Counted by a query of its own, because the subtree is cut by depth and by rows:
            // counting the loaded children could come out too low for replies at the edge.
            auto counts = co_await models::repo_thread::count_children(state.db, thread->id, numbers);
            if (!counts) co_return std::unexpected(db_failure(std::move(counts.error())));
            for (const auto& c : *counts) x.child_counts[c.parent_reply_number] = c.child_count;
            auto attached = co_await models::content_attachment::list_for_replies(state.db, thread->id, numbers);
            if (!attached) co_return std::unexpected(db_failure(std::move(attached.error())));
            std::map<std::int32_t, std::vector<models::ContentAttachmentDetail>> by_reply;
            for (auto& a : *attached) by_reply[a.reply_number].push_back(std::move(a.detail));
            for (const auto* r : shown) {
                // A reply in a deleted thread is treated as deleted too, even when its own row is
                // not.
                const auto rights =
                    attachments::created_section_rights(repo, r->created_by_id, thread->is_deleted || r->is_deleted, viewer);
                // Every shown reply gets a section, since by_reply[...] yields an empty list for
                // one without attachments. For reply 12 the title is "Reply r12" and the return
                // address ends in "#reply-12", which leads back to that reply.
                x.attachments[r->number] = attachments::section_value(
                    "Reply r" + std::to_string(r->number), x.next + "#reply-" + std::to_string(r->number),
                    attachments::TargetRef{thread->number, r->number}, context.repo_path, viewer, rights, repo, by_reply[r->number]);
            }
        }
        if (!multi_version.empty()) {
            // A failure leaves the replies without their version links.
            auto versions = co_await models::repo_thread::list_version_numbers(state.db, thread->id, multi_version);
            if (versions)
                for (const auto& v : *versions) x.versions[v.number].push_back(v.version);
        }
        pull_targets = std::move(overview->pull_targets);
        summary = overview->summary;
    }

    // Linked pulls: those the viewer may see, by the pull pages' rule (pull_visibility.hpp): others' private
    // pulls show to who stands in the repository (staff, its owner, its team's members), archived or not, as
    // their pages open to them.
    std::set<std::int32_t> pull_numbers;
    // Targets are text, and those that don't read as a number are dropped. The set removes repeats
    // and orders the rest: "7", " 7 " and "3" end as 3, 7.
    for (const auto& t : pull_targets)
        if (auto n = read_link_number(base::unicode::trim(t))) pull_numbers.insert(*n);
    const std::vector<std::int32_t> pull_list(pull_numbers.begin(), pull_numbers.end());
    auto pulls = co_await models::repo_pull::find_by_numbers(state.db, repo.id, pull_list);
    if (!pulls) co_return std::unexpected(db_failure(std::move(pulls.error())));
    std::vector<models::RepoPull> seen;
    for (const auto& p : *pulls) {
        // Without a signed-in viewer this is false, so authorship opens no private pull to a
        // visitor.
        const bool author = viewer && p.created_by_id == viewer->id;
        if (p.visibility == models::RepoPullVisibility::Public || author || core::access::owner_side(context.decision)) seen.push_back(p);
    }
    // Sorting has to come before the loop below, which stores the addresses of the elements in
    // by_number. After that, seen must not be sorted, grown or copied away while by_number is
    // used.
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    PullsByNumber by_number;
    boost::json::array linked_pulls;
    for (const auto& p : seen) {
        // Filled from the filtered list, so a reply's link to a pull the viewer may not see finds
        // no entry here.
        by_number[p.number] = &p;
        linked_pulls.push_back(boost::json::object{{"number", p.number},
                                                   {"title", p.title},
                                                   {"status", models::word(p.status)},
                                                   {"href", context.repo_path + "/pulls/" + std::to_string(p.number)}});
    }

    // Reference links; the bare repository is opened only when a shown reply links a commit.
    const bool has_commit_link = std::any_of(shown.begin(), shown.end(), [](const auto* r) {
        auto links = parse_reply_links(r->links);
        return std::any_of(links.begin(), links.end(), [](const ReplyLink& l) { return l.kind == "commit"; });
    });
    {
        const std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
        // The lambda works on this coroutine's locals by reference; awaiting it keeps them alive
        // and means x is not touched from two sides at once. The repository handle is opened and
        // released inside it, and is null when no shown reply links a commit. link_views is keyed
        // by row id, unlike the other maps of x, which use the reply number.
        auto build = [&] {
            git::RepoPtr git_repo;
            if (has_commit_link) git_repo = git::open_bare(dir);
            for (const auto* r : shown)
                x.link_views[r->id.value] =
                    reference_link_views(context.repo_path, repo.default_branch, git_repo.get(), by_number, r->links);
        };
        co_await runtime::run_blocking(build);
    }

    // The tree, grouped by parent in the subtree's order.
    ReplyParentMap by_parent;
    for (const auto& r : subtree) {
        std::optional<std::int32_t> key = r.parent_reply_number;
        // The focus is rendered in reply_context, so it must not appear in the tree again.
        if (focus && r.number == focus->number) continue;
        by_parent[key].push_back(r);
    }
    std::optional<std::int32_t> start;
    if (focus) start = focus->number;
    // Starts at the children of the focus, or at the replies without a parent. With focus 5, reply
    // 8 under 5 and reply 9 under 8, the map holds 5: [8] and 8: [9], and the walk starts at 5. x
    // must be complete by now: counts, attachments, versions and links.
    boost::json::array replies = build_reply_nodes(by_parent, start, x);
    boost::json::value reply_context = nullptr;
    if (focus) {
        boost::json::value parent_view = nullptr;
        // The parent and the focus are given no children here; the focus's children are already
        // the tree in "replies".
        if (parent) parent_view = reply_views(*parent, {}, x);
        reply_context = boost::json::object{
            {"back_href", thread_href(context.repo_path, thread->number, std::nullopt, view.sort, std::nullopt, std::nullopt)},
            {"parent_reply", std::move(parent_view)},
            {"focused_reply", reply_views(*focus, {}, x)},
            {"focused_kind", models::word(focus->kind)}};
    }
    std::optional<std::int32_t> top_parent;
    // A deleted focus is not offered as a parent: the form then carries none, as on the page
    // without a focus, though it keeps the reply root.
    if (focus && !focus->is_deleted) top_parent = focus->number;
    auto top_form = reply_form(in.csrf, top_parent, view.reply_root, view.sort, page, per_page, x.next);
    if (viewer) top_form["form_once"] = form_once::fresh();

    // The thread's own rights, attachments and upload picker.
    const ThreadRights rights = thread_rights(context, *thread);
    const std::vector<models::ContentAttachmentDetail> none_attached;
    auto thread_rows = co_await models::content_attachment::list_for_target(state.db, models::AttachmentTarget{.thread_id = thread->id});
    if (!thread_rows) co_return std::unexpected(db_failure(std::move(thread_rows.error())));
    auto thread_section = attachments::section_value(
        "Thread #" + std::to_string(thread->number), x.next, attachments::TargetRef{thread->number, std::nullopt}, context.repo_path,
        viewer, attachments::created_section_rights(repo, thread->created_by_id, thread->is_deleted, viewer), repo, *thread_rows);
    auto picker = co_await load_thread_picker(state, repo, viewer);
    if (!picker) co_return std::unexpected(std::move(picker.error()));
    boost::json::value pending = nullptr;
    // Stays null for a visitor who isn't signed in.
    if (viewer) pending = attachments::picker_fields(picker->choices, picker->can_upload, state.uploads_max_size, {}, {}, false);

    const auto lifecycle = thread_lifecycle(*thread, summary ? &*summary : nullptr);
    // Flash messages are taken after the last read that can return an error, so a failed load
    // doesn't use them up before anyone has seen them.
    std::optional<std::string> notice = flash::take_flash(*ctx.session, "repo_thread_notice");
    std::optional<std::string> flash_error = flash::take_flash(*ctx.session, "repo_thread_error");
    const auto refused_section = attachments::take_refused_section(*ctx.session);
    std::optional<std::string> signin_target = session::local_redirect_target(x.next);

    boost::json::object c;
    threads::frame_keys(c, context, "thread", in.csrf);
    c["signin_href"] = session::path_with_next("/signin", signin_target);
    c["thread"] = thread_value(*thread);
    c["thread_creator"] = thread->created_by_username.value;
    c["thread_creator_href"] = "/" + thread->created_by_username.value;
    c["thread_lifecycle"] = thread_lifecycle_value(lifecycle);
    // Counts the pulls left after the visibility filter, so the line doesn't reveal that hidden
    // ones exist.
    c["thread_summary_line"] = thread_summary_line(*thread, lifecycle.reply_count, seen.size());
    c["linked_pulls"] = std::move(linked_pulls);
    c["notice"] = opt_text(notice);
    c["error"] = opt_text(flash_error);
    c["attachment_refused"] = attachments::refused_section_value(refused_section, flash_error);
    c["thread_attachments"] = std::move(thread_section);
    thread_picker_keys(c, *picker, state.uploads_max_size);
    c["pending_attachments"] = std::move(pending);
    c["thread_can_edit"] = rights.can_edit;
    c["thread_can_update_metadata"] = rights.can_update_metadata;
    c["thread_can_delete"] = rights.can_delete;
    c["thread_edit_href"] = context.repo_path + "/threads/" + std::to_string(thread->number) + "/edit";
    c["thread_delete_href"] = context.repo_path + "/threads/" + std::to_string(thread->number) + "/delete";
    if (focus) c["reply_root"] = reply_version_value(*focus);
    else c["reply_root"] = nullptr;
    c["reply_context"] = std::move(reply_context);
    c["query"] = view_query_value(view);
    c["reply_sort"] = reply_sort_name(sort);
    // The page and size in force, whereas "query" above repeats what the request asked for.
    c["reply_paging"] = boost::json::object{{"page_num", page}, {"per_page", per_page}};
    boost::json::array page_rows;
    // The page's own rows as a flat list, without their subtrees; "replies" holds the nested tree.
    for (const auto& r : reply_page.results) page_rows.push_back(reply_version_value(r));
    c["reply_page"] = boost::json::object{
        {"next", opt_text(reply_page.next)}, {"previous", opt_text(reply_page.previous)}, {"results", std::move(page_rows)}};
    c["replies"] = std::move(replies);
    // Tells of the row cap, not of the depth limit. 999 rows give false; exactly 1000 give true,
    // even if nothing was left out.
    c["subtree_truncated"] = static_cast<std::int64_t>(subtree.size()) >= kSubtreeRows;
    c["top_reply_form"] = std::move(top_form);
    threads::linkify_keys(c, context);
    co_return render_page(state.templates, "repo/thread.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace

// Parses the path, query and paging before the repository is looked up, so a malformed request is
// answered without that read. Those parse errors are returned as finished responses, the others as
// errors for the caller to turn into a page.
PageTask thread_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto view = thread_view_query(req);
    if (!view) co_return view.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<std::string> target = session::own_target(*ctx);
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // Kept as a named local, like ctx and context, because thread_page_body holds references to
    // all three across its suspensions; the co_await below keeps this frame alive until it is
    // done.
    const PageInput in{*number, std::move(*view), std::move(*paging), std::move(*token)};
    PageResult result = co_await thread_page_body(state, *ctx, *context, in);
    co_return result;
}

}  // namespace web::repo
