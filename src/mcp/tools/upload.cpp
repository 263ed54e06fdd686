/*
 * Carries out the file upload tools of a repository and lends its steps for listing, staging and
 * wording errors to other tools. A call first settles its arguments, then finds a repository the
 * user may read, and only then touches an upload. Reads keep one database session for all their
 * lookups, while calls that change something give theirs back before the operation starts. New
 * content is measured, written to a staging file, given a type and handed on as a batch of one.
 * Uploads leave as JSON views that combine the row, its creator and its group.
 */
#include "mcp/tools/upload.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "files/upload_storage.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/paging.hpp"
#include "repo_access/decide.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace mcp::tools::file_upload {

namespace upload_ops = ops::upload_ops;

// The two group keys are present only for an upload that belongs to a group; otherwise they are
// left out, not set to null. The file's bytes are not part of the view; get_file_upload_content
// adds them itself.
boost::json::object view_json(const FileUploadView& v) {
    boost::json::object o;
    o["uuid"] = v.upload.uuid.to_string();
    o["filename"] = v.upload.filename;
    o["description"] = v.upload.description;
    o["content_type"] = v.upload.content_type;
    o["size_bytes"] = v.upload.size_bytes;
    o["created_at"] = base::time::format_rfc3339(v.upload.created_at.value);
    o["status"] = models::word(v.upload.status);
    o["created_by_uuid"] = v.created_by_uuid.value.to_string();
    o["created_by_username"] = v.created_by_username.value;
    if (v.group) {
        o["group_uuid"] = v.group->group_uuid.to_string();
        o["group_position"] = v.group->position;
    }
    return o;
}

// Gives one view for each upload, in the order received, or an error for the whole set. Creators
// are fetched together in one query, groups with one query for each upload, so the cost grows with
// the length of the list.
asio::awaitable<ArgResult<std::vector<FileUploadView>>> upload_views(pg::Executor db, const std::vector<models::FileUpload>& uploads) {
    std::vector<models::UserId> ids;
    for (const auto& u : uploads) ids.push_back(u.created_by_id);
    // Sorting comes first because std::unique removes only neighbouring repeats: creators 7, 3, 7
    // become 3, 7, 7 and then 3, 7.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
    ids.erase(std::unique(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.value == b.value; }), ids.end());
    std::map<std::int64_t, models::User> users;
    // With no uploads there are no ids, so the user query is skipped and the result is an empty
    // list.
    if (!ids.empty()) {
        auto found = co_await models::user::find_by_ids(db, ids);
        if (!found) co_return std::unexpected(db_error_result(found.error()));
        for (auto& u : *found) users.emplace(u.id.value, std::move(u));
    }
    std::vector<FileUploadView> views;
    views.reserve(uploads.size());
    for (const auto& upload : uploads) {
        auto creator = users.find(upload.created_by_id.value);
        // One creator that was not found fails the whole call, so a list is not silently
        // shortened.
        if (creator == users.end()) co_return std::unexpected(error_result("File upload creator not found."));
        // Two levels to tell apart: the outer result says whether the query worked, the inner
        // optional whether the upload has a group.
        auto group = co_await models::file_upload_group::find_group_of_upload(db, upload.id);
        if (!group) co_return std::unexpected(db_error_result(group.error()));
        views.push_back(FileUploadView{upload, creator->second.uuid, creator->second.username, *group});
    }
    co_return views;
}

ToolResult upload_error_result(const ::ops::OpError& error) {
    // A byte file that could not be written is said as such; the operation has logged why.
    if (error.is(::ops::OpError::Kind::Internal)) return error_result(error.message());
    // A store failure is answered in the store's own words ("constraint violated: ..."), and logged.
    if (error.is(::ops::OpError::Kind::Store) && error.db()) {
        VOSKARN_ERROR("file upload batch tool failed error={}", error.db()->message());
        return error_result(error.db()->message());
    }
    // Store errors that carry no database error also end here, with the wording shared by the
    // other tools.
    return op_error_result(error, "file upload tool", "Internal error.");
}

// Returns the repository only when the user can read it and may upload to it. With StateFirst, a
// refusal due to the repository's state comes before the access decision, so it is the answer even
// for a user who would also lack the right.
asio::awaitable<ArgResult<models::Repo>> upload_target(const core::state::AppState& state, const models::User& user,
                                                       std::string_view repo_path, ::ops::upload_ops::UploadOrder order) {
    models::Repo repo;
    {
        // The inner block ends the session before the access decision asks the pool again. Held
        // longer, this call could wait for a connection while occupying the only one. The
        // repository is moved out because it has to outlive the block.
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(error_result("Internal error."));
        pg::Executor db(*session);
        auto found = co_await context::resolve_readable_repo(db, user, repo_path);
        if (!found) co_return std::unexpected(std::move(found.error()));
        repo = std::move(*found);
    }
    // The state first needs no look at the caller's rights.
    if (order == ::ops::upload_ops::UploadOrder::StateFirst)
        if (auto refused = ::ops::upload_ops::upload_state_refusal(repo)) co_return std::unexpected(error_result(refused->message()));
    auto decision = co_await repo_access::decide(pg::Executor(state.db), user, repo);
    if (!decision) co_return std::unexpected(error_result("Repository membership or ownership is required to upload files."));
    // The order is passed on so that the final judgement ranks state and rights the same way as
    // the early check above.
    auto judged = ::ops::upload_ops::judge_upload_scope(*decision, repo, order);
    if (judged) co_return repo;
    // A deleted or inactive repository, readable only by those who manage it, is "Repo not found." for new
    // files; the archived and the writer's refusals are said in their own words.
    co_return std::unexpected(error_result(judged.error().message()));
}

// Returns the number of bytes the text would decode to, for example 3 for the four characters
// "YWJj". A length fault is reworded with the length of the encoded text, not of the decoded
// bytes; other faults keep their own text.
std::expected<std::uint64_t, std::string> content_size(std::string_view text) {
    auto size = base::base64::decoded_size(text);
    if (!size && size.error().kind == base::base64::Fault::Kind::Length)
        return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
    if (!size) return std::unexpected(std::move(size.error().text));
    return *size;
}

// Both failures are logged here and returned as an empty optional, so a caller needs only a
// general answer and no log line of its own.
asio::awaitable<std::optional<StagedContent>> stage_content(const core::state::AppState& state, std::string_view text,
                                                            std::string declared_type) {
    auto staged = co_await files::stage_base64(files::staging_dir(state.uploads_dir), text);
    if (!staged) {
        VOSKARN_ERROR("file upload tool could not stage its content error={}", staged.error().message());
        co_return std::nullopt;
    }
    // Ownership of the staged file is shared through the returned value. Whoever uses its path
    // should hold that value until the work with the file is done.
    auto file = std::make_shared<http::TempFile>(std::move(*staged));
    // The type is settled after staging because the check takes the path of the written file as
    // well as the declared type.
    auto type = co_await files::normalize_file_content_type(std::move(declared_type), file->path());
    if (!type) {
        VOSKARN_ERROR("file upload tool could not read its staged content error={}", type.error().message());
        co_return std::nullopt;
    }
    co_return StagedContent{std::move(file), std::move(*type)};
}

namespace {

ToolResult view_result(const boost::json::object& o) { return text_result(base::json::write(o)); }

// The upload of this repository the UUID names, whatever its status.
asio::awaitable<ArgResult<models::FileUpload>> load_repo_upload(pg::Executor db, const models::Repo& repo, const base::uuid::Uuid& uuid) {
    auto upload = co_await models::file_upload::find_by_uuid(db, models::FileUploadUuid{uuid});
    if (!upload) co_return std::unexpected(db_error_result(upload.error()));
    // An upload of another repository gets the same answer as one that does not exist for the
    // caller, so a UUID alone reveals nothing about repositories the user did not name.
    if (upload->repo_id != repo.id) co_return std::unexpected(error_result("File upload not found."));
    co_return std::move(*upload);
}

// Wraps the upload in a list of one to reuse upload_views, which on success returns as many views
// as it was given; front() is therefore valid.
asio::awaitable<ToolResult> single_view(pg::Executor db, const models::FileUpload& upload) {
    std::vector<models::FileUpload> one{upload};
    auto views = co_await upload_views(db, one);
    if (!views) co_return std::move(views.error());
    co_return view_result(view_json(views->front()));
}

// The start of the tools that address one upload: repository readable, UUID of an upload there.
struct Addressed {
    // Holds the connection on which the repository and upload were read, for further reads by the
    // tool. After release_session it is moved from and must not be used, while the other two
    // members stay valid.
    pg::Session session;
    models::Repo repo;
    models::FileUpload upload;
};

// Gives the held connection back before an operation that takes one of its own (the pool may hold only one).
void release_session(Addressed& addressed) { pg::Session done = std::move(addressed.session); }

// Both arguments are checked before a session is taken, so a malformed call occupies no
// connection. The upload's status is not judged here: the tools that read refuse a deleted one
// themselves, and the tools that change pass the row to the operation as it is.
asio::awaitable<ArgResult<Addressed>> address_upload(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user) {
    auto repo_path = repo_argument(args);
    if (!repo_path) co_return std::unexpected(std::move(repo_path.error()));
    auto uuid = required_uuid(member(args, "uuid"));
    if (!uuid) co_return std::unexpected(std::move(uuid.error()));
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(error_result("Internal error."));
    pg::Executor db(*session);
    auto repo = co_await context::resolve_readable_repo(db, user, *repo_path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto upload = co_await load_repo_upload(db, *repo, *uuid);
    if (!upload) co_return std::unexpected(std::move(upload.error()));
    // The local executor was made over the session before this move, so it is not handed on;
    // callers build their own over the session in its new place.
    co_return Addressed{std::move(*session), std::move(*repo), std::move(*upload)};
}

}  // namespace

// Besides the path, success tells the caller that `args` is not null, so the tools call this
// before reading other members. The text is copied and does not depend on the JSON value
// afterwards.
ArgResult<std::string> repo_argument(const boost::json::value* args) {
    if (!args) return std::unexpected(error_result("Missing arguments."));
    auto repo = required_str(args, "repo");
    if (!repo) return std::unexpected(std::move(repo.error()));
    return std::string(*repo);
}

// Common start of a listing. Path and paging are checked before a session is taken, and that
// session is handed over with the repository so the caller's queries continue on the same
// connection.
asio::awaitable<ArgResult<ListedRepo>> listed_repo(const boost::json::value* args, const core::state::AppState& state,
                                                   const models::User& user) {
    auto repo_path = repo_argument(args);
    if (!repo_path) co_return std::unexpected(std::move(repo_path.error()));
    auto paged = page_args(args, 100);
    if (!paged) co_return std::unexpected(std::move(paged.error()));
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(error_result("Internal error."));
    auto repo = co_await context::resolve_readable_repo(pg::Executor(*session), user, *repo_path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    co_return ListedRepo{std::move(*session), std::move(*repo), *paged};
}

// The page and size reported are those that were applied, not the number of results, which may be
// smaller on the last page.
ToolResult listing_result(const PageArgs& paging, boost::json::array results) {
    boost::json::object o;
    o["page"] = paging.page;
    o["per_page"] = paging.per_page;
    o["results"] = std::move(results);
    return view_result(o);
}

asio::awaitable<ToolResult> list_file_uploads(const boost::json::value* args, const core::state::AppState& state,
                                              const models::User& user) {
    auto listed = co_await listed_repo(args, state, user);
    if (!listed) co_return std::move(listed.error());
    const PageArgs paging = listed->paging;
    pg::Executor db(listed->session);
    auto rows = co_await models::file_upload::list(db, listed->repo.id, models::FileUploadStatus::Active, paging.page, paging.per_page);
    if (!rows) co_return db_error_result(rows.error());
    // The query may bring more rows than the page holds. Cutting them before the views are built
    // saves a group lookup for each row that would not be shown.
    if (rows->size() > paging.per_page) rows->resize(paging.per_page);
    auto views = co_await upload_views(db, *rows);
    if (!views) co_return std::move(views.error());
    boost::json::array results;
    for (const auto& v : *views) results.push_back(view_json(v));
    co_return listing_result(paging, std::move(results));
}

asio::awaitable<ToolResult> get_file_upload(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto addressed = co_await address_upload(args, state, user);
    if (!addressed) co_return std::move(addressed.error());
    // address_upload finds uploads of any status, so a deleted one is turned into "not found"
    // here.
    if (addressed->upload.status == models::FileUploadStatus::Deleted) co_return error_result("File upload not found.");
    co_return co_await single_view(pg::Executor(addressed->session), addressed->upload);
}

// The steps run from cheap to costly: arguments, the right to upload, the measured size, then
// staging and the batch. No file is written for a call that an earlier step refuses.
asio::awaitable<ToolResult> create_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    auto repo_path = repo_argument(args);
    if (!repo_path) co_return std::move(repo_path.error());
    auto filename = required_str(args, "filename");
    if (!filename) co_return std::move(filename.error());
    auto content = required_str(args, "content_base64");
    if (!content) co_return std::move(content.error());
    std::string description;
    if (const auto* v = member(args, "description"); v && v->is_string()) description = std::string(v->get_string());
    // Taken as given, an empty text included (which settles to the empty type unless the bytes name one).
    std::optional<std::string> given;
    if (const auto* v = member(args, "content_type"); v && v->is_string()) given = std::string(v->get_string());
    std::string declared = files::declared_or_octet_stream(given);

    // An archived repository answers so for every caller, staff included, before the right to upload is asked.
    auto target = co_await upload_target(state, user, *repo_path, upload_ops::UploadOrder::StateFirst);
    if (!target) co_return std::move(target.error());
    // Refers into `target`, which stays alive in the coroutine until the last use below.
    const models::Repo& repo = *target;

    // The text is checked and measured without decoding it, so an oversized file is never decoded at all.
    const auto limits = upload_ops::UploadLimits::from(state);
    auto size = content_size(*content);
    if (!size) co_return error_result("Invalid content_base64: " + size.error());
    // A file of exactly the maximum size passes; one byte more is refused. The figure compared is
    // the decoded size, not the longer base64 text.
    if (*size > limits.max_upload_size)
        co_return error_result(fmt::format("File upload exceeds the maximum size of {} bytes.", limits.max_upload_size));
    // Asked before staging, so a refusal leaves no content written.
    if (auto refused = upload_ops::not_leased()) co_return upload_error_result(*refused);
    auto staged = co_await stage_content(state, *content, std::move(declared));
    if (!staged) co_return error_result("Internal error.");

    upload_ops::UploadBatchFile file;
    file.filename = std::string(*filename);
    file.description = std::move(description);
    file.content_type = std::move(staged->content_type);
    // Only the path goes into the batch, not the ownership. `staged` remains a local of this
    // coroutine, so the file's owner exists for as long as the batch operation runs.
    file.staged = staged->file->path();
    // The size measured from the text is reused, so the staged file need not be measured again.
    file.staged_size = *size;
    std::vector<upload_ops::UploadBatchFile> batch_files;
    batch_files.push_back(std::move(file));
    // A single upload is a batch of one file with no group, which is why its view carries no group
    // keys.
    std::optional<upload_ops::UploadBatchGroup> no_group;
    auto batch = co_await upload_ops::create_upload_batch(state, repo, user, std::move(batch_files), std::move(no_group), limits);
    if (!batch) co_return upload_error_result(batch.error());

    // No session is held while the batch runs; one is taken afterwards just to read the creator
    // and group for the answer.
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    co_return co_await single_view(pg::Executor(*session), batch->uploads.front());
}

asio::awaitable<ToolResult> update_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    auto addressed = co_await address_upload(args, state, user);
    if (!addressed) co_return std::move(addressed.error());
    models::FileUploadUpdate change;
    // The description is the only field this tool changes. If it is absent or not a string the
    // change stays empty and is still passed on, while an empty string is passed as a new
    // description.
    if (const auto* v = member(args, "description"); v && v->is_string()) change.description = std::string(v->get_string());
    release_session(*addressed);
    auto updated = co_await upload_ops::change_upload(state, addressed->repo, user, addressed->upload, change);
    if (!updated) co_return upload_error_result(updated.error());
    // The session was given back above, so the view is read through the pool, using the row the
    // operation returned and not the one loaded before the change.
    co_return co_await single_view(pg::Executor(state.db), *updated);
}

asio::awaitable<ToolResult> delete_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user) {
    auto addressed = co_await address_upload(args, state, user);
    if (!addressed) co_return std::move(addressed.error());
    release_session(*addressed);
    // A delete is a change of status through the same operation as an update. The empty first
    // member leaves the description out of the change.
    models::FileUploadUpdate change{std::nullopt, models::FileUploadStatus::Deleted};
    auto deleted = co_await upload_ops::change_upload(state, addressed->repo, user, addressed->upload, change);
    if (!deleted) co_return upload_error_result(deleted.error());
    co_return text_result("Deleted file upload.");
}

asio::awaitable<ToolResult> get_file_upload_content(const boost::json::value* args, const core::state::AppState& state,
                                                    const models::User& user) {
    auto addressed = co_await address_upload(args, state, user);
    if (!addressed) co_return std::move(addressed.error());
    // The first name wins whenever it is present, even with a value that is not a boolean:
    // "decode_text" set to "yes" beside "decoded" set to true gives no decoded text.
    const auto* flag = member(args, "decode_text");
    if (!flag) flag = member(args, "decoded");
    const bool decode = flag && flag->is_bool() && flag->get_bool();
    const auto& upload = addressed->upload;
    // Checked before the storage is read, so the bytes of a deleted upload are not fetched even if
    // they are still there.
    if (upload.status == models::FileUploadStatus::Deleted) co_return error_result("File upload not found.");
    auto bytes = co_await files::read_upload_bytes(state.uploads_dir, addressed->repo.uuid, upload.uuid.value, upload.content_type);
    if (!bytes) co_return error_result("File upload not found.");
    std::vector<models::FileUpload> one{upload};
    auto views = co_await upload_views(pg::Executor(addressed->session), one);
    if (!views) co_return std::move(views.error());
    auto o = view_json(views->front());
    // The base64 form is included whether or not text was asked for; decoding only adds a key
    // beside it.
    o["content_base64"] = base::base64::encode(*bytes);
    if (decode) {
        // JSON text has to be valid Unicode, so the bytes are tested before they go in as a
        // string. A file holding the byte 0xFF gets the error key instead, and the call still
        // succeeds with its base64 content.
        if (base::unicode::is_valid_utf8(*bytes)) o["content_text"] = *bytes;
        else o["content_text_error"] = "File upload content is not valid UTF-8.";
    }
    co_return view_result(o);
}

}  // namespace mcp::tools::file_upload
