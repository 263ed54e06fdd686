#include "adm/sync_repo_heads.hpp"

#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "adm/active_repos.hpp"
#include "adm/pool.hpp"
#include "core/repo_dir.hpp"
#include "git/libgit2.hpp"
#include "git/utils/repo_init.hpp"
#include "runtime/runtime.hpp"
#include "pg/pool.hpp"

namespace adm::sync_repo_heads {
namespace {

using boost::asio::awaitable;

struct Counts {
    std::int32_t inspected = 0;
    std::int32_t mismatched = 0;
    std::int32_t repaired = 0;
    std::int32_t failed = 0;
};

AdmError head_error(const git::utils::HeadSyncError& e) {
    using Kind = git::utils::HeadSyncError::Kind;
    std::string text;
    switch (e.kind) {
        case Kind::InvalidDefaultBranch: text = "invalid default branch"; break;
        case Kind::OpenRepo: text = "could not open repository"; break;
        case Kind::ReadHead: text = "could not read HEAD"; break;
        case Kind::UpdateHead: text = "could not update HEAD"; break;
    }
    if (e.detail.empty()) return AdmError(text);
    return AdmError(text, AdmError(e.detail));
}

// HEAD's target: the name it points to, or the object id of a detached HEAD; nothing counts as in sync but
// the symbolic form.
struct CurrentHead {
    bool symbolic = false;
    std::string target;
};

AdmResult<CurrentHead> read_head(const std::string& dir) {
    auto repo = git::open_bare(dir);
    if (!repo) return std::unexpected(AdmError("could not open repository", AdmError(git::last_error_text())));
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo.get(), "HEAD") != 0)
        return std::unexpected(AdmError("could not read HEAD", AdmError(git::last_error_text())));
    git::RefPtr head(raw);
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) return CurrentHead{true, git_reference_symbolic_target(head.get())};
    const git_oid* id = git_reference_target(head.get());
    if (!id) return std::unexpected(AdmError("could not read HEAD"));
    return CurrentHead{false, git::Oid(*id).hex()};
}

enum class Outcome { InSync, Mismatch, Repaired };

// Blocking: checks, reads and, unless `check`, rewrites HEAD of one repository.
AdmResult<Outcome> sync_one(const std::string& dir, const std::string& default_branch, bool check) {
    auto expected = git::utils::validate_branch_name(default_branch);
    if (!expected)
        return std::unexpected(
            AdmError(fmt::format("invalid reference name refs/heads/{}", default_branch)).context("validate repository default branch"));
    auto head = read_head(dir);
    if (!head) return std::unexpected(head.error().context("read repository HEAD"));
    if (head->symbolic && head->target == *expected) return Outcome::InSync;
    if (check) return Outcome::Mismatch;
    auto set = git::utils::set_default_branch(dir, default_branch);
    if (!set) return std::unexpected(head_error(set.error()).context("synchronize repository HEAD"));
    return Outcome::Repaired;
}

}  // namespace

awaitable<AdmResult<>> sync_repo_heads(cli::SyncRepoHeadsArgs args) {
    auto pool = co_await pool::connect(args.database_url);
    if (!pool) co_return std::unexpected(pool.error());
    git::ensure_libgit2();

    Counts counts;
    bool check = args.check;
    std::function<awaitable<void>(const models::Repo&)> each = [&](const models::Repo& repo) -> awaitable<void> {
        ++counts.inspected;
        std::string dir = core::repo_dir_path(args.repos_dir, repo.uuid).string();
        std::string branch = repo.default_branch;
        auto work = [&] { return sync_one(dir, branch, check); };
        auto outcome = co_await runtime::run_blocking(work);
        if (!outcome) {
            ++counts.failed;
            fmt::print(stderr, "{}: {}\n", dir, outcome.error().line());
            co_return;
        }
        if (*outcome == Outcome::InSync) co_return;
        ++counts.mismatched;
        if (*outcome == Outcome::Repaired) ++counts.repaired;
        fmt::print(stdout, "{}\t{}\t{}\trefs/heads/{}\n", check ? "mismatch" : "repaired", repo.uuid.to_string(), dir, repo.default_branch);
    };
    auto walked = co_await active_repos::for_each_page(**pool, each);
    if (!walked) co_return std::unexpected(walked.error());

    fmt::print(stderr, "repo HEAD summary: inspected={} mismatched={} repaired={} failed={} check={}\n", counts.inspected,
               counts.mismatched, counts.repaired, counts.failed, check);
    if (counts.failed > 0)
        co_return std::unexpected(AdmError(fmt::format("failed to inspect or synchronize {} repositories", counts.failed)));
    if (check && counts.mismatched > 0)
        co_return std::unexpected(AdmError(fmt::format("found {} repository HEAD mismatches", counts.mismatched)));
    co_return AdmResult<>{};
}

}  // namespace adm::sync_repo_heads
