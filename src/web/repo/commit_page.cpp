// The commit page (message, author, time, parents, the changed files with their counts, the first file's
// rows and the threads that link to the commit) and one changed file's diff of a commit, served as a
// fragment. Both compare the commit with its first parent; the Git work runs on the blocking pool.
#include "core/clone_url.hpp"
#include "db/repo_thread.hpp"
#include "face/state.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/repo/context.hpp"
#include "web/repo/diff_view.hpp"
#include "web/repo/history_pages.hpp"
#include "web/repo/explorer/frame.hpp"
#include "web/repo/history_values.hpp"
#include "web/repo/page.hpp"
#include "web/repo/pull_heads.hpp"
#include "web/repo/revisions.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

// What the blocking render of the commit page needs, gathered beforehand by commit_body. `page`
// and `state` are borrowed, must be set before the render and must outlive it; the other fields
// are owned here.
struct CommitPageInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    std::string oid;
    std::string clone_url;
    std::string csrf_token;
    std::vector<ThreadRef> linked_threads;
    std::vector<std::string> pull_heads;
};

// Each step needs the one before: the URL's id is resolved to a commit id, that to a commit, that
// to its root tree, and the first failure is returned as the page's error. Nothing here awaits, so
// whatever comes from the database has to be in the input already.
PageResult render_commit_page(const CommitPageInput& in) {
    git_repository* repo = in.page->git_repo.get();
    const RepoContext& ctx = in.page->context;
    auto id = visible_commit_id(repo, in.oid, in.pull_heads);
    if (!id) return std::unexpected(std::move(id.error()));
    auto commit = commit_tree(repo, *id);
    if (!commit) return std::unexpected(std::move(commit.error()));
    // A borrowed pointer: `commit` owns the object and has to stay in scope for as long as `c` is
    // read, which is down to the last keys below.
    git_commit* c = commit->get();
    auto tree = commit_root_tree(c);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // The base is not checked as the commit's own tree is. It goes to compare_trees as it comes, a
    // null pointer included, so a commit with no parent still gets a page.
    git::TreePtr base = first_parent_tree(c);

    const std::string commit_id = id->hex();
    // The first eight hex digits, for display: an id starting "3f2a91c07b" shows as "3f2a91c0".
    // Links are built from the full id.
    const std::string short_id = commit_id.substr(0, 8);
    auto headline = commit_headline(c);
    auto author = commit_author(c);
    auto changes = compare_trees(repo, base.get(), tree->get());
    // A root commit has no parent to name, so its links carry no old side; the count is tested
    // before the parent's id is asked for.
    DiffLinks links{ctx.repo_path, commit_id, git_commit_parentcount(c) > 0 ? first_parent_hex(c) : std::nullopt};
    ChangeList list = render_change_list(repo, changes, links);

    boost::json::array parents;
    for (auto& p : parent_ids(c)) parents.push_back(boost::json::value(std::move(p)));

    boost::json::object k;
    k["title"] = owner_display_name(ctx.owner) + " / " + ctx.repo.name + " commit " + short_id;
    k["repo"] = models::repo::serialize_repo(ctx.repo);
    k["owner_name"] = owner_display_name(ctx.owner);
    k["owner_path"] = ctx.owner_path;
    k["repo_path"] = ctx.repo_path;
    k["repo_settings_path"] = optional_text_value(ctx.repo_settings_path);
    k["clone_url"] = in.clone_url;
    // The compare page takes what branches and tags reach; a commit only a pull's hidden head reaches has none.
    k["compare_path"] = in.pull_heads.empty() ? boost::json::value(compare_href(ctx.repo_path, ctx.repo.default_branch, in.oid))
                                              : boost::json::value(nullptr);
    // The resolved id in full, whereas compare_path above repeats the id as the URL wrote it.
    k["commit_id"] = commit_id;
    k["short_id"] = short_id;
    k["message_title"] = headline.title;
    k["message_body"] = optional_text_value(headline.body);
    k["author"] = author.name;
    k["author_email"] = author.email;
    k["committed_at"] = committed_at_text(c);
    k["linked_threads"] = thread_refs_value(in.linked_threads);
    k["parent_ids"] = std::move(parents);
    k["diffs"] = file_diffs_value(list.diffs);
    k["files_changed"] = list.files_changed;
    k["insertions"] = list.insertions;
    k["deletions"] = list.deletions;
    // Has to come before the return, which moves `k` into the template value; a key set after that
    // would be lost.
    explorer::close_keys(k, ctx, in.csrf_token);
    return render_page(in.state->templates, "repo/commit.html", tmpl::Value::from_json(boost::json::value(std::move(k))));
}

// Filled by position in commit_diff_body, so the order of the fields is part of the contract.
// `index` counts files from 1, as in the URL.
struct DiffBodyInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    std::string oid;
    std::uint64_t index = 0;
    std::vector<std::string> pull_heads;
};

// Builds the commit's whole list of changed files again and picks one by position. The number in
// the URL therefore means the same file only while this list keeps its order for the same two
// trees.
PageResult render_commit_diff_body(const DiffBodyInput& in) {
    git_repository* repo = in.page->git_repo.get();
    auto id = visible_commit_id(repo, in.oid, in.pull_heads);
    if (!id) return std::unexpected(std::move(id.error()));
    auto commit = commit_tree(repo, *id);
    if (!commit) return std::unexpected(std::move(commit.error()));
    git_commit* c = commit->get();
    auto tree = commit_root_tree(c);
    if (!tree) return std::unexpected(std::move(tree.error()));
    git::TreePtr base = first_parent_tree(c);
    auto files = file_changes(repo, compare_trees(repo, base.get(), tree->get()));
    // From the URL's count to a vector position: 1 gives 0 and 3 gives 2. Zero is taken as the
    // first file too, because subtracting from it would wrap the unsigned value round to a huge
    // number.
    std::size_t position = in.index == 0 ? 0 : in.index - 1;
    // With five files, index 5 reads position 4 and index 6 is not found. A commit that changes no
    // file has an empty list, so every index ends here.
    if (position >= files.size()) return std::unexpected(WebError(WebError::Kind::NotFound, "commit_diff"));
    const FileChange& file = files[position];
    DiffLinks links{in.page->context.repo_path, id->hex(), first_parent_hex(c)};
    FileDiff diff = render_file_diff(DiffSide{repo, file.old_path, file.old_id}, DiffSide{repo, file.new_path, file.new_id}, links, true);
    // The renderer is handed the paths of the two sides separately; the fragment is labelled with
    // the one path the change list gives the file.
    diff.path = file.path;
    // Passes the number as it was asked for, not the position worked out above.
    return render_diff_body(*in.state, diff, in.index);
}

// The commit of the path as the URL wrote it; reading it cannot fail.
std::expected<std::string, http::Rejection> commit_oid(const http::Request& req) { return std::string(req.param("oid").value_or("")); }

// Does the awaiting half of the page: the linked threads and the pull heads are fetched here, then
// the render runs in one blocking call. A failure of either lookup ends the page before any diff
// is made.
PageTask commit_body(Loaded<std::string>& in) {
    const auto& state = *in.state;
    const RepoContext& context = in.page.context;
    // Threads link to a commit by a prefix of its id, matched against the id as the URL wrote it.
    auto rows = co_await models::repo_thread::find_by_commit(state.db, context.repo.id, in.q);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));

    CommitPageInput input;
    input.page = &in.page;
    input.state = &state;
    // Moved only now, since the thread lookup above reads `in.q`. From here on the id lives in
    // `input.oid`, which the lookup of the pull heads uses.
    input.oid = std::move(in.q);
    input.clone_url = core::clone_url::clone_url(state.git_base_url, context.owner_path, context.repo.slug);
    input.csrf_token = std::move(in.csrf);
    input.linked_threads = linked_thread_refs(context.repo_path, *rows);
    auto heads = co_await pull_heads_for(state, in.page, input.oid);
    if (!heads) co_return std::unexpected(std::move(heads.error()));
    input.pull_heads = std::move(*heads);
    // The lambda holds `input` by reference. That holds good because the coroutine is suspended
    // here until the render has finished, which keeps `input` and the page it points to alive.
    PageResult result = co_await runtime::run_blocking([&] { return render_commit_page(input); });
    co_return result;
}

// One file's diff of a commit: the commit and the file's position (from 1).
struct CommitDiffQuery {
    std::string oid;
    std::uint64_t index = 0;
};

// A missing id becomes an empty string and is left for the commit lookup to judge, but an index
// that does not parse as an unsigned integer is rejected here, before the body runs.
std::expected<CommitDiffQuery, http::Rejection> commit_diff_query(const http::Request& req) {
    std::string oid(req.param("oid").value_or(""));
    auto index = http::path_integer<std::uint64_t>(req, "index");
    if (!index) return std::unexpected(std::move(index.error()));
    return CommitDiffQuery{std::move(oid), *index};
}

PageTask commit_diff_body(Loaded<CommitDiffQuery>& in) {
    auto heads = co_await pull_heads_for(*in.state, in.page, in.q.oid);
    if (!heads) co_return std::unexpected(std::move(heads.error()));
    // Positional initialisation: page, state, id, index, heads. The heads are moved in last, after
    // the check that they were loaded.
    DiffBodyInput input{&in.page, in.state, in.q.oid, in.q.index, std::move(*heads)};
    PageResult result = co_await runtime::run_blocking([&] { return render_commit_diff_body(input); });
    co_return result;
}

}  // namespace

// The value commit_oid returns reaches commit_body as `in.q`, so the two have to agree on its
// type.
PageTask commit_page(http::Request& req) { return repo_page(req, commit_oid, commit_body); }

PageTask commit_diff_body_page(http::Request& req) { return repo_page(req, commit_diff_query, commit_diff_body); }

}  // namespace web::repo
