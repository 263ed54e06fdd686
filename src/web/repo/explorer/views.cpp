#include "web/repo/explorer/views.hpp"

#include <unordered_set>

#include "base/unicode.hpp"
#include "core/clone_url.hpp"
#include "git/utils/history.hpp"
#include "highlight/highlight.hpp"
#include "tmpl/value.hpp"
#include "web/markdown_choice.hpp"
#include "web/repo/diff_view.hpp"
#include "web/repo/explorer/image_size.hpp"
#include "web/repo/values.hpp"
#include "web/repo/raw.hpp"

namespace web::repo::explorer {

namespace {

constexpr std::uint64_t kReadmeLimit = 1048576;
constexpr std::uint64_t kImageLimit = 10485760;

bool is_dir_mode(std::uint32_t mode) {
    std::uint32_t t = mode & 0170000;
    return t == 0040000 || t == 0140000;
}

// The directory's tree at `dir` in the commit's tree, or none.
git::TreePtr dir_tree(git_repository* repo, git_commit* commit, std::string_view dir) {
    git_tree* root_raw = nullptr;
    if (git_commit_tree(&root_raw, commit) != 0) return nullptr;
    git::TreePtr root(root_raw);
    if (dir.empty()) return root;
    auto entry = git::utils::path_entry(repo, root.get(), dir);
    if (!entry || !is_dir_mode(entry->mode)) return nullptr;
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, entry->id.ptr()) != 0) return nullptr;
    return git::TreePtr(sub);
}

using Side = std::unordered_map<std::string, std::pair<std::uint32_t, git::Oid>>;

Side named_entries(git_tree* tree, const std::unordered_set<std::string>& names) {
    Side out;
    if (!tree) return out;
    std::size_t n = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        std::string name = git_tree_entry_name(e);
        if (!names.contains(name)) continue;
        out.emplace(std::move(name),
                    std::pair{static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e)), git::Oid(*git_tree_entry_id(e))});
    }
    return out;
}

std::string owner_title(const RepoContext& ctx) { return owner_display_name(ctx.owner) + " / " + ctx.repo.name; }

void owner_keys(boost::json::object& c, const RepoContext& ctx) {
    c["owner_name"] = owner_display_name(ctx.owner);
    c["owner_slug"] = owner_slug(ctx.owner);
    c["owner_path"] = ctx.owner_path;
    c["repo_path"] = ctx.repo_path;
}

std::string clone_url_of(const ViewInput& in) {
    const RepoContext& ctx = in.page->context;
    return core::clone_url::clone_url(in.state->git_base_url, ctx.owner_path, ctx.repo.slug);
}

PageResult render(const ViewInput& in, std::string_view name, boost::json::object c) {
    return render_page(in.state->templates, name, tmpl::Value::from_json(boost::json::value(std::move(c))));
}

std::string_view kind_of(git::utils::TreeEntryType t) {
    switch (t) {
        case git::utils::TreeEntryType::Tree: return "dir";
        case git::utils::TreeEntryType::File: return "file";
        case git::utils::TreeEntryType::Link: return "symlink";
        case git::utils::TreeEntryType::Submodule: return "submodule";
        case git::utils::TreeEntryType::Other: break;
    }
    return "other";
}

std::string_view label_of(git::utils::TreeEntryType t) {
    switch (t) {
        case git::utils::TreeEntryType::Tree: return "Directory";
        case git::utils::TreeEntryType::File: return "File";
        case git::utils::TreeEntryType::Link: return "Symlink";
        case git::utils::TreeEntryType::Submodule: return "Submodule";
        case git::utils::TreeEntryType::Other: break;
    }
    return "Other";
}

// The README of the directory, rendered with its links rewritten; none when there is none to show.
boost::json::value readme_value(const ViewInput& in, const std::vector<git::utils::TreeEntry>& entries) {
    git_repository* repo = in.page->git_repo.get();
    for (const auto& e : entries) {
        if (e.entry_type != git::utils::TreeEntryType::File || e.name.size() != 9) continue;
        if (base::unicode::ascii_lower(e.name) != "readme.md") continue;
        auto view = git::utils::list_tree_entries(repo, in.ref, e.path);
        if (!view) return nullptr;
        auto* file = std::get_if<git::utils::PathFile>(&*view);
        if (!file || file->content.size() > kReadmeLimit || !base::unicode::is_valid_utf8(file->content)) return nullptr;
        std::string html = markdown_choice::render_markdown_with_choices(file->content);
        return boost::json::object{{"name", e.name},
                                   {"html", rewrite_readme_links(html, in.page->context.repo_path, in.ref.full_name, in.path)}};
    }
    return nullptr;
}

}  // namespace

LatestCommits latest_commits(git_repository* repo, const git::Oid& start, std::string_view dir, const std::vector<std::string>& names) {
    LatestCommits out;
    std::unordered_set<std::string> wanted(names.begin(), names.end());
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return out;
    git::RevwalkPtr walk(raw);
    // The default order is newest commit time first, produced as the walk goes; asking for GIT_SORT_TIME
    // would load the whole history before the first commit comes out.
    git_revwalk_sorting(walk.get(), GIT_SORT_NONE);
    if (git_revwalk_push(walk.get(), start.ptr()) != 0) return out;
    std::size_t taken = 0;
    while (true) {
        if (taken >= kHistoryBound) break;
        if (out.directory && out.entries.size() >= wanted.size()) break;
        git_oid id;
        int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        ++taken;
        if (rc != 0) continue;
        git_commit* c_raw = nullptr;
        if (git_commit_lookup(&c_raw, repo, &id) != 0) continue;
        git::CommitPtr commit(c_raw);
        git_tree* probe = nullptr;
        if (git_commit_tree(&probe, commit.get()) != 0) continue;
        git_tree_free(probe);
        git::TreePtr mine = dir_tree(repo, commit.get(), dir);
        git::TreePtr theirs;
        if (git_commit_parentcount(commit.get()) > 0) {
            git_commit* p = nullptr;
            if (git_commit_parent(&p, commit.get(), 0) == 0) {
                git::CommitPtr parent(p);
                theirs = dir_tree(repo, parent.get(), dir);
            }
        }
        if (!mine && !theirs) continue;
        if (mine && theirs && git_oid_equal(git_tree_id(mine.get()), git_tree_id(theirs.get()))) continue;
        Side a = named_entries(mine.get(), wanted), b = named_entries(theirs.get(), wanted);
        auto text = git::utils::commit_text(commit.get());
        CommitInfo info{git::Oid(id), text.summary, text.author, text.time};
        if (!out.directory) out.directory = info;
        for (const auto& name : wanted) {
            if (out.entries.contains(name)) continue;
            auto x = a.find(name), y = b.find(name);
            bool in_a = x != a.end(), in_b = y != b.end();
            bool changed = in_a != in_b || (in_a && (x->second.first != y->second.first || !(x->second.second == y->second.second)));
            if (changed) out.entries.emplace(name, info);
        }
    }
    return out;
}

SubmoduleLinks load_gitmodules(git_repository* repo, const git::utils::ResolvedRef& ref) {
    auto view = git::utils::list_tree_entries(repo, ref, ".gitmodules");
    if (!view) return {};
    auto* file = std::get_if<git::utils::PathFile>(&*view);
    if (!file || file->content.size() > kReadmeLimit || !base::unicode::is_valid_utf8(file->content)) return {};
    return parse_gitmodules(file->content);
}

PageResult render_tree_page(const ViewInput& in, const std::vector<git::utils::TreeEntry>& entries, std::optional<std::uint64_t> page,
                            const std::optional<std::string>& notice) {
    const RepoContext& ctx = in.page->context;
    git_repository* repo = in.page->git_repo.get();
    const std::uint64_t n = entries.size();
    const std::uint64_t page_num = (!page || *page == 0) ? 1 : *page;
    std::uint64_t offset = (page_num - 1) > UINT64_MAX / kPageEntries ? UINT64_MAX : (page_num - 1) * kPageEntries;
    const std::uint64_t start = std::min(offset, n);
    const std::uint64_t end = std::min(start + kPageEntries, n);

    std::vector<std::string> names;
    for (std::uint64_t i = start; i < end; ++i) names.push_back(entries[i].name);
    LatestCommits latest = latest_commits(repo, in.ref.commit_id, in.path, names);
    SubmoduleLinks links = load_gitmodules(repo, in.ref);

    boost::json::array rows;
    for (std::uint64_t i = start; i < end; ++i) {
        const auto& e = entries[i];
        boost::json::object m;
        m["name"] = e.name;
        m["path"] = e.path;
        m["kind"] = std::string(kind_of(e.entry_type));
        m["kind_label"] = std::string(label_of(e.entry_type));
        m["size"] = e.size ? format_byte_size(*e.size) : std::string("\u2014");
        m["mode"] = e.kind;
        m["oid_short"] = e.id.hex().substr(0, 8);
        if (e.target) m["detail"] = *e.target;
        else m["detail"] = nullptr;
        auto link = links.empty() ? links.end() : links.find(e.path);
        if (link != links.end()) m["external_href"] = link->second;
        else m["external_href"] = nullptr;
        m["href"] = files_href(ctx.repo_path, in.ref.full_name, e.path);
        std::optional<CommitSummary> summary;
        if (auto it = latest.entries.find(e.name); it != latest.entries.end())
            summary = commit_summary(it->second.id, it->second.summary, it->second.author, it->second.time, ctx.repo_path);
        m["latest"] = latest_commit_value(summary);
        rows.push_back(std::move(m));
    }
    std::optional<CommitSummary> dir_summary;
    if (latest.directory)
        dir_summary = commit_summary(latest.directory->id, latest.directory->summary, latest.directory->author, latest.directory->time,
                                     ctx.repo_path);
    boost::json::value readme = readme_value(in, entries);
    std::uint64_t files = 0, dirs = 0, others = 0;
    for (const auto& e : entries) {
        if (e.entry_type == git::utils::TreeEntryType::Tree) ++dirs;
        else if (e.entry_type == git::utils::TreeEntryType::File) ++files;
        else ++others;
    }
    std::optional<git::utils::ResolvedRef> current = in.ref;
    auto options = ref_options(repo, ctx.repo_path, in.path, current);

    boost::json::object c;
    open_keys(c, ctx, owner_title(ctx) + " files");
    c["entries"] = std::move(rows);
    c["empty_repo"] = false;
    c["revision_label"] = revision_label(in.ref);
    c["revision_canonical"] = in.ref.full_name;
    c["current_path"] = in.path;
    owner_keys(c, ctx);
    c["file_count"] = files;
    c["dir_count"] = dirs;
    c["other_count"] = others;
    c["breadcrumbs"] = name_href_list_value(breadcrumbs(ctx.repo.name, ctx.repo_path, in.ref.full_name, in.path));
    if (in.path.empty()) {
        c["parent_url"] = nullptr;
    } else {
        auto slash = in.path.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : in.path.substr(0, slash);
        c["parent_url"] = files_href(ctx.repo_path, in.ref.full_name, parent);
    }
    c["latest_commit"] = latest_commit_value(dir_summary);
    c["readme"] = std::move(readme);
    c["clone_url"] = clone_url_of(in);
    c["compare_path"] = compare_href(ctx.repo_path, ctx.repo.default_branch, in.ref.name);
    c["files_path"] = files_href(ctx.repo_path, in.ref.full_name, in.path);
    c["refs_path"] = ctx.repo_path + "/files/refs";
    c["find_path"] = ctx.repo_path + "/files/find";
    c["ref_options"] = ref_options_value(options);
    if (page_num >= 2) c["previous_url"] = paged_files_href(ctx.repo_path, in.ref.full_name, in.path, page_num - 1);
    else c["previous_url"] = nullptr;
    if (offset < UINT64_MAX - kPageEntries && offset + kPageEntries < n)
        c["next_url"] = paged_files_href(ctx.repo_path, in.ref.full_name, in.path, page_num + 1);
    else c["next_url"] = nullptr;
    c["page_num"] = page_num;
    c["total_entries"] = n;
    c["path_missing_notice"] = notice && *notice == "path-missing";
    c["download_tar_path"] = archive_href(ctx.repo_path, in.ref.full_name, "tar.gz");
    c["download_zip_path"] = archive_href(ctx.repo_path, in.ref.full_name, "zip");
    close_keys(c, ctx, in.csrf_token);
    return render(in, "repo/explorer_tree.html", std::move(c));
}

PageResult render_empty_tree_page(const ViewInput& in, std::optional<WebError> missing) {
    const RepoContext& ctx = in.page->context;
    std::string canonical = "refs/heads/" + ctx.repo.default_branch;
    boost::json::object c;
    open_keys(c, ctx, owner_title(ctx) + " files");
    c["entries"] = boost::json::array();
    c["empty_repo"] = true;
    c["revision_label"] = ctx.repo.default_branch;
    c["revision_canonical"] = canonical;
    c["current_path"] = "";
    owner_keys(c, ctx);
    c["file_count"] = 0;
    c["dir_count"] = 0;
    c["other_count"] = 0;
    c["breadcrumbs"] = name_href_list_value({NameHref{ctx.repo.name, files_href(ctx.repo_path, canonical, "")}});
    c["total_entries"] = 0;
    c["clone_url"] = clone_url_of(in);
    c["compare_path"] = ctx.repo_path + "/compare";
    c["files_path"] = files_href(ctx.repo_path, canonical, "");
    c["refs_path"] = ctx.repo_path + "/files/refs";
    c["find_path"] = ctx.repo_path + "/files/find";
    c["ref_options"] = boost::json::array();
    if (missing) {
        c["missing_default_branch"] = missing_default_branch_value(in.page->git_repo.get(), ctx);
        c["missing_detail"] = missing->display();
    }
    close_keys(c, ctx, in.csrf_token);
    return render_page(in.state->templates, "repo/explorer_tree.html", tmpl::Value::from_json(boost::json::value(std::move(c))),
                       missing ? 404 : 200);
}

namespace {

// The keys the file and submodule views share, up to "oid_short".
void file_head_keys(boost::json::object& c, const ViewInput& in, const std::string& file_name) {
    const RepoContext& ctx = in.page->context;
    open_keys(c, ctx, owner_title(ctx) + " / " + file_name);
    owner_keys(c, ctx);
    c["revision_label"] = revision_label(in.ref);
    c["revision_canonical"] = in.ref.full_name;
    c["current_path"] = in.path;
    c["file_name"] = file_name;
    c["file_path"] = in.path;
}

void file_tail_keys(boost::json::object& c, const ViewInput& in) {
    const RepoContext& ctx = in.page->context;
    c["breadcrumbs"] = name_href_list_value(breadcrumbs(ctx.repo.name, ctx.repo_path, in.ref.full_name, in.path));
    c["clone_url"] = clone_url_of(in);
    c["compare_path"] = compare_href(ctx.repo_path, ctx.repo.default_branch, in.ref.name);
    c["files_path"] = files_href(ctx.repo_path, in.ref.full_name, in.path);
    c["refs_path"] = ctx.repo_path + "/files/refs";
    c["find_path"] = ctx.repo_path + "/files/find";
    std::optional<git::utils::ResolvedRef> current = in.ref;
    c["ref_options"] = ref_options_value(ref_options(in.page->git_repo.get(), ctx.repo_path, in.path, current));
    close_keys(c, ctx, in.csrf_token);
}

}  // namespace

bool shows_lines(std::string_view content) { return is_text(content) && !too_large_to_show(content); }

PageResult render_blob(const ViewInput& in, const git::utils::PathFile& file, const std::vector<ThreadRef>& threads,
                       std::optional<highlight::Highlighted> shown) {
    const RepoContext& ctx = in.page->context;
    const std::string file_name = path_file_name(in.path);
    const std::string_view content = file.content;
    const bool text = is_text(content);
    const bool too_large = text ? too_large_to_show(content) : content.size() > kFileBytesLimit;
    boost::json::array lines;
    boost::json::value language = nullptr;
    if (text && !too_large && shown) {
        if (!shown->language.empty()) language = shown->language;
        std::vector<std::string>& html = shown->lines;
        for (std::size_t i = 0; i < html.size(); ++i)
            lines.push_back(
                boost::json::object{{"number", i + 1}, {"label", line_label(i + 1, html.size())}, {"html", std::move(html[i])}});
    }
    boost::json::value image = nullptr;
    if (content.size() <= kImageLimit) {
        if (auto type = image_type_for(file_name)) {
            if (auto size = image_size(content))
                image = boost::json::object{{"width", size->first}, {"height", size->second}, {"content_type", *type}};
        }
    }
    const std::string oid = file.id.hex();
    boost::json::object c;
    file_head_keys(c, in, file_name);
    c["size"] = format_byte_size(content.size());
    c["mode"] = file.kind;
    c["oid"] = oid;
    c["oid_short"] = oid.substr(0, 8);
    c["raw_url"] = raw_href(ctx.repo_path, in.ref.full_name, in.path);
    c["download_url"] = download_href(ctx.repo_path, in.ref.full_name, in.path);
    c["history_url"] = history_href(ctx.repo_path, in.ref.full_name, in.path);
    c["linked_threads"] = thread_refs_value(threads);
    c["text"] = text;
    c["too_large"] = too_large;
    c["lines"] = std::move(lines);
    c["language"] = std::move(language);
    c["image"] = std::move(image);
    file_tail_keys(c, in);
    return render(in, "repo/explorer_blob.html", std::move(c));
}

PageResult render_submodule(const ViewInput& in, const git::utils::PathSubmodule& entry) {
    const RepoContext& ctx = in.page->context;
    const std::string file_name = path_file_name(in.path);
    SubmoduleLinks links = load_gitmodules(in.page->git_repo.get(), in.ref);
    const std::string oid = entry.id.hex();
    boost::json::object c;
    file_head_keys(c, in, file_name);
    c["size"] = "\u2014";
    c["mode"] = entry.kind;
    c["oid"] = oid;
    c["oid_short"] = oid.substr(0, 8);
    c["history_url"] = history_href(ctx.repo_path, in.ref.full_name, in.path);
    c["submodule"] = true;
    if (auto it = links.find(in.path); it != links.end()) c["submodule_url"] = it->second;
    else c["submodule_url"] = nullptr;
    c["linked_threads"] = boost::json::array();
    file_tail_keys(c, in);
    return render(in, "repo/explorer_blob.html", std::move(c));
}

}  // namespace web::repo::explorer
