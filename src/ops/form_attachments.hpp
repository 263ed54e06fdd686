#pragma once
// What a create form attaches to the thread, reply, pull or review it makes: chosen uploads and upload groups of the
// repository and at most one new file, linked in the same unit of work as the record itself.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/file_upload.hpp"
#include "ops/attachment_ops.hpp"
#include "ops/error.hpp"
#include "ops/unit_of_work.hpp"

namespace ops {

struct Attachments {
    std::vector<models::FileUploadUuid> uploads;
    std::vector<models::FileUploadGroupUuid> groups;
    std::optional<ops::attachment_ops::PendingAttachmentFile> file;

    bool empty() const { return uploads.empty() && groups.empty() && !file; }
};

// Whether `error` refuses attaching what a form named, told apart from the record's own refusals by its reason,
// for a form that words it beside its attachment fields: an upload or group not found or not attachable, an
// upload attached already, the new file's texts or the right to upload it, its bytes not written. A store
// failure reads as the record's own does.
bool refuses_attachment(const OpError& error);

// Links what the form named to `target` inside the unit of work; with nothing named nothing runs (so no
// attachment rule answers for a form that attached nothing). The new file's bytes, when one was stored, are
// what `commit_attached` removes again if the commit fails.
boost::asio::awaitable<Result<std::optional<ops::attachment_ops::PendingAttachmentBytes>>> attach_named(
    UnitOfWork& uow, const models::Repo& repo, const ops::attachment_ops::AttachmentTarget& target, const Attachments& attachments,
    const models::User& actor);

// Commits; after a failed commit the new file written by `attach_named` is removed.
boost::asio::awaitable<Result<void>> commit_attached(UnitOfWork& uow, const models::Repo& repo,
                                                     const std::optional<ops::attachment_ops::PendingAttachmentBytes>& written);

}  // namespace ops
