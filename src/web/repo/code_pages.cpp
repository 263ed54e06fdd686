/*
 * Builds the directory page and the file page of a repository at one ref, plus the link texts both
 * pages share. A route handler picks branch_texts, tag_texts or commit_texts to fill a RefTexts,
 * and the renderers then join its `base` and `history` with paths to form links. Both renderers
 * first pass it to find_ref_commit, walk the commit's tree one path piece at a time, collect plain
 * values into a JSON object and hand that to a template. A lookup that fails on the way to the
 * requested directory or file becomes a NotFound naming what was missing, while a detail such as
 * an entry's size falls back to "-". libgit2 objects are held by owning handles, and views or
 * entry pointers taken from them must not outlive those handles.
 */
#include "web/repo/code_pages.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "tmpl/value.hpp"
#include "web/repo/diff_view.hpp"
#include "web/repo/explorer/frame.hpp"
#include "web/repo/history_values.hpp"

namespace web::repo {

namespace {

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

std::string_view trim_slashes(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece, so
// the renderers test for an empty path first. The pieces are views into the argument's text, which
// must outlive them unchanged.
std::vector<std::string_view> split_path(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = p.find('/', pos);
        out.push_back(p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

// The mask drops the permission bits and leaves the type, so 0040755 compares as 0040000. The two
// values accepted here are the ones mode_name calls "tree" and the listing counts as directories;
// the three places have to agree.
bool is_dir_mode(std::uint32_t mode) {
    std::uint32_t t = mode & 0170000;
    return t == 0040000 || t == 0140000;
}

// The commit a page shows: the branch's (none for the missing default branch, the empty repository) or the
// one the id text names.
}  // namespace

// The result has two layers and callers test both: the outer one carries an error, the inner one
// is empty when the default branch has no reference yet. Reading the inner commit without the
// second test would fail on a new repository.
std::expected<std::optional<git::CommitPtr>, WebError> find_ref_commit(git_repository* repo, const RefTexts& ref, const models::Repo& row) {
    git::Oid id;
    if (ref.branch) {
        std::string full = "refs/heads/" + *ref.branch;
        git_reference* raw = nullptr;
        const git_oid* target = nullptr;
        // Declared outside the lookup because `target` points into the reference's own memory; the
        // handle must live until the id is copied out below.
        git::RefPtr handle;
        if (git_reference_lookup(&raw, repo, full.c_str()) == 0) {
            handle.reset(raw);
            target = git_reference_target(handle.get());  // a symbolic branch counts as missing
        }
        if (!target) {
            // Only the default branch may be absent without an error. With "main" as default, a
            // missing "main" gives an empty result, while a missing "dev" gives NotFound "branch".
            if (*ref.branch == row.default_branch) return std::optional<git::CommitPtr>();
            return std::unexpected(not_found("branch"));
        }
        id = git::Oid(*target);
    } else {
        auto parsed = git::Oid::from_hex(ref.commit_id);
        if (!parsed) return std::unexpected(not_found("repo_commit"));
        id = *parsed;
    }
    git_commit* c = nullptr;
    // The lookup asks for a commit, so the id of a tree, a blob or an annotated tag object fails
    // here just like an unknown id.
    if (git_commit_lookup(&c, repo, id.ptr()) != 0) return std::unexpected(not_found("repo_commit"));
    return std::optional<git::CommitPtr>(git::CommitPtr(c));
}

namespace {

boost::json::value forked_value(const std::optional<std::string>& forked_from) {
    if (!forked_from) return nullptr;
    return boost::json::object{{"path", *forked_from}};
}

boost::json::value viewer_value(const std::optional<models::User>& viewer) {
    if (!viewer) return nullptr;
    return models::user::serialize_user(*viewer);
}

// One row of the directory listing, complete before sorting so that the JSON step only copies.
// `lower` serves as the sort key and is not sent to the template; `href` stays unset for a
// submodule and becomes null.
struct Entry {
    std::string name;
    std::string lower;
    std::string kind, kind_label, size, mode, oid;
    bool is_dir = false;
    std::optional<std::string> href;
};

}  // namespace

// The type bits pick the name, and for regular files the owner's execute bit decides further:
// 0100755 is "exe", 0100644 is "blob". Any type not listed, a submodule's 0160000 among them, is
// "commit".
std::string_view mode_name(std::uint32_t mode) {
    switch (mode & 0170000) {
        case 0040000:
        case 0140000: return "tree";
        case 0100000: return (mode & 0100) ? "exe" : "blob";
        case 0120000: return "link";
        default: return "commit";
    }
}

// Setting `branch` and leaving `commit_id` empty makes find_ref_commit look the reference up at
// render time, so the page follows the branch's tip.
RefTexts branch_texts(const RepoContext& context, std::string_view branch) {
    RefTexts t;
    t.branch = std::string(branch);
    t.label = std::string(branch);
    t.base = context.repo_path + "/branches/" + path_segment(branch);
    t.history = context.repo_path + "/commits/" + path_segment(branch);
    t.compare = compare_href(context.repo_path, context.repo.default_branch, branch);
    t.ref_name = std::string(branch);
    return t;
}

// `branch` stays unset, so find_ref_commit takes the id route with the already resolved id. The
// label carries a "tag " prefix, which is why the bare name is kept apart in `ref_name` for the
// archive links.
RefTexts tag_texts(const RepoContext& context, std::string_view tag, const git::Oid& resolved) {
    RefTexts t;
    t.commit_id = resolved.hex();
    t.label = "tag " + std::string(tag);
    t.base = context.repo_path + "/tag/" + path_segment(tag);
    t.history = context.repo_path + "/commits/tag/" + path_segment(tag);
    t.compare = compare_href(context.repo_path, context.repo.default_branch, tag);
    t.ref_name = std::string(tag);
    return t;
}

// The id text is not checked here; find_ref_commit parses it and answers NotFound "repo_commit" if
// it is no id. `base` ends in "/tree", so a file link reads ".../commit/<id>/tree/blob/<path>",
// matching the registered routes. `history` is the general commit list, which the route handler
// may replace with a pull's commits.
RefTexts commit_texts(const RepoContext& context, std::string_view oid) {
    RefTexts t;
    t.commit_id = std::string(oid);
    t.label = "commit " + std::string(oid);
    t.base = context.repo_path + "/commit/" + path_segment(oid) + "/tree";
    t.history = context.repo_path + "/commits";
    t.compare = compare_href(context.repo_path, context.repo.default_branch, oid);
    t.ref_name = std::string(oid);
    return t;
}

std::string sanitize_archive_ref(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes the character takes, so a multi-byte character yields
        // one "-" and not one per byte: "é/x" is four bytes and becomes "--x".
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '_' || c == '.')) out += static_cast<char>(c);
        else out += '-';
        // The step is capped at the bytes left, so a sequence cut off at the end of the text
        // cannot push `i` past the size.
        i += std::min(len, text.size() - i);
    }
    return out;
}

std::pair<std::string, std::string> archive_links(std::string_view repo_path, std::string_view slug, std::string_view ref) {
    std::string base = std::string(repo_path) + "/archive/" + path_segment(std::string(slug) + "-" + std::string(ref));
    return {base + ".tar.gz", base + ".zip"};
}

// Resolves the commit, descends to the directory named by `path`, then lists, sorts and renders
// it. `page` and `state` must be set, as they are dereferenced without a test.
PageResult render_ref_tree_page(const CodePageInput& in) {
    const RepoContext& ctx = in.page->context;
    git_repository* repo = in.page->git_repo.get();
    auto commit = find_ref_commit(repo, in.ref, ctx.repo);
    if (!commit) return std::unexpected(std::move(commit.error()));

    std::vector<Entry> entries;
    std::vector<NameHref> crumbs;
    std::string current_path;
    std::uint64_t files = 0, dirs = 0, others = 0;
    // With no commit the whole listing step is skipped: entries, breadcrumbs and counts stay
    // empty, the requested path is not looked at, and the page still renders.
    const bool empty_repo = !commit->has_value();
    if (!empty_repo) {
        git_tree* raw = nullptr;
        if (git_commit_tree(&raw, commit->value().get()) != 0) return std::unexpected(not_found("repo_tree"));
        git::TreePtr dir(raw);
        std::string_view trimmed = trim_slashes(in.path);
        if (!trimmed.empty()) {
            // `dir` moves one level down per piece. For "src/web" it goes from the root to "src"
            // and then to "web"; a piece that is absent or is not a directory ends the walk with
            // NotFound.
            for (auto piece : split_path(trimmed)) {
                // The piece is a view into a longer path, and the lookup needs text that ends with
                // a null, hence the copy.
                std::string name(piece);
                const git_tree_entry* e = git_tree_entry_byname(dir.get(), name.c_str());
                if (!e || !is_dir_mode(static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e))))
                    return std::unexpected(not_found("repo_tree"));
                git_tree* sub = nullptr;
                if (git_tree_lookup(&sub, repo, git_tree_entry_id(e)) != 0) return std::unexpected(not_found("repo_tree"));
                // This frees the parent tree and with it the entry `e` points to, so the entry's
                // id has to be used before this step.
                dir.reset(sub);
            }
            current_path = std::string(trimmed);
        }
        crumbs.push_back(NameHref{ctx.repo.name, in.ref.base});
        if (!current_path.empty()) {
            std::string prefix;
            // The prefix grows with each piece: "src/web" gives a crumb "src" linking to
            // <base>/src and a crumb "web" linking to <base>/src/web.
            for (auto piece : split_path(current_path)) {
                if (!prefix.empty()) prefix += '/';
                prefix += piece;
                crumbs.push_back(NameHref{std::string(piece), in.ref.base + "/" + path_segments(prefix)});
            }
        }
        // The object database serves only to read sizes. If it cannot be opened the page still
        // renders, with "-" as the size of each entry that is not a directory.
        git_odb* odb_raw = nullptr;
        git::OdbPtr odb;
        if (git_repository_odb(&odb_raw, repo) == 0) odb.reset(odb_raw);
        std::size_t n = git_tree_entrycount(dir.get());
        for (std::size_t i = 0; i < n; ++i) {
            const git_tree_entry* e = git_tree_entry_byindex(dir.get(), i);
            auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e));
            std::string_view raw_name = git_tree_entry_name(e);
            Entry en;
            // An entry whose name is not valid UTF-8 is still listed and counted, but with an
            // empty name.
            en.name = base::unicode::is_valid_utf8(raw_name) ? std::string(raw_name) : std::string();
            en.lower = base::unicode::to_lower(en.name);
            en.mode = std::string(mode_name(mode));
            en.oid = git::Oid(*git_tree_entry_id(e)).hex();
            std::string child = current_path.empty() ? en.name : current_path + "/" + en.name;
            switch (mode & 0170000) {
                case 0040000:
                case 0140000: {
                    en.kind = "dir";
                    en.kind_label = "Directory";
                    en.is_dir = true;
                    ++dirs;
                    git_tree* sub = nullptr;
                    // A directory's size is the number of its direct entries, such as "12 items";
                    // nothing below them is counted. The subtree is freed by hand at once, as
                    // nothing between lookup and free can return early.
                    if (git_tree_lookup(&sub, repo, git_tree_entry_id(e)) == 0) {
                        en.size = std::to_string(git_tree_entrycount(sub)) + " items";
                        git_tree_free(sub);
                    } else {
                        en.size = "-";
                    }
                    en.href = in.ref.base + "/" + path_segments(child);
                    break;
                }
                case 0120000:
                    en.kind = "symlink";
                    en.kind_label = "Symlink";
                    ++others;
                    break;
                case 0160000:
                    en.kind = "submodule";
                    en.kind_label = "Submodule";
                    ++others;
                    break;
                default:
                    en.kind = "file";
                    en.kind_label = "File";
                    ++files;
                    break;
            }
            if (!en.is_dir) {
                std::size_t size = 0;
                git_object_t type{};
                // A submodule's id names a commit that normally lives in another repository, so
                // the read fails and "-" is shown. For a symlink the size is the length of its
                // target text.
                if (odb && git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(e)) == 0) en.size = format_byte_size(size);
                else en.size = "-";
                // A submodule gets no link because render_blob_page refuses its mode.
                if (en.kind != "submodule") en.href = in.ref.base + "/blob/" + path_segments(child);
            }
            entries.push_back(std::move(en));
        }
        // Directories come first, then names without regard to case. The stable sort keeps Git's
        // own order for names that differ only in case, so "README" stays ahead of "readme".
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.is_dir != b.is_dir) return a.is_dir;
            return a.lower < b.lower;
        });
    }

    boost::json::array list;
    for (const auto& e : entries) {
        boost::json::object m;
        m["name"] = e.name;
        m["kind"] = e.kind;
        m["kind_label"] = e.kind_label;
        m["size"] = e.size;
        m["mode"] = e.mode;
        m["oid"] = e.oid;
        m["oid_short"] = e.oid.substr(0, 8);
        m["is_dir"] = e.is_dir;
        if (e.href) m["href"] = *e.href;
        else m["href"] = nullptr;
        list.push_back(std::move(m));
    }
    // Built from `ref_name`, not from the label, whose "tag " or "commit " prefix would end up in
    // the link.
    auto [tar, zip] = archive_links(ctx.repo_path, ctx.repo.slug, in.ref.ref_name);
    std::string owner_name = owner_display_name(ctx.owner);
    boost::json::object c;
    c["title"] = owner_name + " / " + ctx.repo.name;
    c["repo"] = models::repo::serialize_repo(ctx.repo);
    c["entries"] = std::move(list);
    c["empty_repo"] = empty_repo;
    // A default branch nobody pushed is no empty repository when other branches are there: the page names the
    // missing branch and leads to those.
    c["missing_default_branch"] = empty_repo ? explorer::missing_default_branch_value(repo, ctx) : boost::json::value(nullptr);
    c["branch_label"] = in.ref.label;
    c["owner_name"] = owner_name;
    c["owner_slug"] = owner_slug(ctx.owner);
    c["owner_path"] = ctx.owner_path;
    c["repo_path"] = ctx.repo_path;
    c["repo_settings_path"] = optional_text_value(ctx.repo_settings_path);
    c["file_count"] = files;
    c["dir_count"] = dirs;
    c["other_count"] = others;
    c["breadcrumbs"] = name_href_list_value(crumbs);
    c["current_path"] = current_path;
    c["clone_url"] = in.clone_url;
    c["commits_path"] = in.ref.history;
    c["compare_path"] = in.ref.compare;
    c["download_tar_path"] = tar;
    c["download_zip_path"] = zip;
    c["forked_from"] = forked_value(ctx.forked_from);
    c["current_user"] = viewer_value(ctx.viewer);
    c["session"] = nullptr;
    c["csrf_token"] = in.csrf_token;
    return render_page(in.state->templates, "repo/tree.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

// Shares the commit lookup with the tree page, but here an empty repository is NotFound, since
// there is no file to show. The walk stops at the last piece, which must name a file or a symlink.
PageResult render_blob_page(const CodePageInput& in) {
    const RepoContext& ctx = in.page->context;
    git_repository* repo = in.page->git_repo.get();
    auto commit = find_ref_commit(repo, in.ref, ctx.repo);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (!commit->has_value()) return std::unexpected(not_found("repo_tree"));
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit->value().get()) != 0) return std::unexpected(not_found("repo_tree"));
    git::TreePtr dir(raw);
    // An owned copy: the pieces below are views into it, so it must not change while they are in
    // use.
    std::string path(trim_slashes(in.path));
    if (path.empty()) return std::unexpected(not_found("repo_tree"));
    auto pieces = split_path(path);
    std::uint32_t mode = 0;
    git::Oid id;
    std::string file_name;
    // After the loop `mode` and `id` describe the last piece. In "src/a.txt", "src" must be a
    // directory and is opened, while "a.txt" is only recorded.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string name(pieces[i]);
        const git_tree_entry* e = git_tree_entry_byname(dir.get(), name.c_str());
        if (!e) return std::unexpected(not_found("repo_tree"));
        mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e));
        // Copied by value, because the entry is freed with its tree when `dir` moves on.
        id = git::Oid(*git_tree_entry_id(e));
        if (i + 1 == pieces.size()) {
            file_name = base::unicode::is_valid_utf8(name) ? name : std::string();
            break;
        }
        if (!is_dir_mode(mode)) return std::unexpected(not_found("repo_tree"));
        git_tree* sub = nullptr;
        if (git_tree_lookup(&sub, repo, id.ptr()) != 0) return std::unexpected(not_found("repo_tree"));
        dir.reset(sub);
    }
    // A directory or a submodule has no blob to show. A symlink passes: its blob holds the target
    // path, which is shown as the file's text.
    if (is_dir_mode(mode) || (mode & 0170000) == 0160000) return std::unexpected(not_found("repo_tree"));
    git_blob* b_raw = nullptr;
    if (git_blob_lookup(&b_raw, repo, id.ptr()) != 0) return std::unexpected(not_found("repo_blob"));
    git::BlobPtr blob(b_raw);
    // A view into the blob's memory, not a copy, so `blob` must stay alive until the text has been
    // put into the JSON below.
    std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                             static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    std::optional<std::vector<BlobLine>> lines;
    const bool too_large = too_large_to_show(content);
    // `lines` stays unset both for a file that is too large and for one that is not UTF-8. The
    // size is tested first, which spares a large file the scan of its bytes.
    if (!too_large && base::unicode::is_valid_utf8(content)) lines = blob_lines(content);
    // Taken from the commit that was loaded, so a branch page also states the exact commit it
    // shows.
    std::string commit_hex = git::Oid(*git_commit_id(commit->value().get())).hex();
    std::string oid_hex = id.hex();

    std::vector<NameHref> crumbs{NameHref{ctx.repo.name, in.ref.base}};
    std::string prefix;
    // The last piece is left out here, as it links to the "/blob/" route and the directories
    // before it link to the tree route.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (!prefix.empty()) prefix += '/';
        prefix += pieces[i];
        crumbs.push_back(NameHref{std::string(pieces[i]), in.ref.base + "/" + path_segments(prefix)});
    }
    crumbs.push_back(NameHref{std::string(pieces.back()), in.ref.base + "/blob/" + path_segments(path)});

    std::string owner_name = owner_display_name(ctx.owner);
    boost::json::object c;
    c["title"] = owner_name + " / " + ctx.repo.name;
    c["repo"] = models::repo::serialize_repo(ctx.repo);
    c["owner_name"] = owner_name;
    c["owner_slug"] = owner_slug(ctx.owner);
    c["owner_path"] = ctx.owner_path;
    c["repo_path"] = ctx.repo_path;
    c["repo_settings_path"] = optional_text_value(ctx.repo_settings_path);
    c["branch_label"] = in.ref.label;
    // Normally the history is narrowed to this file through the commit list's `path` filter. A
    // pull's link already ends in a "#" fragment, and a query appended after that would become
    // part of the fragment, so it is used as it stands.
    c["commits_path"] = in.ref.history_of_pull ? in.ref.history : in.ref.history + "?path=" + form_encoded(path);
    c["compare_path"] = in.ref.compare;
    c["file_name"] = file_name;
    c["file_path"] = path;
    c["size"] = format_byte_size(content.size());
    c["mode"] = std::string(mode_name(mode));
    c["oid"] = oid_hex;
    c["oid_short"] = oid_hex.substr(0, 8);
    c["commit_id"] = commit_hex;
    c["commit_short"] = commit_hex.substr(0, 8);
    c["raw_url"] = in.ref.base + "/raw/" + path_segments(path);
    c["linked_threads"] = thread_refs_value(in.linked_threads);
    // A file too large to show has no text at all; any other file has it, or none when it is not UTF-8.
    if (!too_large) c["text"] = lines ? boost::json::value(content) : boost::json::value(nullptr);
    c["lines"] = blob_lines_value(lines);
    c["breadcrumbs"] = name_href_list_value(crumbs);
    c["clone_url"] = in.clone_url;
    c["forked_from"] = forked_value(ctx.forked_from);
    c["current_user"] = viewer_value(ctx.viewer);
    c["session"] = nullptr;
    c["csrf_token"] = in.csrf_token;
    return render_page(in.state->templates, "repo/blob.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace web::repo
