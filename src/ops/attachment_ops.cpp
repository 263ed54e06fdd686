/*
 * Links uploaded files to threads, replies, pulls and pull reviews, takes the links off again, and
 * decides who may do either. load_target turns a selection of numbers into the rows it names, and
 * authorize_target judges them for a new attachment. attach, detach and upload_and_attach open
 * their own UnitOfWork, judge the repository again inside it, queue an event per link and commit;
 * attach_pending_uploads works in a unit its caller commits. File bytes lie outside the
 * transaction, so a failure after they are written has to be followed by their removal.
 */
#include "ops/attachment_ops.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>

#include "base/time.hpp"
#include "base/url.hpp"
#include "state/app_state.hpp"
#include "db/file_upload_group.hpp"
#include "db/team.hpp"
#include "events/event_emit.hpp"
#include "files/upload_storage.hpp"
#include "ops/pull.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/upload_ops.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "base/log.hpp"

namespace ops::attachment_ops {

using models::DbError;

namespace {

// These refusals are shared so that different causes read alike: a pull the user may not see and a
// pull that does not exist both give this one, and an upload of another repository gives the same
// answer as an unknown upload.
OpError target_not_found() { return OpError::not_found(Reason::AttachmentTargetMissing, "Attachment target not found."); }
OpError upload_not_found() { return OpError::not_found(Reason::UploadMissing, "File upload not found."); }
OpError group_not_found() { return OpError::not_found(Reason::UploadGroupMissing, "File upload group not found."); }
OpError write_access_required() {
    return OpError::forbidden(Reason::AttachmentWriteRequired, "Write access to the attachment target is required.");
}
OpError repo_not_found() { return OpError::access(core::access::Refusal::NotFound, Reason::RepoNotFound, "Repo not found."); }
OpError upload_forbidden() {
    return OpError::forbidden(Reason::UploadWriteRequired, "Repository membership or ownership is required to upload files.");
}

// NotFound of a lookup names a missing target; anything else is the store's failure.
OpError target_lookup_error(DbError e) {
    if (e.is(DbError::Kind::NotFound)) return target_not_found();
    return OpError::store(std::move(e));
}

// An archived repository counts as live here. Detaching is still possible in one, so the archived
// state is refused by repo_gate instead, which guards the paths that attach.
bool live(const models::Repo& repo) { return repo.status != models::RepoStatus::Deleted && repo.is_active; }

// Empty means the repository takes new attachments. Being gone is tested ahead of being archived,
// so a repository that is both archived and inactive is answered as not found and its archived
// state is not told.
std::optional<OpError> repo_gate(const models::Repo& repo) {
    if (!live(repo)) return repo_not_found();
    if (repo.status == models::RepoStatus::Archived) return OpError::archived();
    return std::nullopt;
}

// The result holds pointers into target, not copies, so it must be used while target lives. The
// visitor takes its argument by reference for the same reason: a by-value parameter would leave
// the pointers dangling once the lambda returned.
event_emit::AttachmentTarget emit_target(const AttachmentTarget& target) {
    using E = event_emit::AttachmentTarget;
    return std::visit(
        [](const auto& t) -> E {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, AttachmentTarget::Thread>) return E{E::Thread{&t.thread}};
            if constexpr (std::is_same_v<T, AttachmentTarget::Reply>) return E{E::Reply{&t.reply, &t.thread}};
            if constexpr (std::is_same_v<T, AttachmentTarget::Pull>) return E{E::Pull{&t.pull}};
            if constexpr (std::is_same_v<T, AttachmentTarget::PullReview>) return E{E::Review{&t.review, &t.pull}};
        },
        target.value);
}

// "attachment-created" or "attachment-deleted": the same scopes and summary for both.
models::NewEvent attachment_event(std::string kind, const models::Repo& repo, const std::optional<models::TeamSlug>& team,
                                  const AttachmentTarget& target, const models::FileUpload& upload, const models::User& user) {
    models::NewEvent event;
    event.kind = std::move(kind);
    event.actor_user_id = user.id;
    // The scopes say where the event is listed and the summary what it reads; both are built from
    // the same target, so the target handed in must be the one the link belongs to.
    event.scopes = attachment_event_scopes(repo, target, user.id);
    event.summary = event_emit::attachment_summary(repo, team, emit_target(target), upload, user.username.value);
    return event;
}

}  // namespace

std::string target_selection_message() {
    return "select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review";
}

std::expected<AttachmentTargetSelection, std::string> AttachmentTargetSelection::from_parts(std::optional<std::int32_t> thread,
                                                                                            std::optional<std::int32_t> reply,
                                                                                            std::optional<std::int32_t> pull,
                                                                                            std::optional<pg::Uuid> review) {
    // Only presence is judged here; the numbers are first checked when load_target looks them up.
    // Thread 4 with reply 2 gives Reply{4, 2}, and pull 7 alone gives Pull{7}. A reply without a
    // thread, a review without a pull, thread 4 with pull 7, or pull 7 with a reply fits neither
    // branch and ends in the error.
    if (thread && !pull && !review) {
        if (reply) return AttachmentTargetSelection{Reply{*thread, *reply}};
        return AttachmentTargetSelection{Thread{*thread}};
    }
    if (pull && !thread && !reply) {
        if (review) return AttachmentTargetSelection{PullReview{*pull, *review}};
        return AttachmentTargetSelection{Pull{*pull}};
    }
    return std::unexpected(target_selection_message());
}

// Fills the one id column that fits the target's kind and leaves the other three as they were
// built. Creating a link and finding it again for a detach both go through this key, so a change
// to it must keep matching the links already stored.
models::AttachmentTarget AttachmentTarget::key() const {
    models::AttachmentTarget k;
    std::visit(
        [&k](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Thread>) k.thread_id = t.thread.id;
            // A reply is keyed by its version 1 row, not by the row in t.reply. The key therefore
            // stays the same when the reply gets further versions, and a link made before an edit
            // is still found after it.
            if constexpr (std::is_same_v<T, Reply>) k.reply_id = t.first_version.id;
            if constexpr (std::is_same_v<T, Pull>) k.pull_id = t.pull.id;
            if constexpr (std::is_same_v<T, PullReview>) k.pull_review_id = t.review.id;
        },
        value);
    return k;
}

// Tells whether the target refuses new attachments; detach does not ask, so existing links can
// still be taken off. A reply is closed by its thread's deletion as well as its own. A pull is
// closed by being merged and by no other status. A review is judged by its own status alone, so
// the state of its pull plays no part here.
bool AttachmentTarget::is_read_only() const {
    return std::visit(
        [](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Thread>) return t.thread.is_deleted;
            if constexpr (std::is_same_v<T, Reply>) return t.thread.is_deleted || t.reply.is_deleted;
            if constexpr (std::is_same_v<T, Pull>) return t.pull.status == models::RepoPullStatus::Merged;
            if constexpr (std::is_same_v<T, PullReview>) return t.review.status == models::RepoPullReviewStatus::Deleted;
        },
        value);
}

// Reads the rows a selection names, with no judgement of who is asking. Deleted threads and
// reviews are loaded too: detach needs them, and authorize_target can then answer that they are
// read-only instead of missing. A number or uuid that matches nothing becomes the same target
// error at each step, so the answer does not tell whether the thread or the reply was the one
// missing.
AttachTask<AttachmentTarget> load_target(pg::Executor db, const models::Repo& repo, const AttachmentTargetSelection& selection) {
    if (const auto* s = std::get_if<AttachmentTargetSelection::Thread>(&selection.value)) {
        auto thread = co_await models::repo_thread::find_by_number_any(db, repo.id, s->thread_number);
        if (!thread) co_return std::unexpected(target_lookup_error(std::move(thread.error())));
        co_return AttachmentTarget{AttachmentTarget::Thread{std::move(*thread)}};
    }
    if (const auto* s = std::get_if<AttachmentTargetSelection::Reply>(&selection.value)) {
        auto thread = co_await models::repo_thread::find_by_number_any(db, repo.id, s->thread_number);
        if (!thread) co_return std::unexpected(target_lookup_error(std::move(thread.error())));
        auto reply = co_await models::repo_thread::find_reply(db, thread->id, s->reply_number);
        if (!reply) co_return std::unexpected(target_lookup_error(std::move(reply.error())));
        // Read in addition to the reply because key() needs the id of version 1, which may be a
        // different row from the one find_reply gave.
        auto first = co_await models::repo_thread::find_reply_version_any(db, thread->id, s->reply_number, 1);
        if (!first) co_return std::unexpected(target_lookup_error(std::move(first.error())));
        co_return AttachmentTarget{AttachmentTarget::Reply{std::move(*thread), std::move(*reply), std::move(*first)}};
    }
    // Thread and reply selections have returned by now, so the value is a pull or a pull review.
    // The 0 is there because the visitor must compile and return for the other two types as well;
    // it is not reached.
    const std::int32_t pull_number = std::visit(
        [](const auto& s) -> std::int32_t {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, AttachmentTargetSelection::Pull> || std::is_same_v<T, AttachmentTargetSelection::PullReview>)
                return s.pull_number;
            return 0;
        },
        selection.value);
    auto pull = co_await models::repo_pull::find_by_number(db, repo.id, pull_number);
    if (!pull) co_return std::unexpected(target_lookup_error(std::move(pull.error())));
    const auto* s = std::get_if<AttachmentTargetSelection::PullReview>(&selection.value);
    if (!s) co_return AttachmentTarget{AttachmentTarget::Pull{std::move(*pull)}};
    auto review = co_await models::repo_pull_review::find_by_uuid_including_deleted(db, s->review_uuid);
    if (!review) co_return std::unexpected(target_lookup_error(std::move(review.error())));
    // The review was looked up by uuid alone, so this check ties it to the pull and, through the
    // pull, to the repository. A review of pull 9 named beside pull 5 is refused as if it did not
    // exist.
    if (review->repo_pull_id != pull->id) co_return fail(target_not_found());
    co_return AttachmentTarget{AttachmentTarget::PullReview{std::move(*pull), std::move(*review)}};
}

// Applies one of two rules. Threads, replies and reviews belong to their author, so the author's
// id and the user decide without a query. A pull is judged by the user's access to the repository,
// with its author treated apart. The target's visibility and read-only state are not looked at;
// authorize_target does that before it calls here.
AttachTask<void> ensure_attachment_write_access(const AttachmentTarget& target, pg::Executor db, const models::Repo& repo,
                                                const models::User& user) {
    std::optional<models::UserId> owner;
    if (const auto* t = std::get_if<AttachmentTarget::Thread>(&target.value)) owner = t->thread.created_by_id;
    // The author of the reply counts, not the author of the thread around it: on user 8's reply in
    // user 4's thread, owner is 8.
    if (const auto* t = std::get_if<AttachmentTarget::Reply>(&target.value)) owner = t->reply.created_by_id;
    if (const auto* t = std::get_if<AttachmentTarget::PullReview>(&target.value)) owner = t->review.created_by_id;
    if (owner) {
        if (core::access::changes_attachments_of(repo_access::viewer_of(user), owner->value)) co_return Result<void>{};
        co_return fail(write_access_required());
    }
    // owner was set for the three other kinds and both of their outcomes returned above, so the
    // value must be a Pull and std::get cannot throw. A new kind of target needs its own line
    // above, or it would end here.
    const auto& pull = std::get<AttachmentTarget::Pull>(target.value).pull;
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    // The second argument says whether the user opened the pull, which lets the rule treat its
    // author differently from other readers.
    auto right = core::access::pull_author_write(*decision, pull.created_by_id == user.id);
    if (right) co_return Result<void>{};
    using R = core::access::Refusal;
    // Not found and archived keep answers of their own, since they concern the repository; any
    // other refusal is told as missing write access to the target.
    if (right.refusal == R::NotFound) co_return fail(repo_not_found());
    if (right.refusal == R::Archived) co_return fail(OpError::archived());
    co_return fail(write_access_required());
}

namespace {

// A pull the user may not see is no target for them: refused as one that does not exist.
AttachTask<void> require_target_seen(pg::Executor db, const models::Repo& repo, const AttachmentTarget& target, const models::User& user) {
    const models::RepoPull* pull = nullptr;
    if (const auto* t = std::get_if<AttachmentTarget::Pull>(&target.value)) pull = &t->pull;
    if (const auto* t = std::get_if<AttachmentTarget::PullReview>(&target.value)) pull = &t->pull;
    // Threads and replies leave pull null and pass, as there is no pull to judge. A review is
    // judged by the pull it belongs to, so a review on a hidden pull is hidden with it.
    if (!pull) co_return Result<void>{};
    co_return co_await pull::require_visible(db, std::optional<models::User>(user), repo, *pull, target_not_found());
}

}  // namespace

// The full judgement for a new attachment: the target exists, the user may see it, it is open, and
// the user may write to it. The repository itself is not gated here; attach and upload_and_attach
// run repo_gate first. detach does not use this function, because the read-only test would keep
// old links from being taken off.
AttachTask<AttachmentTarget> authorize_target(pg::Executor db, const models::Repo& repo, const AttachmentTargetSelection& selection,
                                              const models::User& user) {
    auto target = co_await load_target(db, repo, selection);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Before anything else is judged of it: a read-only or refused pull would tell that it is there.
    auto seen = co_await require_target_seen(db, repo, *target, user);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    // Needs no query, so it comes ahead of the write rule. Someone without write access to a
    // read-only target is therefore told that it is read-only.
    if (target->is_read_only()) co_return fail(OpError::conflict(Reason::AttachmentTargetReadOnly, "This attachment target is read-only."));
    auto access = co_await ensure_attachment_write_access(*target, db, repo, user);
    if (!access) co_return std::unexpected(std::move(access.error()));
    co_return std::move(*target);
}

// Works out the rights from the creator's id alone, without a query, by the author rule that
// ensure_attachment_write_access uses for threads, replies and reviews. A pull follows the
// repository rule instead and has to go through target_rights.
TargetRights created_target_rights(const models::Repo& repo, models::UserId creator, bool read_only, const models::User& user) {
    // Nothing is attached to or detached from a deleted or inactive repository's content: its scope refuses.
    TargetRights rights;
    if (!live(repo)) return rights;
    rights.detach_any = core::access::changes_attachments_of(repo_access::viewer_of(user), creator.value);
    // Attaching asks more than detaching. In an archived repository, or on a read-only target,
    // someone who passes the author rule gets detach_any but not attach.
    rights.attach = rights.detach_any && !repo_gate(repo) && !read_only;
    return rights;
}

// detach_any needs no second look at the repository, since both functions that work out the rights
// return before setting it when the repository is not live. The other half covers the person who
// made the link: for a link attached by user 6 in an archived repository, user 6 gets true, while
// user 9 without detach_any gets false.
bool may_detach(const TargetRights& rights, const models::Repo& repo, models::UserId attached_by, const models::User& user) {
    return rights.detach_any || (attached_by == user.id && live(repo));
}

AttachTask<TargetRights> target_rights(pg::Executor db, const models::Repo& repo, const AttachmentTarget& target,
                                       const models::User& user) {
    auto access = co_await ensure_attachment_write_access(target, db, repo, user);
    // Only a failure of the store is passed on as an error. A refusal is an ordinary answer here
    // and becomes detach_any false below, so a page can be shown to someone who may change
    // nothing.
    if (!access && access.error().is(OpError::Kind::Store)) co_return fail(std::move(access.error()));
    TargetRights rights;
    if (!live(repo)) co_return rights;
    rights.detach_any = access.has_value();
    // On a merged pull in a live repository, a user with write access ends up with detach_any true
    // and attach false.
    rights.attach = rights.detach_any && !repo_gate(repo) && !target.is_read_only();
    co_return rights;
}

AttachTask<std::optional<models::TeamSlug>> load_repo_team(pg::Executor db, const models::Repo& repo) {
    // No team is a success with an empty value. A team id whose row cannot be read is an error, so
    // the event is not worded as if the repository had no team.
    if (!repo.team_id) co_return std::optional<models::TeamSlug>{};
    auto team = co_await models::team::find_by_id(db, *repo.team_id);
    if (!team) co_return store_fail(std::move(team.error()));
    co_return std::optional<models::TeamSlug>(team->slug);
}

// Decides which feeds an attachment event reaches: those of the repository or pull, of the people
// who wrote the content, and of the actor. It is shared by creation and deletion, so both reach
// the same places for the same target.
std::vector<models::EventScope> attachment_event_scopes(const models::Repo& repo, const AttachmentTarget& target, models::UserId actor) {
    using models::EventScope;
    std::vector<EventScope> scopes;
    auto thread_scopes = [&](const models::RepoThread& thread) {
        scopes.push_back(EventScope::repo(repo.id));
        scopes.push_back(EventScope::thread(repo.id, thread.id));
        if (repo.team_id) scopes.push_back(EventScope::team(*repo.team_id));
        // The actor and the author are often one person, hence the once. If user 5 attaches to a
        // thread of user 8, both are added; if user 8 does it, there is a single scope for 8.
        models::add_scope_once(scopes, EventScope::user(actor));
        models::add_scope_once(scopes, EventScope::user(thread.created_by_id));
    };
    auto pull_scopes = [&](const models::RepoPull& pull) {
        // Assigns rather than appends, so it drops whatever scopes held before. Calls that add a
        // person must come after it, as the review branch below does.
        scopes = event_emit::pull_scopes(repo, pull.id, pull.visibility, actor);
        models::add_scope_once(scopes, EventScope::user(pull.created_by_id));
    };
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, AttachmentTarget::Thread>) thread_scopes(t.thread);
            if constexpr (std::is_same_v<T, AttachmentTarget::Reply>) {
                thread_scopes(t.thread);
                models::add_scope_once(scopes, EventScope::user(t.reply.created_by_id));
            }
            if constexpr (std::is_same_v<T, AttachmentTarget::Pull>) pull_scopes(t.pull);
            if constexpr (std::is_same_v<T, AttachmentTarget::PullReview>) {
                pull_scopes(t.pull);
                models::add_scope_once(scopes, EventScope::user(t.review.created_by_id));
            }
        },
        target.value);
    return scopes;
}

// Encodes everything but letters, digits and the dot, so that the name stays one path segment:
// "plan/v 1.txt" becomes "plan%2Fv%201.txt". Left as it is, the slash would split the path and a
// question mark or hash would end it.
std::string content_filename_segment(std::string_view filename) {
    // "." stays: "%2E" would be read back as "." anyway.
    static constexpr auto kEscaped = base::url::EncodeSet::all_but_alphanumerics(".");
    return base::url::percent_encode(filename, kEscaped);
}

// Builds the two links from a base path that must not end in a slash, as one is added here. With
// base "/demo" and file "a b.png" they are "/demo/uploads/<uuid>" and
// "/demo/uploads/<uuid>/content/a%20b.png".
AttachmentView attachment_hrefs(std::string_view base_path, models::ContentAttachmentDetail detail) {
    AttachmentView view{std::move(detail), std::nullopt, std::nullopt};
    // A deleted upload keeps its row in the list but gets no links; to_json then writes null for
    // both.
    if (view.detail.status == models::FileUploadStatus::Deleted) return view;
    std::string href(base_path);
    href += "/uploads/";
    href += view.detail.uuid.to_string();
    // Must come before the next line, which moves href away.
    view.content_href = href + "/content/" + content_filename_segment(view.detail.filename);
    view.detail_href = std::move(href);
    return view;
}

boost::json::object AttachmentView::to_json() const {
    boost::json::object o;
    o["uuid"] = detail.uuid.to_string();
    o["filename"] = detail.filename;
    o["description"] = detail.description;
    o["content_type"] = detail.content_type;
    o["size_bytes"] = detail.size_bytes;
    o["created_at"] = base::time::format_rfc3339(detail.created_at.value);
    o["status"] = models::word(detail.status);
    o["created_by_uuid"] = detail.created_by_uuid.to_string();
    o["created_by_username"] = detail.created_by_username.value;
    o["attached_by_uuid"] = detail.attached_by_uuid.to_string();
    o["attached_by_username"] = detail.attached_by_username.value;
    o["attached_at"] = base::time::format_rfc3339(detail.attached_at.value);
    // The key is written even when there is no link, so readers find null rather than a missing
    // member. The same holds for content_href.
    o["detail_href"] = detail_href ? boost::json::value(*detail_href) : boost::json::value(nullptr);
    o["content_href"] = content_href ? boost::json::value(*content_href) : boost::json::value(nullptr);
    return o;
}

// Turns an access decision into this module's refusals. A repository whose existence is hidden
// from the user is answered as not found; one they may know of but not read gets a forbidden
// answer, worded for a team when the repository has one. A readable repository that is no longer
// live is not found as well.
Result<void> judge_attachment_repo(const core::access::Decision& decision, const models::Repo& repo) {
    using R = core::access::Refusal;
    if (!decision.read) {
        if (*decision.read.refusal == R::NotFound) return fail(repo_not_found());
        if (repo.team_id) return fail(OpError::forbidden(Reason::TeamMembersOnly, "Only available to team members."));
        return fail(OpError::forbidden(Reason::RepoAccess, "You do not have access to this repo."));
    }
    if (!decision.live) return fail(repo_not_found());
    return {};
}

// Serves both directions: not found comes from looking up a link to detach, the constraint from
// inserting a link that is already there.
OpError map_attach_conflict(DbError e) {
    if (e.is(DbError::Kind::NotFound)) return OpError::not_found(Reason::AttachmentMissing, "Attachment not found.");
    if (e.is(DbError::Kind::Constraint)) {
        const auto& name = e.constraint_name();
        // One constraint for each kind of target. The names must match those in the database
        // exactly; if one is renamed there, a duplicate would surface as a store failure instead
        // of a conflict. Other constraint failures are left as store failures on purpose of this
        // list being closed.
        if (name == "content_attachment_thread_upload" || name == "content_attachment_reply_upload" ||
            name == "content_attachment_pull_upload" || name == "content_attachment_review_upload") {
            return OpError::conflict(Reason::AttachmentExists, "This upload is already attached to the target.");
        }
    }
    return OpError::store(std::move(e));
}

// Gathers the uploads to attach, groups first and then single ones, in the order given and without
// repeats. A group with uploads 11 and 12 plus the single uploads 12 and 15 gives 11, 12, 15. Two
// empty lists give an empty result, not an error. The first group or upload that cannot be found
// ends the whole call.
AttachTask<std::vector<models::FileUpload>> resolve_uploads(pg::Executor db, const models::Repo& repo,
                                                            const std::vector<models::FileUploadUuid>& uploads,
                                                            const std::vector<models::FileUploadGroupUuid>& groups) {
    std::vector<models::FileUpload> out;
    // Repeats must go, because inserting the same upload twice on one target would be refused as
    // already attached and fail the whole request. The scan is linear for each upload, so the cost
    // grows with the square of the count.
    auto seen = [&out](models::FileUploadId id) { return std::any_of(out.begin(), out.end(), [id](const auto& u) { return u.id == id; }); };
    for (const auto& group_uuid : groups) {
        auto group = co_await models::file_upload_group::find_by_uuid(db, group_uuid);
        if (!group) {
            if (group.error().is(DbError::Kind::NotFound)) co_return fail(group_not_found());
            co_return store_fail(std::move(group.error()));
        }
        // A group of another repository is answered as one that does not exist.
        if (group->repo_id != repo.id) co_return fail(group_not_found());
        auto members = co_await models::file_upload_group::list_active_members(db, group->id);
        if (!members) co_return store_fail(std::move(members.error()));
        // Refused rather than skipped, so that naming a group cannot succeed with nothing
        // attached. The test is on the group's own members: a group whose members were all brought
        // in by an earlier one still passes.
        if (members->empty()) co_return fail(OpError::conflict(Reason::UploadGroupEmpty, "This upload group has no active members."));
        for (auto& m : *members) {
            if (!seen(m.id)) out.push_back(std::move(m));
        }
    }
    for (const auto& upload_uuid : uploads) {
        auto upload = co_await models::file_upload::find_by_uuid(db, upload_uuid);
        if (!upload) {
            if (upload.error().is(DbError::Kind::NotFound)) co_return fail(upload_not_found());
            co_return store_fail(std::move(upload.error()));
        }
        // Neither the repository nor the status of a single upload is judged here;
        // insert_attachment does both before it writes the link.
        if (!seen(upload->id)) out.push_back(std::move(*upload));
    }
    co_return out;
}

// Writes one link and queues its event on the unit, without committing. The caller must already
// have judged the target and the user's right to write to it; what is judged here is the upload.
// On an error the callers give up the unit instead of going on with the next upload.
AttachTask<models::ContentAttachmentDetail> insert_attachment(UnitOfWork& uow, const AttachmentTarget& target, const models::Repo& repo,
                                                              const models::FileUpload& upload, const models::User& user) {
    pg::Executor db = uow.db();
    if (upload.repo_id != repo.id) co_return fail(upload_not_found());
    if (upload.status == models::FileUploadStatus::Deleted)
        co_return fail(OpError::conflict(Reason::UploadDeleted, "This upload has been deleted and cannot be attached."));
    models::NewContentAttachment values{upload.id, target.key(), user.id};
    auto created = co_await models::content_attachment::create(db, values);
    if (!created) co_return fail(map_attach_conflict(std::move(created.error())));
    // Read back because the new row has just the ids, while the answer also carries the file's and
    // the users' names.
    auto detail = co_await models::content_attachment::find_detail_by_id(db, created->id);
    if (!detail) co_return store_fail(std::move(detail.error()));
    auto team = co_await load_repo_team(db, repo);
    if (!team) co_return std::unexpected(std::move(team.error()));

    // Queued last, so no event is added for a link whose insert or later reads failed.
    uow.event(attachment_event("attachment-created", repo, *team, target, upload, user));
    co_return std::move(*detail);
}

// Attaches all the named uploads or none: the links share one unit, and the first refusal returns
// before the commit.
boost::asio::awaitable<Result<std::vector<models::ContentAttachmentDetail>>> attach(
    const core::state::AppState& state, const models::Repo& repo, const AttachmentTargetSelection& selection, const models::User& user,
    std::vector<models::FileUploadUuid> uploads, std::vector<models::FileUploadGroupUuid> groups) {
    // A cheap refusal on the row the caller already has, before a unit is opened. The check that
    // counts is the one on held below, and from there on held is used in place of repo.
    if (auto refused = repo_gate(repo)) co_return fail(std::move(*refused));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    // Judged again on the row as it stands where the rows are written, and held so until the commit: the row
    // the request read may be stale, and a repository archived, deleted or made inactive since takes nothing.
    auto held = co_await models::repo::find_by_id_for_share(uow->db(), repo.id);
    if (!held) co_return fail(held.error().is(DbError::Kind::NotFound) ? repo_not_found() : OpError::store(std::move(held.error())));
    if (auto refused = repo_gate(*held)) co_return fail(std::move(*refused));
    auto target = co_await authorize_target(uow->db(), *held, selection, user);
    if (!target) co_return fail(std::move(target.error()));
    auto resolved = co_await resolve_uploads(uow->db(), *held, uploads, groups);
    if (!resolved) co_return fail(std::move(resolved.error()));
    std::vector<models::ContentAttachmentDetail> result;
    result.reserve(resolved->size());
    for (const auto& upload : *resolved) {
        auto detail = co_await insert_attachment(*uow, *target, *held, upload, user);
        if (!detail) co_return fail(std::move(detail.error()));
        result.push_back(std::move(*detail));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return result;
}

boost::asio::awaitable<Result<models::ContentAttachmentDetail>> attach_upload(const core::state::AppState& state, const models::Repo& repo,
                                                                              const AttachmentTargetSelection& selection,
                                                                              const models::User& user, models::FileUploadUuid upload) {
    std::vector<models::FileUploadUuid> uploads{upload};
    std::vector<models::FileUploadGroupUuid> groups;
    auto details = co_await attach(state, repo, selection, user, std::move(uploads), std::move(groups));
    if (!details) co_return fail(std::move(details.error()));
    // The one uuid has either been resolved to one upload or failed the call, so the list has an
    // element here.
    co_return std::move(details->front());
}

boost::asio::awaitable<Result<std::vector<models::ContentAttachmentDetail>>> attach_group(const core::state::AppState& state,
                                                                                          const models::Repo& repo,
                                                                                          const AttachmentTargetSelection& selection,
                                                                                          const models::User& user,
                                                                                          models::FileUploadGroupUuid group) {
    std::vector<models::FileUploadUuid> uploads;
    // Passing a group alone gives at least one link on success, since resolve_uploads refuses a
    // group without active members.
    std::vector<models::FileUploadGroupUuid> groups{group};
    auto details = co_await attach(state, repo, selection, user, std::move(uploads), std::move(groups));
    co_return details;
}

// Takes one link off a target. The steps are ordered: target and its visibility, then the link,
// then the repository, then the right to remove. Someone who may not see a pull is thus refused
// before anything is said about its attachments.
boost::asio::awaitable<Result<void>> detach(const core::state::AppState& state, const models::User& user, const models::Repo& repo,
                                            const AttachmentTargetSelection& selection, models::FileUploadUuid upload) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    pg::Executor db = uow->db();
    // Deleted threads, replies and reviews and pulls of every status keep their attachments detachable.
    auto target = co_await load_target(db, repo, selection);
    if (!target) co_return fail(std::move(target.error()));
    auto seen = co_await require_target_seen(db, repo, *target, user);
    if (!seen) co_return fail(std::move(seen.error()));
    // Locked until the commit: of two detaches of one link, the second finds nothing.
    auto row = co_await models::content_attachment::find_by_upload_and_target(uow->transaction(), upload, target->key());
    if (!row) co_return fail(map_attach_conflict(std::move(row.error())));
    // Nothing is taken off in a repository that is gone, by anyone (whoever attached it, the target's author,
    // staff): judged on the row as it stands here and held so until the commit, for the row the request read
    // may be stale, and a deletion waits for this change or is seen by it.
    auto held = co_await models::repo::find_by_id_for_share(db, repo.id);
    if (!held) co_return fail(held.error().is(DbError::Kind::NotFound) ? repo_not_found() : OpError::store(std::move(held.error())));
    if (!live(*held)) co_return fail(repo_not_found());
    // Whoever attached the upload may take it off again, archived repository or not, while they can read it;
    // the target's own write rule is for everyone else.
    std::optional<bool> attacher;
    // Three states. For a link attached by user 6, a call by user 9 leaves it empty and the write
    // rule decides. A call by user 6 who can still read gives true, and the write rule is skipped.
    // If user 6 has lost read access it is false, and the write rule gets the last word.
    if (row->attached_by_id == user.id) {
        auto decision = co_await repo_access::decide(db, user, *held);
        if (!decision) co_return store_fail(std::move(decision.error()));
        attacher = decision->read.allowed();
    }
    if (!attacher.value_or(false)) {
        auto access = co_await ensure_attachment_write_access(*target, db, *held, user);
        if (!access) {
            // An attacher who can no longer read the repository is told that it is not found,
            // where the write rule's own words would confirm that it exists.
            if (attacher) co_return fail(repo_not_found());
            co_return fail(std::move(access.error()));
        }
    }
    // The event's summary needs the upload's row, while the link holds just its id.
    auto attached = co_await models::file_upload::find_by_id(db, row->file_upload_id);
    if (!attached) co_return store_fail(std::move(attached.error()));
    // Removes the link alone; the upload's row and its bytes are left in place.
    auto removed = co_await models::content_attachment::remove(db, row->id);
    if (!removed) co_return store_fail(std::move(removed.error()));
    auto team = co_await load_repo_team(db, *held);
    if (!team) co_return fail(std::move(team.error()));
    uow->event(attachment_event("attachment-deleted", *held, *team, *target, *attached, user));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

namespace {

// Whose new file is stored: a form's attachment or the upload-and-attach action's, each told in its own words
// when its bytes cannot be written or removed again.
enum class Whose { Form, UploadAndAttach };

void log_write_failure(Whose whose, const std::string& error) {
    if (whose == Whose::Form) VOSKARN_ERROR("failed to write pending attachment bytes error={}", error);
    else VOSKARN_ERROR("failed to write upload-and-attach bytes error={}", error);
}

// A warning, where a failed write is an error: leftover bytes take up space but do not change the
// answer the caller gets.
void log_cleanup_failure(Whose whose, const std::string& error) {
    if (whose == Whose::Form) VOSKARN_WARN("failed to clean up pending attachment bytes cleanup_error={}", error);
    else VOSKARN_WARN("failed to clean up upload-and-attach bytes cleanup_error={}", error);
}

// Attaches existing uploads and, if given, one new file, inside the caller's unit and without
// committing. The target must have been judged beforehand. Existing uploads go first, so a refusal
// among them comes before any bytes are written. The result is empty when there was no file;
// otherwise it names the stored bytes, which the caller must remove if the commit fails.
boost::asio::awaitable<Result<std::optional<PendingAttachmentBytes>>> attach_pending(UnitOfWork& uow, const models::Repo& repo,
                                                                                     const AttachmentTarget& target,
                                                                                     const std::vector<models::FileUploadUuid>& uploads,
                                                                                     const std::vector<models::FileUploadGroupUuid>& groups,
                                                                                     const std::optional<PendingAttachmentFile>& file,
                                                                                     const models::User& user, Whose whose) {
    const core::state::AppState& state = uow.state();
    pg::Executor db = uow.db();
    if (auto refused = repo_gate(repo)) co_return fail(std::move(*refused));
    if (file) {
        // Texts are judged before any query is made for the file.
        if (auto refused = upload_ops::file_text_refusal(file->filename, file->content_type, file->description))
            co_return fail(std::move(*refused));
        // On the handler's own connection: a second pooled connection could wait out the pool's limit.
        auto decision = co_await repo_access::decide(db, user, repo);
        if (!decision) co_return store_fail(std::move(decision.error()));
        // Storing a new file takes the repository's upload right on top of the right to write to
        // the target; linking existing uploads does not ask for it.
        if (!core::access::upload_write(*decision)) co_return fail(upload_forbidden());
    }
    auto resolved = co_await resolve_uploads(db, repo, uploads, groups);
    if (!resolved) co_return fail(std::move(resolved.error()));
    for (const auto& upload : *resolved) {
        auto linked = co_await insert_attachment(uow, target, repo, upload, user);
        if (!linked) co_return fail(std::move(linked.error()));
    }
    if (!file) co_return std::optional<PendingAttachmentBytes>{};

    models::NewFileUpload values{repo.id,
                                 std::string(file->filename),
                                 std::string(file->description),
                                 std::string(file->content_type),
                                 user.id,
                                 static_cast<std::int64_t>(file->size()),
                                 models::FileUploadStatus::Active};
    // The row is created before the bytes are written because its uuid is part of where they are
    // stored.
    auto upload = co_await models::file_upload::create(db, values);
    if (!upload) co_return store_fail(std::move(upload.error()));
    // Judged again where the file is placed: the form's body may have taken long enough for the lease to near its end.
    if (auto refused = upload_ops::not_leased()) co_return fail(std::move(*refused));
    // Named arguments: g++ 12 destroys a coroutine argument built inside the co_await expression twice.
    files::IoResult<void> written;
    std::filesystem::path uploads_dir = state.uploads_dir;
    std::string stored_type = upload->content_type;
    // A staged file is already on disk and is put in its place from there; otherwise the content
    // is held in memory and written out.
    if (file->staged) {
        std::filesystem::path staged = *file->staged;
        written = co_await files::place_upload_file(uploads_dir, repo.uuid, upload->uuid.value, stored_type, staged);
    } else {
        std::string bytes(file->bytes);
        written = co_await files::write_upload_bytes(uploads_dir, repo.uuid, upload->uuid.value, stored_type, bytes);
    }
    if (!written) {
        log_write_failure(whose, written.error().message());
        // A write that failed midway may have left part of the file behind, and giving up the unit
        // would not remove it.
        co_await files::remove_upload_bytes(state.uploads_dir, repo.uuid, upload->uuid.value, upload->content_type);
        co_return fail(OpError::internal(Reason::AttachmentNotStored, "Unable to store file upload."));
    }
    auto linked = co_await insert_attachment(uow, target, repo, *upload, user);
    if (!linked) {
        // The bytes are in place by now but the link was refused. Dropping the unit undoes
        // database rows, not files, so they are removed by hand. The caller gets the link's own
        // error even if the removal fails as well.
        auto removed = co_await files::remove_upload_bytes(state.uploads_dir, repo.uuid, upload->uuid.value, upload->content_type);
        if (!removed) log_cleanup_failure(whose, removed.error().message());
        co_return fail(std::move(linked.error()));
    }
    co_return std::optional<PendingAttachmentBytes>(PendingAttachmentBytes{upload->uuid, upload->content_type});
}

}  // namespace

// For a form that creates or changes its target in the same unit. The caller commits; if that
// fails after a file was stored, the returned value is what cleanup_pending_bytes needs.
boost::asio::awaitable<Result<std::optional<PendingAttachmentBytes>>> attach_pending_uploads(
    UnitOfWork& uow, const models::Repo& repo, const AttachmentTarget& target, const std::vector<models::FileUploadUuid>& uploads,
    const std::vector<models::FileUploadGroupUuid>& groups, std::optional<PendingAttachmentFile> file, const models::User& user) {
    co_return co_await attach_pending(uow, repo, target, uploads, groups, file, user, Whose::Form);
}

boost::asio::awaitable<Result<PendingAttachmentBytes>> upload_and_attach(const core::state::AppState& state, const models::Repo& repo,
                                                                         const AttachmentTargetSelection& selection,
                                                                         const models::User& user, PendingAttachmentFile file) {
    if (auto refused = repo_gate(repo)) co_return fail(std::move(*refused));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    // Judged on the row as it stands where the file is stored, not as it was before the file came in.
    auto now = co_await upload_ops::repo_as_it_stands(uow->db(), repo);
    if (!now) co_return fail(std::move(now.error()));
    if (auto refused = repo_gate(*now)) co_return fail(std::move(*refused));
    auto decision = co_await repo_access::decide(uow->db(), user, *now);
    if (!decision) co_return store_fail(std::move(decision.error()));
    // Judged ahead of the target, so someone without the upload right is refused before the
    // selection is looked up.
    if (!core::access::upload_write(*decision)) co_return fail(upload_forbidden());
    auto target = co_await authorize_target(uow->db(), *now, selection, user);
    if (!target) co_return fail(std::move(target.error()));
    const std::vector<models::FileUploadUuid> no_uploads;
    const std::vector<models::FileUploadGroupUuid> no_groups;
    std::optional<PendingAttachmentFile> one(file);
    auto linked = co_await attach_pending(*uow, *now, *target, no_uploads, no_groups, one, user, Whose::UploadAndAttach);
    if (!linked) co_return fail(std::move(linked.error()));
    // Both layers hold a value: the error case has returned, and attach_pending gives an empty
    // result just when it was handed no file.
    PendingAttachmentBytes written = **linked;
    auto committed = co_await uow->commit();
    // With the commit failed, no upload row is left to lead to the stored bytes, so they are
    // removed here. The commit's error is the answer; a failed removal is logged.
    if (!committed) {
        auto removed = co_await files::remove_upload_bytes(state.uploads_dir, repo.uuid, written.uuid.value, written.content_type);
        if (!removed) log_cleanup_failure(Whose::UploadAndAttach, removed.error().message());
        co_return fail(std::move(committed.error()));
    }
    co_return written;
}

// Removes the bytes of a file whose unit was not committed. It touches no rows, and it returns
// nothing because the caller already has the failure to report; a removal that fails is logged.
boost::asio::awaitable<void> cleanup_pending_bytes(const core::state::AppState& state, const models::Repo& repo,
                                                   PendingAttachmentBytes pending) {
    auto removed = co_await files::remove_upload_bytes(state.uploads_dir, repo.uuid, pending.uuid.value, pending.content_type);
    if (!removed) VOSKARN_WARN("failed to clean up pending attachment bytes error={}", removed.error().message());
}

}  // namespace ops::attachment_ops
