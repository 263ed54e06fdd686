/*
 * Judges text lengths, and opens a repository for a caller who can read it.
 */
#include "ops/text_write.hpp"

#include "core/validation.hpp"

namespace ops {

std::optional<OpError> text_refusal(const std::string* title, const std::string* body) {
    namespace limit = core::validation::text_limit;
    return too_long({{"title", title, limit::kTitle}, {"body", body, limit::kBody}});
}

boost::asio::awaitable<Result<CallerRepo>> open_readable_for_caller(UnitOfWork& uow, const RepoLocator& locator) {
    auto found = co_await open_repo_for_caller(uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    // Being found is not enough: the read right is judged before the opened repository is handed
    // on.
    if (auto read = require_read(found->opened); !read) co_return fail(std::move(read.error()));
    co_return std::move(*found);
}

}  // namespace ops
