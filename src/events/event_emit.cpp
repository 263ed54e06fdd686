/*
 * Builds event rows: for each kind of change it gathers the scopes the event belongs to and a JSON
 * summary, and returns both in a models::NewEvent. Scope lists start from a shared base such as
 * repo_scopes, thread_scopes or pull_scopes and grow through add_scope_once, while add_repo_keys
 * completes the summary of repository events. The builders work only from the objects passed in.
 * Storing is left to emit_reply, which the three reply emitters share, and to the emitter given to
 * behind_savepoint. The held variants first build the ordinary row and then set held_repo_confines
 * from state the caller holds.
 */
#include "events/event_emit.hpp"

#include "base/time.hpp"
#include "db/enums.hpp"
#include "db/event_confinement.hpp"

namespace event_emit {
namespace {

namespace json = boost::json;
using models::EventScope;

// True for exactly 40 zeros, the id Git gives for the missing side of a reference update. An empty
// string or a run of zeros of another length is false, so push_event_kind then treats the id as an
// ordinary one.
bool all_zeros(std::string_view oid) { return oid.size() == 40 && oid.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

// People are added after the repository scopes, each user once: with actor 7, thread creator 5 and
// parent author 7, the user scopes are 7 and then 5. Without a parent author the last step is
// skipped.
models::NewEvent reply_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoThread& thread,
                             const models::RepoThreadReply& reply, const std::optional<models::TeamSlug>& team_slug,
                             std::optional<models::UserId> parent_author) {
    auto scopes = thread_scopes(repo, thread.id);
    models::add_scope_once(scopes, EventScope::user(actor.id));
    models::add_scope_once(scopes, EventScope::user(thread.created_by_id));
    if (parent_author) models::add_scope_once(scopes, EventScope::user(*parent_author));
    json::object summary;
    summary["thread_number"] = thread.number;
    summary["reply_number"] = reply.number;
    summary["reply_version"] = reply.version;
    summary["reply_kind"] = models::word(reply.kind);
    add_repo_keys(summary, repo, team_slug, actor.username.value);
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

// Unlike reply_event, this adds no scope for the thread's creator, so when user 7 changes a thread
// of user 5 the only user scope is 7.
models::NewEvent thread_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoThread& thread,
                              const std::optional<models::TeamSlug>& team_slug) {
    auto scopes = thread_scopes(repo, thread.id);
    models::add_scope_once(scopes, EventScope::user(actor.id));
    json::object summary;
    summary["thread_number"] = thread.number;
    summary["thread_title"] = thread.title;
    add_repo_keys(summary, repo, team_slug, actor.username.value);
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

namespace {

// The kind is taken by value, so the coroutine owns the string made from a wrapper's literal. The
// actor, repository, thread, reply and slug are references, and the row is built only once the
// awaitable runs, so the caller must keep them alive until the await is over.
Task<models::Event> emit_reply(pg::Executor db, std::string kind, const models::User& actor, const models::Repo& repo,
                               const models::RepoThread& thread, const models::RepoThreadReply& reply,
                               const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author) {
    co_return co_await models::event::insert_event(db, reply_event(std::move(kind), actor, repo, thread, reply, team_slug, parent_author));
}

}  // namespace

// The summary has only the shared repository keys: the event tells that the repository changed,
// not which field did.
models::NewEvent repo_event(std::string kind, const models::User& actor, const models::Repo& repo,
                            const std::optional<models::TeamSlug>& team_slug) {
    auto scopes = repo_scopes(repo);
    models::add_scope_once(scopes, EventScope::user(actor.id));
    json::object summary;
    add_repo_keys(summary, repo, team_slug, actor.username.value);
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

models::NewEvent held_repo_event(std::string kind, const models::User& actor, const models::Repo& repo,
                                 const std::optional<models::TeamSlug>& team_slug) {
    auto event = repo_event(std::move(kind), actor, repo, team_slug);
    // The flag is the negation of the rule: true when this standing does not let every reader in.
    // It is set in both cases, whereas repo_event leaves the field at its default.
    event.held_repo_confines = !models::event_confinement::repo_lets_every_reader_in({repo.visibility, repo.status, repo.is_active});
    return event;
}

models::NewEvent held_thread_created(const models::User& actor, const models::Repo& repo, const models::RepoStanding& locked,
                                     const models::RepoThread& thread, const std::optional<models::TeamSlug>& team_slug) {
    auto event = thread_event("thread-created", actor, repo, thread, team_slug);
    // The answer comes from the standing read under the lock, not from `repo`, which supplies only
    // the scopes and the summary here.
    event.held_repo_confines = !models::event_confinement::repo_lets_every_reader_in(locked);
    return event;
}

models::NewEvent held_pull_created(const models::User& actor, const models::Repo& repo, const models::RepoStanding& locked,
                                   const models::RepoPull& pull, const std::optional<models::TeamSlug>& team_slug) {
    auto event = pull_event("pull-created", actor, repo, pull, team_slug);
    // Both the repository and the pull must let every reader in for the flag to be false. An open
    // repository with a pull that is not open gives !(true && false), which is true.
    event.held_repo_confines = !(models::event_confinement::repo_lets_every_reader_in(locked) &&
                                 models::event_confinement::pull_lets_every_reader_in(pull.visibility));
    return event;
}

// Changes only the flag of an event already built, replacing whatever it held. With no pull the
// second condition counts as met, so the repository alone decides; the `!pull` test also has to
// come before the dereference.
void give_held_confinement(models::NewEvent& event, const models::RepoStanding& repo, std::optional<models::RepoPullVisibility> pull) {
    event.held_repo_confines = !(models::event_confinement::repo_lets_every_reader_in(repo) &&
                                 (!pull || models::event_confinement::pull_lets_every_reader_in(*pull)));
}

// No repository is involved, so the summary is filled directly and has no repository keys, not
// even null ones.
models::NewEvent team_event(std::string kind, const models::User& actor, const models::Team& team) {
    std::vector<EventScope> scopes{EventScope::team(team.id)};
    models::add_scope_once(scopes, EventScope::user(actor.id));
    json::object summary;
    summary["team_slug"] = team.slug.value;
    summary["actor_username"] = actor.username.value;
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

models::NewEvent member_event(std::string kind, const models::User& actor, const models::TeamRow& team, const models::User& member,
                              std::optional<models::TeamMemberRole> role) {
    std::vector<EventScope> scopes{EventScope::team(team.id)};
    models::add_scope_once(scopes, EventScope::user(actor.id));
    models::add_scope_once(scopes, EventScope::user(member.id));
    json::object summary;
    summary["team_slug"] = team.slug.value;
    summary["target_username"] = member.username.value;
    // Without a role the key is left out altogether, not set to null as the absent values in
    // add_repo_keys are. A consumer has to test for its presence.
    if (role) summary["role"] = models::word(*role);
    summary["actor_username"] = actor.username.value;
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

// The slug follows the `team_slug` argument but the owner follows repo.team_id, so callers must
// pass a slug exactly when the repository has a team. A personal repository "notes" of "ana" gives
// repo_slug "notes", team_slug null and owner_username "ana". All four keys are written in either
// case, so consumers can rely on finding them.
void add_repo_keys(json::object& summary, const models::Repo& repo, const std::optional<models::TeamSlug>& team_slug,
                   std::string_view actor_username) {
    summary["repo_slug"] = repo.slug;
    summary["team_slug"] = team_slug ? json::value(team_slug->value) : json::value(nullptr);
    summary["owner_username"] = repo.team_id ? json::value(nullptr) : json::value(repo.created_by_username.value);
    summary["actor_username"] = actor_username;
}

std::vector<EventScope> repo_scopes(const models::Repo& repo) {
    std::vector<EventScope> scopes{EventScope::repo(repo.id)};
    if (repo.team_id) scopes.push_back(EventScope::team(*repo.team_id));
    return scopes;
}

// The thread's scope is made from both ids, so `repo` must be the repository the thread belongs
// to; that is not checked here.
std::vector<EventScope> thread_scopes(const models::Repo& repo, models::RepoThreadId thread) {
    std::vector<EventScope> scopes{EventScope::repo(repo.id), EventScope::thread(repo.id, thread)};
    if (repo.team_id) scopes.push_back(EventScope::team(*repo.team_id));
    return scopes;
}

// For pull 9 of repository 3, owned by team 2, with actor 7, the result is pull (3, 9), repository
// 3, team 2, user 7. If the pull is private, repository 3 is missing and the rest stays. The
// visibility comes in separately from the id, so both must be taken from the same pull.
std::vector<EventScope> pull_scopes(const models::Repo& repo, models::RepoPullId pull, models::RepoPullVisibility visibility,
                                    models::UserId actor) {
    std::vector<EventScope> scopes{EventScope::pull(repo.id, pull)};
    // A private pull stays out of the repository's stream; its own, team and user scopes still carry it.
    if (visibility != models::RepoPullVisibility::Private) scopes.push_back(EventScope::repo(repo.id));
    if (repo.team_id) scopes.push_back(EventScope::team(*repo.team_id));
    models::add_scope_once(scopes, EventScope::user(actor));
    return scopes;
}

// Title and references are copied as they stand in `pull` at the call, so a later change of the
// pull does not alter the event.
json::object pull_summary(const models::Repo& repo, const models::RepoPull& pull, const std::optional<models::TeamSlug>& team_slug,
                          std::string_view actor_username) {
    json::object s;
    s["pull_number"] = pull.number;
    s["pull_title"] = pull.title;
    s["source_ref"] = pull.source_ref;
    s["target_ref"] = pull.target_ref;
    add_repo_keys(s, repo, team_slug, actor_username);
    return s;
}

// Sets the pull's keys itself instead of calling pull_summary. A key added there does not reach
// review events unless it is added here too.
json::object pull_review_summary(const models::Repo& repo, const models::RepoPull& pull, const models::RepoPullReview& review,
                                 const std::optional<models::TeamSlug>& team_slug, std::string_view actor_username) {
    json::object s;
    s["pull_number"] = pull.number;
    s["pull_title"] = pull.title;
    s["review_uuid"] = review.uuid.to_string();
    s["review_status"] = models::word(review.status);
    s["source_ref"] = pull.source_ref;
    s["target_ref"] = pull.target_ref;
    add_repo_keys(s, repo, team_slug, actor_username);
    return s;
}

// The summary has the same keys for every target, with null where one does not apply. For reply 3
// of thread 12, target_kind is "reply", thread_number 12, reply_number 3, and pull_number and
// review_uuid are null. The pointers inside the target are followed without a test, so they must
// not be null.
json::object attachment_summary(const models::Repo& repo, const std::optional<models::TeamSlug>& team_slug, const AttachmentTarget& target,
                                const models::FileUpload& upload, std::string_view actor_username) {
    json::object s;
    json::value thread_number = nullptr, reply_number = nullptr, pull_number = nullptr, review_uuid = nullptr;
    std::string_view target_kind;
    if (const auto* t = std::get_if<AttachmentTarget::Thread>(&target.value)) {
        target_kind = "thread";
        thread_number = t->thread->number;
    } else if (const auto* r = std::get_if<AttachmentTarget::Reply>(&target.value)) {
        target_kind = "reply";
        thread_number = r->thread->number;
        reply_number = r->reply->number;
    } else if (const auto* p = std::get_if<AttachmentTarget::Pull>(&target.value)) {
        target_kind = "pull";
        pull_number = p->pull->number;
    } else {
        // Review is what remains after the three tests above. A further alternative in the variant
        // would also end up here and make std::get throw, so it needs its own branch first.
        const auto& v = std::get<AttachmentTarget::Review>(target.value);
        target_kind = "review";
        pull_number = v.pull->number;
        review_uuid = json::value(v.review->uuid.to_string());
    }
    s["target_kind"] = target_kind;
    s["thread_number"] = thread_number;
    s["reply_number"] = reply_number;
    s["pull_number"] = pull_number;
    s["review_uuid"] = review_uuid;
    s["upload_uuid"] = upload.uuid.to_string();
    s["filename"] = upload.filename;
    add_repo_keys(s, repo, team_slug, actor_username);
    return s;
}

// The narrowest owner wins: repository, then team, then creator. For a repository timer the team
// scope comes from the repository's team_id, and the timer's own team_id is not consulted. The
// creator is added only when the timer has neither a repository nor a team.
std::vector<EventScope> timer_scopes(const models::Timer& timer, const models::Repo* repo) {
    if (timer.repo_id) {
        if (!repo) return {};
        return repo_scopes(*repo);
    }
    if (timer.team_id) return {EventScope::team(*timer.team_id)};
    return {EventScope::user(timer.created_by_id)};
}

// The repository may be absent, so the shared keys are written here instead of through
// add_repo_keys. `due` is the time this firing was planned for, as the caller gives it; no clock
// is read.
json::object timer_fired_summary(const models::Timer& timer, std::string_view actor_username, const models::Repo* repo,
                                 const std::optional<models::TeamSlug>& team_slug, models::DateTime due) {
    json::object s;
    s["timer_uuid"] = timer.uuid.to_string();
    s["message"] = timer.message;
    s["schedule_kind"] = models::word(timer.schedule_kind);
    // Tests the ids in the same order as timer_scopes, so the two agree. It looks at the timer and
    // not at the pointer: a repository timer passed without its repository still reads "repo",
    // with a null repo_slug.
    s["timer_scope"] = timer.repo_id ? "repo" : timer.team_id ? "team" : "user";
    s["scheduled_for"] = base::time::format_rfc3339(due.value, base::time::Fraction::Fewest, base::time::Zone::PlusZero);
    s["repo_slug"] = repo ? json::value(repo->slug) : json::value(nullptr);
    // The condition groups as (repo && !repo->team_id), so a missing repository gives null before
    // anything is read through the pointer.
    s["owner_username"] = repo && !repo->team_id ? json::value(repo->created_by_username.value) : json::value(nullptr);
    s["team_slug"] = team_slug ? json::value(team_slug->value) : json::value(nullptr);
    s["actor_username"] = actor_username;
    return s;
}

// For branches a zero old id is tested first, so creation wins over the other kinds, and `forced`
// matters only when both ids are real. Tags have two kinds: any update with a nonzero new id
// counts as created, and `forced` is ignored. The returned views point to literals and stay valid
// after the arguments are gone.
std::string_view push_event_kind(std::string_view ref_name, std::string_view old_oid, std::string_view new_oid, bool forced) {
    if (ref_name.starts_with("refs/heads/")) {
        if (all_zeros(old_oid)) return "repo-branch-created";
        if (all_zeros(new_oid)) return "repo-branch-deleted";
        return forced ? "repo-branch-force-pushed" : "repo-branch-pushed";
    }
    if (ref_name.starts_with("refs/tags/")) return all_zeros(new_oid) ? "repo-tag-deleted" : "repo-tag-created";
    // A name under neither prefix, such as "refs/notes/x", takes the plain push kind whatever its
    // ids are.
    return "repo-branch-pushed";
}

Task<models::Event> emit_reply_created(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                       const models::RepoThread& thread, const models::RepoThreadReply& reply,
                                       const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author) {
    return emit_reply(db, "reply-created", actor, repo, thread, reply, team_slug, parent_author);
}

// The reply's number, version and kind come from the object passed in and are not queried here, so
// the caller must load the reply before deleting its row.
Task<models::Event> emit_reply_deleted(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                       const models::RepoThread& thread, const models::RepoThreadReply& reply,
                                       const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author) {
    return emit_reply(db, "reply-deleted", actor, repo, thread, reply, team_slug, parent_author);
}

Task<models::Event> emit_reply_updated(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                       const models::RepoThread& thread, const models::RepoThreadReply& reply,
                                       const std::optional<models::TeamSlug>& team_slug, std::optional<models::UserId> parent_author) {
    return emit_reply(db, "reply-updated", actor, repo, thread, reply, team_slug, parent_author);
}

// The pull's visibility as passed decides the repository scope for every kind: a pull that has
// just become private must be passed with its new visibility to keep the update out of that
// stream.
models::NewEvent pull_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoPull& pull,
                            const std::optional<models::TeamSlug>& team_slug) {
    auto scopes = pull_scopes(repo, pull.id, pull.visibility, actor.id);
    // Nothing to add for a creation: its actor is the author.
    models::add_scope_once(scopes, EventScope::user(pull.created_by_id));
    auto summary = pull_summary(repo, pull, team_slug, actor.username.value);
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

models::NewEvent pull_review_event(std::string kind, const models::User& actor, const models::Repo& repo, const models::RepoPull& pull,
                                   const models::RepoPullReview& review, const std::optional<models::TeamSlug>& team_slug) {
    auto scopes = pull_scopes(repo, pull.id, pull.visibility, actor.id);
    models::add_scope_once(scopes, EventScope::user(pull.created_by_id));
    // The review's author may be neither the actor nor the pull's author, and would otherwise have
    // no scope on a deletion. The test must stay above the return, where `kind` is moved away.
    if (kind == "pull-review-deleted") models::add_scope_once(scopes, EventScope::user(review.created_by_id));
    auto summary = pull_review_summary(repo, pull, review, team_slug, actor.username.value);
    return models::NewEvent{std::move(kind), actor.id, std::move(scopes), std::move(summary)};
}

// The kind is derived from the same ids that go into the summary, so the two cannot disagree. For
// "refs/heads/main" with a zero old id it is "repo-branch-created".
models::NewEvent ref_update_event(const models::User& actor, const models::Repo& repo, const std::string& ref_name,
                                  const std::string& old_oid, const std::string& new_oid, bool forced,
                                  const std::optional<models::TeamSlug>& team_slug) {
    auto scopes = repo_scopes(repo);
    models::add_scope_once(scopes, EventScope::user(actor.id));
    json::object summary;
    summary["ref_name"] = ref_name;
    summary["old_oid"] = old_oid;
    summary["new_oid"] = new_oid;
    add_repo_keys(summary, repo, team_slug, actor.username.value);
    return models::NewEvent{std::string(push_event_kind(ref_name, old_oid, new_oid, forced)), actor.id, std::move(scopes),
                            std::move(summary)};
}

// `branch` is the short name: "main" becomes "refs/heads/main", and a full reference name would
// get the prefix twice. The `forced` argument has no effect on the result, since the kind is
// replaced below.
models::NewEvent branch_pushed_event(const models::User& actor, const models::Repo& repo, const std::string& branch,
                                     const std::string& old_oid, const std::string& new_oid,
                                     const std::optional<models::TeamSlug>& team_slug) {
    auto event = ref_update_event(actor, repo, "refs/heads/" + branch, old_oid, new_oid, false, team_slug);
    // A merge moves an existing branch forward: always a push, whatever the old id reads.
    event.kind = "repo-branch-pushed";
    return event;
}

// A failure to open the savepoint, to store or to release gives the same empty result, and the
// error itself is dropped. `emit` is held by value, so a lambda's captures live as long as the
// coroutine, but whatever they refer to must outlive the await.
boost::asio::awaitable<std::optional<models::Event>> behind_savepoint(pg::Executor tx,
                                                                      std::function<Task<models::Event>(pg::Executor)> emit) {
    auto savepoint = co_await tx.begin();
    if (!savepoint) co_return std::nullopt;
    // The emitter must work through this executor and not through the outer one it may have
    // captured; that is what puts its insert behind the savepoint.
    pg::Executor inner(*savepoint);
    auto stored = co_await emit(inner);
    if (!stored) co_return std::nullopt;
    // The event is handed back only after the savepoint is released. The outer transaction can
    // still roll back, so the result is not yet final.
    auto released = co_await savepoint->commit();
    if (!released) co_return std::nullopt;
    co_return std::move(*stored);
}

// The changed account comes first and the actor follows only if different: user 1 editing user 5
// gives 5, 1, while user 5 editing themselves gives just 5. The summary names the target alone, as
// `target` reads at the call.
models::NewEvent user_updated_event(const models::User& actor, const models::User& target) {
    std::vector<EventScope> scopes{EventScope::user(target.id)};
    if (actor.id != target.id) scopes.push_back(EventScope::user(actor.id));
    json::object summary;
    summary["username"] = target.username.value;
    return models::NewEvent{"user-updated", actor.id, std::move(scopes), std::move(summary)};
}

// The account's own id is the only scope, so `user` must be the row as created, with its id
// assigned.
models::NewEvent user_created_event(const models::User& user) {
    json::object summary;
    summary["username"] = user.username.value;
    return models::NewEvent{"user-created", std::nullopt, {EventScope::user(user.id)}, std::move(summary)};
}

}  // namespace event_emit
