#include "git/utils/pull_head.hpp"

#include <optional>
#include <span>

#include "core/repo_dir.hpp"
#include "git/ref_transaction.hpp"
#include "git/utils/object_copy.hpp"
#include "git/utils/revision.hpp"

namespace git::utils {

namespace {

bool has_object(git_repository* repo, const Oid& id) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return false;
    OdbPtr odb(raw);
    return git_odb_exists(odb.get(), id.ptr()) == 1;
}

// The object a fetch of `text` asks the source for: a full object id as it stands, otherwise the branch or tag
// the name stands for. Other references of the source (its hidden pull heads above all) are never fetched by
// name, and a text shaped like a refspec ("x:refs/heads/main") names nothing.
std::optional<Oid> named_object(git_repository* source, const std::string& text) {
    if (auto id = Oid::from_hex(text)) return id;
    git_reference* raw = nullptr;
    if (git_reference_dwim(&raw, source, text.c_str()) != 0) return std::nullopt;
    RefPtr ref(raw);
    std::string_view name = git_reference_name(ref.get());
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) return std::nullopt;
    git_reference* direct_raw = nullptr;
    if (git_reference_resolve(&direct_raw, ref.get()) != 0) return std::nullopt;
    RefPtr direct(direct_raw);
    const git_oid* target = git_reference_target(direct.get());
    return target ? std::optional<Oid>(Oid(*target)) : std::nullopt;
}

bool copy_from(git_repository* source, git_repository* target, const Oid& wanted) {
    return copy_reachable_objects(source, target, std::span<const Oid>(&wanted, 1)).has_value();
}

}  // namespace

std::string_view pull_ref_error_name(PullRefError e) {
    switch (e) {
        case PullRefError::SourceRefNotFound: return "SourceRefNotFound";
        case PullRefError::OpenSourceRepo: return "OpenSourceRepo";
        case PullRefError::OpenTargetRepo: return "OpenTargetRepo";
        case PullRefError::FetchFailed: return "FetchFailed";
        case PullRefError::RefWriteFailed: return "RefWriteFailed";
        case PullRefError::RefDeleteFailed: return "RefDeleteFailed";
    }
    return "Unknown";
}

std::string_view pull_ref_error_text(PullRefError e) {
    switch (e) {
        case PullRefError::SourceRefNotFound: return "source ref not found";
        case PullRefError::OpenSourceRepo: return "failed to open source repo";
        case PullRefError::OpenTargetRepo: return "failed to open target repo";
        case PullRefError::FetchFailed: return "failed to fetch source commit";
        case PullRefError::RefWriteFailed: return "failed to write pull ref";
        case PullRefError::RefDeleteFailed: return "failed to delete pull ref";
    }
    return "unknown pull ref error";
}

std::string pull_head_ref_name(std::int32_t number) { return "refs/pulls/" + std::to_string(number) + "/head"; }

std::expected<void, PullRefError> fetch_from_source(const std::string& target_dir, const std::string& source_dir,
                                                    const std::string& source_ref, const Oid& id) {
    auto target = open_bare(target_dir);
    auto source = open_bare(source_dir);
    if (!target || !source) return std::unexpected(PullRefError::FetchFailed);
    if (auto named = named_object(source.get(), source_ref); named && copy_from(source.get(), target.get(), *named)) return {};
    if (source_ref != id.hex() && copy_from(source.get(), target.get(), id)) return {};
    return std::unexpected(PullRefError::FetchFailed);
}

std::expected<PullHeadSync, PullRefError> sync_pull_head_ref(const std::filesystem::path& repos_dir, const models::Repo& target,
                                                             const models::Repo& source, const std::string& source_ref,
                                                             std::int32_t number) {
    std::string target_dir = core::repo_dir_path(repos_dir, target.uuid).string();
    std::string source_dir = core::repo_dir_path(repos_dir, source.uuid).string();
    auto src = open_bare(source_dir);
    if (!src) return std::unexpected(PullRefError::OpenSourceRepo);
    auto tip = resolve_visible_name(src.get(), source_ref);
    if (!tip) return std::unexpected(PullRefError::SourceRefNotFound);
    Oid id = *tip;
    src.reset();

    bool had = false;
    {
        auto dst = open_bare(target_dir);
        if (!dst) return std::unexpected(PullRefError::OpenTargetRepo);
        had = has_object(dst.get(), id);
    }
    if (!fetch_from_source(target_dir, source_dir, source_ref, id) && !had) return std::unexpected(PullRefError::FetchFailed);

    auto dst = open_bare(target_dir);  // opened afresh so the fetched objects are seen
    if (!dst) return std::unexpected(PullRefError::OpenTargetRepo);
    PullHeadSync out{pull_head_ref_name(number), id, !had, false};
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, dst.get(), out.name.c_str()) == 0) {
        RefPtr ref(raw);
        const git_oid* t = git_reference_target(ref.get());
        if (t && git_oid_equal(t, id.ptr())) return out;
    }
    // Under a lock of this server's, recorded as a push's are (git/ref_lock_leftovers.hpp).
    RefTransaction tx(target_dir, ref_lock_leftovers::spool_of(target_dir));
    if (!tx.lock_to_set(out.name, id) || !tx.commit()) return std::unexpected(PullRefError::RefWriteFailed);
    out.updated = true;
    return out;
}

std::expected<void, PullRefError> delete_pull_head_ref(const std::filesystem::path& repos_dir, const models::Repo& repo,
                                                       std::int32_t number) {
    auto r = open_bare(core::repo_dir_path(repos_dir, repo.uuid).string());
    if (!r) return std::unexpected(PullRefError::OpenTargetRepo);
    std::string name = pull_head_ref_name(number);
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, r.get(), name.c_str()) != 0) return {};
    RefPtr ref(raw);
    const git_oid* seen = git_reference_target(ref.get());
    if (!seen) return {};
    Oid expected(*seen);
    // Under a lock of this server's, recorded as a push's are, and only while it still holds what was read.
    const std::string dir = git_repository_commondir(r.get());
    RefTransaction tx(dir, ref_lock_leftovers::spool_of(dir));
    if (!tx.lock_to_remove(name, expected) || !tx.commit()) return std::unexpected(PullRefError::RefDeleteFailed);
    return {};
}

}  // namespace git::utils
