/*
 * Stores batches of uploads as rows plus byte files, and changes single uploads. A batch first
 * passes the checks that need no database, then opens a `UnitOfWork`, judges the repository and
 * the right to upload on its transaction, inserts the rows, places the bytes and commits last. The
 * rows come before the bytes because creating a row yields the uuid its byte file is stored under.
 * A rollback undoes rows but not files, so `WrittenFiles` and `cleanup_written_files` take the
 * files back when a batch ends early.
 */
#include "ops/upload_ops.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "files/upload_storage.hpp"
#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"
#include "runtime/server_marks.hpp"
#include "base/log.hpp"

namespace ops::upload_ops {

namespace {

// Invalid UTF-8 is repaired before trimming, and the result is copied into a string of its own
// before `valid` goes out of scope.
std::string trimmed(std::string_view text) {
    std::string valid = base::unicode::to_valid_utf8(text);
    return std::string(base::unicode::trim(valid));
}

// The byte files of a batch between the first write and the commit. A batch that ends without reaching
// either the commit or its own clean-up (its task was abandoned) leaves no file behind: the destructor
// removes what is listed, in place, since nothing can be awaited there.
class WrittenFiles {
public:
    WrittenFiles(std::filesystem::path dir, base::uuid::Uuid repo_uuid) : dir_(std::move(dir)), repo_(repo_uuid) {}
    // Not copyable: two copies would hold the same list, and the first one destroyed would delete
    // files the other still stands for.
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;
    ~WrittenFiles() {
        // Removal reports failure through `ec` instead of throwing, as a destructor needs, and the
        // error is dropped. A listed file that was never written is simply not found, which is no
        // error for `remove`.
        for (const auto& w : list_) {
            std::error_code ec;
            std::filesystem::remove(files::upload_path(dir_, repo_, w.uuid.value, w.content_type), ec);
        }
    }
    void add(WrittenUpload w) { list_.push_back(std::move(w)); }
    // Hands the list over (to the committed batch or to the clean-up); the destructor then has nothing to do.
    std::vector<WrittenUpload> release() { return std::exchange(list_, {}); }

private:
    std::filesystem::path dir_;
    base::uuid::Uuid repo_;
    std::vector<WrittenUpload> list_;
};

}  // namespace

// Copies the configured limits out, so a batch is judged by one set of values from start to end,
// and a caller can pass limits of its own instead.
UploadLimits UploadLimits::from(const core::state::AppState& state) {
    return UploadLimits{state.uploads_max_size, state.uploads_max_group_size, state.uploads_max_group_members};
}

std::optional<OpError> upload_state_refusal(const models::Repo& repo) {
    // Tested ahead of the archived state: a repository that is both archived and inactive is
    // answered as not found, not as read-only.
    if (repo.status == models::RepoStatus::Deleted || !repo.is_active)
        return OpError::access(core::access::Refusal::NotFound, Reason::RepoNotFound, "Repo not found.");
    if (repo.status == models::RepoStatus::Archived) return OpError::archived();
    return std::nullopt;
}

std::optional<OpError> not_leased() {
    if (runtime::server_marks::usable()) return std::nullopt;
    return OpError::unavailable(Reason::ServerNotLeased, "This server is not taking uploads now; retry shortly.", std::chrono::seconds(5));
}

// For a non-writer on an archived repository, StateFirst answers Archived, while WriterFirst and
// WriterOnly answer Forbidden. For a writer there, WriterFirst answers Archived and WriterOnly
// passes, which leaves the state to `batch_refusal`.
Result<void> judge_upload_scope(const core::access::Decision& d, const models::Repo& repo, UploadOrder order) {
    auto state = upload_state_refusal(repo);
    if (state && order == UploadOrder::StateFirst) return fail(std::move(*state));
    if (!core::access::upload_write(d))
        return fail(OpError::forbidden(Reason::UploadWriteRequired, "Repository membership or ownership is required to upload files."));
    if (state && order == UploadOrder::WriterFirst) return fail(std::move(*state));
    return {};
}

core::access::Right upload_change_right(const core::access::Decision& d, const models::User& user, const models::FileUpload& upload) {
    // An empty Right carries no refusal and tests true in `may_change_upload`. Staff and managers
    // get it without `d.read` being looked at.
    if (user.is_staff.value || d.standing == core::access::Standing::Manager) return {};
    // The creator keeps it whatever their role now and whatever the repository's state, as long as they can
    // read it: an archived repository's uploads are described and deleted like any other.
    if (upload.created_by_id == user.id) return d.read;
    return core::access::Right{core::access::Refusal::NoWriteAccess};
}

Result<void> may_change_upload(const core::access::Decision& d, const models::User& user, const models::FileUpload& upload, bool deleting) {
    if (upload_change_right(d, user, upload)) return {};
    return fail(OpError::forbidden(Reason::UploadChangeRequired,
                                   fmt::format("You do not have permission to {} this file upload.", deleting ? "delete" : "update")));
}

boost::asio::awaitable<Result<models::FileUpload>> change_upload(const core::state::AppState& state, const models::Repo& repo,
                                                                 const models::User& user, const models::FileUpload& upload,
                                                                 const models::FileUploadUpdate& change) {
    namespace limit = core::validation::text_limit;
    // The decision is read on the unit's own connection, so a unit is opened even for a request
    // that ends refused; each early return drops it uncommitted and it rolls back.
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto decision = co_await repo_access::decide(uow->db(), user, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    // The right comes before the text, so a caller who may not change the upload learns nothing of its limits.
    auto may = may_change_upload(*decision, user, upload, change.status == models::FileUploadStatus::Deleted);
    if (!may) co_return fail(std::move(may.error()));
    if (auto refused = too_long({{"description", core::validation::text_of(change.description), limit::kDescription}}))
        co_return fail(std::move(*refused));
    // Only the id is taken from the caller's `upload`; the row returned at the end is the one this
    // update answers with.
    auto changed = co_await models::file_upload::update(uow->db(), upload.id, change);
    if (!changed) co_return store_fail(std::move(changed.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*changed);
}

// Measures the texts exactly as handed in: `upload_group::update` passes them trimmed,
// `create_upload_batch` as sent. The name is listed first, so it is the one reported when both are
// too long.
std::optional<std::string> group_text_problem(const std::optional<std::string>& name, const std::optional<std::string>& description) {
    namespace limit = core::validation::text_limit;
    using core::validation::text_of;
    return core::validation::first_too_long(
        {{"name", text_of(name), limit::kName}, {"description", text_of(description), limit::kDescription}});
}

std::string default_group_name(const std::vector<UploadBatchFile>& files) {
    // Keeps `front()` below from being called on an empty vector, which would be undefined.
    if (files.empty()) return "Upload group";
    if (files.size() == 1) return files.front().filename;
    return fmt::format("{} + {} more", files.front().filename, files.size() - 1);
}

// The list is taken by value, so the coroutine owns it across its awaits and does not depend on
// the caller's copy.
boost::asio::awaitable<void> cleanup_written_files(const core::state::AppState& state, const models::Repo& repo,
                                                   std::vector<WrittenUpload> written) {
    for (const auto& w : written) {
        // The content type goes along with the uuid because both were given when the file was
        // placed, and the same pair is needed to find it again.
        auto removed = co_await files::remove_upload_bytes(state.uploads_dir, repo.uuid, w.uuid.value, w.content_type);
        if (!removed) {
            VOSKARN_ERROR("failed to clean up upload batch member error={} upload_uuid={}", removed.error().message(), w.uuid.to_string());
        }
    }
}

// Without `group`, several files may come in one batch: the member count and the total size are
// then not limited, only each file's own size.
std::optional<OpError> batch_refusal(const models::Repo& repo, const std::vector<UploadBatchFile>& files, bool group,
                                     const UploadLimits& limits) {
    // Deleted and inactive repositories take no uploads either, whatever the caller checked.
    if (auto state = upload_state_refusal(repo)) return state;
    if (files.empty()) return OpError::invalid(Reason::UploadGroupCount, "At least one upload file is required.");
    if (group) {
        // The empty batch has been refused above, so a size of 1 is the only count still too small
        // for a group.
        if (files.size() == 1) return OpError::invalid(Reason::UploadGroupCount, "An upload group requires at least two files.");
        if (files.size() > limits.max_group_members)
            return OpError::invalid(Reason::UploadGroupCount,
                                    fmt::format("An upload group may contain at most {} files.", limits.max_group_members));
    }
    std::uint64_t total = 0;
    for (const auto& f : files) {
        const std::uint64_t size = f.size();
        if (size > limits.max_upload_size)
            return OpError::too_large(Reason::UploadTooLarge,
                                      fmt::format("File '{}' exceeds the maximum size of {} bytes.", f.filename, limits.max_upload_size));
        // The sum stops at the largest value instead of wrapping. With a total 9 below the maximum
        // and a file of 20 bytes, 20 > 9 holds and the total becomes the maximum; plain addition
        // would wrap to 10 and pass the group limit.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + size;
    }
    if (group && total > limits.max_group_size)
        return OpError::too_large(Reason::UploadTooLarge,
                                  fmt::format("The upload group exceeds the maximum aggregate size of {} bytes.", limits.max_group_size));
    return std::nullopt;
}

std::optional<OpError> file_text_refusal(std::string_view filename, std::string_view content_type, std::string_view description) {
    namespace limit = core::validation::text_limit;
    // `too_long` is given pointers to strings, so the views are copied into locals that live
    // through the call.
    const std::string name(filename), type(content_type), text(description);
    return too_long(
        {{"filename", &name, limit::kFileName}, {"content_type", &type, limit::kContentType}, {"description", &text, limit::kDescription}});
}

boost::asio::awaitable<Result<models::Repo>> repo_as_it_stands(pg::Executor db, const models::Repo& repo) {
    // The share lock belongs to the transaction behind `db`, so it holds only while the caller
    // keeps that transaction open.
    auto now = co_await models::repo::find_by_id_for_share(db, repo.id);
    if (!now) co_return store_fail(std::move(now.error()));
    co_return std::move(*now);
}

boost::asio::awaitable<Result<UploadBatch>> create_upload_batch(const core::state::AppState& state, const models::Repo& repo,
                                                                const models::User& user, std::vector<UploadBatchFile> files,
                                                                std::optional<UploadBatchGroup> group, UploadLimits limits) {
    // `once` is passed on by reference, so `none` has to live in this coroutine's frame until the
    // inner call has finished. That is why the inner call is awaited here.
    const FormOnce<UploadBatch> none;
    co_return co_await create_upload_batch(state, repo, user, std::move(files), std::move(group), limits, none);
}

boost::asio::awaitable<Result<UploadBatch>> create_upload_batch(const core::state::AppState& state, const models::Repo& repo,
                                                                const models::User& user, std::vector<UploadBatchFile> files,
                                                                std::optional<UploadBatchGroup> group, UploadLimits limits,
                                                                const FormOnce<UploadBatch>& once) {
    // These checks use the row the caller read earlier and take no connection, so a batch they
    // refuse costs no transaction.
    if (auto refused = batch_refusal(repo, files, group.has_value(), limits)) co_return fail(std::move(*refused));
    for (const auto& f : files)
        if (auto refused = file_text_refusal(f.filename, f.content_type, f.description)) co_return fail(std::move(*refused));
    if (group)
        if (auto problem = group_text_problem(group->name, group->description))
            co_return fail(OpError::invalid(Reason::Validation, std::move(*problem)));

    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    pg::Executor db = uow->db();
    auto now = co_await repo_as_it_stands(db, repo);
    if (!now) co_return fail(std::move(now.error()));
    // From here the state and the right are judged on the fresh row `now`; `repo` still supplies
    // the id and uuid for the rows and paths.
    if (auto state = upload_state_refusal(*now)) co_return fail(std::move(*state));
    auto decision = co_await repo_access::decide(db, user, *now);
    if (!decision) co_return store_fail(std::move(decision.error()));
    if (!core::access::upload_write(*decision))
        co_return fail(OpError::forbidden(Reason::UploadWriteRequired, "Repository membership or ownership is required to upload files."));

    UploadBatch batch;
    if (group) {
        // An absent name and a name of only spaces both end up empty here, and take the default
        // built from the files, such as "a.txt + 2 more" for three files starting with a.txt.
        std::string name = group->name ? trimmed(*group->name) : std::string();
        if (name.empty()) name = default_group_name(files);
        models::NewFileUploadGroup values{repo.id, std::move(name), trimmed(group->description), user.id};
        auto created = co_await models::file_upload_group::create(db, values);
        if (!created) co_return store_fail(std::move(created.error()));
        batch.group = std::move(*created);
    }
    // Rows are created in input order, so `batch.uploads[i]` belongs to `files[i]`; the placing
    // loop below relies on that. For a group, `i` is also stored with each member, running from 0.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        // The size is taken now, while the bytes are still in `files`; they are moved out when the
        // file is written.
        models::NewFileUpload values{repo.id,
                                     f.filename,
                                     f.description,
                                     f.content_type,
                                     user.id,
                                     static_cast<std::int64_t>(f.size()),
                                     models::FileUploadStatus::Active};
        auto upload = co_await models::file_upload::create(db, values);
        if (!upload) co_return store_fail(std::move(upload.error()));
        if (batch.group) {
            auto member = co_await models::file_upload_group::add_member(db, batch.group->id, upload->id, static_cast<std::int32_t>(i));
            if (!member) co_return store_fail(std::move(member.error()));
        }
        // Moved only after `add_member` has used the id.
        batch.uploads.push_back(std::move(*upload));
    }
    // Noted before any byte is placed: a send that lost to another leaves no file behind.
    auto noted = co_await note_form_once(*uow, user, once, batch);
    // Nothing has been placed yet, so dropping the unit is all the undoing needed.
    if (!noted) co_return fail(std::move(noted.error()));

    // Declared after `uow`, so it is destroyed first: an abandoned batch removes its files before
    // the transaction is dropped.
    WrittenFiles written(state.uploads_dir, repo.uuid);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& upload = batch.uploads[i];
        // Judged again here, where the file is placed: the body may have taken long enough for the lease to near its end.
        if (auto refused = not_leased()) {
            // Files placed in earlier rounds of the loop are removed through the awaited clean-up,
            // which also logs failures. Releasing the list first keeps the destructor from trying
            // the same files again.
            std::vector<WrittenUpload> to_remove = written.release();
            co_await cleanup_written_files(state, repo, std::move(to_remove));
            co_return fail(std::move(*refused));
        }
        // Listed before the write starts, so a file left half written by a failure or an abandoned
        // task is removed too.
        written.add(WrittenUpload{upload.uuid, upload.content_type});
        files::IoResult<void> ok;
        // A staged file is moved into place and its `bytes` ignored, matching what `size()`
        // reported for the row.
        if (files[i].staged) {
            std::filesystem::path staged = *files[i].staged;
            ok = co_await files::place_upload_file(state.uploads_dir, repo.uuid, upload.uuid.value, upload.content_type, std::move(staged));
        } else {
            ok = co_await files::write_upload_bytes(state.uploads_dir, repo.uuid, upload.uuid.value, upload.content_type,
                                                    std::move(files[i].bytes));
        }
        if (!ok) {
            VOSKARN_ERROR("failed to write upload batch member error={} upload_uuid={}", ok.error().message(), upload.uuid.to_string());
            std::vector<WrittenUpload> to_remove = written.release();
            co_await cleanup_written_files(state, repo, std::move(to_remove));
            co_return fail(OpError::internal(Reason::UploadNotStored, "Could not write upload bytes."));
        }
    }

    // The commit waits until every file is in place, so a committed row does not refer to bytes
    // that failed to be written.
    auto committed = co_await uow->commit();
    if (!committed) {
        std::vector<WrittenUpload> to_remove = written.release();
        co_await cleanup_written_files(state, repo, std::move(to_remove));
        co_return fail(std::move(committed.error()));
    }
    // The files now belong to committed rows. Without this release the destructor would delete
    // them on return, leaving the rows without their bytes.
    written.release();
    co_return batch;
}

}  // namespace ops::upload_ops
