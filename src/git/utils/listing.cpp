/*
 * Turns a repository's references and trees into the values that listings show. A requested name
 * goes through resolve_ref_name, and the commit id it yields is what list_tree_entries opens to
 * reach a directory, file or submodule; collect_tree_entries builds the rows for the root and for
 * subdirectories alike. Branch and tag listings share one walk over the references. Lookups that
 * fail mostly end in the same not-found text, while errors from resolving a commit or joining a
 * path are passed on.
 */
#include "git/utils/listing.hpp"

#include <unicode/unistr.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "git/protocol/text.hpp"
#include "core/tree_path.hpp"
#include "git/utils/revision.hpp"

namespace git::utils {

namespace {

// Full names under `prefix` with the prefix cut off, in the reference store's order.
std::vector<std::pair<std::string, RefPtr>> refs_under(git_repository* repo, std::string_view prefix) {
    std::vector<std::pair<std::string, RefPtr>> out;
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, repo) != 0) return out;
    RefIterPtr it(raw);
    while (true) {
        git_reference* ref_raw = nullptr;
        int rc = git_reference_next(&ref_raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) continue;
        RefPtr ref(ref_raw);
        std::string_view name = git_reference_name(ref.get());
        // A name equal to the prefix is dropped, so the shortened name is never empty: with
        // "refs/heads/", "refs/heads/main" gives "main". Names that are not UTF-8 are left out of
        // the listings.
        if (name.size() <= prefix.size() || !name.starts_with(prefix) || !base::unicode::is_valid_utf8(name)) continue;
        out.emplace_back(std::string(name.substr(prefix.size())), std::move(ref));
    }
    return out;
}

std::string not_found() { return std::string(kObjectNotFound); }

// Lowercases by Unicode rules, not just ASCII, so "É" and "é" get the same key. The result serves
// as a sort key and is not shown.
std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}

void kind_of(uint32_t mode, std::string& kind, TreeEntryType& type) {
    // The top four bits give the object type and the rest are permissions: 0100755 masks to 0x8000
    // and has the owner's execute bit 0100, hence "exe"; 0100644 lacks it, hence "blob".
    switch (mode & 0xF000) {
        case 0x4000:
        // list_tree_entries tests for the same two values before opening a directory; keep both
        // places in step, or a row marked as a tree would not open as one.
        case 0xC000:
            kind = "tree";
            type = TreeEntryType::Tree;
            return;
        case 0x8000:
            kind = (mode & 0100) ? "exe" : "blob";
            type = TreeEntryType::File;
            return;
        case 0xA000:
            kind = "link";
            type = TreeEntryType::Link;
            return;
        case 0xE000:
            kind = "commit";
            type = TreeEntryType::Submodule;
            return;
        default:
            // Shares its kind text with submodules, so only the entry type tells the two apart.
            kind = "commit";
            type = TreeEntryType::Other;
            return;
    }
}

}  // namespace

std::vector<std::string> list_branches(git_repository* repo) {
    std::vector<std::string> out;
    for (auto& [name, ref] : refs_under(repo, "refs/heads/")) out.push_back(name);
    // Sorts by bytes, not by letter: "Zeta" comes before "alpha". Tags below keep the order of the
    // reference store.
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::vector<TagInfo> list_tags(git_repository* repo) {
    std::vector<TagInfo> out;
    for (auto& [name, ref] : refs_under(repo, "refs/tags/")) {
        TagInfo info{name, std::nullopt, std::nullopt};
        const git_oid* target = git_reference_target(ref.get());  // a symbolic tag reference has no tagger data
        git_tag* tag_raw = nullptr;
        // The lookup succeeds only for an annotated tag. A lightweight one points straight at its
        // object and is listed with neither tagger name nor time.
        if (target && git_tag_lookup(&tag_raw, repo, target) == 0) {
            TagPtr tag(tag_raw);
            if (const git_signature* who = git_tag_tagger(tag.get())) {
                std::string_view n = who->name ? who->name : "";
                if (base::unicode::is_valid_utf8(n)) {
                    auto trimmed = protocol::trim_ws(n);
                    if (!trimmed.empty()) info.tagger_name = std::string(trimmed);
                }
                // libgit2 gives the offset in minutes and it is stored in seconds: 120 becomes
                // 7200. The time is kept even when the name was blank or not UTF-8.
                info.tagger_time = TaggerTime{static_cast<int64_t>(who->when.time), who->when.offset * 60};
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::expected<Oid, std::string> resolve_tag(git_repository* repo, std::string_view name) {
    std::string full = "refs/tags/" + std::string(name);
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, full.c_str()) != 0) return std::unexpected(not_found());
    RefPtr ref(raw);
    const git_oid* target = git_reference_target(ref.get());
    if (!target) return std::unexpected(not_found());
    git_object* obj_raw = nullptr;
    // An object that can't be read does not fail the call; the id the reference holds is returned
    // as it is.
    if (git_object_lookup(&obj_raw, repo, target, GIT_OBJECT_ANY) != 0) return Oid(*target);
    ObjectPtr obj(obj_raw);
    // Peels one level only: a tag of a tag yields the inner tag's id, and the result need not be a
    // commit.
    if (git_object_type(obj.get()) == GIT_OBJECT_TAG) return Oid(*git_tag_target_id(reinterpret_cast<git_tag*>(obj.get())));
    return Oid(*target);
}

// Tries a full reference name first, then a branch, a tag and last a commit id, so a branch "v1"
// hides a tag "v1" unless "refs/tags/v1" is asked for. A blank request counts as none and takes
// the fallback.
std::expected<ResolvedRef, std::string> resolve_ref_name(git_repository* repo, std::optional<std::string_view> requested,
                                                         std::string_view fallback) {
    std::string candidate(fallback);
    if (requested) {
        auto t = protocol::trim_ws(*requested);
        if (!t.empty()) candidate = std::string(t);
    }
    auto as = [&](std::string_view short_name, RefKind kind) -> std::expected<ResolvedRef, std::string> {
        if (short_name.empty()) return std::unexpected(not_found());
        std::string full = (kind == RefKind::Branch ? "refs/heads/" : "refs/tags/") + std::string(short_name);
        auto id = resolve_commit(repo, full);
        if (!id) return std::unexpected(id.error());
        return ResolvedRef{std::string(short_name), full, *id, kind};
    };
    // Existence is checked apart from resolving, so a branch that exists but does not resolve
    // reports its own error instead of falling through to a tag of the same name.
    auto exists = [&](const std::string& full) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, repo, full.c_str()) != 0) return false;
        git_reference_free(raw);
        return true;
    };
    std::string_view c = candidate;
    // A full name is final: if it does not resolve, no other form is tried. The bare prefix leaves
    // an empty short name, which `as` refuses.
    if (c.size() >= 11 && c.starts_with("refs/heads/")) return as(c.substr(11), RefKind::Branch);
    if (c.size() >= 10 && c.starts_with("refs/tags/")) return as(c.substr(10), RefKind::Tag);
    if (exists("refs/heads/" + candidate)) return as(c, RefKind::Branch);
    if (exists("refs/tags/" + candidate)) return as(c, RefKind::Tag);
    if (auto id = Oid::from_hex(c)) {
        git_commit* raw = nullptr;
        // The id must name a commit in this repository; that of a tree, blob or annotated tag ends
        // as not found.
        if (git_commit_lookup(&raw, repo, id->ptr()) == 0) {
            git_commit_free(raw);
            return ResolvedRef{id->hex(), id->hex(), *id, RefKind::Commit};
        }
    }
    return std::unexpected(not_found());
}

std::expected<std::vector<TreeEntry>, std::string> collect_tree_entries(git_repository* repo, git_tree* tree, std::string_view dir) {
    std::vector<TreeEntry> out;
    git_odb* odb_raw = nullptr;
    OdbPtr odb;
    // Without the object database the listing still succeeds, just without sizes.
    if (git_repository_odb(&odb_raw, repo) == 0) odb.reset(odb_raw);
    size_t n = git_tree_entrycount(tree);
    for (size_t i = 0; i < n; ++i) {
        // This entry is borrowed from the tree and must not be freed, unlike the one looked up by
        // path in list_tree_entries.
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        std::string_view name = git_tree_entry_name(e);
        if (!base::unicode::is_valid_utf8(name)) continue;
        auto path = core::tree_path::join_repo_path(dir, name);
        // One name that can't be joined to `dir` fails the whole listing, whereas a name that is
        // not UTF-8 only loses its row.
        if (!path) return std::unexpected(path.error());
        TreeEntry entry;
        entry.name = std::string(name);
        entry.path = *path;
        entry.id = Oid(*git_tree_entry_id(e));
        kind_of(static_cast<uint32_t>(git_tree_entry_filemode_raw(e)), entry.kind, entry.entry_type);
        // The size comes from the object's header, so file contents need not be loaded. A
        // submodule's commit belongs to another repository, so there is no size to look up.
        if (entry.entry_type != TreeEntryType::Tree && entry.entry_type != TreeEntryType::Submodule && odb) {
            size_t size = 0;
            git_object_t type;
            if (git_odb_read_header(&size, &type, odb.get(), entry.id.ptr()) == 0) entry.size = size;
        }
        if (entry.entry_type == TreeEntryType::Link) {
            git_blob* blob_raw = nullptr;
            if (git_blob_lookup(&blob_raw, repo, entry.id.ptr()) == 0) {
                BlobPtr blob(blob_raw);
                // Git stores a symbolic link as a blob whose content is the path it points to.
                std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                         static_cast<size_t>(git_blob_rawsize(blob.get())));
                if (base::unicode::is_valid_utf8(content)) entry.target = std::string(content);
            }
        } else if (entry.entry_type == TreeEntryType::Submodule) {
            entry.target = entry.id.hex();
        }
        out.push_back(std::move(entry));
    }
    // Directories come first, then names without regard to case: directory "Zoo" and files
    // "b.txt", "A.txt" list as Zoo, A.txt, b.txt. Names that differ only in case keep their order
    // in the tree.
    std::stable_sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) {
        bool at = a.entry_type == TreeEntryType::Tree, bt = b.entry_type == TreeEntryType::Tree;
        if (at != bt) return at;
        return lower(a.name) < lower(b.name);
    });
    return out;
}

std::expected<PathView, std::string> list_tree_entries(git_repository* repo, const ResolvedRef& ref, std::string_view path) {
    git_commit* c_raw = nullptr;
    if (git_commit_lookup(&c_raw, repo, ref.commit_id.ptr()) != 0) return std::unexpected(not_found());
    CommitPtr commit(c_raw);
    git_tree* t_raw = nullptr;
    if (git_commit_tree(&t_raw, commit.get()) != 0) return std::unexpected(not_found());
    TreePtr root(t_raw);
    // The root has no entry of its own to look up, so it is listed directly.
    if (path.empty()) {
        auto entries = collect_tree_entries(repo, root.get(), "");
        if (!entries) return std::unexpected(entries.error());
        return PathDirectory{std::move(*entries)};
    }
    git_tree_entry* e_raw = nullptr;
    std::string p(path);
    if (git_tree_entry_bypath(&e_raw, root.get(), p.c_str()) != 0) return std::unexpected(not_found());
    std::unique_ptr<git_tree_entry, Freer<git_tree_entry, git_tree_entry_free>> entry(e_raw);
    uint32_t mode = static_cast<uint32_t>(git_tree_entry_filemode_raw(entry.get()));
    Oid id(*git_tree_entry_id(entry.get()));
    uint32_t kind_bits = mode & 0xF000;
    if (kind_bits == 0x4000 || kind_bits == 0xC000) {
        git_tree* sub_raw = nullptr;
        if (git_tree_lookup(&sub_raw, repo, id.ptr()) != 0) return std::unexpected(not_found());
        TreePtr sub(sub_raw);
        // Passing the directory's path makes each row's path start at the repository root, not at
        // this directory.
        auto entries = collect_tree_entries(repo, sub.get(), p);
        if (!entries) return std::unexpected(entries.error());
        return PathDirectory{std::move(*entries)};
    }
    // Must come before the blob lookup, which would fail on a commit id.
    if (kind_bits == 0xE000) return PathSubmodule{"commit", id};
    git_blob* b_raw = nullptr;
    if (git_blob_lookup(&b_raw, repo, id.ptr()) != 0) return std::unexpected(not_found());
    BlobPtr blob(b_raw);
    std::string kind;
    TreeEntryType type;
    kind_of(mode, kind, type);
    // The content is copied because the blob is freed on return. A symbolic link also lands here,
    // with its target path as content.
    return PathFile{
        kind, std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())), static_cast<size_t>(git_blob_rawsize(blob.get()))),
        id};
}

}  // namespace git::utils
