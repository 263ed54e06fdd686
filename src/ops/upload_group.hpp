#pragma once
// Where an upload group's name and description are changed, for every face: by the group's creator or a
// manager of its repository, never while the repository is archived.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/file_upload_group.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"

namespace core::state {
struct AppState;
}

namespace ops::upload_group {

struct GroupChange {
    std::optional<std::string> name;         // as sent; trimmed here, and blank is refused
    std::optional<std::string> description;  // as sent; trimmed here
};

// Refusals in this order: Archived; the store's NotFound for an unknown group, NotFound "file_upload_group"
// "Upload group not found." for one of another repository; Forbidden "file_upload_group" for anyone but its
// creator and a manager; Invalid "file_upload_group_name" for a blank name; Invalid "validation_error" for a
// text over its length.
boost::asio::awaitable<Result<models::FileUploadGroup>> update(const core::state::AppState& state, const models::Repo& repo,
                                                               const models::User& caller, const models::FileUploadGroupUuid& uuid,
                                                               const GroupChange& change);

}  // namespace ops::upload_group
