#pragma once
// The upload pages of a repository: the list of uploads and upload groups, the new-upload form and its
// multipart create, the edit form and its update, the delete button, the download; and the attach and
// upload-and-attach actions that the attachment sections of threads and pulls post to. Every write is a
// shared operation; these pages read the request, guard, and word the result.
#include <boost/json/object.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/file_upload.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "ops/attachment_ops.hpp"
#include "ops/upload_ops.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"

namespace web::repo::uploads {

// The upload of the path when it belongs to the page's repository and is active; NotFound "file_upload"
// for a missing, foreign or deleted one.
WebTask<models::FileUpload> load_repo_upload(const core::state::AppState& state, const RepoContext& context,
                                             const models::FileUploadUuid& uuid);

// The page answer of a failed upload batch.
WebError upload_error_to_web(const ops::OpError& error);

// The flash sentence of a failed attachment action.
std::string attachment_flash_text(const ops::OpError& error);

// The keys every upload page opens with (title "<owner> / <repo> <what>", repo, open_pulls_count,
// repo_settings_path, owner_name, owner_slug, owner_path, repo_path, compare_path, forked_from, current_user,
// session) and csrf_token.
void page_keys(boost::json::object& c, const RepoContext& context, std::string_view what, const std::string& csrf_token);

// Every route of the upload pages and the attach and upload-and-attach actions under one owner prefix.
// The form token a multipart upload form sends ahead of its files, checked before a file part is stored: the
// refusal when it is missing or wrong among the parts read so far.
std::optional<WebError> token_ahead(http::Request& req, const std::vector<http::MultipartPart>& earlier);

void add_upload_routes(http::Router& r, const std::string& owner);

// Who posts a multipart upload form, and where. `refused` holds what the repository's lookup or its access
// answered (the context is whole only without it): a form's token is judged first, so that answer is given
// only to a form whose token holds, and before any of its files is stored.
struct UploadPoster {
    models::User user;
    RepoContext context;
    std::optional<WebError> refused;
    // A body that is no multipart form (its token already judged): its refusal, answered after `refused`.
    std::optional<http::Rejection> unreadable;

    // For a body that is no multipart form, what it is answered once every refusal of its sender is asked:
    // `refused`, else its own fault; nothing for a multipart form, whose parts are read next.
    std::optional<PageResult> without_form();
};

// The guard of a multipart upload form, passed before a byte of its body is read: a signed-in user (else the
// way to sign in), the answer that ends the request otherwise. The repository of the path, a writer who may
// put files there and a repository that takes them (archived: Forbidden "repo_archived"; with
// `archived_first`, asked before the writer; deleted or inactive: not found) are looked up too, their refusal
// held in `refused` until the form's token holds. A body that is no multipart form carries its token only as
// URL-encoded pairs: that token is judged here (a missing or forged one is the answer), and the body's own
// refusal is held in `unreadable`, behind the repository's. With `even_gone`, a deleted or inactive
// repository is found for those who may still read it and passes here: the form's own steps refuse it later.
boost::asio::awaitable<std::expected<UploadPoster, PageResult>> upload_poster(http::Request& req, const RequestContext& ctx,
                                                                              bool archived_first = false, bool even_gone = false);

// The multipart reader's guard of an upload form: once the form's token is read, and at a file part or a fault
// of the body before it, the token must be there and verify (`token_ahead`), and then the poster's `held`
// refusal is the answer; either is noted in `refused`, and the file's name in `current_file` when one is given.
http::MultipartOptions::Guard token_guard(http::Request& req, const std::optional<WebError>& held, std::optional<WebError>& refused,
                                          std::string* current_file = nullptr);

// The routes of each group of pages.
void add_list_routes(http::Router& r, const std::string& owner);
void add_content_routes(http::Router& r, const std::string& owner);
void add_create_routes(http::Router& r, const std::string& owner);
void add_edit_routes(http::Router& r, const std::string& owner);
void add_attach_routes(http::Router& r, const std::string& owner);

}  // namespace web::repo::uploads
