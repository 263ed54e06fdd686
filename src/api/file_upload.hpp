#pragma once
// Uploads and upload groups of a repository over the REST API, under both owner forms: create (multipart,
// streamed to disk), list, read, download, describe and delete uploads; create, list, read and rename groups. A caller who may not read the repository meets the same 404 as
// for a repository that does not exist.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <vector>

#include "api/error.hpp"
#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "http/router.hpp"
#include "ops/upload_ops.hpp"

namespace core::state {
struct AppState;
}

namespace api::file_upload {

// The upload with that UUID when it belongs to `repo`, whatever its status: 404 "not_found" for an unknown
// UUID, 404 "file_upload" for an upload of another repository.
boost::asio::awaitable<ApiResult<models::FileUpload>> load_upload(const core::state::AppState& state, const models::Repo& repo,
                                                                  const models::FileUploadUuid& uuid);

// The view of one upload; the group keys only when it is a member of a group.
boost::asio::awaitable<ApiResult<boost::json::object>> upload_response(const core::state::AppState& state,
                                                                       const models::FileUpload& upload);
// The views of a page of uploads in order, their creators read in one query.
boost::asio::awaitable<ApiResult<std::vector<boost::json::object>>> upload_responses(const core::state::AppState& state,
                                                                                     const std::vector<models::FileUpload>& uploads);

http::Router router();

}  // namespace api::file_upload
