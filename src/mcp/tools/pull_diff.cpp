/*
 * Answers with the files a pull request changes, with or without their diff text. Both tools run
 * answer, which reads the arguments, has load_pull_diff find the pull and collect its file diffs,
 * cuts out the requested window and writes the JSON. load_pull_diff finishes its database lookup
 * before it starts the comparison, and returns values that do not depend on its own locals.
 */
#include "mcp/tools/pull_diff.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "state/app_state.hpp"
#include "mcp/tools/pull_lookup.hpp"
#include "ops/pull_comparison.hpp"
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

// A window over the file list, counted in files and not in pages. Without a limit it runs to the
// end; a limit of 0 is kept and returns no files.
struct Paging {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> path;
};

// Unusable values are ignored without an error: {"offset": -3, "limit": "5"} reads as offset 0 and
// no limit.
Paging read_paging(const boost::json::value* args) {
    Paging p;
    p.offset = non_negative(member(args, "offset")).value_or(0);
    p.limit = non_negative(member(args, "limit"));
    const auto* path = member(args, "path");
    if (path && path->is_string()) p.path = std::string(path->get_string());
    return p;
}

// A failure of the pull's comparison in the tools' words: the comparison's own sentence, a store failure as
// the tools word one.
ToolResult comparison_error(const ::ops::OpError& error) {
    if (error.is(::ops::OpError::Kind::Store)) return db_error_result(*error.db());
    return error_result(error.message());
}

boost::asio::awaitable<ToolResult> answer(const boost::json::value* args, const core::state::AppState& state, const models::User& user,
                                          bool with_content) {
    if (!args) co_return error_result("Missing arguments.");
    auto read = repo_and_pull_number(args);
    if (!read) co_return std::move(read.error());
    const Paging paging = read_paging(args);
    auto loaded = co_await load_pull_diff(state, user, read->repo, read->pull_number, paging.path);
    if (!loaded) co_return std::move(loaded.error());

    const auto& entries = loaded->comparison.entries;
    std::vector<read::DiffFileEntry> page;
    // An offset at or past the end gives an empty page. The test also keeps the subtraction below
    // from wrapping around.
    if (paging.offset < entries.size()) {
        std::uint64_t end = entries.size();
        // Compares the limit with what is left instead of adding first, so a huge limit cannot
        // overflow. With 10 entries, offset 4 and limit 3, 3 is less than 6 and end becomes 7;
        // with limit 50, end stays 10.
        if (paging.limit && *paging.limit < end - paging.offset) end = paging.offset + *paging.limit;
        page.assign(entries.begin() + static_cast<long>(paging.offset), entries.begin() + static_cast<long>(end));
    }
    boost::json::array files;
    for (const auto& e : page) {
        boost::json::object f;
        f["path"] = e.path;
        if (e.old_path) f["old_path"] = *e.old_path;
        else f["old_path"] = nullptr;
        if (e.new_path) f["new_path"] = *e.new_path;
        else f["new_path"] = nullptr;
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
    if (paging.path) o["path"] = *paging.path;
    else o["path"] = nullptr;
    // Echoed as read, even when the offset lies past the last file.
    o["offset"] = paging.offset;
    if (paging.limit) o["limit"] = *paging.limit;
    else o["limit"] = nullptr;
    // Counts all collected entries, whereas returned_file_count, stat and content cover only the
    // window. An agent can compare the two counts to see whether files remain.
    o["file_count"] = entries.size();
    o["returned_file_count"] = page.size();
    o["stat"] = read::diff_stat(page);
    o["files"] = std::move(files);
    if (with_content) o["content"] = read::joined_diffs(page);
    co_return text_result(base::json::write(o));
}

}  // namespace

// Here path names the repository and filter is the optional file path within the diff.
boost::asio::awaitable<ArgResult<PullDiff>> load_pull_diff(const core::state::AppState& state, const models::User& user,
                                                           std::string_view path, std::int32_t number,
                                                           const std::optional<std::string>& filter) {
    // Declared outside the block so that the pull outlives the session, which ends with the block
    // and is not held during the comparison and the diff work.
    std::optional<ReadablePull> found;
    {
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(error_result("Internal error."));
        pg::Executor db(*session);
        auto readable = co_await resolve_readable_pull(db, path, user, number);
        if (!readable) co_return std::unexpected(std::move(readable.error()));
        found = std::move(*readable);
    }
    const models::RepoPull& the_pull = found->pull;
    auto compared = co_await ::ops::pull_comparison::load(state, user, found->repo, the_pull, ::ops::pull_comparison::Basis::BranchTips);
    if (!compared) co_return std::unexpected(comparison_error(compared.error()));
    const auto* c = &*compared;
    // The task reads the opened repository and the filter through a pointer and a reference into
    // this call, so compared must stay untouched until the await returns.
    auto entries = co_await runtime::run_blocking([c, &filter] { return read::collect_file_diffs(c->repo.get(), c->changes, filter); });
    co_return PullDiff{the_pull, read::Comparison{c->source_oid.hex(), c->target_oid.hex(), std::move(entries)}};
}

// Differs from get_pull_files only in adding the joined diff text; the diffs are collected either
// way, so leaving out the content shortens the answer and not the work.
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
