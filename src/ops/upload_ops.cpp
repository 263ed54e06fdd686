#include "ops/upload_ops.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/file_name.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "files/upload_storage.hpp"
#include "pg/pool.hpp"
#include "repo_access/decide.hpp"

namespace ops::upload_ops {

namespace {

std::string trimmed(std::string_view text) {
    std::string valid = base::unicode::to_valid_utf8(text);
    return std::string(base::unicode::trim(valid));
}

bool refuses_uploads(const models::Repo& repo) { return repo.status != models::RepoStatus::Active || !repo.is_active; }

// The byte files of a batch between the first write and the commit. A batch that ends without reaching
// either the commit or its own clean-up (its task was abandoned) leaves no file behind: the destructor
// removes what is listed, in place, since nothing can be awaited there.
class WrittenFiles {
public:
    WrittenFiles(std::filesystem::path dir, base::uuid::Uuid repo_uuid) : dir_(std::move(dir)), repo_(repo_uuid) {}
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;
    ~WrittenFiles() {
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

UploadLimits UploadLimits::from(const core::state::AppState& state) {
    return UploadLimits{state.uploads_max_size, state.uploads_max_group_size, state.uploads_max_group_members};
}

std::uint64_t UploadError::limit() const {
    if (auto* n = std::get_if<std::uint64_t>(&payload_)) return *n;
    return 0;
}

std::string UploadError::message() const {
    switch (kind_) {
        case Kind::Db: return db_error() ? db_error()->message() : std::string();
        case Kind::RepoArchived: return "Archived repos are read-only.";
        case Kind::NoFiles: return "At least one upload file is required.";
        case Kind::GroupNeedsTwoFiles: return "An upload group requires at least two files.";
        case Kind::TooManyFiles: return fmt::format("An upload group may contain at most {} files.", limit());
        case Kind::FileTooLarge: return fmt::format("File '{}' exceeds the maximum size of {} bytes.", filename_, limit());
        case Kind::GroupTooLarge: return fmt::format("The upload group exceeds the maximum aggregate size of {} bytes.", limit());
        case Kind::TextTooLong: return filename_;
        case Kind::Write: return "Could not write upload bytes.";
    }
    return {};
}

core::access::Right upload_change_right(const core::access::Decision& d, const models::User& user, const models::FileUpload& upload) {
    if (user.is_staff.value || d.standing == core::access::Standing::Manager) return {};
    if (upload.created_by_id == user.id) return core::access::author_write(d, true);
    return core::access::Right{core::access::Refusal::NoWriteAccess};
}

boost::asio::awaitable<std::expected<models::FileUpload, UploadChangeError>> change_upload(pg::Executor db, const models::Repo& repo,
                                                                                           const models::User& user,
                                                                                           const models::FileUpload& upload,
                                                                                           const models::FileUploadUpdate& change) {
    if (auto long_text =
            core::validation::too_long("description", change.description.value_or(""), core::validation::text_limit::kDescription))
        co_return std::unexpected(UploadChangeError{std::nullopt, std::nullopt, std::move(*long_text)});
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return std::unexpected(UploadChangeError{std::nullopt, std::move(decision.error())});
    auto right = upload_change_right(*decision, user, upload);
    if (!right) co_return std::unexpected(UploadChangeError{right.refusal, std::nullopt});
    auto changed = co_await models::file_upload::update(db, upload.id, change);
    if (!changed) co_return std::unexpected(UploadChangeError{std::nullopt, std::move(changed.error())});
    co_return std::move(*changed);
}

std::optional<std::string> group_text_problem(const std::optional<std::string>& name, const std::optional<std::string>& description) {
    namespace limit = core::validation::text_limit;
    using core::validation::text_of;
    return core::validation::first_too_long(
        {{"name", text_of(name), limit::kName}, {"description", text_of(description), limit::kDescription}});
}

std::string default_group_name(const std::vector<UploadBatchFile>& files) {
    if (files.empty()) return "Upload group";
    if (files.size() == 1) return files.front().filename;
    return fmt::format("{} + {} more", files.front().filename, files.size() - 1);
}

boost::asio::awaitable<void> cleanup_written_files(const core::state::AppState& state, const models::Repo& repo,
                                                   std::vector<WrittenUpload> written) {
    for (const auto& w : written) {
        auto removed = co_await files::remove_upload_bytes(state.uploads_dir, repo.uuid, w.uuid.value, w.content_type);
        if (!removed) {
            spdlog::error("failed to clean up upload batch member error={} upload_uuid={}", removed.error().message(), w.uuid.to_string());
        }
    }
}

namespace {

std::optional<std::string> batch_text_problem(const std::vector<UploadBatchFile>& files, const std::optional<UploadBatchGroup>& group) {
    namespace limit = core::validation::text_limit;
    for (const auto& f : files)
        if (auto problem = core::validation::first_too_long({{"filename", &f.filename, limit::kFileName},
                                                             {"content_type", &f.content_type, limit::kContentType},
                                                             {"description", &f.description, limit::kDescription}}))
            return problem;
    if (group) return group_text_problem(group->name, group->description);
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<UploadBatch, UploadError>> create_upload_batch(const core::state::AppState& state,
                                                                                    const models::Repo& repo, const models::User& user,
                                                                                    std::vector<UploadBatchFile> files,
                                                                                    std::optional<UploadBatchGroup> group,
                                                                                    UploadLimits limits) {
    using Kind = UploadError::Kind;
    // Deleted and inactive repositories take no uploads either, whatever the caller checked.
    if (refuses_uploads(repo)) co_return std::unexpected(UploadError::of(Kind::RepoArchived));
    if (files.empty()) co_return std::unexpected(UploadError::of(Kind::NoFiles));
    // Every face stores the name as it can be read and offered for download again, never an empty one.
    for (auto& f : files) f.filename = base::file_name::readable(f.filename);
    if (auto long_text = batch_text_problem(files, group)) co_return std::unexpected(UploadError::text_too_long(std::move(*long_text)));
    if (group) {
        if (files.size() == 1) co_return std::unexpected(UploadError::of(Kind::GroupNeedsTwoFiles));
        if (files.size() > limits.max_group_members) { co_return std::unexpected(UploadError::too_many_files(limits.max_group_members)); }
    }
    std::uint64_t total = 0;
    for (const auto& f : files) {
        std::uint64_t size = f.size();
        if (size > limits.max_upload_size) { co_return std::unexpected(UploadError::file_too_large(f.filename, limits.max_upload_size)); }
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + size;
    }
    if (group && total > limits.max_group_size) { co_return std::unexpected(UploadError::group_too_large(limits.max_group_size)); }

    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(UploadError::db(models::db_error(std::move(tx.error()))));
    pg::Executor db(*tx);

    UploadBatch batch;
    if (group) {
        std::string name = group->name ? trimmed(*group->name) : std::string();
        if (name.empty()) name = default_group_name(files);
        models::NewFileUploadGroup values{repo.id, std::move(name), trimmed(group->description), user.id};
        auto created = co_await models::file_upload_group::create(db, values);
        if (!created) co_return std::unexpected(UploadError::db(std::move(created.error())));
        batch.group = std::move(*created);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        models::NewFileUpload values{repo.id,
                                     f.filename,
                                     f.description,
                                     f.content_type,
                                     user.id,
                                     static_cast<std::int64_t>(f.size()),
                                     models::FileUploadStatus::Active};
        auto upload = co_await models::file_upload::create(db, values);
        if (!upload) co_return std::unexpected(UploadError::db(std::move(upload.error())));
        if (batch.group) {
            auto member = co_await models::file_upload_group::add_member(db, batch.group->id, upload->id, static_cast<std::int32_t>(i));
            if (!member) co_return std::unexpected(UploadError::db(std::move(member.error())));
        }
        batch.uploads.push_back(std::move(*upload));
    }

    WrittenFiles written(state.uploads_dir, repo.uuid);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& upload = batch.uploads[i];
        written.add(WrittenUpload{upload.uuid, upload.content_type});
        files::IoResult<void> ok;
        if (files[i].staged) {
            std::filesystem::path staged = *files[i].staged;
            ok = co_await files::place_upload_file(state.uploads_dir, repo.uuid, upload.uuid.value, upload.content_type, std::move(staged));
        } else {
            ok = co_await files::write_upload_bytes(state.uploads_dir, repo.uuid, upload.uuid.value, upload.content_type,
                                                    std::move(files[i].bytes));
        }
        if (!ok) {
            spdlog::error("failed to write upload batch member error={} upload_uuid={}", ok.error().message(), upload.uuid.to_string());
            std::vector<WrittenUpload> to_remove = written.release();
            co_await cleanup_written_files(state, repo, std::move(to_remove));
            co_return std::unexpected(UploadError::of(Kind::Write));
        }
    }

    auto committed = co_await tx->commit();
    if (!committed) {
        std::vector<WrittenUpload> to_remove = written.release();
        co_await cleanup_written_files(state, repo, std::move(to_remove));
        co_return std::unexpected(UploadError::db(models::db_error(std::move(committed.error()))));
    }
    written.release();
    co_return batch;
}

}  // namespace ops::upload_ops
