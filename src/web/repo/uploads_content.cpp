// The download of one upload and the lookup every single-upload page starts from. The bytes stream from
// the file as REST sends them: opened before the answer, so a missing file is still a 404, and always as an
// attachment with nosniff, so nothing uploaded runs in the site's origin.
#include "face/state.hpp"
#include "face/upload_content.hpp"
#include "files/upload_storage.hpp"
#include "http/extract.hpp"
#include "http/file_body.hpp"
#include "http/headers.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/page.hpp"
#include "web/repo/uploads.hpp"

namespace web::repo::uploads {

namespace {

WebError upload_not_found() { return web_refusal(WebError::Kind::NotFound, ops::Reason::UploadMissing); }

PageTask upload_content(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto uuid = http::path_uuid(req, "upload_uuid");
    if (!uuid) co_return uuid.error().response();
    if (req.param("filename")) {
        // The trailing name only makes links readable; it must still be readable text.
        auto tail = http::path_param(req, "filename");
        if (!tail) co_return tail.error().response();
    }
    std::optional<std::string> target = session::own_target(*ctx);
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const models::FileUploadUuid id{*uuid};
    auto upload = co_await load_repo_upload(state, *context, id);
    if (!upload) co_return std::unexpected(std::move(upload.error()));
    auto answer = co_await face::upload_content_response(state, context->repo, *upload);
    if (!answer) co_return std::unexpected(upload_not_found());
    co_return std::move(*answer);
}

}  // namespace

WebTask<models::FileUpload> load_repo_upload(const core::state::AppState& state, const RepoContext& context,
                                             const models::FileUploadUuid& uuid) {
    auto upload = co_await models::file_upload::find_by_uuid(state.db, uuid);
    if (!upload) {
        if (upload.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(upload_not_found());
        co_return std::unexpected(error::from_db_error(std::move(upload.error())));
    }
    if (upload->repo_id != context.repo.id || upload->status != models::FileUploadStatus::Active)
        co_return std::unexpected(upload_not_found());
    co_return std::move(*upload);
}

void add_content_routes(http::Router& r, const std::string& owner) {
    const std::string one = owner + "/{repo_slug}/uploads/{upload_uuid}";
    r.get(one + "/content", page(upload_content));
    r.get(one + "/content/{*filename}", page(upload_content));
}

}  // namespace web::repo::uploads
