#pragma once
// The single-upload tools and what the upload group tools share with them: the upload view (the row, its
// uploader, its group and place there), the wording of upload batch failures, and the reading of file
// contents sent as base64.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/file_upload.hpp"
#include "db/file_upload_group.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "http/multipart.hpp"
#include "ops/upload_ops.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/paging.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::file_upload {

struct FileUploadView {
    models::FileUpload upload;
    models::UserUuid created_by_uuid;
    models::Username created_by_username;
    std::optional<models::FileUploadGroupPosition> group;
};

// The view's members in their order; the group pair only for a group member.
boost::json::object view_json(const FileUploadView& view);

// One view per upload, in the order given; the uploaders are read with one statement.
boost::asio::awaitable<ArgResult<std::vector<FileUploadView>>> upload_views(pg::Executor db,
                                                                            const std::vector<models::FileUpload>& uploads);

// The batch's own text; a store failure is logged and shown in the store's words.
ToolResult upload_error_result(const ops::OpError& error);

// Where a create puts its files: the repository `repo_path` names, readable by `user` and in the upload
// scope for them (`ops::upload_ops::judge_upload_scope`, its two refusals in the tool's `order`); a refusal in
// the tools' words otherwise. Asked before any content is read.
boost::asio::awaitable<ArgResult<models::Repo>> upload_target(const core::state::AppState& state, const models::User& user,
                                                              std::string_view repo_path, ops::upload_ops::UploadOrder order);

// Strict base64 as the tools read file contents: the number of bytes it decodes to, or the decoder's reason.
std::expected<std::uint64_t, std::string> content_size(std::string_view text);

// A file's content decoded into the uploads' staging directory (removed unless the batch moves it into place),
// with the content type to store for it. The bytes are never held whole beside the text they came in.
struct StagedContent {
    std::shared_ptr<http::TempFile> file;
    std::string content_type;
};
// `text` is accepted by content_size. Nothing when it could not be written (logged).
boost::asio::awaitable<std::optional<StagedContent>> stage_content(const core::state::AppState& state, std::string_view text,
                                                                   std::string declared_type);

// The shared start of every upload tool: arguments present, `repo` a string.
ArgResult<std::string> repo_argument(const boost::json::value* args);

// What a list tool reads first: the readable repository its `repo` argument names, the page asked for, and
// the session the listing reads on.
struct ListedRepo {
    pg::Session session;
    models::Repo repo;
    PageArgs paging;
};
boost::asio::awaitable<ArgResult<ListedRepo>> listed_repo(const boost::json::value* args, const core::state::AppState& state,
                                                          const models::User& user);
// A listing's answer: its page, its size and its results.
ToolResult listing_result(const PageArgs& paging, boost::json::array results);

boost::asio::awaitable<ToolResult> list_file_uploads(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user);
boost::asio::awaitable<ToolResult> get_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                                   const models::User& user);
boost::asio::awaitable<ToolResult> create_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);
boost::asio::awaitable<ToolResult> update_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);
boost::asio::awaitable<ToolResult> delete_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);
boost::asio::awaitable<ToolResult> get_file_upload_content(const boost::json::value* args, const core::state::AppState& state,
                                                           const models::User& user);

}  // namespace mcp::tools::file_upload
