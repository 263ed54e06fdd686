/*
 * Answers the upload group tool calls: each handler checks its JSON arguments, resolves the
 * repository for the calling user, runs the database or group operation, and turns the outcome
 * into a ToolResult. A failed step ends the handler at once with its error result, so later lines
 * may dereference what earlier ones produced. Successful answers share one rendering, group_view,
 * which turns a group row and its upload rows into a JSON object. Creation depends on order: all
 * content is measured first, the batch is judged on those sizes, and only then is anything decoded
 * to disk.
 */
#include "mcp/tools/upload_group.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "files/upload_storage.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/paging.hpp"
#include "mcp/tools/upload.hpp"
#include "ops/upload_group.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace mcp::tools::file_upload {

namespace upload_ops = ops::upload_ops;

namespace {

// Takes the members instead of reading them, so creation can pass the rows its batch returned
// while the other tools pass rows they have listed. The creator is looked up per group, and the
// uploads appear in the order of `members`.
asio::awaitable<ArgResult<boost::json::object>> group_view(pg::Executor db, const models::FileUploadGroup& group,
                                                           const std::vector<models::FileUpload>& members) {
    auto creator = co_await models::user::find_by_id(db, group.created_by_id);
    if (!creator) co_return std::unexpected(db_error_result(creator.error()));
    // Summed from the stored sizes: members of 100 and 250 bytes give member_count 2 and
    // total_size_bytes 350, and a group without members gives 0 and 0.
    std::int64_t total = 0;
    for (const auto& m : members) total += m.size_bytes;
    auto views = co_await upload_views(db, members);
    if (!views) co_return std::unexpected(std::move(views.error()));
    boost::json::array uploads;
    for (const auto& v : *views) uploads.push_back(view_json(v));
    boost::json::object o;
    o["uuid"] = group.uuid.to_string();
    o["name"] = group.name;
    o["description"] = group.description;
    o["created_at"] = base::time::format_rfc3339(group.created_at.value);
    o["created_by_uuid"] = creator->uuid.value.to_string();
    o["created_by_username"] = creator->username.value;
    o["member_count"] = members.size();
    o["total_size_bytes"] = total;
    o["uploads"] = std::move(uploads);
    co_return o;
}

// For callers that hold only the group row: reads its members, renders, and serializes. A failure
// on the way becomes the tool's answer itself, so callers return this result unchecked.
asio::awaitable<ToolResult> group_view_result(pg::Executor db, const models::FileUploadGroup& group) {
    auto members = co_await models::file_upload_group::list_members(db, group.id);
    if (!members) co_return db_error_result(members.error());
    auto view = co_await group_view(db, group, *members);
    if (!view) co_return std::move(view.error());
    co_return text_result(base::json::write(*view));
}

// Callers pass a repository already resolved as readable for the user, because nothing here looks
// at the user.
asio::awaitable<ArgResult<models::FileUploadGroup>> find_group_in_repo(pg::Executor db, const models::Repo& repo,
                                                                       const base::uuid::Uuid& uuid) {
    auto group = co_await models::file_upload_group::find_by_uuid(db, models::FileUploadGroupUuid{uuid});
    if (!group) co_return std::unexpected(db_error_result(group.error()));
    // The lookup is by uuid alone and can return a group of another repository. Without this
    // comparison, naming one readable repository would open groups of any other one.
    if (group->repo_id != repo.id) co_return std::unexpected(error_result("File upload group not found."));
    co_return std::move(*group);
}

// How the files reader names a value it did not expect.
std::string describe(const boost::json::value& v) {
    // Scalars are shown with their value, while arrays and objects are named by kind only, so a
    // large nested value never ends up in the message.
    if (v.is_null()) return "null";
    if (v.is_bool()) return fmt::format("boolean `{}`", v.get_bool() ? "true" : "false");
    if (v.is_int64()) return fmt::format("integer `{}`", v.get_int64());
    if (v.is_uint64()) return fmt::format("integer `{}`", v.get_uint64());
    if (v.is_double()) return fmt::format("floating point `{}`", boost::json::serialize(v));
    // Serializing adds the quotes and escapes, so the text abc is shown as string "abc" and a line
    // break inside it stays on one line.
    if (v.is_string()) return "string " + boost::json::serialize(v);
    if (v.is_array()) return "sequence";
    return "map";
}

// For the number 5 where text was needed, this gives: invalid type: integer `5`, expected a
// string.
std::string invalid_type(const boost::json::value& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The content points into the arguments, which outlive the call: a file's text is never copied.
struct FileInput {
    std::string filename;
    // Stays empty when absent or null; unlike content_type, the two cases are not kept apart from
    // an empty string.
    std::string description;
    std::optional<std::string> content_type;  // none when absent or null
    std::string_view content_base64;
};

// The `files` argument: objects with the four keys, or arrays of the four values in order.
std::expected<std::vector<FileInput>, std::string> read_files(const boost::json::value& files) {
    // Stops at the first bad element and returns its message, so the caller gets either the whole
    // list or nothing. An empty array is accepted here and yields no inputs.
    if (!files.is_array()) return std::unexpected(invalid_type(files, "a sequence"));
    std::vector<FileInput> out;
    for (const auto& element : files.get_array()) {
        FileInput in;
        if (const auto* a = element.if_array()) {
            // The positional form needs all four places filled, with null standing in for an
            // omitted description or content type. ["a.txt", null, null, "aGk="] is accepted;
            // dropping the nulls gives the invalid length 2 message.
            if (a->size() < 4)
                return std::unexpected(
                    fmt::format("invalid length {}, expected struct FileUploadGroupFileInput with 4 elements", a->size()));
            if (a->size() > 4) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
            // Both tables are indexed by position: filename, description, content type, content.
            // An entry in `optional` also marks a place that may be null. Places 2 and 3 are null
            // in both tables because their fields are not plain strings.
            std::string* required[] = {&in.filename, nullptr, nullptr, nullptr};
            std::string* optional[] = {nullptr, &in.description, nullptr, nullptr};
            for (std::size_t i = 0; i < 4; ++i) {
                const auto& v = (*a)[i];
                if ((optional[i] || i == 2) && v.is_null()) continue;
                if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
                // Places 3 and 2 must be tested before the last branch, which would otherwise
                // dereference a null pointer for them.
                if (i == 3) in.content_base64 = v.get_string();
                else if (i == 2) in.content_type = std::string(v.get_string());
                else *(required[i] ? required[i] : optional[i]) = std::string(v.get_string());
            }
        } else if (const auto* o = element.if_object()) {
            // Presence is tracked separately because an empty string is a legal value at this
            // stage; an empty filename is refused later, after trimming.
            bool has_filename = false, has_content = false;
            // Unknown keys are skipped before their value is looked at, so an extra key of any
            // type does no harm. A known key with a wrong type is reported before a missing one,
            // since the missing check waits for the loop to end.
            for (const auto& kv : *o) {
                const auto& v = kv.value();
                std::string* target = nullptr;
                bool optional = false, content = false, type = false;
                if (kv.key() == "filename") target = &in.filename, has_filename = true;
                else if (kv.key() == "content_base64") content = true, has_content = true;
                else if (kv.key() == "description") target = &in.description, optional = true;
                else if (kv.key() == "content_type") type = true, optional = true;
                else continue;
                // Null counts as absent only for the optional keys; a null filename falls through
                // to the type error below.
                if (optional && v.is_null()) continue;
                if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
                // `target` is null for content and content type, so these two branches have to
                // come first.
                if (content) in.content_base64 = v.get_string();
                else if (type) in.content_type = std::string(v.get_string());
                else *target = std::string(v.get_string());
            }
            if (!has_filename) return std::unexpected(std::string("missing field `filename`"));
            if (!has_content) return std::unexpected(std::string("missing field `content_base64`"));
        } else {
            return std::unexpected(invalid_type(element, "struct FileUploadGroupFileInput"));
        }
        out.push_back(std::move(in));
    }
    return out;
}

}  // namespace

asio::awaitable<ToolResult> list_file_upload_groups(const boost::json::value* args, const core::state::AppState& state,
                                                    const models::User& user) {
    auto listed = co_await listed_repo(args, state, user);
    if (!listed) co_return std::move(listed.error());
    const PageArgs paging = listed->paging;
    // Borrows the session held inside `listed`, which therefore has to stay alive until the last
    // group is rendered.
    pg::Executor db(listed->session);
    auto groups = co_await models::file_upload_group::list_for_repo(db, listed->repo.id, paging.page, paging.per_page);
    if (!groups) co_return db_error_result(groups.error());
    // Cuts any rows beyond the page before their members are read: with per_page 20 and 21 rows
    // returned, the last one costs no further queries.
    if (groups->size() > paging.per_page) groups->resize(paging.per_page);
    boost::json::array results;
    for (const auto& group : *groups) {
        // Members, creator and uploaders are read per group, one after another on the same
        // session, so the number of queries grows with the page size. One failure abandons the
        // whole listing rather than leaving a gap in it.
        auto members = co_await models::file_upload_group::list_members(db, group.id);
        if (!members) co_return db_error_result(members.error());
        auto view = co_await group_view(db, group, *members);
        if (!view) co_return std::move(view.error());
        results.push_back(std::move(*view));
    }
    co_return listing_result(paging, std::move(results));
}

asio::awaitable<ToolResult> get_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                  const models::User& user) {
    auto repo_path = repo_argument(args);
    if (!repo_path) co_return std::move(repo_path.error());
    auto uuid = required_uuid(member(args, "uuid"));
    if (!uuid) co_return std::move(uuid.error());
    // Taken only after the arguments have passed, so a malformed call never uses a connection.
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    pg::Executor db(*session);
    // Readability is settled before the group lookup, so a user who cannot read the repository
    // learns nothing about its groups.
    auto repo = co_await context::resolve_readable_repo(db, user, *repo_path);
    if (!repo) co_return std::move(repo.error());
    auto group = co_await find_group_in_repo(db, *repo, *uuid);
    if (!group) co_return std::move(group.error());
    co_return co_await group_view_result(db, *group);
}

asio::awaitable<ToolResult> create_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user) {
    auto repo_path = repo_argument(args);
    if (!repo_path) co_return std::move(repo_path.error());
    const auto* files_value = member(args, "files");
    if (!files_value) co_return error_result("Missing required parameter 'files'.");
    auto inputs = read_files(*files_value);
    if (!inputs) co_return error_result("Invalid files parameter: " + inputs.error());

    // The right to upload first; the repository's state is the batch's first refusal, once every file is read.
    auto target = co_await upload_target(state, user, *repo_path, upload_ops::UploadOrder::WriterOnly);
    if (!target) co_return std::move(target.error());
    // Refers into `target`, which lives in the coroutine frame until the end, across the awaits
    // below.
    const models::Repo& repo = *target;

    // Every file is read and measured before anything is decoded; the group is then judged as the batch
    // judges it, so no file of a group that is refused is ever decoded.
    const auto limits = upload_ops::UploadLimits::from(state);
    // Gets exactly one entry per input, in the same order; the decoding loop relies on this when
    // it pairs the two lists by index.
    std::vector<upload_ops::UploadBatchFile> files;
    for (auto& in : *inputs) {
        // The trimmed name is what gets judged and stored: " a.txt " becomes "a.txt", and a name
        // of spaces alone is refused.
        std::string filename(base::unicode::trim(in.filename));
        if (filename.empty()) co_return error_result("Every upload must include a filename.");
        // Also establishes what stage_content requires, that the text is valid strict base64.
        // "aGk=" measures as 2 bytes without being decoded to a file.
        auto size = content_size(in.content_base64);
        if (!size) co_return error_result("Invalid content_base64 for '" + filename + "': " + size.error());
        upload_ops::UploadBatchFile file;
        file.filename = std::move(filename);
        // Measured, not yet staged: the file's place is set once it is decoded below.
        file.staged = std::filesystem::path();
        file.staged_size = *size;
        files.push_back(std::move(file));
    }
    // The same `limits` value goes to create_upload_batch later, so both judgements use the same
    // figures.
    if (auto refused = upload_ops::batch_refusal(repo, files, true, limits)) co_return upload_error_result(*refused);
    // Asked before the loop, so a refusal here leaves no staged file behind.
    if (auto unleased = upload_ops::not_leased()) co_return upload_error_result(*unleased);
    // Each entry in `files` holds just a path, so these owners must live until the batch has run.
    // If one were dropped at the end of its iteration, the file would be removed before it could
    // be moved. An early return removes those staged so far.
    std::vector<std::shared_ptr<http::TempFile>> staged;  // removed unless the batch moved them into place
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& in = (*inputs)[i];
        // As given, an empty declaration included; absent or null declares "application/octet-stream".
        std::string declared = files::declared_or_octet_stream(in.content_type);
        auto content = co_await stage_content(state, in.content_base64, std::move(declared));
        if (!content) co_return error_result("Internal error.");
        files[i].content_type = std::move(content->content_type);
        // Passed on as given, whereas the group's own description is trimmed below.
        files[i].description = std::move(in.description);
        files[i].staged = content->file->path();
        staged.push_back(std::move(content->file));
    }
    upload_ops::UploadBatchGroup group;
    // A name or description that is absent or not a string is ignored and does not fail the call,
    // unlike the strict reading of `files`.
    if (const auto* v = member(args, "name"); v && v->is_string())
        group.name = std::string(base::unicode::trim(std::string_view(v->get_string())));
    if (const auto* v = member(args, "description"); v && v->is_string())
        group.description = std::string(base::unicode::trim(std::string_view(v->get_string())));
    // Passing a group here is what allows `*batch->group` to be dereferenced once the batch
    // succeeds.
    std::optional<upload_ops::UploadBatchGroup> as_group(std::move(group));
    auto batch = co_await upload_ops::create_upload_batch(state, repo, user, std::move(files), std::move(as_group), limits);
    if (!batch) co_return upload_error_result(batch.error());

    // The batch has already succeeded, so an error from here on concerns only the rendering of the
    // answer; the uploads are not undone.
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    auto view = co_await group_view(pg::Executor(*session), *batch->group, batch->uploads);
    if (!view) co_return std::move(view.error());
    co_return text_result(base::json::write(*view));
}

asio::awaitable<ToolResult> update_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user) {
    auto repo_path = repo_argument(args);
    if (!repo_path) co_return std::move(repo_path.error());
    auto uuid = required_uuid(member(args, "uuid"));
    if (!uuid) co_return std::move(uuid.error());
    // Declared outside the block so the row outlives the session it was read on.
    std::optional<models::Repo> repo;
    {
        // The operation takes connections of its own: this one goes back before it runs.
        auto session = co_await state.db->session();
        if (!session) co_return error_result("Internal error.");
        auto readable = co_await context::resolve_readable_repo(pg::Executor(*session), user, *repo_path);
        if (!readable) co_return std::move(readable.error());
        repo = std::move(*readable);
    }
    ::ops::upload_group::GroupChange change;
    // Set only when given as a string, so an omitted field carries no requested change. The text
    // is passed on untrimmed, unlike in creation.
    if (const auto* v = member(args, "name"); v && v->is_string()) change.name = std::string(v->get_string());
    if (const auto* v = member(args, "description"); v && v->is_string()) change.description = std::string(v->get_string());
    // Only readability has been checked so far; the operation receives the user and reports its
    // own refusals through the error.
    auto updated = co_await ::ops::upload_group::update(state, *repo, user, models::FileUploadGroupUuid{*uuid}, change);
    if (!updated) {
        const auto& e = updated.error();
        // Worded like the refusal in find_group_in_repo, so reading and updating answer alike for
        // a group outside the repository.
        if (e.reason() == ::ops::Reason::UploadGroupMissing) co_return error_result("File upload group not found.");
        co_return op_error_result(e, "update_file_upload_group", "Internal error.");
    }
    auto session = co_await state.db->session();
    if (!session) co_return error_result("Internal error.");
    // Renders the row the operation returned, with its members read afresh.
    co_return co_await group_view_result(pg::Executor(*session), *updated);
}

}  // namespace mcp::tools::file_upload
