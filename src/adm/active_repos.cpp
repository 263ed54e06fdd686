#include "adm/active_repos.hpp"

#include "db/repo_list.hpp"

namespace adm::active_repos {

boost::asio::awaitable<AdmResult<>> for_each_page(pg::Pool& pool,
                                                  const std::function<boost::asio::awaitable<void>(const models::Repo&)>& each) {
    models::RepoListFilter filter;
    filter.is_active = true;
    for (std::uint32_t page = 1;; ++page) {
        models::ListPage window{.page_num = page, .per_page = kPageSize};
        auto rows = co_await models::repo::list_all(pg::Executor(pool), filter, window);
        if (!rows) co_return std::unexpected(from_db(rows.error()).context("list active repositories"));
        bool more = rows->size() > kPageSize;
        if (more) rows->resize(kPageSize);
        for (const auto& repo : *rows) co_await each(repo);
        if (!more) co_return AdmResult<>{};
    }
}

boost::asio::awaitable<AdmResult<std::vector<models::Repo>>> list_all(pg::Pool& pool) {
    std::vector<models::Repo> all;
    std::function<boost::asio::awaitable<void>(const models::Repo&)> keep =
        [&all](const models::Repo& repo) -> boost::asio::awaitable<void> {
        all.push_back(repo);
        co_return;
    };
    auto walked = co_await for_each_page(pool, keep);
    if (!walked) co_return std::unexpected(walked.error());
    co_return all;
}

}  // namespace adm::active_repos
