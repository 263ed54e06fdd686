/*
 * Runs one thread edit as a fixed sequence on the caller's transaction: the row, the
 * thread-updated event, the mention events, then commit and publish. Events gather in one vector
 * in that order and are handed over with the commit. A failure at the row, the mentions or the
 * commit returns early with its step, while a failed thread-updated event is merely left out.
 */
#include "http_shared/thread_update.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "core/validation.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/publish.hpp"

namespace asio = boost::asio;

namespace http_shared::thread_update {

namespace {

// Old and new thread both pass through here, so the two sets being compared are extracted alike.
core::validation::Mentions mentions_of(const models::RepoThread& t) {
    return core::validation::extract_mentions_from_pair(t.title, t.body);
}

std::unexpected<UpdateFailure> failed(UpdateFailure::Step step, models::DbError error) {
    return std::unexpected(UpdateFailure{step, std::move(error)});
}

}  // namespace

asio::awaitable<std::expected<models::RepoThread, UpdateFailure>> write_thread_update(
    pg::Transaction& tx, const core::state::AppState& state, const models::User& user, const models::Repo& repo,
    const std::optional<models::TeamSlug>& team_slug, const models::RepoThread& before,
    const models::RepoThreadUpdate& change) {
    using Step = UpdateFailure::Step;
    pg::Executor db(tx);
    auto after = co_await models::repo_thread::update(db, before.id, change);
    if (!after) co_return failed(Step::Write, std::move(after.error()));

    std::vector<models::Event> events;
    // Captures by reference, which holds because the task is awaited below while this frame and
    // `after` are alive.
    std::function<event_emit::Task<models::Event>(pg::Executor)> emit = [&](pg::Executor sp) {
        return event_emit::emit_thread_updated(sp, user, repo, *after, team_slug);
    };
    auto updated = co_await event_emit::behind_savepoint(db, emit);
    if (updated) events.push_back(std::move(*updated));
    // Mentions are news only once the thread is out of draft, and then only the names it did not hold before.
    if (after->status != models::RepoThreadStatus::Draft) {
        auto notify = mentions_of(*after);
        // A draft that opens notifies every name it holds. An open thread that named ann and now
        // names ann and bob notifies only bob.
        if (before.status != models::RepoThreadStatus::Draft)
            notify = core::validation::added_mentions(mentions_of(before), notify);
        // The source points into `after`, so the thread may be moved out only at the final return.
        const event_emit::MentionSource source{event_emit::MentionSource::Thread{&*after}};
        auto mentioned = co_await event_emit::emit_mentions(db, user, repo, team_slug, source, notify);
        if (!mentioned) co_return failed(Step::Mentions, std::move(mentioned.error()));
        for (auto& e : *mentioned) events.push_back(std::move(e));
    }
    auto committed = co_await events_server::commit_and_publish(tx, state, std::move(events));
    if (!committed) co_return failed(Step::Commit, std::move(committed.error()));
    co_return std::move(*after);
}

}  // namespace http_shared::thread_update
