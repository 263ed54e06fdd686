#pragma once
// How a write of a pull's text begins (opening or changing one): its title and body
// judged against their limits first, then the unit of work begun for the caller. A refusal of the text leaves
// the token unjudged: the face's frame puts a bad token ahead of it.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/open_repo.hpp"
#include "ops/unit_of_work.hpp"

namespace core::state {
struct AppState;
}

namespace ops {

// No title or body (nullptr) is not looked at.
boost::asio::awaitable<Result<UnitOfWork>> begin_text_write(const core::state::AppState& state, Caller& caller, const std::string* title,
                                                            const std::string* body);

// The repository of `locator` opened in the unit of work for its caller (`open_repo_for_caller`), readable by
// them (`require_read`).
boost::asio::awaitable<Result<CallerRepo>> open_readable_for_caller(UnitOfWork& uow, const RepoLocator& locator);

}  // namespace ops
