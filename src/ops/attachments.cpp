/*
 * Links a form's attachments to a record inside the caller's unit of work, then commits it. The
 * handle of a newly stored file passes from the first step to the second, so a failed commit can
 * remove its bytes.
 */
#include "ops/attachments.hpp"

namespace asio = boost::asio;

namespace ops {

namespace attach = ops::attachment_ops;

asio::awaitable<AttachResult<std::optional<attach::PendingAttachmentBytes>>> attach_named(UnitOfWork& uow, const models::Repo& repo,
                                                                                          const attach::AttachmentTarget& target,
                                                                                          const Attachments& attachments,
                                                                                          const models::User& actor) {
    // Success with an empty optional means no new file was written, which leaves commit_attached
    // nothing to clean up.
    if (attachments.empty()) co_return std::optional<attach::PendingAttachmentBytes>{};
    auto linked =
        co_await attach::attach_pending_uploads(uow, repo, target, attachments.uploads, attachments.groups, attachments.file, actor);
    if (!linked) co_return std::unexpected(AttachFailure(AttachmentRefusal{std::move(linked.error())}));
    co_return std::move(*linked);
}

asio::awaitable<Result<void>> commit_attached(UnitOfWork& uow, const models::Repo& repo,
                                              const std::optional<attach::PendingAttachmentBytes>& written) {
    auto committed = co_await uow.commit();
    // The bytes lie on disk outside the transaction, so a rollback would not remove them; the
    // commit's error is still what gets returned.
    if (!committed && written) co_await attach::cleanup_pending_bytes(uow.state(), repo, *written);
    co_return committed;
}

}  // namespace ops
