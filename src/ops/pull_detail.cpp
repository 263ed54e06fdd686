/*
 * Finds the commit a pull's source currently points at and builds the detail record from it,
 * including whether the branch moved on after a merge. The source branch is read first; a closed
 * pull from another repository can fall back to the hidden head in its target. Database lookups
 * are awaited directly, while Git reads run on the blocking pool. Every failure along the way ends
 * as an absent commit, so callers get a detail record even when the source cannot be read.
 */
#include "ops/pull_detail.hpp"

#include <exception>

#include "core/repo_dir.hpp"
#include "db/repo.hpp"
#include "git/libgit2.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/revision.hpp"
#include "base/log.hpp"
#include "base/test_hold.hpp"
#include "runtime/runtime.hpp"

namespace ops::pull_detail {

namespace {

// The repository is opened for this one read and released on return; a directory that does not
// open and a name that does not resolve give the same empty answer.
std::optional<std::string> visible_name_in(const std::filesystem::path& dir, const std::string& name) {
    git::ensure_libgit2();
    auto repo = git::open_bare(dir.string());
    if (!repo) return std::nullopt;
    auto id = git::utils::resolve_visible_commit(repo.get(), name);
    if (!id) return std::nullopt;
    return id->hex();
}

// Reads the ref by its full name straight from libgit2 instead of through resolve_visible_commit,
// which serves branch names given by the pull.
std::optional<std::string> hidden_head_in(const std::filesystem::path& dir, std::int32_t number) {
    git::ensure_libgit2();
    auto repo = git::open_bare(dir.string());
    if (!repo) return std::nullopt;
    git_oid id;
    std::string name = git::utils::pull_head_ref_name(number);
    if (git_reference_name_to_id(&id, repo.get(), name.c_str()) != 0) return std::nullopt;
    return git::Oid(id).hex();
}

// A read that ends without a result leaves the commit unknown, as a ref that does not resolve does; the
// task's failure is the server's own and is logged where it happens.
template <class Work>
boost::asio::awaitable<std::optional<std::string>> read_blocking(Work work, const models::Repo& repo, std::int32_t number) {
    try {
        co_return co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join pull source read task repo_uuid={} pull_number={} error={}", repo.uuid.to_string(), number, e.what());
        co_return std::nullopt;
    }
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> read_current_source_oid(pg::Executor db, const std::filesystem::path& repos_dir,
                                                                           const models::RepoPull& pull) {
    // A failed lookup of the source row returns at once, before the hidden head is considered.
    auto source = co_await models::repo::find_by_id(db, pull.source_repo_id);
    if (!source) co_return std::nullopt;
    std::filesystem::path source_dir = core::repo_dir_path(repos_dir, source->uuid);
    std::string source_ref = pull.source_ref;
    // Captures copies because the closure is moved into another coroutine and run on the blocking
    // pool.
    auto read_source = [source_dir, source_ref] {
        base::test_hold::at("pull-source-read");
        return visible_name_in(source_dir, source_ref);
    };
    auto found = co_await read_blocking(std::move(read_source), *source, pull.number);
    if (found) co_return found;
    // The hidden head stands in only for a closed pull whose source is another repository. An open
    // pull whose branch is gone gets no commit, and so does a closed pull within one repository.
    if (pull.status != models::RepoPullStatus::Closed || pull.source_repo_id == pull.target_repo_id) co_return std::nullopt;
    auto target = co_await models::repo::find_by_id(db, pull.target_repo_id);
    if (!target) co_return std::nullopt;
    std::filesystem::path target_dir = core::repo_dir_path(repos_dir, target->uuid);
    std::int32_t number = pull.number;
    auto read_head = [target_dir, number] { return hidden_head_in(target_dir, number); };
    co_return co_await read_blocking(std::move(read_head), *target, number);
}

// A source commit the caller already knows is used as it is, which skips both the database and the
// Git reads.
boost::asio::awaitable<PullDetail> load_pull_detail(pg::Executor db, const std::filesystem::path& repos_dir, const models::RepoPull& pull,
                                                    const std::optional<std::string>& known_source_oid) {
    PullDetail out;
    out.current_source_oid = known_source_oid;
    if (!out.current_source_oid) {
        auto read = co_await read_current_source_oid(db, repos_dir, pull);
        out.current_source_oid = std::move(read);
    }
    // Both commits must be known, so an unreadable source or a merge without a recorded commit
    // gives false. With "aa" recorded at the merge and "bb" read now, the flag is true; the test
    // is for a difference and does not check ancestry, so a branch reset to an older commit counts
    // too.
    out.source_branch_advanced_after_merge = pull.status == models::RepoPullStatus::Merged && out.current_source_oid &&
                                             pull.source_oid_at_merge && *pull.source_oid_at_merge != *out.current_source_oid;
    out.pull = pull;
    co_return out;
}

}  // namespace ops::pull_detail
