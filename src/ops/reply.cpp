#include "ops/reply.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/validation.hpp"
#include "events/event_emit.hpp"
#include "ops/thread.hpp"
#include "ops/unit_of_work.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;

namespace ops::reply {

namespace {

bool fits_i32(std::int64_t n) { return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max(); }

OpError write_refused() { return OpError::forbidden(Reason::ReplyWriteRequired, "Write access to reply required."); }

}  // namespace

core::access::Right change_right(const core::access::Decision& decision, const models::RepoThreadReply& reply, const models::User& actor) {
    return core::access::reply_write(decision, reply.created_by_id == actor.id, actor.is_staff.value);
}

Result<void> may_change(const core::access::Decision& decision, const models::Repo& repo, const models::RepoThreadReply& reply,
                        const models::User& actor) {
    return require(change_right(decision, reply, actor), repo, write_refused());
}

namespace {

// Where every reply write starts, on the unit's transaction: the repository read-gated and, for a write that
// adds or edits, open to additions (an archived one is not), then the thread, locked: a reply deleted or answered by a write that is still
// open is judged once that write has ended, never by what it was before.
struct Place {
    OpenRepo opened;
    models::RepoThread thread;
    const models::User* actor;
};

// What a reply write is: one that adds to the conversation or changes it (a reply, an edit), which an archived
// repository takes from nobody, or one that takes a reply or a version of it out of view, which it allows.
enum class Change { Content, Removal };

Result<void> require_reply_write(const OpenRepo& opened, Change change) {
    auto read = require_read(opened);
    if (!read || change == Change::Removal) return read;
    return require_open(opened.decision, opened.repo);
}

// For the unit's caller, judged beside the repository's lookup.
asio::awaitable<Result<CallerRepo>> open_for_reply(UnitOfWork& uow, const RepoLocator& locator, Change change = Change::Content) {
    auto found = co_await open_repo_for_caller(uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    auto open = require_reply_write(found->opened, change);
    if (!open) co_return fail(std::move(open.error()));
    co_return std::move(*found);
}

// Where a removal starts: the repository readable, then the thread, locked.
asio::awaitable<Result<Place>> open_thread_for_removal(UnitOfWork& uow, const RepoLocator& locator, std::int64_t thread_number) {
    auto found = co_await open_for_reply(uow, locator, Change::Removal);
    if (!found) co_return fail(std::move(found.error()));
    auto thread = co_await thread::lock(uow.db(), found->opened.repo.id, thread_number);
    if (!thread) co_return fail(std::move(thread.error()));
    co_return Place{std::move(found->opened), std::move(*thread), found->actor};
}

// A top-level reply needs nothing read between the thread's lock and its insert, so both go out in one round;
// the server runs the insert once the lock is granted.
struct Created {
    Place place;
    models::RepoThreadReply reply;
};

asio::awaitable<Result<Created>> lock_and_create_top_level(UnitOfWork& uow, OpenRepo opened, std::int64_t thread_number,
                                                           const models::ReplyContent& content, const models::User& actor) {
    if (!fits_i32(thread_number)) co_return store_fail(models::DbError::not_found());
    const auto number = static_cast<std::int32_t>(thread_number);
    auto lock = models::repo_thread::lock_by_number_later(uow.db(), opened.repo.id, number);
    if (!lock) co_return store_fail(std::move(lock.error()));
    auto reply = co_await models::repo_thread::create_reply_behind_lock(uow.transaction(), opened.repo.id, number, content, actor.id);
    // The lock's answer decides: a failed lock fails the insert behind it, and a thread the lock did not find
    // is missing even should the insert, on its later snapshot, have found one (the unit then rolls it back).
    auto thread = lock->take();
    if (!thread) co_return store_fail(std::move(thread.error()));
    if (!reply) co_return fail(OpError::store(std::move(reply.error())));
    co_return Created{Place{std::move(opened), std::move(*thread), &actor}, std::move(*reply)};
}

// The records of the place and the actor, as the events of a reply write name them: their publication
// reads none of them again.
void know_thread(events_server::InHand& in_hand, const models::User& actor, const Place& place) {
    in_hand.user(actor);
    in_hand.thread(place.thread);
}

// The reply's current version, deleted (or one version of it) only by its author or staff.
asio::awaitable<Result<models::RepoThreadReply>> find_own(UnitOfWork& uow, const Place& place, const models::User& actor,
                                                          std::int64_t number) {
    auto current = co_await find(uow.db(), place.thread.id, number);
    if (!current) co_return fail(std::move(current.error()));
    const auto right = core::access::reply_delete(place.opened.decision, current->created_by_id == actor.id, actor.is_staff.value);
    auto allowed = require(right, place.opened.repo, write_refused());
    if (!allowed) co_return fail(std::move(allowed.error()));
    co_return std::move(*current);
}

// A deleted reply answers in its own words: `placeholder` while it stands over live answers, `gone` once
// readers no longer see it.
asio::awaitable<Result<void>> ensure_live(pg::Executor db, const models::RepoThread& thread, const models::RepoThreadReply& current,
                                          const OpError& placeholder) {
    if (!current.is_deleted) co_return Result<void>{};
    auto below = co_await models::repo_thread::has_descendants(db, thread.id, current.number);
    if (!below) co_return store_fail(std::move(below.error()));
    if (*below) co_return fail(placeholder);
    co_return fail(gone(current.number));
}

// The author of the reply `reply` answers, for the event's user scopes; held for its publication while the
// parent is live (a deleted one reads masked, without its author's name).
asio::awaitable<Result<std::optional<models::UserId>>> parent_author(pg::Executor db, events_server::InHand& in_hand,
                                                                     const models::RepoThread& thread,
                                                                     const models::RepoThreadReply& reply) {
    if (!reply.parent_reply_number) co_return std::optional<models::UserId>{};
    auto parent = co_await find(db, thread.id, *reply.parent_reply_number);
    if (!parent) co_return fail(std::move(parent.error()));
    if (!parent->is_deleted) in_hand.user(parent->created_by_id, parent->created_by_uuid, parent->created_by_username);
    co_return std::optional<models::UserId>(parent->created_by_id);
}

}  // namespace

asio::awaitable<Result<models::RepoThreadReply>> find(pg::Executor db, models::RepoThreadId thread, std::int64_t number) {
    if (!fits_i32(number)) co_return store_fail(models::DbError::not_found());
    auto reply = co_await models::repo_thread::find_reply(db, thread, static_cast<std::int32_t>(number));
    if (!reply) co_return store_fail(std::move(reply.error()));
    co_return std::move(*reply);
}

// A reply its actor may change, still live, with the author of the reply it answers: where update and remove start.
struct OwnLiveReply {
    Place place;
    models::RepoThreadReply current;
    std::optional<models::UserId> answered_author;
};

asio::awaitable<Result<OwnLiveReply>> open_own_live_reply(UnitOfWork& uow, const RepoLocator& locator, std::int64_t thread_number,
                                                          std::int64_t reply_number, const OpError& placeholder) {
    auto place = co_await open_thread_for_removal(uow, locator, thread_number);
    if (!place) co_return fail(std::move(place.error()));
    auto current = co_await find_own(uow, *place, *place->actor, reply_number);
    if (!current) co_return fail(std::move(current.error()));
    auto live = co_await ensure_live(uow.db(), place->thread, *current, placeholder);
    if (!live) co_return fail(std::move(live.error()));
    auto answered_author = co_await parent_author(uow.db(), uow.in_hand(), place->thread, *current);
    if (!answered_author) co_return fail(std::move(answered_author.error()));
    know_thread(uow.in_hand(), *place->actor, *place);
    co_return OwnLiveReply{std::move(*place), std::move(*current), std::move(*answered_author)};
}

OpError gone(std::int64_t number) { return OpError::not_found(Reason::NotFound, fmt::format("repo thread reply '{}' not found", number)); }

namespace {

// A reply's body past its bound is the store's refusal: the faces meet it where the version is written, after
// every check a Part puts before the write, so a caller who may not write there hears that first.
std::optional<OpError> body_refusal(const std::string* body) { return too_long({{"body", body, core::validation::text_limit::kBody}}); }

asio::awaitable<Result<models::RepoThreadReply>> create_with_attachments(const core::state::AppState& state, Caller& caller,
                                                                         const RepoLocator& locator, std::int64_t thread_number,
                                                                         const CreateInput& input, const Attachments& attachments,
                                                                         const FormOnce<models::RepoThreadReply>& once) {
    using Failed = std::unexpected<OpError>;
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return Failed(std::move(uow.error()));
    auto found = co_await open_for_reply(*uow, locator);
    if (!found) co_return Failed(std::move(found.error()));
    const models::User& actor = *found->actor;
    std::optional<OpenRepo> opened(std::move(found->opened));
    auto& in_hand = uow->in_hand();
    if (auto refused = body_refusal(&input.content.body)) {
        // Judged where the reply would be written: the thread and the parent it answers are looked for first.
        auto thread = co_await thread::lock(uow->db(), opened->repo.id, thread_number);
        if (!thread) co_return Failed(std::move(thread.error()));
        if (input.parent) {
            auto parent = co_await find(uow->db(), thread->id, *input.parent);
            if (!parent) co_return Failed(std::move(parent.error()));
            if (parent->is_deleted) co_return Failed(OpError::conflict(Reason::ParentReplyDeleted, "Cannot reply to a deleted reply."));
        }
        co_return Failed(std::move(*refused));
    }

    // Numbered under the lock on the thread row: concurrent replies get distinct, dense numbers.
    std::optional<Created> created;
    std::optional<models::UserId> answered_author;
    if (!input.parent) {
        auto top = co_await lock_and_create_top_level(*uow, std::move(*opened), thread_number, input.content, actor);
        if (!top) co_return Failed(std::move(top.error()));
        created.emplace(std::move(*top));
    } else {
        auto thread = co_await thread::lock(uow->db(), opened->repo.id, thread_number);
        if (!thread) co_return Failed(std::move(thread.error()));
        auto parent = co_await find(uow->db(), thread->id, *input.parent);
        if (!parent) co_return Failed(std::move(parent.error()));
        if (parent->is_deleted) co_return Failed(OpError::conflict(Reason::ParentReplyDeleted, "Cannot reply to a deleted reply."));
        answered_author = parent->created_by_id;
        in_hand.user(parent->created_by_id, parent->created_by_uuid, parent->created_by_username);
        auto reply = co_await models::repo_thread::create_reply(uow->transaction(), thread->id, parent->number, input.content, actor.id,
                                                                models::repo_thread::ThreadLock::Held);
        if (!reply) co_return Failed(OpError::store(std::move(reply.error())));
        created.emplace(Created{Place{std::move(*opened), std::move(*thread), &actor}, std::move(*reply)});
    }
    const auto& place = created->place;
    auto& reply = created->reply;
    const auto& repo = place.opened.repo;
    const auto& thread = place.thread;
    const auto& team_slug = place.opened.team_slug;
    know_thread(in_hand, actor, place);

    uow->event(event_emit::reply_event("reply-created", actor, repo, thread, reply, team_slug, answered_author));
    const auto mentions = core::validation::extract_mentions(reply.body);
    const event_emit::MentionSource source{event_emit::MentionSource::Reply{&thread, &reply}};
    auto mentioned = co_await uow->mentions(actor, repo, team_slug, source, mentions);
    if (!mentioned) co_return Failed(std::move(mentioned.error()));
    auto noted = co_await note_form_once(*uow, actor, once, reply);
    if (!noted) co_return Failed(std::move(noted.error()));
    // A reply's attachments hang on its first version, which this is.
    const ops::attachment_ops::AttachmentTarget target{ops::attachment_ops::AttachmentTarget::Reply{thread, reply, reply}};
    auto written = co_await attach_named(*uow, repo, target, attachments, actor);
    if (!written) co_return Failed(std::move(written.error()));
    auto committed = co_await commit_attached(*uow, repo, *written);
    if (!committed) co_return Failed(std::move(committed.error()));
    co_return std::move(reply);
}

}  // namespace

asio::awaitable<Result<models::RepoThreadReply>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                         const RepoLocator& locator, std::int64_t thread_number,
                                                                         const CreateInput& input, const Attachments& attachments,
                                                                         const FormOnce<models::RepoThreadReply>& once) {
    Caller caller(actor);
    co_return co_await create_with_attachments(state, caller, locator, thread_number, input, attachments, once);
}

asio::awaitable<Result<models::RepoThreadReply>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                         const RepoLocator& locator, std::int64_t thread_number,
                                                                         const CreateInput& input, const Attachments& attachments) {
    const FormOnce<models::RepoThreadReply> none;
    co_return co_await create_with_attachments(state, actor, locator, thread_number, input, attachments, none);
}

asio::awaitable<Result<models::RepoThreadReply>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                        std::int64_t thread_number, const CreateInput& input) {
    const Attachments none;
    const FormOnce<models::RepoThreadReply> once;
    auto created = co_await create_with_attachments(state, caller, locator, thread_number, input, none, once);
    if (!created) co_return fail(std::move(created.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<models::RepoThreadReply>> create(const core::state::AppState& state, const models::User& actor,
                                                        const RepoLocator& locator, std::int64_t thread_number, const CreateInput& input) {
    Caller caller(actor);
    co_return co_await create(state, caller, locator, thread_number, input);
}

asio::awaitable<Result<models::RepoThreadReply>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                        std::int64_t thread_number, std::int64_t reply_number, const UpdateInput& input,
                                                        ChangeOrder order) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto found = co_await open_for_reply(*uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    const models::User& actor = *found->actor;
    if (auto refused = body_refusal(core::validation::text_of(input.body))) {
        // Judged where the version would be written: the thread, the reply, the caller's right over it and
        // whether it still stands come first, in the order the checks below take them.
        auto thread = co_await thread::lock(uow->db(), found->opened.repo.id, thread_number);
        if (!thread) co_return fail(std::move(thread.error()));
        auto current = co_await find(uow->db(), thread->id, reply_number);
        if (!current) co_return fail(std::move(current.error()));
        auto allowed = may_change(found->opened.decision, found->opened.repo, *current, actor);
        if (!allowed && order == ChangeOrder::RightFirst) co_return fail(std::move(allowed.error()));
        auto live =
            co_await ensure_live(uow->db(), *thread, *current, OpError::conflict(Reason::ReplyDeleted, "Cannot edit a deleted reply."));
        if (!live) co_return fail(std::move(live.error()));
        if (!allowed) co_return fail(std::move(allowed.error()));
        co_return fail(std::move(*refused));
    }
    if (!fits_i32(thread_number) || !fits_i32(reply_number)) co_return store_fail(models::DbError::not_found());
    const auto tn = static_cast<std::int32_t>(thread_number);
    const auto rn = static_cast<std::int32_t>(reply_number);
    const auto repo_id = found->opened.repo.id;

    // The thread's lock, the reply as it stands and its new version go out in one round, so that the thread
    // is held for a single round trip before the COMMIT's. The version is written only where the checks
    // below will pass (a live reply, the actor's own unless they may change anyone's); whatever they refuse
    // rolls back with the unit.
    auto lock = models::repo_thread::lock_by_number_later(uow->db(), repo_id, tn);
    if (!lock) co_return store_fail(std::move(lock.error()));
    auto pending = models::repo_thread::find_reply_to_change_later(uow->db(), repo_id, tn, rn);
    if (!pending) co_return store_fail(std::move(pending.error()));
    const bool anyones = static_cast<bool>(core::access::reply_write(found->opened.decision, false, actor.is_staff.value));
    auto version = co_await models::repo_thread::change_reply_behind_lock(uow->transaction(), repo_id, tn, rn, input,
                                                                          anyones ? std::nullopt : std::optional(actor.id));
    auto thread = lock->take();
    if (!thread) co_return store_fail(std::move(thread.error()));
    auto own = pending->take();
    if (!own) co_return store_fail(std::move(own.error()));
    const Place place{std::move(found->opened), std::move(*thread), &actor};
    const auto& repo = place.opened.repo;
    const auto& current = own->current;
    auto allowed = may_change(place.opened.decision, repo, current, actor);
    if (!allowed && order == ChangeOrder::RightFirst) co_return fail(std::move(allowed.error()));
    const auto placeholder = OpError::conflict(Reason::ReplyDeleted, "Cannot edit a deleted reply.");
    auto live = co_await ensure_live(uow->db(), place.thread, current, placeholder);
    if (!live) co_return fail(std::move(live.error()));
    if (!allowed) co_return fail(std::move(allowed.error()));
    if (!version) co_return store_fail(std::move(version.error()));
    if (!*version) co_return store_fail(models::DbError::not_found());

    auto& in_hand = uow->in_hand();
    know_thread(in_hand, actor, place);
    std::optional<models::UserId> answered_author;
    if (own->answered) {
        answered_author = own->answered->id;
        in_hand.user(own->answered->id, own->answered->uuid, own->answered->username);
    }
    const auto& thread_ref = place.thread;
    const auto& team_slug = place.opened.team_slug;
    uow->event(event_emit::reply_event("reply-updated", actor, repo, thread_ref, **version, team_slug, answered_author));
    // Only names the earlier text did not hold are news.
    const auto mentions = core::validation::added_mentions(core::validation::extract_mentions(current.body),
                                                           core::validation::extract_mentions((*version)->body));
    const event_emit::MentionSource source{event_emit::MentionSource::Reply{&thread_ref, &**version}};
    auto mentioned = co_await uow->mentions(actor, repo, team_slug, source, mentions);
    if (!mentioned) co_return fail(std::move(mentioned.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(**version);
}

asio::awaitable<Result<models::RepoThreadReply>> update(const core::state::AppState& state, const models::User& actor,
                                                        const RepoLocator& locator, std::int64_t thread_number, std::int64_t reply_number,
                                                        const UpdateInput& input, ChangeOrder order) {
    Caller caller(actor);
    co_return co_await update(state, caller, locator, thread_number, reply_number, input, order);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                     std::int64_t thread_number, std::int64_t reply_number) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    const auto placeholder = OpError::conflict(Reason::ReplyAlreadyDeleted, "Reply is already deleted.");
    auto own = co_await open_own_live_reply(*uow, locator, thread_number, reply_number, placeholder);
    if (!own) co_return fail(std::move(own.error()));
    const auto& place = own->place;
    const models::User& actor = *place.actor;
    const auto& repo = place.opened.repo;
    const auto& thread = place.thread;
    const auto& current = own->current;
    const auto& answered_author = own->answered_author;
    auto removed = co_await models::repo_thread::soft_delete_reply(uow->db(), thread.id, current.number);
    if (!removed) co_return store_fail(std::move(removed.error()));

    const auto& team_slug = place.opened.team_slug;
    uow->event(event_emit::reply_event("reply-deleted", actor, repo, thread, current, team_slug, answered_author));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                     std::int64_t thread_number, std::int64_t reply_number) {
    Caller caller(actor);
    co_return co_await remove(state, caller, locator, thread_number, reply_number);
}

asio::awaitable<Result<void>> remove_version(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                             std::int64_t thread_number, std::int64_t reply_number, std::int64_t version) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto place = co_await open_thread_for_removal(*uow, locator, thread_number);
    if (!place) co_return fail(std::move(place.error()));
    const models::User& actor = *place->actor;
    const auto& repo = place->opened.repo;
    const auto& thread = place->thread;
    auto current = co_await find_own(*uow, *place, actor, reply_number);
    if (!current) co_return fail(std::move(current.error()));
    const auto not_live =
        OpError::not_found(Reason::NotFound, fmt::format("reply version '{}' v{} not found or already deleted", reply_number, version));
    if (!fits_i32(version)) co_return fail(not_live);
    auto removed =
        co_await models::repo_thread::soft_delete_reply_version(uow->db(), thread.id, current->number, static_cast<std::int32_t>(version));
    if (!removed) co_return store_fail(std::move(removed.error()));
    if (!*removed) co_return fail(not_live);
    auto left = co_await models::repo_thread::has_live_versions(uow->db(), thread.id, current->number);
    if (!left) co_return store_fail(std::move(left.error()));

    // Removing the last live version deletes the reply, and that is what the event says.
    if (!*left) {
        // A parent that cannot be read only costs the event that user's scope.
        std::optional<models::UserId> answered_author;
        auto found = co_await parent_author(uow->db(), uow->in_hand(), thread, *current);
        if (found) answered_author = *found;
        know_thread(uow->in_hand(), actor, *place);
        const auto& team_slug = place->opened.team_slug;
        uow->event(event_emit::reply_event("reply-deleted", actor, repo, thread, *current, team_slug, answered_author));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_version(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                             std::int64_t thread_number, std::int64_t reply_number, std::int64_t version) {
    Caller caller(actor);
    co_return co_await remove_version(state, caller, locator, thread_number, reply_number, version);
}

}  // namespace ops::reply
