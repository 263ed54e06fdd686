/*
 * Finds the pulls whose source commit is the new tip of a pushed branch or lies in its history.
 * The pushed references are put into a table by name, and each candidate's source is read from
 * that table or, if it was not pushed, from the repository.
 */
#include "git/indirect_merge.hpp"

#include "base/uuid.hpp"
#include "core/repo_dir.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/revision.hpp"
#include "base/log.hpp"

namespace git::indirect_merge {

using protocol::v1::kNullOid;

PushedRefs pushed_refs_table(const std::vector<protocol::v1::UpdatedRef>& updated) {
    PushedRefs table;
    for (const auto& u : updated) table[u.name] = {u.old, u.new_};
    return table;
}

namespace {

std::expected<Oid, std::string> resolve(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    // The revision may be a full reference name or an object id, so one helper serves the tip and
    // the sources.
    int rc = git_revparse_single(&raw, repo, revision.c_str());
    if (rc == GIT_ENOTFOUND) return std::unexpected(std::string(utils::kObjectNotFound));
    if (rc != 0) return std::unexpected(last_error_text());
    ObjectPtr obj(raw);
    return Oid(*git_object_id(obj.get()));
}

}  // namespace

std::expected<std::vector<DetectedIndirectMerge>, std::string> find_indirect_merges(std::filesystem::path repos_dir, models::Repo repo,
                                                                                    std::vector<models::RepoPull> candidates,
                                                                                    std::string new_oid, PushedRefs pushed) {
    auto r = open_bare(core::repo_dir_path(repos_dir, repo.uuid).string());
    if (!r) return std::unexpected(std::string("failed to open target repository"));
    auto tip = resolve(r.get(), new_oid);
    if (!tip) return std::unexpected(tip.error());
    std::string tip_hex = tip->hex();

    std::vector<DetectedIndirectMerge> found;
    for (const auto& pull : candidates) {
        // A pull from a fork reads its source through the hidden head the target repository keeps for it.
        std::string source_name = pull.source_repo_id == repo.id ? "refs/heads/" + pull.source_ref : utils::pull_head_ref_name(pull.number);
        std::string revision = source_name;
        // A source pushed together with the target is judged by the ids of this push: the new one,
        // or the old one when the push deleted the branch, since the reference is then gone.
        if (auto it = pushed.find(source_name); it != pushed.end())
            revision = it->second.second == kNullOid ? it->second.first : it->second.second;
        auto source = resolve(r.get(), revision);
        if (!source) {
            VOSKARN_WARN(
                "skipping indirect merge check because the source commit is unavailable repo_uuid={} "
                "pull_number={} source_ref={}",
                repo.uuid.to_string(), pull.number, pull.source_ref);
            // Only this pull is passed over; a failure to read the tip or walk the history ends
            // the whole search.
            continue;
        }
        // libgit2 does not count a commit as its own descendant, so equal ids are tested first.
        bool merged = *source == *tip;
        if (!merged) {
            int rc = git_graph_descendant_of(r.get(), tip->ptr(), source->ptr());
            if (rc < 0) return std::unexpected(std::string("failed to walk history"));
            merged = rc == 1;
        }
        if (merged) found.push_back({pull.source_ref, source->hex(), tip_hex, pull.source_repo_id, pull.number});
    }
    return found;
}

}  // namespace git::indirect_merge
