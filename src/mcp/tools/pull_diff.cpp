#include "mcp/tools/pull_diff.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/repo_dir.hpp"
#include "core/state.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/revision.hpp"
#include "mcp/tools/pull_lookup.hpp"
#include "runtime/runtime.hpp"

namespace mcp::tools::pull {

namespace {

// A non-negative JSON integer, else nothing.
std::optional<std::uint64_t> non_negative(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

struct Paging {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> path;
};

Paging read_paging(const boost::json::value* args) {
    Paging p;
    p.offset = non_negative(member(args, "offset")).value_or(0);
    p.limit = non_negative(member(args, "limit"));
    const auto* path = member(args, "path");
    if (path && path->is_string()) p.path = std::string(path->get_string());
    return p;
}

std::string hidden_head(std::int32_t number) { return fmt::format("refs/pulls/{}/head", number); }

boost::asio::awaitable<ToolResult> answer(const boost::json::value* args, const core::state::AppState& state,
                                          const models::User& user, bool with_content) {
    if (!args) co_return error_result("Missing arguments.");
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    const Paging paging = read_paging(args);
    auto loaded = co_await load_pull_diff(state, user, read->repo, read->pull_number, paging.path);
    if (!loaded) co_return std::move(loaded.error());

    const auto& entries = loaded->comparison.entries;
    std::vector<read::DiffFileEntry> page;
    if (paging.offset < entries.size()) {
        std::uint64_t end = entries.size();
        if (paging.limit && *paging.limit < end - paging.offset) end = paging.offset + *paging.limit;
        page.assign(entries.begin() + static_cast<long>(paging.offset), entries.begin() + static_cast<long>(end));
    }
    boost::json::array files;
    for (const auto& e : page) {
        boost::json::object f;
        f["path"] = e.path;
        if (e.old_path)
            f["old_path"] = *e.old_path;
        else
            f["old_path"] = nullptr;
        if (e.new_path)
            f["new_path"] = *e.new_path;
        else
            f["new_path"] = nullptr;
        f["additions"] = e.additions;
        f["deletions"] = e.deletions;
        f["binary"] = e.binary;
        files.push_back(std::move(f));
    }
    const models::RepoPull& p = loaded->pull;
    boost::json::object o;
    o["repo"] = read->repo;
    o["pull_number"] = read->pull_number;
    o["source_repo"] = p.source_repo;
    o["source_ref"] = p.source_ref;
    o["target_ref"] = p.target_ref;
    o["source_oid"] = loaded->comparison.source_oid;
    o["target_oid"] = loaded->comparison.target_oid;
    if (paging.path)
        o["path"] = *paging.path;
    else
        o["path"] = nullptr;
    o["offset"] = paging.offset;
    if (paging.limit)
        o["limit"] = *paging.limit;
    else
        o["limit"] = nullptr;
    o["file_count"] = entries.size();
    o["returned_file_count"] = page.size();
    o["stat"] = read::diff_stat(page);
    o["files"] = std::move(files);
    if (with_content) o["content"] = read::joined_diffs(page);
    co_return text_result(base::json::write(o));
}

}  // namespace

boost::asio::awaitable<ArgResult<PullDiff>> load_pull_diff(const core::state::AppState& state,
                                                          const models::User& user, std::string_view path,
                                                          std::int32_t number, const std::optional<std::string>& filter) {
    std::optional<ReadablePull> found;
    std::optional<models::Repo> source;
    {
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(error_result("Internal error."));
        pg::Executor db(*session);
        auto readable = co_await resolve_readable_pull(db, path, user, number);
        if (!readable) co_return std::unexpected(std::move(readable.error()));
        auto loaded = co_await models::repo::find_by_id(db, readable->pull.source_repo_id);
        if (!loaded) co_return std::unexpected(db_error_result(loaded.error()));
        found = std::move(*readable);
        source = std::move(*loaded);
    }
    const models::Repo& target = found->repo;
    const models::RepoPull& the_pull = found->pull;
    const bool same_repo = source->id == target.id;

    if (!same_repo) {
        auto sync = [&] {
            return git::utils::sync_pull_head_ref(state.repos_dir, target, *source, the_pull.source_ref, the_pull.number);
        };
        std::optional<bool> synced;
        try {
            auto result = co_await runtime::run_blocking(sync);
            synced = result.has_value();
        } catch (...) {
        }
        if (!synced) co_return std::unexpected(error_result("Failed to synchronize pull source ref."));
        const bool live = the_pull.status == models::RepoPullStatus::Open || the_pull.status == models::RepoPullStatus::Draft;
        if (!*synced && live) co_return std::unexpected(error_result("Source ref could not be synchronized into the target repo."));
    }

    auto compare = [&]() -> std::expected<read::Comparison, std::string> {
        git::ensure_libgit2();
        auto bare = git::open_repo(core::repo_dir_path(state.repos_dir, target.uuid).string());
        if (!bare) return std::unexpected(std::string("Could not open repository."));
        std::optional<git::Oid> source_id;
        if (same_repo) {
            source_id = git::utils::resolve_visible_commit(bare.get(), the_pull.source_ref);
        } else if (auto head = git::utils::resolve_commit(bare.get(), hidden_head(the_pull.number))) {
            source_id = *head;
        }
        if (!source_id) return std::unexpected(fmt::format("Source ref '{}' could not be resolved.", the_pull.source_ref));
        auto target_id = git::utils::resolve_visible_commit(bare.get(), the_pull.target_ref);
        if (!target_id) return std::unexpected(fmt::format("Target ref '{}' could not be resolved.", the_pull.target_ref));
        return read::compare_commits(bare.get(), *source_id, *target_id, filter);
    };
    auto compared = co_await runtime::run_blocking(compare);
    if (!compared) co_return std::unexpected(error_result(compared.error()));
    co_return PullDiff{the_pull, std::move(*compared)};
}

boost::asio::awaitable<ToolResult> get_pull_diff(const boost::json::value* args, const core::state::AppState& state,
                                                 const models::User& user) {
    auto result = co_await answer(args, state, user, true);
    co_return result;
}

boost::asio::awaitable<ToolResult> get_pull_files(const boost::json::value* args, const core::state::AppState& state,
                                                  const models::User& user) {
    auto result = co_await answer(args, state, user, false);
    co_return result;
}

}  // namespace mcp::tools::pull
