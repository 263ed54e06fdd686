#include "adm/update_repo_disk_sizes.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

#include "adm/pool.hpp"
#include "adm/repo_targets.hpp"
#include "runtime/runtime.hpp"
#include "pg/pool.hpp"

namespace adm::update_repo_disk_sizes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr const char* kUpdateDiskBytes = R"sql(-- $1 - uuids
-- $2 - disk_bytes
with input as (
    select sizes.uuid, sizes.disk_bytes, sizes.position
    from unnest($1::uuid[], $2::bigint[]) with ordinality as sizes(uuid, disk_bytes, position)
), updated as (
    update repo set disk_bytes = input.disk_bytes
    from input
    where repo.uuid = input.uuid
    returning input.position, repo.uuid, repo.team_id, repo.created_by_id, repo.slug, repo.max_disk_bytes,
              repo.disk_bytes
)
select updated.uuid,
       (case when updated.team_id is not null then 'teams/' || team.slug || '/' || updated.slug
             else user_.username || '/' || updated.slug end)::text as locator,
       updated.max_disk_bytes,
       updated.disk_bytes
from updated
left join team on team.id = updated.team_id
left join user_ on user_.id = updated.created_by_id
order by updated.position)sql";

struct UpdatedRow {
    pg::Uuid uuid;
    std::string locator;
    std::int64_t max_disk_bytes = 0;
    std::int64_t disk_bytes = 0;
};

}  // namespace

AdmResult<std::uint64_t> dir_disk_size(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(AdmError(fmt::format("inspect {}", path.string()), from_errno(errno)));
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    auto read_error = [&](const std::error_code& ec) {
        return std::unexpected(AdmError(fmt::format("read {}", path.string()), AdmError(ec.message())));
    };
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return read_error(ec);
    std::uint64_t total = 0;
    while (it != fs::directory_iterator()) {
        auto size = dir_disk_size(it->path());
        if (!size) return size;
        total += *size;
        it.increment(ec);
        if (ec) return read_error(ec);
    }
    return total;
}

awaitable<AdmResult<>> update_repo_disk_sizes(pg::Pool& pool, const std::vector<PendingSize>& pending, bool quiet) {
    std::vector<pg::Uuid> uuids;
    std::vector<std::int64_t> sizes;
    uuids.reserve(pending.size());
    sizes.reserve(pending.size());
    for (const auto& [uuid, size] : pending) {
        uuids.push_back(uuid);
        sizes.push_back(size);
    }
    auto context = with_context("update repo disk sizes");
    auto result = co_await pg::Executor(pool).query(kUpdateDiskBytes, uuids, sizes);
    if (!result) co_return std::unexpected(context(result.error()));
    auto rows = pg::decode_rows(*result, [](const pg::Row& r) {
        return UpdatedRow{r.get<pg::Uuid>("uuid"), r.get<std::string>("locator"), r.get<std::int64_t>("max_disk_bytes"),
                          r.get<std::int64_t>("disk_bytes")};
    });
    if (!rows) co_return std::unexpected(context(rows.error()));
    if (quiet) co_return AdmResult<>{};
    for (const auto& row : *rows)
        fmt::print(stdout, "{}\t{}\t{}\t{}\n", row.uuid.to_string(), row.locator, row.disk_bytes, row.max_disk_bytes);
    co_return AdmResult<>{};
}

awaitable<AdmResult<>> update_repos_disk_size(cli::UpdateReposDiskSizeArgs args) {
    if (args.batch == 0) co_return std::unexpected(AdmError("--batch must be greater than zero"));
    auto pool = co_await pool::connect(args.database_url);
    if (!pool) co_return std::unexpected(pool.error());

    std::vector<repo_targets::RepoTarget> targets;
    if (args.all) {
        auto scan = [&] { return repo_targets::scan_repos_root(args.repos_dir); };
        targets = co_await runtime::run_blocking(scan);
    } else {
        auto resolved = co_await repo_targets::resolve_repo_targets(**pool, args.repos_dir, args.repos);
        if (!resolved) co_return std::unexpected(resolved.error());
        targets = std::move(*resolved);
    }

    std::vector<PendingSize> pending;
    pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(args.batch, targets.size())));
    for (const auto& target : targets) {
        auto measure = [&] { return dir_disk_size(target.path); };
        auto size = co_await runtime::run_blocking(measure);
        if (size && *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            size = std::unexpected(AdmError("disk size exceeds i64"));
        if (!size) {
            fmt::print(stderr, "{}: {}\n", target.path.string(), size.error().line());
            continue;
        }
        pending.emplace_back(target.uuid, static_cast<std::int64_t>(*size));
        if (pending.size() >= args.batch) {
            auto written = co_await update_repo_disk_sizes(**pool, pending, args.quiet);
            if (!written) co_return written;
            pending.clear();
        }
    }
    if (!pending.empty()) co_return co_await update_repo_disk_sizes(**pool, pending, args.quiet);
    co_return AdmResult<>{};
}

}  // namespace adm::update_repo_disk_sizes
