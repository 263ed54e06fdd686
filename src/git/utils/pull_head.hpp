#pragma once
// The hidden pull heads refs/pulls/<number>/head in a pull's target repository: written from the pull's
// source branch, fetching across repositories when the source lives elsewhere, and removed after a merge.
// All of it blocks; callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/repo.hpp"
#include "git/libgit2.hpp"

namespace git::utils {

enum class PullRefError { SourceRefNotFound, OpenSourceRepo, OpenTargetRepo, FetchFailed, RefWriteFailed, RefDeleteFailed };

// The variant's name, as logs show it.
std::string_view pull_ref_error_name(PullRefError e);
// Its display text ("source ref not found"), for the log lines that show the failure's text.
std::string_view pull_ref_error_text(PullRefError e);

struct PullHeadSync {
    std::string name;  // refs/pulls/<number>/head
    Oid id;
    bool fetched = false;  // the target lacked the object before this sync
    bool updated = false;  // the reference was written
};

std::string pull_head_ref_name(std::int32_t number);

// Copies into the target what the branch or tag `source_ref` (else the object `id`) reaches in the source, and
// nothing that only other references of the source reach; moves no reference of the target, brings no tags and
// writes no FETCH_HEAD.
std::expected<void, PullRefError> fetch_from_source(const std::string& target_dir, const std::string& source_dir,
                                                    const std::string& source_ref, const Oid& id);

// Points the target's hidden head of pull `number` at the source branch's tip, whatever it pointed at.
std::expected<PullHeadSync, PullRefError> sync_pull_head_ref(const std::filesystem::path& repos_dir, const models::Repo& target,
                                                             const models::Repo& source, const std::string& source_ref,
                                                             std::int32_t number);

// Removes the hidden head of pull `number` if it is still where it was just read; a missing or symbolic one
// is left alone.
std::expected<void, PullRefError> delete_pull_head_ref(const std::filesystem::path& repos_dir, const models::Repo& repo,
                                                       std::int32_t number);

}  // namespace git::utils
