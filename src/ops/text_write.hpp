#pragma once
// What a write of a conversation's text (opening or changing a thread or a pull) shares: the refusal of a
// title or body past its bound, and the repository opened readable for the caller.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/open_repo.hpp"
#include "ops/unit_of_work.hpp"

namespace ops {

// The bounds of a title and a body are the store's own rule, so a write judges them where it writes: after
// the repository, its state, the caller's right and every other refusal its steps give, so that a caller who
// may not write there hears that, not the limits of what they sent. No title or body (nullptr) is not looked
// at.
std::optional<OpError> text_refusal(const std::string* title, const std::string* body);

// The repository of `locator` opened in the unit of work for its caller (`open_repo_for_caller`), readable by
// them (`require_read`).
boost::asio::awaitable<Result<CallerRepo>> open_readable_for_caller(UnitOfWork& uow, const RepoLocator& locator);

}  // namespace ops
