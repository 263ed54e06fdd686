/*
 * Reads single facts out of commits and trees through libgit2. commit_changes_path runs path_entry
 * on a commit's tree and on its first parent's, then compares the two results, while commit_text
 * works from the commit alone. Nothing is kept between calls, and read failures show up as absent
 * or empty values, not as errors.
 */
#include "git/utils/history.hpp"

#include "base/unicode.hpp"

namespace git::utils {

std::optional<PathEntry> path_entry(git_repository* repo, git_tree* root, std::string_view path) {
    if (path.empty()) return PathEntry{Oid(*git_tree_id(root)), 0040000};
    std::string p(path);
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, root, p.c_str()) != 0) return std::nullopt;
    // A lookup by path hands back an entry the caller owns, so it is freed here once id and mode
    // are copied out.
    std::unique_ptr<git_tree_entry, Freer<git_tree_entry, git_tree_entry_free>> e(raw);
    (void)repo;
    return PathEntry{Oid(*git_tree_entry_id(e.get())), static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e.get()))};
}

bool commit_changes_path(git_repository* repo, git_commit* commit, std::string_view path) {
    if (path.empty()) return true;
    std::optional<PathEntry> mine, theirs;
    git_tree* t = nullptr;
    if (git_commit_tree(&t, commit) == 0) {
        TreePtr tree(t);
        mine = path_entry(repo, tree.get(), path);
    }
    // In a root commit `theirs` stays empty, so a path its tree holds counts as changed.
    if (git_commit_parentcount(commit) > 0) {
        git_commit* p = nullptr;
        if (git_commit_parent(&p, commit, 0) == 0) {
            CommitPtr parent(p);
            git_tree* pt = nullptr;
            if (git_commit_tree(&pt, parent.get()) == 0) {
                TreePtr ptree(pt);
                theirs = path_entry(repo, ptree.get(), path);
            }
        }
    }
    if (mine.has_value() != theirs.has_value()) return true;
    if (!mine) return false;
    // The mode is compared too: a script going from 100644 to 100755 keeps its blob id yet counts
    // as changed.
    return !(mine->id == theirs->id) || mine->mode != theirs->mode;
}

CommitText commit_text(git_commit* commit) {
    CommitText out;
    const char* raw = git_commit_message_raw(commit);
    std::string_view message = raw ? raw : "";
    if (base::unicode::is_valid_utf8(message)) {
        // The raw message keeps leading newlines, so one that starts with a newline gives an empty
        // summary.
        std::string_view line = message.substr(0, message.find('\n'));
        if (line.ends_with('\r') && message.size() > line.size()) line.remove_suffix(1);
        out.summary = std::string(base::unicode::trim(line));
    }
    if (const git_signature* who = git_commit_author(commit); who && who->name && base::unicode::is_valid_utf8(who->name))
        out.author = who->name;
    out.time = static_cast<std::int64_t>(git_commit_time(commit));
    return out;
}

}  // namespace git::utils
