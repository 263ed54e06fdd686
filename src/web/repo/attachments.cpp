/*
 * Takes attachments from a posted form to the page and back: it reads forms that may carry one new
 * file and picked earlier uploads, builds the JSON for the picker and for a target's attachment
 * list, and serves the request that detaches one. A multipart body is judged part by part while it
 * is read, by a guard that shares local state with the reading coroutine, so a refusal can stop
 * the read early. When a section's form is refused, its error and typed description travel through
 * session flashes to the next page, where they are matched against the error shown there. Refusals
 * from the operations layer are turned into web errors or flash sentences here.
 */
#include "web/repo/attachments.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/validation.hpp"
#include "db/content_attachment.hpp"
#include "db/file_upload_group.hpp"
#include "face/state.hpp"
#include "files/upload_storage.hpp"
#include "ops/upload_ops.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/page.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/uploads.hpp"
#include "web/session.hpp"

namespace web::repo::attachments {

namespace attach = ops::attachment_ops;

namespace {

WebError bad(std::string text) { return WebError(WebError::Kind::BadRequest, std::move(text)); }

WebError too_large(const core::state::AppState& state) {
    return WebError(WebError::Kind::PayloadTooLarge,
                    "File upload exceeds the maximum size of " + std::to_string(state.uploads_max_size) + " bytes.");
}

// A header holding a control or non-ASCII byte counts as not multipart, so such a request is read
// as a small form instead of reaching the boundary parser. Tab is the one control character let
// through. The prefix test allows for the parameters that follow, as in "multipart/form-data;
// boundary=x".
bool is_multipart(const http::Request& req) {
    auto type = req.header("content-type");
    if (!type) return false;
    for (unsigned char c : *type)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return type->starts_with("multipart/form-data");
}

// A UUID of a selection part, trimmed; none when it does not parse.
std::optional<base::uuid::Uuid> selection_uuid(std::string_view text) {
    auto parsed = base::uuid::parse(base::unicode::trim(text));
    if (!parsed) return std::nullopt;
    return *parsed;
}

// One name/value pair of the inner form, URL-encoded as its reader takes them.
void append_pair(std::string& pairs, std::string_view name, std::string_view value) {
    // Encoding keeps a value's own "&" and "=" from being taken for separators when the pairs are
    // parsed again at the end of the read: name "a b" with value "c&d" is appended as "a+b=c%26d".
    if (!pairs.empty()) pairs += '&';
    pairs += base::url::percent_encode(name, base::url::form_urlencoded_set, base::url::Space::plus);
    pairs += '=';
    pairs += base::url::percent_encode(value, base::url::form_urlencoded_set, base::url::Space::plus);
}

// Drops a repeated id and keeps the order of first appearance, so an upload ticked twice is
// selected once. The search is linear over what the form has sent so far.
template <class Id>
void add_once(std::vector<Id>& list, const base::uuid::Uuid& uuid) {
    for (const auto& id : list)
        if (id.value == uuid) return;
    list.push_back(Id{uuid});
}

std::string uuid_text(const base::uuid::Uuid& u) { return u.to_string(); }

}  // namespace

WebError FormWithUploads::fields_refused() const { return bad(multipart ? "Invalid create form fields." : "Invalid form submission."); }

// Call it only when `pending` is set, since it is dereferenced unchecked. The view is given the
// staged file's path and size but not the shared handle to the file, so this form has to stay
// alive for as long as the view is used.
attach::PendingAttachmentFile FormWithUploads::file_view() const {
    attach::PendingAttachmentFile view{pending->filename, pending->description, pending->content_type, {}, std::nullopt, 0};
    view.staged = pending->file->path();
    view.staged_size = pending->size;
    return view;
}

namespace {

// A refused multipart body in the words of the part it broke in: the new file over the size limit (or the
// body over the route's) as the limit, every text part by its own sentence whatever the cause.
WebError multipart_refusal(const http::MultipartRefusal& r, const core::state::AppState& state) {
    using F = http::MultipartFault;
    // Storage comes first because it is the server's failure whichever part was being read. After
    // that the part decides: a body limit hit inside "attachment_file" is told as the upload
    // limit, while the same fault inside "attachment_description" gives that field's sentence.
    // Without a part, only the body limit has a meaning of its own.
    if (r.fault == F::Storage) return web_refusal(WebError::Kind::Internal, ops::Reason::AttachmentNotStored);
    if (!r.part) return r.fault == F::BodyLimit ? too_large(state) : bad("Invalid multipart form.");
    const std::string& part = *r.part;
    if (part == "attachment_file") {
        if (r.fault == F::FilePart || r.fault == F::BodyLimit) return too_large(state);
        return bad("Could not read attachment upload.");
    }
    if (part == "attachment_description") return bad("Could not read attachment description.");
    if (part == "attachment_upload_uuid") return bad("Could not read attachment selection.");
    if (part == "attachment_group_uuid") return bad("Could not read attachment group selection.");
    return bad("Could not read create form field.");
}

// The working state of one multipart read. Each part is judged and taken as soon as it is read whole, before
// the next part is asked for: the first part the form refuses is its answer, and nothing after it is read.
struct UploadsRead {
    // The new file as it was sent, held until the read is over. Its content type is still the
    // sender's claim here and is settled only once the body has been accepted.
    struct Candidate {
        std::string filename;
        std::optional<std::string> content_type;
        std::shared_ptr<http::TempFile> file;
        std::uint64_t size = 0;
    };
    std::string pairs;  // the inner form's, in body order
    std::vector<models::FileUploadUuid> upload_uuids;
    std::vector<models::FileUploadGroupUuid> group_uuids;
    // Kept apart from the candidate because the description part may come before or after the
    // file.
    std::optional<std::string> description;
    std::optional<Candidate> candidate;

    // The refusal of a part read whole, or none once it is taken. A file part over the upload size never comes
    // here: the reader refuses it as it passes the size, ahead of its name and of the one-file rule.
    std::optional<WebError> take(const http::MultipartPart& part) {
        if (part.name == "attachment_file") {
            std::string filename(base::unicode::trim(part.filename.value_or("")));
            if (filename.empty()) return std::nullopt;  // a file input left empty
            // Tested after the empty name, so a second file input left blank passes while a second
            // named file is refused.
            if (candidate) return bad("Only one new attachment may be uploaded.");
            candidate = Candidate{std::move(filename), part.content_type, part.file, part.size};
            return std::nullopt;
        }
        // The reader refused every text part that is no readable text (text that is not UTF-8 or holds NUL).
        if (part.name == "attachment_description") {
            // A repeated description part replaces the earlier one, unlike a second file, which is
            // a refusal.
            description = part.text;
        } else if (part.name == "attachment_upload_uuid") {
            auto uuid = selection_uuid(part.text);
            if (!uuid) return bad("Invalid attachment upload UUID.");
            add_once(upload_uuids, *uuid);
        } else if (part.name == "attachment_group_uuid") {
            auto uuid = selection_uuid(part.text);
            if (!uuid) return bad("Invalid attachment group UUID.");
            add_once(group_uuids, *uuid);
        } else {
            // A part with any other name belongs to the form around the attachments and is kept as
            // text for the caller, in body order.
            append_pair(pairs, part.name, part.text);
        }
        return std::nullopt;
    }
};

}  // namespace

// There are three outcomes. An error is a refusal to answer with; `sender_refused` holds a refusal
// to be weighed with the sign-in guard; otherwise the fields, selections and perhaps `pending` are
// filled. A caller must look at `sender_refused` before using the fields, which may then be empty
// or hold only what came before the stop. `context` is filled only for a multipart body from a
// session with a user, and only when the repository was found.
WebTask<FormWithUploads> form_with_uploads(http::Request& req, const core::state::AppState& state, const RequestContext& ctx) {
    FormWithUploads out;
    if (!is_multipart(req)) {
        // A body that is no multipart form carries no file: it is read as the small form it is, and one declared
        // over that limit is refused unread. Whatever the reader refuses (another type, a body over the limit,
        // broken pairs) is the form's; a body over the limit names nothing the sign-in guard reads, which still
        // comes first.
        req.read_as_small_body();
        auto form = co_await http::form_body(req);
        if (!form && form.error().status == 413) {
            out.sender_refused = bad("Invalid form submission.");
            co_return out;
        }
        if (!form) co_return std::unexpected(bad("Invalid form submission."));
        out.fields = std::move(*form);
        co_return out;
    }
    out.multipart = true;
    // The sender before the body: a visitor is sent to sign in whatever the body holds, and a body that is no
    // multipart form is refused only to a signed-in poster. (A session naming a user who is no longer signed in
    // is told so by the sign-in guard after the read, before anything else is answered.)
    const bool signed_in = ctx.session->get("user_uuid").has_value();
    auto type = req.header("content-type");
    if (!type || !http::multipart_boundary(*type)) {
        if (signed_in) co_return std::unexpected(bad("Invalid multipart form."));
        out.sender_refused = session::signin_redirect_for(ctx, std::nullopt);
        co_return out;
    }
    // The repository the poster sends to, its refusal held until the form's token holds.
    std::optional<WebError> held;
    if (signed_in) {
        const std::optional<std::string> no_target;
        auto context = co_await find_repo_by_owner_slug(state, ctx, locator_of(req), slug_of(req), no_target);
        if (context) out.context = std::move(*context);
        else held = std::move(context.error());
    }
    http::MultipartOptions opts;
    opts.temp_dir = files::staging_dir(state.uploads_dir);
    opts.max_file_part = state.uploads_max_size;
    // The new file under its own name; every other part, whatever it carries, is text of the form.
    opts.names = http::PartNames{{"attachment_file"}, std::nullopt};
    // The forms send their token ahead of the picker: a forged form's file never reaches the staging directory,
    // and the repository's refusal comes before anything after the token.
    std::optional<WebError> refused, judged;
    UploadsRead read;
    auto token = uploads::token_guard(req, held, refused);
    // The guard runs inside the awaited read below and writes through references to `refused`,
    // `judged` and `read`. They are locals of this coroutine, so they live on across its
    // suspensions, but the guard must not be kept or called after this function ends.
    opts.guard = [&ctx, signed_in, token = std::move(token), &refused, &judged, &read](
                     http::MultipartStep step, const http::MultipartPart* part,
                     const std::vector<http::MultipartPart>& earlier) -> std::optional<http::Rejection> {
        // Only at these two steps is there a whole part to take, and only there is `part`
        // dereferenced here. Other steps go straight to the question of who is sending.
        const bool read_whole = step == http::MultipartStep::TextRead || step == http::MultipartStep::FileRead;
        if (read_whole) {
            if (auto bad_part = read.take(*part)) {
                // A visitor is sent to sign in, not told what the body holds.
                if (signed_in) judged = std::move(*bad_part);
                else refused = session::signin_redirect_for(ctx, std::nullopt);
                // This status and text only stop the reader. The answer the user gets is the one
                // just put in `judged` or `refused`, which is looked at after the read returns.
                return http::Rejection{400, "refused"};
            }
        }
        // For a session with a user, the token guard decides at each step that gets this far. A
        // visitor's parts that were read whole and taken are let through, so their fields are
        // collected, and the first step of another kind ends the read with the sign-in redirect.
        if (signed_in) {
            if (!token(step, part, earlier)) return std::nullopt;
        } else {
            if (read_whole) return std::nullopt;
            refused = session::signin_redirect_for(ctx, std::nullopt);
        }
        return http::Rejection{403, "refused"};
    };
    // These checks stand ahead of the read, so that a server unable to store uploads answers
    // before it has taken in the body. The staging directory has to exist by then, because the
    // reader writes the file part below it.
    if (auto unleased = ops::upload_ops::not_leased()) co_return std::unexpected(web_error_from_op(*unleased));
    bool made = co_await files::make_staging_dir(state.uploads_dir);
    if (!made) co_return std::unexpected(web_refusal(WebError::Kind::Internal, ops::Reason::AttachmentNotStored));
    auto parts = co_await http::multipart_body(req, opts);
    if (!parts) {
        if (refused) {
            // The fields read before the stop go back with the refusal, so the caller can still
            // use what was sent ahead of it.
            out.fields = http::Params::parse(read.pairs);
            out.sender_refused = std::move(*refused);
            co_return out;
        }
        if (judged) co_return std::unexpected(std::move(*judged));
        co_return std::unexpected(multipart_refusal(parts.error(), state));
    }
    // Runs only for a body accepted to its end. The path is copied to a local because it is used
    // across the await, and the shared handle keeps the staged file in place meanwhile. A
    // description sent without a new file is dropped, since nothing outside this branch reads it.
    if (read.candidate) {
        auto& file = *read.candidate;
        std::string declared = files::declared_or_octet_stream(file.content_type);
        std::filesystem::path path = file.file->path();
        auto settled = co_await files::normalize_file_content_type(declared, path);
        if (!settled) co_return std::unexpected(bad("Could not read attachment upload."));
        out.pending = PendingUpload{std::move(file.filename), read.description.value_or(""), std::move(*settled), file.file, file.size};
    }
    out.upload_uuids = std::move(read.upload_uuids);
    out.group_uuids = std::move(read.group_uuids);
    out.fields = http::Params::parse(read.pairs);
    co_return out;
}

std::string size_label(std::int64_t bytes) {
    if (bytes < 0) return std::to_string(bytes);
    if (bytes < 1000) return std::to_string(bytes) + " B";
    int e = static_cast<int>(std::floor(std::log(static_cast<double>(bytes)) / std::log(1000.0)));
    // Keeps `e - 1` within the six letters of `prefixes`. The largest 64-bit value, about 9.22e18,
    // already lands on 6 ("EB"); the lower bound covers a quotient that rounding leaves just under
    // 1, which would otherwise index before the string.
    e = std::clamp(e, 1, 6);
    static constexpr const char* prefixes = "kMGTPE";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %cB", static_cast<double>(bytes) / std::pow(1000.0, e), prefixes[e - 1]);
    return buf;
}

namespace {

// A content type without "/" names no family, whatever its text.
std::string type_group(std::string_view content_type) {
    // Only the text before the first slash counts: "image/png" gives "image", while
    // "application/pdf" gives "other".
    const auto slash = content_type.find('/');
    if (slash == std::string_view::npos) return "other";
    auto top = content_type.substr(0, slash);
    if (top == "image" || top == "video" || top == "text") return std::string(top);
    return "other";
}

// Used for a lone upload and for a member of a group alike, so both carry the same keys. The
// caller adds the group keys to a lone upload's entry afterwards.
boost::json::object choice_member(const models::FileUpload& u) {
    return boost::json::object{{"uuid", uuid_text(u.uuid.value)},
                               {"filename", u.filename},
                               {"description", u.description},
                               {"content_type", u.content_type},
                               {"type_group", type_group(u.content_type)},
                               {"size_label", size_label(u.size_bytes)}};
}

// Counts units, not files: a group is one unit however many members it has, so the picker may list
// more than this many files.
constexpr std::uint32_t kPickerUnits = 100;

}  // namespace

WebTask<UploadChoices> list_attachable_uploads(const core::state::AppState& state, const models::Repo& repo) {
    // One page of the newest units: a picker offers what people attach, and says when there is more.
    models::UploadSearch search;
    auto units = co_await models::file_upload_group::search_units(state.db, repo.id, search, 1, kPickerUnits);
    if (!units) co_return std::unexpected(error::from_db_error(std::move(units.error())));
    UploadChoices out;
    // More rows than the page size mean that further units exist. With 101 rows the first 100 stay
    // and the picker is marked as truncated; with exactly 100 it is not.
    if (units->size() > kPickerUnits) {
        units->resize(kPickerUnits);
        out.truncated = true;
    }
    // Ids are gathered first so that the details come from at most two queries, not one per unit.
    // The loop at the end walks `units` again, which keeps the search's order whatever order those
    // queries answer in.
    std::vector<models::FileUploadGroupId> groups;
    std::vector<models::FileUploadId> uploads;
    for (const auto& u : *units) {
        if (u.group_id) groups.push_back(*u.group_id);
        else if (u.upload_id) uploads.push_back(*u.upload_id);
    }
    std::map<std::int64_t, std::vector<models::FileUpload>> members;
    // Skipped when the page holds no group, and likewise for lone uploads below, so neither query
    // is run with an empty id list.
    if (!groups.empty()) {
        auto rows = co_await models::file_upload_group::list_active_members_of(state.db, groups);
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        for (auto& m : *rows) members[m.group_id.value].push_back(std::move(m.upload));
    }
    std::map<std::int64_t, models::FileUpload> singles;
    if (!uploads.empty()) {
        auto rows = co_await models::file_upload::find_by_ids(state.db, uploads);
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        for (auto& u : *rows) singles.emplace(u.id.value, std::move(u));
    }
    for (const auto& unit : *units) {
        if (unit.group_id && unit.group_uuid) {
            // The index operator makes an empty list for a group whose members did not come back.
            // Such a group is still offered, with "0 files" and an empty `member_uuids`.
            const auto& list = members[unit.group_id->value];
            boost::json::array member_values;
            std::string uuids;
            for (const auto& m : list) {
                member_values.push_back(choice_member(m));
                // Builds one comma-separated text without a leading or trailing comma, such as
                // "u1,u2". A lone upload puts its own UUID under the same key, so a reader can
                // treat both kinds alike.
                if (!uuids.empty()) uuids += ',';
                uuids += uuid_text(m.uuid.value);
            }
            out.entries.push_back(
                boost::json::object{{"is_group", true},
                                    {"uuid", uuid_text(unit.group_uuid->value)},
                                    {"filename", unit.name},
                                    {"description", unit.description},
                                    {"content_type", list.size() == 1 ? "1 file" : std::to_string(list.size()) + " files"},
                                    {"type_group", ""},
                                    {"size_label", size_label(unit.size_bytes)},
                                    {"member_count", list.size()},
                                    {"member_uuids", uuids},
                                    {"members", std::move(member_values)}});
        } else if (unit.upload_id) {
            auto found = singles.find(unit.upload_id->value);
            // An upload that the search found but the lookup did not return is left out, rather
            // than failing the whole picker.
            if (found == singles.end()) continue;
            boost::json::object entry = choice_member(found->second);
            entry["is_group"] = false;
            entry["member_count"] = 0;
            entry["member_uuids"] = uuid_text(found->second.uuid.value);
            entry["members"] = boost::json::array();
            out.entries.push_back(std::move(entry));
        }
    }
    co_return out;
}

WebTask<bool> viewer_can_upload(const core::state::AppState& state, const models::Repo& repo, const models::User& viewer) {
    auto decision = co_await repo_access::decide(state.db, viewer, repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    // The picker offers a new file to whoever the upload step will let store one.
    co_return ops::upload_ops::judge_upload_scope(*decision, repo).has_value();
}

// Puts the values together without checking them. The selected ids go out as they were given, even
// one that is not among the entries because the list was truncated. The size limit leaves as a
// label such as "1.50 kB", not as a number to calculate with.
boost::json::object picker_fields(const UploadChoices& choices, bool can_upload, std::uint64_t max_upload_size,
                                  const std::vector<std::string>& selected_uploads, const std::vector<std::string>& selected_groups,
                                  bool file_reselect_required) {
    boost::json::array ups, grps;
    for (const auto& s : selected_uploads) ups.push_back(boost::json::value(s));
    for (const auto& s : selected_groups) grps.push_back(boost::json::value(s));
    return boost::json::object{{"uploads", choices.entries},
                               {"uploads_truncated", choices.truncated},
                               {"can_upload", can_upload},
                               {"max_upload_size", size_label(static_cast<std::int64_t>(max_upload_size))},
                               {"selected_upload_uuids", std::move(ups)},
                               {"selected_group_uuids", std::move(grps)},
                               {"file_reselect_required", file_reselect_required}};
}

// Fails as a whole when either the list or the access decision cannot be read, so a picker is not
// shown with one of them guessed.
WebTask<boost::json::object> load_attachment_picker(const core::state::AppState& state, const models::Repo& repo,
                                                    const models::User& viewer, const std::vector<std::string>& selected_uploads,
                                                    const std::vector<std::string>& selected_groups, bool file_reselect_required) {
    auto choices = co_await list_attachable_uploads(state, repo);
    if (!choices) co_return std::unexpected(std::move(choices.error()));
    auto can_upload = co_await viewer_can_upload(state, repo, viewer);
    if (!can_upload) co_return std::unexpected(std::move(can_upload.error()));
    co_return picker_fields(*choices, *can_upload, state.uploads_max_size, selected_uploads, selected_groups, file_reselect_required);
}

// Writes the two keys that `refused_section_value` requires. A text made here has no description,
// which that reader turns into an empty one.
std::string refused_section_text(const std::string& section, const std::string& refusal) {
    return boost::json::serialize(boost::json::object{{"section", section}, {"error", refusal}});
}

namespace {
constexpr std::string_view kRefusedDescription = "repo_attachment_refused_description";
}

void keep_refused_section(http::Session& session, const std::string& section, const std::string& refusal, const std::string& description) {
    // The description rides in a flash of its own, kept only whole: a flash cut to the session's bounds would
    // come back as a text nobody typed.
    flash::set_flash(session, std::string(kRefusedDescription), description);
    // Reading the value back tells whether the session kept it whole. It has to happen before the
    // section's own flash is written below, because that one records the outcome. A value that is
    // missing compares unequal and so counts as dropped.
    const bool whole = session.get(kRefusedDescription) == description;
    if (!whole) session.remove(kRefusedDescription);
    boost::json::object kept{{"section", section}, {"error", refusal}};
    // The key is written only when the description was lost; its presence is the signal, and the
    // reader does not look at its value.
    if (!whole) kept["description_dropped"] = true;
    flash::set_flash(session, std::string(kRefusedSection), boost::json::serialize(kept));
}

// Takes both flashes before any early return, so a description whose section is gone cannot stay
// behind and turn up under a later refusal.
std::optional<std::string> take_refused_section(http::Session& session) {
    auto kept = flash::take_flash(session, std::string(kRefusedSection));
    auto description = flash::take_flash(session, std::string(kRefusedDescription));
    // With just one of the two there is nothing to join: a kept section goes back unchanged, and a
    // description alone is discarded. A section text that does not parse as an object is also
    // handed back as it is, and left for `refused_section_value` to turn down.
    if (!kept || !description) return kept;
    boost::system::error_code ec;
    auto value = boost::json::parse(*kept, ec);
    if (ec || !value.is_object()) return kept;
    value.as_object()["description"] = *description;
    return boost::json::serialize(value);
}

// Gives null unless the kept text is an object whose "section" and "error" are strings and whose
// error is exactly the one being shown. That match ties the kept section to this page's error: if
// another refusal was flashed in between, the old section and its description are not shown with
// it.
boost::json::value refused_section_value(const std::optional<std::string>& kept, const std::optional<std::string>& error) {
    if (!kept || !error) return nullptr;
    boost::system::error_code ec;
    auto value = boost::json::parse(*kept, ec);
    if (ec || !value.is_object()) return nullptr;
    const auto* section = value.as_object().if_contains("section");
    const auto* refusal = value.as_object().if_contains("error");
    if (!section || !section->is_string() || !refusal || !refusal->is_string() || refusal->as_string() != *error) return nullptr;
    boost::json::object out{{"section", *section}, {"error", *error}};
    const auto* description = value.as_object().if_contains("description");
    // The result has the same four keys whatever was kept. A kept section "s" with error "E" and
    // nothing else becomes section "s", error "E", an empty description and `description_dropped`
    // false.
    out["description"] = description && description->is_string() ? *description : boost::json::value("");
    out["description_dropped"] = value.as_object().contains("description_dropped");
    return out;
}

// Adds to a picker object already built. Without a refusal the error key is still there, as null,
// so the page finds both keys either way.
void keep_pending_description(boost::json::object& picker, const std::string& description, std::optional<std::string> refusal) {
    picker["description"] = description;
    picker["description_error"] = refusal ? boost::json::value(*refusal) : boost::json::value(nullptr);
}

std::optional<std::string> pending_description_too_long(const std::string& description) {
    return core::validation::too_long("Description", description, core::validation::text_limit::kDescription);
}

// The first reason is about the new file by itself. Another validation refusal counts only when a
// file was sent along; with `file_sent` false it concerns something else in the form, and the
// answer is false.
bool refuses_new_file(const ops::OpError& refusal, bool file_sent) {
    return refusal.reason() == ops::Reason::AttachmentFileInvalid || (ops::is_validation(refusal.reason()) && file_sent);
}

// Works from the creator and the read-only state the caller already holds, without a query.
// `target_section_rights` below is the counterpart for a caller that has just the target and must
// ask the database, which can fail.
SectionRights created_section_rights(const models::Repo& repo, models::UserId creator, bool read_only,
                                     const std::optional<models::User>& viewer) {
    if (!viewer) return {};
    const auto rights = attach::created_target_rights(repo, creator, read_only, *viewer);
    return SectionRights{rights.attach, rights.detach_any};
}

WebTask<SectionRights> target_section_rights(const core::state::AppState& state, const models::Repo& repo,
                                             const attach::AttachmentTarget& target, const std::optional<models::User>& viewer) {
    if (!viewer) co_return SectionRights{};
    auto rights = co_await attach::target_rights(state.db, repo, target, *viewer);
    if (!rights) co_return std::unexpected(web_error_from_op(rights.error()));
    co_return SectionRights{rights->attach, rights->detach_any};
}

// Turns attachment rows into the value a page's section is drawn from. Inactive files stay in the
// list and in `attached_upload_uuids`, but only an active one gets a content link; for the others
// `content_href` is null.
boost::json::object section_value(std::string label, std::string next, const TargetRef& target, std::string_view repo_path,
                                  const std::optional<models::User>& viewer, const SectionRights& rights, const models::Repo& repo,
                                  const std::vector<models::ContentAttachmentDetail>& rows) {
    const attach::TargetRights held{rights.attach, rights.detach_any};
    boost::json::array entries, uuids;
    for (const auto& d : rows) {
        const std::string uuid = uuid_text(d.uuid.value);
        const bool active = d.status == models::FileUploadStatus::Active;
        boost::json::value content = nullptr;
        if (active) content = std::string(repo_path) + "/uploads/" + uuid + "/content/" + attach::content_filename_segment(d.filename);
        // Decided row by row, because who attached the file is part of the question. The viewer is
        // tested first, since a visitor has no user to dereference.
        const bool can_detach = viewer && attach::may_detach(held, repo, d.attached_by_id, *viewer);
        entries.push_back(boost::json::object{{"uuid", uuid},
                                              {"filename", d.filename},
                                              {"description", d.description},
                                              {"content_type", d.content_type},
                                              {"size_label", size_label(d.size_bytes)},
                                              {"active", active},
                                              {"content_href", std::move(content)},
                                              {"detail_href", std::string(repo_path) + "/uploads?search=" + uuid},
                                              {"attached_by_username", d.attached_by_username.value},
                                              {"attached_by_href", "/" + d.attached_by_username.value},
                                              {"attached_at", base::time::format_rfc3339(d.attached_at.value)},
                                              {"can_detach", can_detach}});
        uuids.push_back(boost::json::value(uuid));
    }
    boost::json::value thread = nullptr, reply = nullptr, pull = nullptr, review = nullptr;
    // A pull number wins: when it is set, `thread_number` stays null even if the target has one.
    // The detach route chooses its flash keys by the same order, so the two have to change
    // together.
    if (target.pull_number) pull = *target.pull_number;
    else thread = target.thread_number;
    if (target.reply_number) reply = *target.reply_number;
    if (target.review_uuid) review = *target.review_uuid;
    return boost::json::object{{"label", std::move(label)},
                               {"thread_number", std::move(thread)},
                               {"reply_number", std::move(reply)},
                               {"pull_number", std::move(pull)},
                               {"review_uuid", std::move(review)},
                               {"attachments", std::move(entries)},
                               {"attached_upload_uuids", std::move(uuids)},
                               {"can_attach", viewer && rights.attach},
                               {"next", std::move(next)}};
}

// A repository the user may not attach in is answered as one that does not exist, in the not-found
// wording, and not as forbidden. Only a failed access lookup gives a different error.
WebTask<void> require_attachment_scope(const core::state::AppState& state, const models::User& user, const RepoContext& context) {
    auto decision = co_await repo_access::decide(state.db, user, context.repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    if (attach::judge_attachment_repo(*decision, context.repo)) co_return std::expected<void, WebError>{};
    co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo with slug '" + context.repo.slug + "' not found"));
}

WebError attachment_error_message(const ops::OpError& error) {
    using K = ops::OpError::Kind;
    // An internal failure is replaced by the general storage refusal, so its own text does not
    // reach the user. A refusal of kind Store has to carry its database error, which is
    // dereferenced here without a check.
    switch (error.kind()) {
        case K::Forbidden:
        case K::Archived: return WebError(WebError::Kind::Forbidden, "attachment_create");
        case K::Internal: return web_refusal(WebError::Kind::Internal, ops::Reason::AttachmentNotStored);
        case K::Store: return error::from_db_error(*error.db());
        default: break;
    }
    // The refusal's own sentence ("Attachment target not found.", "Repo not found.", a field over its bound).
    return bad(error.message());
}

namespace {

// An optional number of the form: an empty value counts as absent.
std::expected<std::optional<std::int32_t>, http::Rejection> optional_number(const http::Params& form, std::string_view key) {
    auto text = form.one(key);
    if (!text) return std::unexpected(std::move(text.error()));
    // The outer test comes first because a form without the key has no text to look into. A
    // missing key and "thread_number=" both give none, while "thread_number=12" goes on to the
    // number parser.
    if (!*text || (*text)->empty()) return std::optional<std::int32_t>{};
    auto n = form.integer<std::int32_t>(key);
    if (!n) return std::unexpected(std::move(n.error()));
    return *n;
}

}  // namespace

// Checks each field alone and stops at the first bad one, in the order thread, reply, pull,
// review. Whether the numbers make sense together is not judged here; the detach route leaves that
// to `AttachmentTargetSelection::from_parts`.
std::expected<TargetFields, http::Rejection> read_target_fields(const http::Params& form) {
    TargetFields out;
    auto thread = optional_number(form, "thread_number");
    if (!thread) return std::unexpected(std::move(thread.error()));
    auto reply = optional_number(form, "reply_number");
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto pull = optional_number(form, "pull_number");
    if (!pull) return std::unexpected(std::move(pull.error()));
    auto review_text = form.one("review_uuid");
    if (!review_text) return std::unexpected(std::move(review_text.error()));
    if (*review_text && !(*review_text)->empty()) {
        // Parsed exactly as sent, without the trimming that picker selections get. An empty value
        // was already passed over above and leaves `review` unset.
        auto u = base::uuid::parse(**review_text);
        if (!u) return std::unexpected(form.reject("review_uuid: invalid UUID"));
        out.review = *u;
    }
    out.thread = *thread;
    out.reply = *reply;
    out.pull = *pull;
    return out;
}

namespace {

// The sentence a detach failure is flashed with.
std::string detach_failure_text(const ops::OpError& e) {
    using ops::Reason;
    // Only these reasons are shown in their own words. Everything else, a database failure
    // included, becomes the general sentence, so a new reason stays hidden from the user until it
    // is added to this list.
    for (Reason shown : {Reason::AttachmentTargetMissing, Reason::AttachmentMissing, Reason::AttachmentWriteRequired, Reason::RepoNotFound,
                         Reason::Archived})
        if (e.reason() == shown) return e.message();
    return "Unable to update attachments.";
}

// The order of the steps decides which refusal wins: sign-in, then the form's fields, then the
// form token, then the repository, and last the target. Failures up to that point answer directly.
// Once the detach itself has been tried, success and failure alike end in a redirect with a flash.
PageTask detach_route(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto body = co_await http::form_body(req);
    if (!body) co_return co_await session::refused_form(state, *ctx, body.error());
    // Set before the fields are read, so that the rejections made from this form further down
    // carry it.
    body->with_prefix("Failed to deserialize form body: ", 422);
    // The sign-in guard before the form's fields: a visitor is sent to sign in whatever the form holds.
    std::optional<std::string> target;
    // The destination is needed before the sign-in guard, which can then send the visitor back to
    // it. A "next" that cannot be read, is absent or is turned down as not local leaves `target`
    // empty instead of stopping the request here.
    if (auto next = body->one("next"); next && *next) target = session::local_redirect_target(**next);
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto fields = forms::pick_fields(*body, {"next", "csrf_token", "upload_uuid"}, {});
    if (!fields) co_return fields.error().response();
    auto picked = read_target_fields(*body);
    if (!picked) co_return picked.error().response();
    auto upload = base::uuid::parse(fields->at("upload_uuid"));
    if (!upload) co_return body->reject("upload_uuid: invalid UUID").response();
    // Stands ahead of the repository lookup and of the detach, so a request with a wrong token
    // changes nothing.
    auto checked = forms::verify_csrf(req, fields->at("csrf_token"));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // A repository that is deleted or inactive, found for its managers and staff, is refused by the operation
    // after the target fields, as the flash every detaching failure is; nothing is taken off there.
    auto context = co_await find_repo_even_gone(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto selection = attach::AttachmentTargetSelection::from_parts(picked->thread, picked->reply, picked->pull, picked->review);
    if (!selection) co_return std::unexpected(bad(attach::target_selection_message()));
    // Thread 4 without a pull uses the thread's flash keys; as soon as a pull number is present,
    // the pull's keys are used. The page the redirect leads to must read the same pair, or the
    // outcome goes unseen.
    const bool on_thread = picked->thread && !picked->pull;
    const std::string notice_key = on_thread ? "repo_thread_notice" : "repo_pull_notice";
    const std::string error_key = on_thread ? "repo_thread_error" : "repo_pull_error";
    auto detached = co_await attach::detach(state, *user, context->repo, *selection, models::FileUploadUuid{*upload});
    if (detached) flash::set_flash(*ctx->session, notice_key, "Attachment removed.");
    else flash::set_flash(*ctx->session, error_key, detach_failure_text(detached.error()));
    // Without a usable "next" the user lands on the repository's own page.
    co_return http::Response::redirect(target.value_or(context->repo_path));
}

}  // namespace

void add_attachment_routes(http::Router& r, const std::string& owner) {
    r.post(owner + "/{repo_slug}/attachments/detach", page(detach_route));
}

}  // namespace web::repo::attachments
