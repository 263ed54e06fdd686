/*
 * Finds, creates, changes and deletes the threads of a repository. Each write runs in one unit of
 * work: it opens the repository readable for the caller, judges the caller's right, writes the
 * row, adds the event and commits last, so a refusal on the way returns before anything is
 * committed. The forms taking a User wrap it in a Caller and go through the same path as the
 * Caller forms. Creation has one body behind all its forms, with empty attachments or an empty
 * one-time value where a form has none.
 */
#include "ops/thread.hpp"

#include <limits>
#include <utility>

#include "core/validation.hpp"
#include "events/event_emit.hpp"
#include "ops/text_write.hpp"
#include "ops/unit_of_work.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;

namespace ops::thread {

namespace {

// Title and body are read as a pair, and update uses this for both the old and the new thread, so
// the two sets it compares are made by the same rule.
core::validation::Mentions mentions_of(const models::RepoThread& t) {
    return core::validation::extract_mentions_from_pair(t.title, t.body);
}

}  // namespace

namespace {

// Thread numbers arrive as 64 bits but are looked up as 32. Without this check the cast would
// wrap: 4294967297 would become 1 and reach another thread.
bool fits_i32(std::int64_t n) { return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

asio::awaitable<Result<models::RepoThread>> find(pg::Executor db, models::RepoId repo, std::int64_t number) {
    // A number out of range gets the store's own not-found error, without a query, so the lookup
    // gives one kind of answer for a number no thread can have.
    if (!fits_i32(number)) co_return store_fail(models::DbError::not_found());
    auto thread = co_await models::repo_thread::find_by_number(db, repo, static_cast<std::int32_t>(number));
    if (!thread) co_return store_fail(std::move(thread.error()));
    co_return std::move(*thread);
}

// The same range rule and errors as `find`, but through the locking query. It belongs in the
// transaction that will change the thread, which is why update passes its unit's executor.
asio::awaitable<Result<models::RepoThread>> lock(pg::Executor db, models::RepoId repo, std::int64_t number) {
    if (!fits_i32(number)) co_return store_fail(models::DbError::not_found());
    auto thread = co_await models::repo_thread::lock_by_number(db, repo, static_cast<std::int32_t>(number));
    if (!thread) co_return store_fail(std::move(thread.error()));
    co_return std::move(*thread);
}

// One refusal for creating, changing and deleting, handed to `require` beside the right that was
// judged.
OpError write_refused() { return OpError::forbidden(Reason::ThreadWriteRequired, "Write access to thread required."); }

namespace {

// Gathers the facts about a user and a thread that the access rules take: authorship by comparing
// ids, the staff flag, and whether the repository has a team, which is so when its team id is set.
core::access::ThreadActor thread_actor(const models::Repo& repo, const models::User& actor, const models::RepoThread& thread) {
    return {.is_author = thread.created_by_id == actor.id, .staff = actor.is_staff.value, .team_repo = repo.team_id.has_value()};
}

}  // namespace

// `text` says whether the write gives a title or a body. The rule itself is in core::access; this
// only supplies it with the facts.
core::access::Right write_right(const core::access::Decision& decision, const models::Repo& repo, const models::User& actor,
                                const models::RepoThread& thread, bool text) {
    return core::access::thread_write(decision, thread_actor(repo, actor, thread), text);
}

core::access::Right delete_right(const core::access::Decision& decision, const models::Repo& repo, const models::User& actor,
                                 const models::RepoThread& thread) {
    return core::access::thread_delete(decision, thread_actor(repo, actor, thread));
}

namespace {

// The creation behind the other forms. The thread, its event, its mentions, the form's one-time
// value and its attachments share one unit of work, and the single commit comes at the end.
asio::awaitable<Result<models::RepoThread>> create_with_attachments(const core::state::AppState& state, Caller& caller,
                                                                    const RepoLocator& locator, const CreateInput& input,
                                                                    const Attachments& attachments,
                                                                    const FormOnce<models::RepoThread>& once) {
    using Failed = std::unexpected<OpError>;
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return Failed(std::move(uow.error()));
    auto found = co_await open_readable_for_caller(*uow, locator);
    if (!found) co_return Failed(std::move(found.error()));
    const models::User& actor = *found->actor;
    // `repo` and `team_slug` are references into `found`, so it must stay in place, unmoved, until
    // the function is done with them.
    auto* opened = &found->opened;
    const auto& repo = opened->repo;
    // There is no thread to judge yet, so the right comes from the decision on the repository
    // alone.
    auto allowed = require(core::access::contribute(opened->decision), repo, write_refused());
    if (!allowed) co_return Failed(std::move(allowed.error()));
    if (auto refused = text_refusal(&input.title, &input.body)) co_return Failed(std::move(*refused));

    const models::NewRepoThread values{
        .repo_id = repo.id,
        .title = input.title,
        .body = input.body,
        .kind = input.kind,
        .status = input.status,
        .priority = input.priority,
        .size = input.size,
        .created_by_id = actor.id,
    };
    // The insert gives back a repository as well as the thread, and the event below takes it
    // beside the one opened earlier.
    auto created = co_await models::repo_thread::create_holding_repo(uow->transaction(), values);
    if (!created) co_return Failed(OpError::store(std::move(created.error())));
    auto* thread = &created->thread;
    const auto& team_slug = opened->team_slug;
    uow->in_hand().thread(*thread);
    uow->event(event_emit::held_thread_created(actor, repo, created->repo, *thread, team_slug));
    // A draft notifies nobody until it is taken out of draft.
    if (thread->status != models::RepoThreadStatus::Draft) {
        // The source holds a pointer to the thread inside `created`, which therefore must not be
        // moved from before the mentions are awaited.
        const event_emit::MentionSource source{event_emit::MentionSource::Thread{&*thread}};
        const auto mentions = mentions_of(*thread);
        auto mentioned = co_await uow->mentions(actor, repo, team_slug, source, mentions);
        if (!mentioned) co_return Failed(std::move(mentioned.error()));
    }
    // Noted before the commit, with the stored thread as its result, so a later failure does not
    // leave the value noted for a thread that was not kept.
    auto noted = co_await note_form_once(*uow, actor, once, *thread);
    if (!noted) co_return Failed(std::move(noted.error()));
    // Attachments need the stored thread as their target, so they come after the insert.
    const ops::attachment_ops::AttachmentTarget target{ops::attachment_ops::AttachmentTarget::Thread{*thread}};
    auto written = co_await attach_named(*uow, repo, target, attachments, actor);
    if (!written) co_return Failed(std::move(written.error()));
    // This takes the place of a plain commit and is given what was attached, also when no
    // attachments were named.
    auto committed = co_await commit_attached(*uow, repo, *written);
    if (!committed) co_return Failed(std::move(committed.error()));
    co_return std::move(*thread);
}

}  // namespace

asio::awaitable<Result<models::RepoThread>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                    const RepoLocator& locator, const CreateInput& input,
                                                                    const Attachments& attachments,
                                                                    const FormOnce<models::RepoThread>& once) {
    // The caller lives in this coroutine's frame and is passed by reference, so the inner call
    // must be awaited here; handing its awaitable back unawaited would leave the reference
    // dangling.
    Caller caller(actor);
    co_return co_await create_with_attachments(state, caller, locator, input, attachments, once);
}

asio::awaitable<Result<models::RepoThread>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                    const RepoLocator& locator, const CreateInput& input,
                                                                    const Attachments& attachments) {
    // A named empty value, because the inner coroutine keeps a reference to it while it is
    // suspended.
    const FormOnce<models::RepoThread> none;
    co_return co_await create_with_attachments(state, actor, locator, input, attachments, none);
}

asio::awaitable<Result<models::RepoThread>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                   const CreateInput& input) {
    const Attachments none;
    const FormOnce<models::RepoThread> once;
    auto created = co_await create_with_attachments(state, caller, locator, input, none, once);
    if (!created) co_return fail(std::move(created.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<models::RepoThread>> create(const core::state::AppState& state, const models::User& actor,
                                                   const RepoLocator& locator, const CreateInput& input) {
    Caller caller(actor);
    co_return co_await create(state, caller, locator, input);
}

// Judges the right on the locked thread as it was, then writes, and takes the event and the
// returned thread from the row as stored afterwards.
asio::awaitable<Result<models::RepoThread>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                   std::int64_t number, const models::RepoThreadUpdate& change) {
    using core::validation::text_of;
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto found = co_await open_readable_for_caller(*uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    const models::User& actor = *found->actor;
    auto* opened = &found->opened;
    const auto& repo = opened->repo;
    // An archived repository takes no change of a thread from anybody (its deletion aside): that is its answer
    // before the thread is looked for.
    auto open = require_open(opened->decision, repo);
    if (!open) co_return fail(std::move(open.error()));
    // Locked: the before state the mention rule compares with is the one this update replaces.
    auto before = co_await lock(uow->db(), repo.id, number);
    if (!before) co_return fail(std::move(before.error()));
    // Taken from the change as sent, before equal texts are dropped below: a status change that
    // also resends the same title is still judged as a text write.
    const bool text = change.title.has_value() || change.body.has_value();
    auto right = write_right(opened->decision, repo, actor, *before, text);
    auto allowed = require(right, repo, write_refused());
    if (!allowed) co_return fail(std::move(allowed.error()));
    if (auto refused = text_refusal(text_of(change.title), text_of(change.body))) co_return fail(std::move(*refused));

    // A text given as it is stored changes nothing (a page's form sends both with every change of status),
    // and a change without text leaves the search document alone instead of having it rebuilt.
    models::RepoThreadUpdate stored = change;
    // With a stored title of "Fix login", a change giving "Fix login" and a new status passes on
    // only the status. A title not given stays not given.
    if (stored.title == before->title) stored.title.reset();
    if (stored.body == before->body) stored.body.reset();
    // The update and its event run even when dropping the texts has left nothing to change.
    auto after = co_await models::repo_thread::update(uow->db(), before->id, stored);
    if (!after) co_return store_fail(std::move(after.error()));
    const auto& team_slug = opened->team_slug;
    uow->in_hand().thread(*after);
    uow->event(event_emit::thread_event("thread-updated", actor, repo, *after, team_slug));
    if (after->status != models::RepoThreadStatus::Draft) {
        // A thread leaving draft notifies all its mentions, since none went out while it was a
        // draft. One that was already out narrows them to those added: with ann mentioned before
        // and ann and bob now, only bob is left.
        auto notify = mentions_of(*after);
        if (before->status != models::RepoThreadStatus::Draft) notify = core::validation::added_mentions(mentions_of(*before), notify);
        const event_emit::MentionSource source{event_emit::MentionSource::Thread{&*after}};
        auto mentioned = co_await uow->mentions(actor, repo, team_slug, source, notify);
        if (!mentioned) co_return fail(std::move(mentioned.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*after);
}

asio::awaitable<Result<models::RepoThread>> update(const core::state::AppState& state, const models::User& actor,
                                                   const RepoLocator& locator, std::int64_t number,
                                                   const models::RepoThreadUpdate& change) {
    Caller caller(actor);
    co_return co_await update(state, caller, locator, number, change);
}

// Unlike update, this does not ask that the repository be open, so a thread in an archived one can
// still be deleted by whoever has the right.
asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const RepoLocator& locator, std::int64_t number) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto found = co_await open_readable_for_caller(*uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    const models::User& actor = *found->actor;
    auto* opened = &found->opened;
    const auto& repo = opened->repo;
    // The copy read here serves three steps: the right is judged on it, its id names the row to
    // remove, and the event describes it once the row is gone.
    auto thread = co_await find(uow->db(), repo.id, number);
    if (!thread) co_return fail(std::move(thread.error()));
    auto right = delete_right(opened->decision, repo, actor, *thread);
    auto allowed = require(right, repo, write_refused());
    if (!allowed) co_return fail(std::move(allowed.error()));
    auto removed = co_await models::repo_thread::remove(uow->db(), thread->id);
    if (!removed) co_return store_fail(std::move(removed.error()));
    const auto& team_slug = opened->team_slug;
    uow->event(event_emit::thread_event("thread-deleted", actor, repo, *thread, team_slug));
    // Until this succeeds the deletion is not final, so a failed commit is returned as the error.
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                     std::int64_t number) {
    Caller caller(actor);
    co_return co_await remove(state, caller, locator, number);
}

}  // namespace ops::thread
