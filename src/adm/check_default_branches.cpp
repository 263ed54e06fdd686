#include "adm/check_default_branches.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "adm/pool.hpp"
#include "core/ref_name.hpp"
#include "pg/pool.hpp"

namespace adm::check_default_branches {
namespace {

using boost::asio::awaitable;

constexpr std::int64_t kPageSize = 100;

// Only the head of a long value is read, so a stored value of any length costs a page no more than its first
// characters: 256 characters hold every value of up to 255 bytes whole, and are more than 255 bytes of any
// longer one, which the rule then refuses for its length as it would the whole value.
constexpr const char* kPage = R"sql(-- $1 - the last repo id of the page before (0 for the first page)
-- $2 - page size
select repo.id as id, repo.uuid::text as uuid,
       case when repo.team_id is null then user_.username else 'teams/' || team.slug end as owner,
       repo.slug as slug, left(repo.default_branch, 256) as branch_head,
       octet_length(repo.default_branch) as branch_bytes
from repo
join user_ on user_.id = repo.created_by_id
left join team on team.id = repo.team_id
where repo.id > $1
order by repo.id
limit $2)sql";

// Tabs, line ends and other control characters would split or hide the line; they are shown as \xNN.
std::string shown(const std::string& head, std::int64_t bytes) {
    constexpr std::size_t kShownBytes = 64;
    std::string out;
    std::size_t taken = 0;
    for (unsigned char c : head) {
        // Cut at a character boundary once enough is shown.
        if (taken >= kShownBytes && (c & 0xC0) != 0x80) break;
        if (c < 0x20 || c == 0x7f || c == '\\') out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
        ++taken;
    }
    if (static_cast<std::int64_t>(taken) < bytes) out += fmt::format("... ({} bytes)", bytes);
    return out;
}

}  // namespace

awaitable<AdmResult<>> check_default_branches(cli::CheckDefaultBranchesArgs args) {
    auto pool = co_await pool::connect(args.database_url);
    if (!pool) co_return std::unexpected(pool.error());

    std::int64_t inspected = 0, invalid = 0, after = 0;
    for (;;) {
        auto rows = co_await pg::Executor(*pool).query(kPage, after, kPageSize);
        if (!rows) co_return std::unexpected(from_pg(rows.error()).context("list repositories"));
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const pg::Row& row = (*rows)[i];
            after = row.get<std::int64_t>("id");
            auto uuid = row.get<std::string>("uuid");
            auto owner = row.get<std::string>("owner");
            auto slug = row.get<std::string>("slug");
            auto head = row.get<std::string>("branch_head");
            auto bytes = row.get<std::int64_t>("branch_bytes");
            if (auto ok = row.status(); !ok) co_return std::unexpected(from_pg(ok.error()).context("list repositories"));
            ++inspected;
            auto problem = core::ref_name::branch_name_problem(head);
            if (!problem) continue;
            ++invalid;
            fmt::print(stdout, "invalid\t{}/{}\t{}\t{}\t{}\n", owner, slug, uuid, *problem, shown(head, bytes));
        }
        if (static_cast<std::int64_t>(rows->size()) < kPageSize) break;
    }
    std::fflush(stdout);
    fmt::print(stderr, "default branch summary: inspected={} invalid={}\n", inspected, invalid);
    if (invalid > 0)
        co_return std::unexpected(AdmError(fmt::format("found {} repositories whose default branch is not a valid branch name", invalid)));
    co_return AdmResult<>{};
}

}  // namespace adm::check_default_branches
