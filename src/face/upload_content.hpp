#pragma once
// The answer carrying an upload's bytes, the same from the REST route and the page: its stored type when
// that is a valid header value, a download name, and headers that keep a browser from running or sharing it.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "http/response.hpp"

namespace core::state {
struct AppState;
}

namespace face {

// None when the file is not on disk: each face answers that as its own not-found.
boost::asio::awaitable<std::optional<http::Response>> upload_content_response(const core::state::AppState& state, const models::Repo& repo,
                                                                              const models::FileUpload& upload);

}  // namespace face
