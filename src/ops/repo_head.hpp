#pragma once
// HEAD of a repository's bare directory, kept on the default branch its record names. Every face that
// changes a default branch moves HEAD after the row and before the commit, and back when the commit fails.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "db/repo.hpp"
#include "git/utils/repo_init.hpp"

namespace core::state {
struct AppState;
}

namespace ops::repo_head {

// Points HEAD at refs/heads/<the record's default branch>, under HEAD's own lock, on the blocking pool.
boost::asio::awaitable<std::expected<void, git::utils::HeadSyncError>> sync_head(const core::state::AppState& state,
                                                                                 const models::Repo& repo);

}  // namespace ops::repo_head
