#include "face/upload_content.hpp"

#include <string>

#include "base/media_type.hpp"
#include "state/app_state.hpp"
#include "files/upload_storage.hpp"
#include "http/file_body.hpp"
#include "http/headers.hpp"

namespace face {

boost::asio::awaitable<std::optional<http::Response>> upload_content_response(const core::state::AppState& state, const models::Repo& repo,
                                                                              const models::FileUpload& upload) {
    auto path = files::upload_path(state.uploads_dir, repo.uuid, upload.uuid.value, upload.content_type);
    auto opened = co_await http::open_file_body(path);
    if (!opened) co_return std::nullopt;
    // A stored type is what its uploader declared, cleaned; one that is not a valid media type (a control
    // character, a replaced byte, no "/") is no header value, and is answered as unknown bytes.
    std::string type(base::media_type::valid(upload.content_type) ? std::string_view(upload.content_type) : base::media_type::kOctetStream);
    http::Response res = http::file_response(200, std::move(type), std::move(*opened));
    res.header("content-disposition", http::attachment_disposition(upload.filename));
    res.header("x-content-type-options", "nosniff");
    res.header("cache-control", "private, no-store");
    res.header("cross-origin-resource-policy", "same-origin");
    co_return res;
}

}  // namespace face
