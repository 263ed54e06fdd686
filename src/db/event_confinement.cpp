/*
 * Holds the C++ side of the rule for whether a repository or pull admits every reader, and drives
 * the judging again of noted repositories through an SQL function. noted_repos gives ids with a
 * pass outstanding; judge_noted takes one such id and repeats judge_noted_span until the database
 * answers that the pass is over or a statement fails.
 */
#include "db/event_confinement.hpp"

#include <algorithm>

#include "db/fetch.hpp"

namespace models::event_confinement {

namespace {

constexpr std::string_view kJudgeNotedSpan = R"sql(-- $1 - repository id
-- $2 - span of event ids

SELECT event_confinement_judge_noted($1::bigint, $2::bigint) AS over)sql";

// Ordered by id, so a repeated call returns the same lowest ids while their notes remain.
constexpr std::string_view kNotedRepos = R"sql(-- $1 - limit

SELECT event_confinement_noted.repo_id
FROM event_confinement_noted
ORDER BY event_confinement_noted.repo_id
LIMIT $1::bigint)sql";

}  // namespace

bool repo_lets_every_reader_in(const RepoStanding& repo) {
    return repo.is_active && repo.status != RepoStatus::Deleted && repo.visibility == RepoVisibility::Public;
}

bool pull_lets_every_reader_in(RepoPullVisibility visibility) { return visibility == RepoPullVisibility::Public; }

// {7, 3, 7} comes out as {3, 7}: std::unique drops equal neighbours alone, so the sort has to come
// first.
std::vector<std::int64_t> repos_to_hold(std::vector<std::int64_t> repos) {
    std::sort(repos.begin(), repos.end());
    repos.erase(std::unique(repos.begin(), repos.end()), repos.end());
    return repos;
}

boost::asio::awaitable<DbResult<bool>> judge_noted_span(pg::Executor db, std::int64_t repo, std::int64_t span) {
    co_return co_await fetch::flag(db, kJudgeNotedSpan, "over", repo, span);
}

boost::asio::awaitable<DbResult<void>> judge_noted(pg::Executor db, std::int64_t repo) {
    for (;;) {
        auto over = co_await judge_noted_span(db, repo);
        if (!over) co_return std::unexpected(std::move(over.error()));
        if (*over) co_return DbResult<void>{};
    }
}

boost::asio::awaitable<DbResult<std::vector<std::int64_t>>> noted_repos(pg::Executor db, std::int64_t limit) {
    co_return co_await fetch::all(
        db, kNotedRepos,
        [](const pg::Row& row) { return pg::decode_row(row, [](const pg::Row& r) { return r.get<std::int64_t>("repo_id"); }); }, limit);
}

}  // namespace models::event_confinement
