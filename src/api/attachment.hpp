#pragma once
// Attachments over REST: linking an upload of a repository to one of its threads, replies, pulls or pull
// reviews, and removing the link again, under both repository owner forms. The work is the shared attachment
// operation; these routes read the request, let the caller in through the repository's read access, and word
// the outcome.
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "http/router.hpp"
#include "ops/attachment_ops.hpp"

namespace core::state {
struct AppState;
}

namespace api::attachment {

// The repository of the path, its texts exactly as the path spells them.
using RepoOwnerRef = repo::RepoPathScope;
// The thread, reply, pull or review of the path.
using AttachmentTargetRef = ops::attachment_ops::AttachmentTargetSelection;

// What to attach: exactly one of the two is meant to be given (null counts as absent).
struct AttachBody {
    std::optional<models::FileUploadUuid> upload_uuid;
    std::optional<models::FileUploadGroupUuid> group_uuid;
};

struct AttachmentRepo {
    models::User caller;
    models::Repo repo;
};

// The caller again from the token, the repository of the path whatever its state, then the attachment scope
// (`ops::attachment_ops::judge_attachment_repo`). A repository that is deleted or inactive is 404
// "repo_not_found" here for everyone, its managers too: attachments change content, and nothing changes in
// such a repository.
boost::asio::awaitable<ApiResult<AttachmentRepo>> load_attachment_repo(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                       const RepoOwnerRef& owner);

// 201 with the one attachment made (upload form) or the group and its attachments in member order.
boost::asio::awaitable<ApiResult<http::Response>> attach(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                         const RepoOwnerRef& owner, const AttachmentTargetRef& target,
                                                         const AttachBody& body);
// 204 once the link is gone.
boost::asio::awaitable<ApiResult<http::Response>> detach(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                         const RepoOwnerRef& owner, const AttachmentTargetRef& target,
                                                         models::FileUploadUuid upload);

// The sixteen routes: attach (POST .../attachments) and detach (DELETE .../attachments/{upload_uuid}) for
// threads, replies, pulls and reviews, under /teams/{team_slug}/repos/{repo_slug} and
// /users/{username}/repos/{repo_slug}.
http::Router router();

}  // namespace api::attachment
