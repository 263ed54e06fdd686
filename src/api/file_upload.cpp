/*
 * Serves the HTTP routes for a repository's file uploads and upload groups, under both the team
 * and the user form of the repository path. Requests come in through one coroutine, `route`, which
 * reads the path, then the query or JSON body, then resolves the repository and the caller's
 * rights, and finally runs the handler for the operation. Multipart bodies are the exception: they
 * are read last, inside the create handlers, after the write right has been judged. Handlers
 * return either a response or an `ApiError`, which `route` turns into the answer. File bytes are
 * staged on disk and handed by path to the upload operations, and the JSON views are built from
 * the resulting rows.
 */
#include "api/file_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/repo.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/time.hpp"
#include "core/access.hpp"
#include "db/repo.hpp"
#include "db/file_upload_group.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "face/upload_content.hpp"
#include "files/upload_storage.hpp"
#include "http/extract.hpp"
#include "http/file_body.hpp"
#include "http/headers.hpp"
#include "http/multipart.hpp"
#include "face/upload_list.hpp"
#include "ops/upload_group.hpp"
#include "pg/batch.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;

namespace api::file_upload {

namespace upload_ops = ops::upload_ops;
namespace upload_list = face::upload_list;

namespace {

// Shared by the missing, the deleted and the wrong-repository cases, so a client cannot tell them
// apart by the wording.
ApiError upload_not_found() { return api_error_from_op(ops::OpError::not_found(ops::Reason::UploadMissing, "File upload not found.")); }

// `limit` is in bytes and appears in the message as given, so callers pass the same configured
// value that the reader enforced.
ApiError upload_too_large(std::uint64_t limit) {
    return api_error_from_op(
        ops::OpError::too_large(ops::Reason::UploadTooLarge, fmt::format("File upload exceeds the maximum size of {} bytes.", limit)));
}

// The repository of the path with what the caller may do there. The repository is found whatever its state;
// one the caller may not read answers as if it did not exist.
struct UploadScope {
    models::Repo repo;
    // Judged once in `resolve_scope` and carried along, so the create gate can weigh the write
    // right without asking the database again.
    core::access::Decision decision;
};

// A scope for a write, with the acting user its operation records.
struct WriteScope : UploadScope {
    // Taken from the full authentication in `route`, not from the lighter viewer check that reads
    // use.
    models::User caller;
};

// Picks the lookup by the kind of owner in the path. A scope that is not a team must hold a user,
// since `std::get` throws on any other alternative. `where` is held by reference across the
// suspension, so it has to outlive the awaitable.
asio::awaitable<models::DbResult<models::Repo>> find_upload_repo(pg::Executor db, const repo::RepoPathScope& where) {
    if (const auto* t = std::get_if<repo::RepoPathScope::Team>(&where.value))
        co_return co_await models::repo::find_by_team_slug(db, t->team_slug, t->repo_slug);
    const auto& u = std::get<repo::RepoPathScope::User>(where.value);
    co_return co_await models::repo::find_by_username(db, u.username, u.repo_slug);
}

// The token judged beside the repository's lookup, in one round, then the decision on the same connection.
asio::awaitable<ApiResult<UploadScope>> resolve_scope(const core::state::AppState& state, auth::RouteCaller& caller,
                                                      const repo::RepoPathScope& where) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    // The batch borrows the session and the executor borrows the batch, so the three must be
    // declared in this order and live until the decision is made.
    pg::Batch batch(*session);
    pg::Executor db(batch);
    // An asio awaitable starts suspended, so nothing is queried on this line. The lookup runs when
    // `viewer_beside` awaits it next to the token check.
    auto first = find_upload_repo(db, where);
    auto [viewer, found] = co_await auth::viewer_beside(batch, caller, std::move(first));
    // The token's error goes out before the lookup's: a request with both a bad token and an
    // unknown repository is answered for its token.
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    if (!found) co_return std::unexpected(api_error_from_db(found.error()));
    const std::optional<core::access::Viewer> who = *viewer;
    auto decision = co_await repo_access::decide(db, who, *found);
    if (!decision) co_return std::unexpected(api_error_from_db(decision.error()));
    // The refusal is dereferenced only once `read` has tested false. `Gate::Hidden` selects the
    // answer that does not admit the repository exists.
    if (!decision->read) co_return std::unexpected(repo::api_error_from_access_error(repo::Gate::Hidden, *decision->read.refusal, *found));
    // The repository is moved out here, so the refusal above, which still needs it, has to come
    // first.
    co_return UploadScope{std::move(*found), *decision};
}

// The upload scope (`ops::upload_ops::judge_upload_scope`) in this API's words, asked before the body is
// read: the missing write right as the route's own `refused` (an upload's, a group's), then the repository's
// state as it refuses every write (a deleted or inactive one 404 "repo_not_found", an archived one 403
// "repo_archived").
std::optional<ApiError> upload_scope_refusal(const WriteScope& s, ops::Reason refused) {
    // The operation layer has one reason for a missing write right. When it is that one, the
    // reason is replaced by `refused` and the message is kept, so a group create reports
    // `UploadGroupWriteRequired` where an upload create reports `UploadWriteRequired`. Other
    // refusals pass through with their own reason.
    auto judged = upload_ops::judge_upload_scope(s.decision, s.repo);
    if (judged) return std::nullopt;
    if (judged.error().reason() == ops::Reason::UploadWriteRequired)
        return api_error_from_op(ops::OpError::forbidden(refused, judged.error().message()));
    return api_error_from_op(judged.error());
}

// `creator` must be the user behind `upload.created_by_id`; the function does not compare them.
// The two callers, `upload_response` and `upload_responses`, look it up by that id.
boost::json::object view_of(const models::FileUpload& upload, const models::User& creator,
                            const std::optional<models::FileUploadGroupPosition>& membership) {
    boost::json::object o;
    o["uuid"] = upload.uuid.to_string();
    o["filename"] = upload.filename;
    o["description"] = upload.description;
    o["content_type"] = upload.content_type;
    o["size_bytes"] = upload.size_bytes;
    o["created_at"] = base::time::format_rfc3339(upload.created_at.value);
    o["status"] = upload.status == models::FileUploadStatus::Active ? "active" : "deleted";
    o["created_by_uuid"] = creator.uuid.to_string();
    o["created_by_username"] = creator.username.value;
    // An upload outside a group has neither key in its JSON, rather than two nulls, so clients
    // test for the presence of `group_uuid`.
    if (membership) {
        o["group_uuid"] = membership->group_uuid.to_string();
        o["group_position"] = membership->position;
    }
    return o;
}

http::Response json_answer(int status, const boost::json::object& o) { return http::Response::json(status, base::json::write(o)); }

// The parts of an upload form that the create route reads; the last of each kind counts.
struct UploadForm {
    std::optional<std::string> filename;
    // Written by two kinds of part: the file part's own content type and the separate
    // "content_type" field.
    std::optional<std::string> declared_type;
    // Shares ownership of the staged file with the parsed part, so the path taken from it stays
    // backed by a live object while the form exists.
    std::shared_ptr<http::TempFile> file;
    std::uint64_t size = 0;
    std::string description;
};

// Walks the parts in the order sent and lets later ones overwrite earlier ones. A file part sent
// as `application/octet-stream` followed by a "content_type" field of `text/plain` gives
// `text/plain`. A form without a file leaves `filename` and `file` empty, which `create_upload`
// checks.
UploadForm read_upload_form(std::vector<http::MultipartPart>& parts) {
    UploadForm form;
    for (auto& p : parts) {
        if (p.name == "file") {
            form.filename = p.filename;
            // This overwrites the type even when the part declares none, so a "content_type" field
            // only has effect when it follows the file part.
            form.declared_type = p.content_type;
            form.file = p.file;
            form.size = p.size;
        } else if (p.name == "description") {
            form.description = p.text;
        } else if (p.name == "content_type") {
            // Declared as sent, an empty field included: the bytes may still settle the type.
            form.declared_type = p.text;
        }
    }
    return form;
}

// Derived from the same `uploads_dir` that `read_multipart` passes to `make_staging_dir`; the two
// must agree, or the reader would write to a folder that was not prepared.
std::filesystem::path staging_dir(const core::state::AppState& state) { return files::staging_dir(state.uploads_dir); }

ApiError write_failed() { return api_error_from_op(ops::OpError::internal(ops::Reason::UploadNotStored, "Could not write upload bytes.")); }

// Used both for the summed size of the files and for a body limit met between the parts of a group
// form.
ApiError group_too_large(std::uint64_t limit) {
    return ApiError::payload_too_large("file_upload_group_size", fmt::format("Upload group exceeds the maximum size of {} bytes.", limit));
}

// The text fields of a form, each with the refusal that names it when it cannot be read (the body limit
// included: a text field is named whatever the cause).
struct TextField {
    std::string_view name;
    // Goes to the client as it stands, as the message of the 400 answer.
    std::string_view unreadable;
};

// Answers nothing when the failure lies between parts or in a part not listed, which leaves the
// caller to judge by the fault. The form refusals ask this first, so a body limit met while
// reading "description" is reported as an unreadable description and not as a file that is too
// large.
std::optional<ApiError> text_field_refusal(const http::MultipartRefusal& r, std::initializer_list<TextField> fields) {
    if (!r.part) return std::nullopt;
    for (const auto& f : fields)
        if (*r.part == f.name) return ApiError::bad_request("multipart", std::string(f.unreadable));
    return std::nullopt;
}

// A refused upload form: a text field in its own words, the file's bytes over a size limit as such, a failure
// between parts as the form's.
ApiError upload_form_refusal(const http::MultipartRefusal& r, std::uint64_t max_size) {
    using F = http::MultipartFault;
    if (auto named = text_field_refusal(
            r, {{"description", "Could not read file upload description."}, {"content_type", "Could not read file upload content type."}}))
        return *named;
    switch (r.fault) {
        // A single upload has one size limit to report, so the file limit and the body limit share
        // an answer, whether the body limit was met inside the file or between parts.
        case F::FilePart:
        case F::BodyLimit: return upload_too_large(max_size);
        case F::Storage: return write_failed();
        default: break;
    }
    // What is left is told apart by place: a fault inside a part means its content could not be
    // read, and one outside a part means the form itself is malformed.
    if (r.part) return ApiError::bad_request("multipart", "Could not read upload body.");
    return ApiError::bad_request("multipart", "Invalid multipart upload.");
}

// The form's parts with the file parts staged on disk; refusals are the reader's, answered by the caller.
// No body is staged while this server's lease is not renewed: another server may soon take its staging folder.
std::optional<ApiError> not_leased() {
    // Both create handlers call this just before `read_multipart`, so a refusal costs the client
    // no transfer and leaves nothing in the staging folder.
    if (auto refused = upload_ops::not_leased()) return api_error_from_op(*refused);
    return std::nullopt;
}

// Takes `opts` by value because it sets the staging folder on its own copy. A guard inside the
// options may still refer to the caller's variables, which stay alive because the caller is
// suspended on this call.
asio::awaitable<http::MultipartResult> read_multipart(http::Request& req, const core::state::AppState& state, http::MultipartOptions opts) {
    opts.temp_dir = staging_dir(state);
    bool made = co_await files::make_staging_dir(state.uploads_dir);
    // Reported as a storage fault without a part, so the callers' own refusal functions turn it
    // into the "Could not write upload bytes." answer and the 500 text here does not reach the
    // client.
    if (!made)
        co_return std::unexpected(http::MultipartRefusal{http::MultipartFault::Storage, std::nullopt,
                                                         http::Rejection{500, "Could not create the staging directory"}});
    auto parts = co_await http::multipart_body(req, opts);
    co_return parts;
}

// Runs once the caller's write right is settled. It stages the body, settles the content type,
// stores the file as a batch of one and answers 201 with the new upload's view.
asio::awaitable<ApiResult<http::Response>> create_upload(http::Request& req, const core::state::AppState& state, const WriteScope& scope) {
    http::MultipartOptions opts;
    // File parts and text parts are named separately: "file" is streamed to disk, while the other
    // two arrive as text in the parsed part.
    opts.names = http::PartNames{{"file"}, std::vector<std::string>{"description", "content_type"}};
    opts.max_file_part = state.uploads_max_size;
    if (auto refused = not_leased()) co_return std::unexpected(std::move(*refused));
    auto parts = co_await read_multipart(req, state, opts);
    if (!parts) co_return std::unexpected(upload_form_refusal(parts.error(), state.uploads_max_size));
    UploadForm form = read_upload_form(*parts);
    // The reader is not told to require a filename here, so a "file" part without one gets this
    // far. It is answered in the same way as a form that has no file at all.
    if (!form.filename || !form.file) co_return std::unexpected(ApiError::bad_request("file_upload_filename", "Upload file is required."));
    std::string declared = files::declared_or_octet_stream(form.declared_type);
    // The declared type is only a starting point. The staged file is passed along so that its
    // bytes can settle the type, which is why this step has to follow the staging.
    auto settled = co_await files::normalize_file_content_type(declared, form.file->path());
    if (!settled) co_return std::unexpected(write_failed());

    std::vector<upload_ops::UploadBatchFile> files;
    upload_ops::UploadBatchFile f;
    f.filename = *form.filename;
    f.description = form.description;
    f.content_type = std::move(*settled);
    // Only the path is handed over, so `form` and `parts` must stay alive until the batch call
    // below has finished.
    f.staged = form.file->path();
    f.staged_size = form.size;
    files.push_back(std::move(f));
    auto limits = upload_ops::UploadLimits::from(state);
    // An empty group is what makes this a plain upload; `create_group` calls the same operation
    // with the group filled in.
    std::optional<upload_ops::UploadBatchGroup> no_group;
    auto batch = co_await upload_ops::create_upload_batch(state, scope.repo, scope.caller, std::move(files), no_group, limits);
    if (!batch) co_return std::unexpected(api_error_from_op(batch.error()));
    // One file went into the batch, so the first upload in the result is the one just created.
    auto view = co_await upload_response(state, batch->uploads.front());
    if (!view) co_return std::unexpected(view.error());
    co_return json_answer(201, *view);
}

asio::awaitable<ApiResult<http::Response>> get_upload(const core::state::AppState& state, const UploadScope& scope,
                                                      const models::FileUploadUuid& uuid) {
    auto upload = co_await load_upload(state, scope.repo, uuid);
    if (!upload) co_return std::unexpected(upload.error());
    // `load_upload` returns deleted rows as well, so the check belongs here. A deleted upload gets
    // the same 404 as an unknown uuid.
    if (upload->status == models::FileUploadStatus::Deleted) co_return std::unexpected(upload_not_found());
    auto view = co_await upload_response(state, *upload);
    if (!view) co_return std::unexpected(view.error());
    co_return json_answer(200, *view);
}

asio::awaitable<ApiResult<http::Response>> upload_content(const core::state::AppState& state, const UploadScope& scope,
                                                          const models::FileUploadUuid& uuid) {
    auto upload = co_await load_upload(state, scope.repo, uuid);
    if (!upload) co_return std::unexpected(upload.error());
    if (upload->status == models::FileUploadStatus::Deleted) co_return std::unexpected(upload_not_found());
    auto answer = co_await face::upload_content_response(state, scope.repo, *upload);
    // Whatever keeps the content from being served is answered as a missing upload; the cause is
    // not passed on to the client.
    if (!answer) co_return std::unexpected(upload_not_found());
    co_return std::move(*answer);
}

asio::awaitable<ApiResult<http::Response>> update_upload(const core::state::AppState& state, const WriteScope& scope,
                                                         const models::FileUploadUuid& uuid,
                                                         const std::optional<std::string>& description) {
    auto upload = co_await load_upload(state, scope.repo, uuid);
    if (!upload) co_return std::unexpected(upload.error());
    // The second member is the status. Leaving it empty means this route asks only for a
    // description change, and an absent description is passed on as empty too.
    models::FileUploadUpdate change{description, std::nullopt};
    auto updated = co_await upload_ops::change_upload(state, scope.repo, scope.caller, *upload, change);
    if (!updated) co_return std::unexpected(api_error_from_op(updated.error()));
    auto view = co_await upload_response(state, *updated);
    if (!view) co_return std::unexpected(view.error());
    co_return json_answer(200, *view);
}

asio::awaitable<ApiResult<http::Response>> delete_upload(const core::state::AppState& state, const WriteScope& scope,
                                                         const models::FileUploadUuid& uuid) {
    auto upload = co_await load_upload(state, scope.repo, uuid);
    if (!upload) co_return std::unexpected(upload.error());
    // Deleting is a status change, made through the same operation as an update. The row is not
    // removed here, which is why the read handlers have to test for `Deleted`.
    models::FileUploadUpdate change{std::nullopt, models::FileUploadStatus::Deleted};
    auto deleted = co_await upload_ops::change_upload(state, scope.repo, scope.caller, *upload, change);
    if (!deleted) co_return std::unexpected(api_error_from_op(deleted.error()));
    co_return http::Response::empty(204);
}

asio::awaitable<ApiResult<http::Response>> list_uploads(const core::state::AppState& state, const UploadScope& scope,
                                                        const upload_list::UploadListQuery& query, const core::paging::Paging& paging) {
    // The query was read in `route` before the repository was looked up, but its options are
    // parsed only here. A bad option on a repository the caller may not read therefore gets the
    // hidden-repository answer, not this 400.
    auto options = upload_list::parse_upload_list_options(query);
    if (!options) co_return std::unexpected(ApiError::bad_request("file_upload_list", options.error()));
    auto search = options->to_search();
    auto rows = co_await models::file_upload::search(pg::Executor(state.db), scope.repo.id, search, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    auto page = paging.fill(std::move(*rows));
    auto views = co_await upload_responses(state, page.results);
    if (!views) co_return std::unexpected(views.error());
    // The rows are replaced by their views while the next and previous links are kept, so `views`
    // must match `page.results` one for one.
    core::paging::Page<boost::json::object> answer{page.next, page.previous, std::move(*views)};
    co_return json_answer(200, answer.to_json([](const boost::json::object& o) { return boost::json::value(o); }));
}

ApiError group_not_found() {
    return api_error_from_op(ops::OpError::not_found(ops::Reason::UploadGroupMissing, "Upload group not found."));
}

asio::awaitable<ApiResult<models::FileUploadGroup>> load_group(const core::state::AppState& state, const models::Repo& repo,
                                                               const models::FileUploadGroupUuid& uuid) {
    auto group = co_await models::file_upload_group::find_by_uuid(pg::Executor(state.db), uuid);
    if (!group) co_return std::unexpected(api_error_from_db(group.error()));
    // The lookup goes by uuid alone, so this comparison ties the group to the repository in the
    // path. Without it, a reader of one repository could fetch another's group by its uuid.
    if (group->repo_id != repo.id) co_return std::unexpected(group_not_found());
    co_return std::move(*group);
}

// The group's view with its members in the order given, deleted ones included.
asio::awaitable<ApiResult<boost::json::object>> group_response(const core::state::AppState& state, const models::FileUploadGroup& group,
                                                               const std::vector<models::FileUpload>& members) {
    auto creator = co_await models::user::find_by_id(pg::Executor(state.db), group.created_by_id);
    if (!creator) co_return std::unexpected(api_error_from_db(creator.error()));
    auto views = co_await upload_responses(state, members);
    if (!views) co_return std::unexpected(views.error());
    std::int64_t total = 0;
    // Runs over the same list as `member_count`, so the two always describe the same files:
    // members of 100 and 250 bytes give a count of 2 and a total of 350. An empty list gives 0 for
    // both.
    for (const auto& m : members) total += m.size_bytes;
    boost::json::object o;
    o["uuid"] = group.uuid.to_string();
    o["name"] = group.name;
    o["description"] = group.description;
    o["created_at"] = base::time::format_rfc3339(group.created_at.value);
    o["created_by_uuid"] = creator->uuid.to_string();
    o["created_by_username"] = creator->username.value;
    o["member_count"] = static_cast<std::uint64_t>(members.size());
    o["total_size_bytes"] = total;
    boost::json::array uploads;
    // The views come back in the order of `members`, so the array keeps the order the caller
    // chose.
    for (auto& v : *views) uploads.push_back(std::move(v));
    o["uploads"] = std::move(uploads);
    co_return o;
}

// Reads the current members first, for the routes that start from a stored group: get, list and
// update.
asio::awaitable<ApiResult<boost::json::object>> group_view(const core::state::AppState& state, const models::FileUploadGroup& group) {
    auto members = co_await models::file_upload_group::list_members(pg::Executor(state.db), group.id);
    if (!members) co_return std::unexpected(api_error_from_db(members.error()));
    auto view = co_await group_response(state, group, *members);
    co_return view;
}

asio::awaitable<ApiResult<http::Response>> get_group(const core::state::AppState& state, const UploadScope& scope,
                                                     const models::FileUploadGroupUuid& uuid) {
    auto group = co_await load_group(state, scope.repo, uuid);
    if (!group) co_return std::unexpected(group.error());
    auto view = co_await group_view(state, *group);
    if (!view) co_return std::unexpected(view.error());
    co_return json_answer(200, *view);
}

asio::awaitable<ApiResult<http::Response>> list_groups(const core::state::AppState& state, const UploadScope& scope,
                                                       const core::paging::Paging& paging) {
    auto rows = co_await models::file_upload_group::list_for_repo(pg::Executor(state.db), scope.repo.id, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    auto page = paging.fill(std::move(*rows));
    std::vector<boost::json::value> views;
    for (const auto& group : page.results) {
        // Each group gets its own member and creator lookups, so the number of queries grows with
        // the page size. One failure ends the listing with an error instead of a partial page.
        auto view = co_await group_view(state, group);
        if (!view) co_return std::unexpected(view.error());
        views.emplace_back(std::move(*view));
    }
    core::paging::Page<boost::json::value> answer{page.next, page.previous, std::move(views)};
    co_return json_answer(200, answer.to_json([](const boost::json::value& v) { return v; }));
}

struct GroupForm {
    // Stays empty when the form has no "name" part, which differs from a name sent as an empty
    // string; the operation receives that difference.
    std::optional<std::string> name;
    std::string description;
    // One description for the whole form: it is copied to each file of the group.
    std::string file_description;
    // Points into the vector of parsed parts, which must outlive the form and must not grow or be
    // moved from while these pointers are in use.
    std::vector<const http::MultipartPart*> files;
};

// A refused group form, in the order its fields and limits are judged; `current_file` is the filename of the
// last file part whose headers were read.
ApiError group_form_refusal(const http::MultipartRefusal& r, const core::state::AppState& state, const std::string& current_file) {
    using F = http::MultipartFault;
    if (auto named = text_field_refusal(r, {{"name", "Could not read upload group name."},
                                            {"description", "Could not read upload group description."},
                                            {"file_description", "Could not read file upload description."}}))
        return *named;
    switch (r.fault) {
        case F::FileName: return ApiError::bad_request("file_upload_filename", "Every upload must include a filename.");
        case F::FileCount:
            return ApiError::bad_request("file_upload_group_members",
                                         fmt::format("An upload group may contain at most {} files.", state.uploads_max_group_members));
        // One file of the group over its own limit is named.
        case F::FilePart:
            // The name comes from the guard in `create_group`, since the refusal itself carries
            // only the name of the form field, which is "file" for each file.
            return api_error_from_op(ops::OpError::too_large(
                ops::Reason::UploadTooLarge,
                fmt::format("File '{}' exceeds the maximum size of {} bytes.", current_file, state.uploads_max_size)));
        case F::FileTotal: return group_too_large(state.uploads_max_group_size);
        // The body limit met inside a file is the file's; between parts, the group's.
        case F::BodyLimit: return r.part ? upload_too_large(state.uploads_max_size) : group_too_large(state.uploads_max_group_size);
        case F::Storage: return write_failed();
        default: break;
    }
    if (r.part) return ApiError::bad_request("multipart", "Could not read upload body.");
    return ApiError::bad_request("multipart", "Invalid multipart upload.");
}

// Follows the same path as `create_upload`, with limits on the number of files and their summed
// size, and stores the files and the group in one batch call.
asio::awaitable<ApiResult<http::Response>> create_group(http::Request& req, const core::state::AppState& state, const WriteScope& scope) {
    http::MultipartOptions opts;
    opts.names = http::PartNames{{"file"}, std::vector<std::string>{"name", "description", "file_description"}};
    // Lets the reader refuse a file without a filename, which becomes the `FileName` answer. The
    // later `*p->filename` relies on this option.
    opts.filename_required = true;
    opts.max_file_part = state.uploads_max_size;
    // Applies to the files together, beside the limit on each one. With 10 per file and 25 in
    // total, three files of 9 each pass the first limit but reach 27 and break the second.
    opts.max_file_total = state.uploads_max_group_size;
    opts.max_files = state.uploads_max_group_members;
    // Declared outside the guard because it is read after the reader has failed, when the parts
    // themselves are no longer available.
    std::string current_file;
    // Only observes: it returns an empty rejection at each step, so it never stops the reading.
    // `part` is touched only at `FileAhead`, the step where a file's headers are known and its
    // bytes are still to come.
    opts.guard = [&current_file](http::MultipartStep step, const http::MultipartPart* part, const std::vector<http::MultipartPart>&) {
        if (step == http::MultipartStep::FileAhead) current_file = part->filename.value_or("");
        return std::optional<http::Rejection>{};
    };
    if (auto refused = not_leased()) co_return std::unexpected(std::move(*refused));
    auto parts = co_await read_multipart(req, state, opts);
    if (!parts) co_return std::unexpected(group_form_refusal(parts.error(), state, current_file));
    GroupForm form;
    for (const auto& p : *parts) {
        if (p.name == "file") {
            // `p` must be a reference to the element, as it is here; with a loop variable held by
            // value, the stored address would dangle.
            form.files.push_back(&p);
        } else if (p.name == "name") {
            form.name = p.text;
        } else if (p.name == "description") {
            form.description = p.text;
        } else if (p.name == "file_description") {
            form.file_description = p.text;
        }
    }
    std::vector<upload_ops::UploadBatchFile> batch_files;
    for (const auto* p : form.files) {
        std::string declared = files::declared_or_octet_stream(p->content_type);
        auto settled = co_await files::normalize_file_content_type(declared, p->file->path());
        // One file whose type cannot be settled refuses the whole group. The batch has not been
        // submitted at this point, so no upload from the form has been recorded.
        if (!settled) co_return std::unexpected(write_failed());
        upload_ops::UploadBatchFile f;
        f.filename = *p->filename;
        f.description = form.file_description;
        f.content_type = std::move(*settled);
        f.staged = p->file->path();
        f.staged_size = p->size;
        batch_files.push_back(std::move(f));
    }
    auto limits = upload_ops::UploadLimits::from(state);
    // Always filled in, even when the form gave no name or description, because the presence of
    // this value is what asks for a group.
    std::optional<upload_ops::UploadBatchGroup> group(upload_ops::UploadBatchGroup{form.name, form.description});
    auto batch = co_await upload_ops::create_upload_batch(state, scope.repo, scope.caller, std::move(batch_files), group, limits);
    if (!batch) co_return std::unexpected(api_error_from_op(batch.error()));
    // The view is built from the rows that the batch returned, so the members are not listed again
    // from the database.
    auto view = co_await group_response(state, *batch->group, batch->uploads);
    if (!view) co_return std::unexpected(view.error());
    co_return json_answer(201, *view);
}

asio::awaitable<ApiResult<http::Response>> update_group(const core::state::AppState& state, const WriteScope& scope,
                                                        const models::FileUploadGroupUuid& uuid,
                                                        const ops::upload_group::GroupChange& change) {
    // Takes the uuid rather than a loaded group, so finding the group is left to the operation;
    // the other group handler with a uuid goes through `load_group`.
    auto updated = co_await ops::upload_group::update(state, scope.repo, scope.caller, uuid, change);
    if (!updated) co_return std::unexpected(api_error_from_op(updated.error()));
    // The members are read after the change, since the operation returns only the group.
    auto view = co_await group_view(state, *updated);
    if (!view) co_return std::unexpected(view.error());
    co_return json_answer(200, *view);
}

enum class Op { List, Create, Get, Update, Delete, Content, GroupList, GroupCreate, GroupGet, GroupUpdate };

// Reads the owner under the parameter name that the route pattern in `add_routes` uses for this
// form; the names here and there must stay the same. The owner is checked before the slug, so a
// request with both unreadable is refused for the owner.
std::expected<repo::RepoPathScope, http::Rejection> repo_path(const http::Request& req, repo::PathForm form) {
    auto owner = http::path_param(req, form == repo::PathForm::Team ? "team_slug" : "username");
    if (!owner) return std::unexpected(owner.error());
    auto slug = http::path_param(req, "repo_slug");
    if (!slug) return std::unexpected(slug.error());
    if (form == repo::PathForm::Team) return repo::RepoPathScope{repo::RepoPathScope::Team{std::move(*owner), std::move(*slug)}};
    return repo::RepoPathScope{repo::RepoPathScope::User{std::move(*owner), std::move(*slug)}};
}

// Every upload route: the token, the path, the route's own readers, the caller and the repository with read
// access, the route's gate, then the operation.
bool reads(Op op) { return op == Op::List || op == Op::Get || op == Op::Content || op == Op::GroupList || op == Op::GroupGet; }

asio::awaitable<http::Response> route(http::Request& req, auth::RouteCaller& caller, repo::PathForm form, Op op) {
    const auto& state = core::state::from(req);
    auto where = repo_path(req, form);
    if (!where) co_return where.error().response();
    models::FileUploadUuid uuid;
    models::FileUploadGroupUuid group_uuid;
    if (op == Op::GroupGet || op == Op::GroupUpdate) {
        auto id = http::path_uuid(req, "group_uuid");
        if (!id) co_return id.error().response();
        group_uuid = models::FileUploadGroupUuid{*id};
    } else if (op != Op::List && op != Op::Create && op != Op::GroupList && op != Op::GroupCreate) {
        auto id = http::path_uuid(req, "upload_uuid");
        if (!id) co_return id.error().response();
        uuid = models::FileUploadUuid{*id};
        // Only the route with a trailing filename has this parameter. It is read so that a
        // malformed one is refused, and its value is then dropped: the content is found by uuid
        // alone.
        if (op == Op::Content && req.param("filename")) {
            auto tail = http::path_param(req, "filename");
            if (!tail) co_return tail.error().response();
        }
    }

    // Filled in only by the branch for their own operation. The switch below dereferences
    // `list_query` and `paging` unchecked, so each operation that uses them needs a branch here
    // that sets them.
    std::optional<upload_list::UploadListQuery> list_query;
    std::optional<core::paging::Paging> paging;
    std::optional<std::string> description;
    ops::upload_group::GroupChange group_change;
    if (op == Op::GroupList) {
        auto p = core::paging::paging_from_request(req, state);
        if (!p) co_return p.error().response();
        paging = std::move(*p);
    } else if (op == Op::GroupUpdate) {
        auto body = co_await json_body(req, records::kFileUploadGroupUpdateForm);
        if (!body) co_return body.error().response();
        // Built with `Null::absent`, so a field given as null is handled like one left out, and
        // the change carries no value for it.
        JsonFields fields(*body, JsonFields::Null::absent);
        auto n = fields.optional_string("name");
        if (!n) co_return n.error().response();
        auto d = fields.optional_string("description");
        if (!d) co_return d.error().response();
        group_change = ops::upload_group::GroupChange{std::move(*n), std::move(*d)};
    } else if (op == Op::List) {
        auto q = upload_list::UploadListQuery::read(req);
        if (!q) co_return q.error().response();
        list_query = std::move(*q);
        auto p = core::paging::paging_from_request(req, state);
        if (!p) co_return p.error().response();
        paging = std::move(*p);
    } else if (op == Op::Create || op == Op::GroupCreate) {
        auto ct = req.header("content-type");
        // Only the header is examined, while the body remains unread. A request without a usable
        // boundary is refused before any database work or staging.
        if (!ct || !http::multipart_boundary(*ct)) {
            const http::Rejection refusal{400, "Invalid `boundary` for `multipart/form-data` request"};
            co_return refusal.response();
        }
    } else if (op == Op::Update) {
        auto body = co_await json_body(req, records::kFileUploadUpdateForm);
        if (!body) co_return body.error().response();
        JsonFields fields(*body, JsonFields::Null::absent);
        auto d = fields.optional_string("description");
        if (!d) co_return d.error().response();
        description = std::move(*d);
    }

    // From here on refusals depend on the caller. The readers above come first, so a malformed
    // request gets its own error whatever the repository.
    auto scope = co_await resolve_scope(state, caller, *where);
    if (!scope) co_return scope.error().into_response();
    std::optional<WriteScope> write;
    if (!reads(op)) {
        auto judged = co_await caller.auth();
        if (!judged) co_return judged.error().into_response();
        // The scope is moved from here, so after this line the write operations must use `write`
        // and only the reads may use `scope`.
        write.emplace(WriteScope{std::move(*scope), std::move(judged->user)});
    }

    // Gives `answer` a value before the switch, as the result type needs one. Each case replaces
    // it, so the 404 would show only for an operation without a case.
    ApiResult<http::Response> answer = std::unexpected(not_found());
    switch (op) {
        case Op::List: answer = co_await list_uploads(state, *scope, *list_query, *paging); break;
        case Op::Create:
            // Must precede `create_upload`, which begins to receive the body; a caller without the
            // write right is refused before anything is staged.
            if (auto refused = upload_scope_refusal(*write, ops::Reason::UploadWriteRequired)) {
                answer = std::unexpected(std::move(*refused));
                break;
            }
            answer = co_await create_upload(req, state, *write);
            break;
        case Op::Get: answer = co_await get_upload(state, *scope, uuid); break;
        case Op::Update: answer = co_await update_upload(state, *write, uuid, description); break;
        case Op::Delete: answer = co_await delete_upload(state, *write, uuid); break;
        case Op::Content: answer = co_await upload_content(state, *scope, uuid); break;
        case Op::GroupList: answer = co_await list_groups(state, *scope, *paging); break;
        case Op::GroupCreate:
            // The same gate as for a single upload, but worded with the group's own reason.
            if (auto refused = upload_scope_refusal(*write, ops::Reason::UploadGroupWriteRequired)) {
                answer = std::unexpected(std::move(*refused));
                break;
            }
            answer = co_await create_group(req, state, *write);
            break;
        case Op::GroupGet: answer = co_await get_group(state, *scope, group_uuid); break;
        case Op::GroupUpdate: answer = co_await update_group(state, *write, group_uuid, group_change); break;
    }
    if (!answer) co_return answer.error().into_response();
    co_return std::move(*answer);
}

void add_routes(http::Router& r, repo::PathForm form) {
    const std::string p = form == repo::PathForm::Team ? "/teams/{team_slug}/repos/{repo_slug}" : "/users/{username}/repos/{repo_slug}";
    // Both lambdas capture by value, because the handlers stored in the router are run long after
    // `add_routes` has returned.
    auto h = [form](Op op) {
        // A read judges the token beside the repository's lookup; a write has its caller judged in full first.
        return auth::token_route(reads(op) ? auth::Needs::Viewer : auth::Needs::Actor,
                                 [form, op](http::Request& req, auth::RouteCaller& caller) { return route(req, caller, form, op); });
    };
    // The create routes word a body over the limit themselves, once the caller and the repository are judged:
    // a declared length is no refusal before them.
    r.get(p + "/uploads", h(Op::List)).post(p + "/uploads", h(Op::Create), http::BodyKind::UploadForm);
    const std::string one = p + "/uploads/{upload_uuid}";
    r.get(one, h(Op::Get)).put(one, h(Op::Update)).del(one, h(Op::Delete));
    r.get(one + "/content", h(Op::Content));
    // The wildcard lets the address end in a readable name, such as `/content/report.pdf`, and
    // leads to the same operation as the plain `/content` route.
    r.get(one + "/content/{*filename}", h(Op::Content));
    r.get(p + "/upload-groups", h(Op::GroupList)).post(p + "/upload-groups", h(Op::GroupCreate), http::BodyKind::UploadForm);
    const std::string group = p + "/upload-groups/{group_uuid}";
    r.get(group, h(Op::GroupGet)).put(group, h(Op::GroupUpdate));
}

}  // namespace

// Returns the upload whatever its status, so callers that must hide deleted ones check for
// themselves. The lookup is by uuid alone; the repository comparison afterwards is what keeps an
// upload from being reached through another repository's path.
asio::awaitable<ApiResult<models::FileUpload>> load_upload(const core::state::AppState& state, const models::Repo& repo,
                                                           const models::FileUploadUuid& uuid) {
    auto upload = co_await models::file_upload::find_by_uuid(pg::Executor(state.db), uuid);
    if (!upload) co_return std::unexpected(api_error_from_db(upload.error()));
    if (upload->repo_id != repo.id) co_return std::unexpected(upload_not_found());
    co_return std::move(*upload);
}

// Makes two lookups for one upload, its creator and its group, and fails if either does. Having no
// group is not a failure: `membership` then holds an empty value and the view leaves the group
// keys out.
asio::awaitable<ApiResult<boost::json::object>> upload_response(const core::state::AppState& state, const models::FileUpload& upload) {
    pg::Executor db(state.db);
    auto creator = co_await models::user::find_by_id(db, upload.created_by_id);
    if (!creator) co_return std::unexpected(api_error_from_db(creator.error()));
    auto membership = co_await models::file_upload_group::find_group_of_upload(db, upload.id);
    if (!membership) co_return std::unexpected(api_error_from_db(membership.error()));
    co_return view_of(upload, *creator, *membership);
}

// The list version of `upload_response`, with views in the order of `uploads`. Creators are
// fetched together in one query, while group membership is still looked up per upload, so 20
// uploads take 21 queries.
asio::awaitable<ApiResult<std::vector<boost::json::object>>> upload_responses(const core::state::AppState& state,
                                                                              const std::vector<models::FileUpload>& uploads) {
    pg::Executor db(state.db);
    std::vector<models::UserId> ids;
    for (const auto& u : uploads) ids.push_back(u.created_by_id);
    // `std::unique` drops only neighbouring duplicates, so the ids must be sorted first: 7, 3, 7
    // becomes 3, 7, 7 and then 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto users = co_await models::user::find_by_ids(db, ids);
    if (!users) co_return std::unexpected(api_error_from_db(users.error()));
    std::map<models::UserId, const models::User*> by_id;
    // The map stores addresses of elements in `users`, so that vector must stay unchanged until
    // the loop below has ended.
    for (const auto& u : *users) by_id[u.id] = &u;
    std::vector<boost::json::object> views;
    for (const auto& upload : uploads) {
        auto creator = by_id.find(upload.created_by_id);
        // `find_by_ids` may succeed and still lack a user, so absence is checked here. One missing
        // creator fails the whole list rather than dropping its upload.
        if (creator == by_id.end()) co_return std::unexpected(api_error_from_db(models::DbError::not_found()));
        auto membership = co_await models::file_upload_group::find_group_of_upload(db, upload.id);
        if (!membership) co_return std::unexpected(api_error_from_db(membership.error()));
        views.push_back(view_of(upload, *creator->second, *membership));
    }
    co_return views;
}

// Registers the same set of routes twice, once per path form. The form is bound into the handlers,
// so `route` knows which owner parameter to read.
http::Router router() {
    http::Router r;
    add_routes(r, repo::PathForm::Team);
    add_routes(r, repo::PathForm::User);
    return r;
}

}  // namespace api::file_upload
