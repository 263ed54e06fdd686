#include "git/diff/file_diff.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "git/diff/line_diff.hpp"

namespace git::diff {
namespace {

using DiffPtr = std::unique_ptr<git_diff, Freer<git_diff, git_diff_free>>;

bool is_binary(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos || !base::unicode::is_valid_utf8(bytes); }

// The filter names one file or one directory: a path equal to it or below it.
bool within(std::string_view path, std::string_view filter) {
    if (path == filter) return true;
    return path.size() > filter.size() && path.starts_with(filter) && path[filter.size()] == '/';
}

bool kept_by(const DiffFileEntry& e, const std::string& filter) {
    if (within(e.path, filter)) return true;
    if (e.old_path && within(*e.old_path, filter)) return true;
    return e.new_path && within(*e.new_path, filter);
}

std::string utf8_or_empty(const std::string& bytes) { return base::unicode::is_valid_utf8(bytes) ? bytes : std::string(); }

// A name as git writes it into a patch: as it is, or in double quotes with C escapes when it holds a control
// character, '"', '\\' or DEL, or bytes that are not UTF-8 (those as octal escapes).
std::string quoted(std::string_view prefix, std::string_view path) {
    const bool utf8 = base::unicode::is_valid_utf8(path);
    auto plain = [utf8](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c != 0x7f && (utf8 || c < 0x80); };
    if (std::all_of(path.begin(), path.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
        return std::string(prefix) + std::string(path);
    std::string out = "\"" + std::string(prefix);
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (plain(c)) out += ch;
                else out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}

// Git ends a file line whose name holds a space with a tab, so that the name's end can be told.
std::string_view tab_after_space(std::string_view name) { return name.find(' ') == std::string_view::npos ? "" : "\t"; }

// One side's content: a blob's bytes, or for a submodule the line git writes for its commit.
std::string side_text(git_repository* repo, const std::optional<Oid>& id, std::uint32_t mode) {
    if (id && mode == GIT_FILEMODE_COMMIT) return "Subproject commit " + id->hex() + "\n";
    return blob_bytes(repo, id);
}

// The lines before the file lines: the paths, the modes, a rename or copy, the two object ids.
std::string patch_header(const TreeChange& c) {
    const bool has_old = c.kind != TreeChange::Kind::Added, has_new = c.kind != TreeChange::Kind::Deleted;
    const std::string& old_path = has_old ? c.old_path : c.new_path;
    const std::string& new_path = has_new ? c.new_path : c.old_path;
    std::string out = fmt::format("diff --git {} {}\n", quoted("a/", old_path), quoted("b/", new_path));
    if (!has_old) out += fmt::format("new file mode {:06o}\n", c.new_mode);
    else if (!has_new) out += fmt::format("deleted file mode {:06o}\n", c.old_mode);
    else if (c.old_mode != c.new_mode) out += fmt::format("old mode {:06o}\nnew mode {:06o}\n", c.old_mode, c.new_mode);
    if (c.kind == TreeChange::Kind::Renamed || c.kind == TreeChange::Kind::Copied) {
        const char* word = c.kind == TreeChange::Kind::Renamed ? "rename" : "copy";
        out += fmt::format("similarity index {}%\n{} from {}\n{} to {}\n", c.similarity, word, quoted("", c.old_path), word,
                           quoted("", c.new_path));
    }
    static const std::string zeros(40, '0');
    const std::string old_hex = c.old_id ? c.old_id->hex() : zeros;
    const std::string new_hex = c.new_id ? c.new_id->hex() : zeros;
    if (old_hex != new_hex) {
        out += fmt::format("index {}..{}", old_hex, new_hex);
        if (has_old && has_new && c.old_mode == c.new_mode) out += fmt::format(" {:06o}", c.old_mode);
        out += '\n';
    }
    return out;
}

}  // namespace

bool is_tree_object(git_repository* repo, const std::optional<Oid>& id) {
    if (!id) return false;
    // The empty tree need not be stored at all, so its id is known rather than looked up.
    static const Oid empty_tree = *Oid::from_hex("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    if (*id == empty_tree) return true;
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo) != 0) return false;
    OdbPtr owner(odb);
    std::size_t len = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&len, &type, odb, id->ptr()) != 0) return false;
    return type == GIT_OBJECT_TREE;
}

std::string blob_bytes(git_repository* repo, const std::optional<Oid>& id) {
    if (!id) return {};
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, id->ptr()) != 0) return {};
    BlobPtr blob(raw);
    auto size = static_cast<std::size_t>(git_blob_rawsize(raw));
    return std::string(static_cast<const char*>(git_blob_rawcontent(raw)), size);
}

std::expected<CommitPtr, std::string> find_commit(git_repository* repo, const Oid& id) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, id.ptr(), GIT_OBJECT_ANY) != 0) return std::unexpected(last_error_text());
    ObjectPtr object(raw);
    if (git_object_type(raw) != GIT_OBJECT_COMMIT) return std::unexpected(std::string("object is not a commit"));
    return CommitPtr(reinterpret_cast<git_commit*>(object.release()));
}

std::expected<std::vector<TreeChange>, std::string> tree_changes(git_repository* repo, git_tree* old_tree, git_tree* new_tree) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repo, old_tree, new_tree, &opts) != 0) return std::unexpected(last_error_text());
    DiffPtr diff(raw);
    git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
    find.flags = GIT_DIFF_FIND_RENAMES;
    if (git_diff_find_similar(raw, &find) != 0) return std::unexpected(last_error_text());

    std::vector<TreeChange> out;
    std::size_t n = git_diff_num_deltas(raw);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(raw, i);
        TreeChange c;
        switch (d->status) {
            case GIT_DELTA_ADDED: c.kind = TreeChange::Kind::Added; break;
            case GIT_DELTA_DELETED: c.kind = TreeChange::Kind::Deleted; break;
            case GIT_DELTA_RENAMED: c.kind = TreeChange::Kind::Renamed; break;
            case GIT_DELTA_COPIED: c.kind = TreeChange::Kind::Copied; break;
            case GIT_DELTA_MODIFIED:
            case GIT_DELTA_TYPECHANGE: c.kind = TreeChange::Kind::Modified; break;
            default: continue;  // unchanged, ignored or untracked entries are no change between two trees
        }
        c.old_path = d->old_file.path ? d->old_file.path : "";
        c.new_path = d->new_file.path ? d->new_file.path : "";
        if (c.kind != TreeChange::Kind::Added) {
            c.old_id = Oid(d->old_file.id);
            c.old_mode = d->old_file.mode;
        }
        if (c.kind != TreeChange::Kind::Deleted) {
            c.new_id = Oid(d->new_file.id);
            c.new_mode = d->new_file.mode;
        }
        c.similarity = d->similarity;
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<DiffFileEntry> file_diff_entry(git_repository* repo, const TreeChange& change, const std::optional<std::string>& filter) {
    DiffFileEntry e;
    switch (change.kind) {
        case TreeChange::Kind::Added:
            if (!base::unicode::is_valid_utf8(change.new_path)) return std::nullopt;
            e.path = change.new_path;
            e.new_path = change.new_path;
            break;
        case TreeChange::Kind::Deleted:
            if (!base::unicode::is_valid_utf8(change.old_path)) return std::nullopt;
            e.path = change.old_path;
            e.old_path = change.old_path;
            break;
        case TreeChange::Kind::Modified:
            e.path = utf8_or_empty(change.new_path);
            e.old_path = e.path;
            e.new_path = e.path;
            break;
        case TreeChange::Kind::Renamed:
        case TreeChange::Kind::Copied:
            e.old_path = utf8_or_empty(change.old_path);
            e.path = utf8_or_empty(change.new_path);
            e.new_path = e.path;
            break;
    }
    if (is_tree_object(repo, change.old_id) || is_tree_object(repo, change.new_id)) return std::nullopt;
    if (filter && !kept_by(e, *filter)) return std::nullopt;

    const std::string old_text = side_text(repo, change.old_id, change.old_mode);
    const std::string new_text = side_text(repo, change.new_id, change.new_mode);
    e.diff = patch_header(change);
    const bool has_old = change.kind != TreeChange::Kind::Added, has_new = change.kind != TreeChange::Kind::Deleted;
    // The stored paths, not the entry's UTF-8 ones: a name that is not UTF-8 is quoted byte by byte.
    const std::string old_name = has_old ? quoted("a/", change.old_path) : "/dev/null";
    const std::string new_name = has_new ? quoted("b/", change.new_path) : "/dev/null";
    if (is_binary(old_text) || is_binary(new_text)) {
        e.diff += fmt::format("Binary files {} and {} differ\n", old_name, new_name);
        e.binary = true;
        return e;
    }
    auto text = patch_hunks(old_text, new_text);
    // Without hunks (a pure rename, a mode change, an empty file) git writes no file lines either.
    if (!text.hunks.empty()) {
        e.diff += fmt::format("--- {}{}\n+++ {}{}\n", old_name, tab_after_space(old_name), new_name, tab_after_space(new_name));
        e.diff += text.hunks;
    }
    e.additions = text.additions;
    e.deletions = text.deletions;
    return e;
}

std::vector<DiffFileEntry> collect_file_diffs(git_repository* repo, const std::vector<TreeChange>& changes,
                                              const std::optional<std::string>& filter) {
    std::vector<DiffFileEntry> out;
    auto add = [&](const TreeChange& c) {
        if (auto e = file_diff_entry(repo, c, filter)) out.push_back(std::move(*e));
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A path whose type changed (a file became a symbolic link) is an addition and a deletion of that
        // path; the deletion goes first, or `git apply` finds the path already taken by the new entry.
        const TreeChange& c = changes[i];
        if (i + 1 < changes.size() && c.kind == TreeChange::Kind::Added && changes[i + 1].kind == TreeChange::Kind::Deleted &&
            changes[i + 1].old_path == c.new_path) {
            add(changes[i + 1]);
            add(c);
            ++i;
            continue;
        }
        add(c);
    }
    return out;
}

std::string diff_stat(const std::vector<DiffFileEntry>& entries) {
    if (entries.empty()) return {};
    std::string out;
    std::uint64_t insertions = 0, deletions = 0;
    for (const auto& e : entries) {
        if (e.binary) {
            out += fmt::format(" {} | binary\n", e.path);
            continue;
        }
        out +=
            fmt::format(" {} | {} {}{}\n", e.path, e.additions + e.deletions, std::string(e.additions, '+'), std::string(e.deletions, '-'));
        insertions += e.additions;
        deletions += e.deletions;
    }
    out += fmt::format(" {} files changed, {} insertions(+), {} deletions(-)\n", entries.size(), insertions, deletions);
    return out;
}

}  // namespace git::diff
