/*
 * Links a form's uploads and new file to a record within the caller's unit of work, then commits
 * that unit. What attach_named returns has to be passed on to commit_attached, which needs it to
 * find the written bytes after a failed commit. Errors from the linking step can be sorted with
 * refuses_attachment.
 */
#include "ops/form_attachments.hpp"

namespace asio = boost::asio;

namespace ops {

namespace attach = ops::attachment_ops;

// A reason not listed here counts as the record's own refusal, so a new attachment reason has to
// be added to the list to be worded beside the attachment fields.
bool refuses_attachment(const OpError& error) {
    switch (error.reason()) {
        case Reason::UploadMissing:
        case Reason::UploadGroupMissing:
        case Reason::UploadGroupEmpty:
        case Reason::UploadDeleted:
        case Reason::UploadWriteRequired:
        case Reason::AttachmentExists:
        case Reason::AttachmentMissing:
        case Reason::AttachmentNotStored:
        case Reason::AttachmentFileInvalid: return true;
        default: return false;
    }
}

asio::awaitable<Result<std::optional<attach::PendingAttachmentBytes>>> attach_named(UnitOfWork& uow, const models::Repo& repo,
                                                                                    const attach::AttachmentTarget& target,
                                                                                    const Attachments& attachments,
                                                                                    const models::User& actor) {
    if (attachments.empty()) co_return std::optional<attach::PendingAttachmentBytes>{};
    auto linked =
        co_await attach::attach_pending_uploads(uow, repo, target, attachments.uploads, attachments.groups, attachments.file, actor);
    if (linked) co_return std::move(*linked);
    // The new file's texts are the only values refused here; a form words them beside its file field, never as
    // a refusal of the record's own texts.
    if (is_validation(linked.error().reason())) co_return fail(OpError::invalid(Reason::AttachmentFileInvalid, linked.error().message()));
    // Other errors keep their reason, which refuses_attachment switches on.
    co_return fail(std::move(linked.error()));
}

asio::awaitable<Result<void>> commit_attached(UnitOfWork& uow, const models::Repo& repo,
                                              const std::optional<attach::PendingAttachmentBytes>& written) {
    auto committed = co_await uow.commit();
    // With no new file written there is nothing to remove; either way the caller gets the commit's
    // own error.
    if (!committed && written) co_await attach::cleanup_pending_bytes(uow.state(), repo, *written);
    co_return committed;
}

}  // namespace ops
