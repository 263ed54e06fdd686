#include "ops/unit_of_work.hpp"

#include "state/app_state.hpp"
#include "events/publish.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace ops {

asio::awaitable<Result<UnitOfWork>> UnitOfWork::begin(const core::state::AppState& state) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return fail(OpError::store(std::move(tx.error()), OpError::Stage::Connect));
    co_return UnitOfWork(state, std::move(*tx));
}

asio::awaitable<Result<UnitOfWork>> UnitOfWork::begin_on(const core::state::AppState& state, pg::Session& session) {
    auto tx = co_await pg::Executor(session).begin();
    if (!tx) co_return fail(OpError::store(std::move(tx.error()), OpError::Stage::Connect));
    co_return UnitOfWork(state, std::move(*tx));
}

asio::awaitable<Result<UnitOfWork>> UnitOfWork::begin(const core::state::AppState& state, Caller& caller) {
    auto uow = co_await begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    if (caller.token_ && !caller.refused_) {
        auto pending = models::api_token::find_by_token_later(uow->db(), *caller.token_);
        if (!pending) co_return store_fail(std::move(pending.error()));
        caller.pending_.emplace(std::move(*pending));
    }
    uow->caller_ = &caller;
    co_return std::move(*uow);
}

namespace {

constexpr const char* kNothing = R"sql(-- no parameters
select)sql";

}  // namespace

asio::awaitable<Result<const models::User*>> UnitOfWork::actor() {
    if (!caller_) co_return fail(OpError::internal(Reason::Internal, "An internal error occurred."));
    if (caller_->user_) co_return caller_->user_;
    if (caller_->refused_ || !caller_->pending_) co_return co_await caller_->judge_alone(db());
    if (!caller_->pending_->answered()) {
        // Nothing went out since the begin: the lookup goes in a round of its own.
        auto sent = co_await db().execute(kNothing);
        if (!sent && !caller_->pending_->answered()) co_return store_fail(models::db_error(std::move(sent.error())));
    }
    auto token = caller_->pending_->take();
    caller_->pending_.reset();
    co_return co_await caller_->judge(db(), std::move(token));
}

asio::awaitable<void> UnitOfWork::event(const std::string& kind, const Emit& emit) {
    auto savepoint = co_await db().begin();
    if (!savepoint) {
        VOSKARN_WARN("could not store an event kind={} error={}", kind, savepoint.error().message);
        co_return;
    }
    auto stored = co_await emit(pg::Executor(*savepoint));
    if (!stored) {
        VOSKARN_WARN("could not store an event kind={} error={}", kind, stored.error().message());
        co_return;
    }
    auto released = co_await savepoint->commit();
    if (!released) {
        VOSKARN_WARN("could not store an event kind={} error={}", kind, released.error().message);
        co_return;
    }
    events_.push_back({std::move(*stored), std::nullopt, {}});
}

void UnitOfWork::event(const models::NewEvent& event) {
    auto pending = models::event::insert_event_later(db(), event);
    if (!pending) {
        VOSKARN_WARN("could not store an event kind={} error={}", event.kind, pending.error().message());
        return;
    }
    events_.push_back({std::nullopt, std::move(*pending), event.kind});
}

asio::awaitable<Result<void>> UnitOfWork::mentions(const models::User& actor, const models::Repo& repo,
                                                   const std::optional<models::TeamSlug>& team_slug,
                                                   const event_emit::MentionSource& source, const core::validation::Mentions& mentions) {
    auto stored = co_await event_emit::emit_mentions(db(), actor, repo, team_slug, source, mentions);
    if (!stored) co_return store_fail(std::move(stored.error()));
    add_events(std::move(*stored));
    co_return Result<void>{};
}

void UnitOfWork::add_events(std::vector<models::Event> events) {
    for (auto& e : events) events_.push_back({std::move(e), std::nullopt, {}});
}

std::vector<models::Event> UnitOfWork::take_stored(bool keep) {
    // Once taken, a row stays taken: the render ahead of the COMMIT's answer and the publication after it read
    // the same events, and an event that could not be stored is told once.
    std::erase_if(events_, [](Slot& slot) {
        if (!slot.pending) return false;
        auto stored = slot.pending->take();
        slot.pending.reset();
        if (!stored) {
            VOSKARN_WARN("could not store an event kind={} error={}", slot.kind, stored.error().message());
            return true;
        }
        slot.stored = std::move(*stored);
        return false;
    });
    std::vector<models::Event> out;
    out.reserve(events_.size());
    for (auto& slot : events_) out.push_back(keep ? *slot.stored : std::move(*slot.stored));
    if (!keep) events_.clear();
    return out;
}

asio::awaitable<Result<void>> UnitOfWork::commit() {
    if (caller_ && !caller_->user_) {
        auto judged = co_await actor();
        if (!judged) co_return fail(std::move(judged.error()));
    }
    // The caller acts in the change's own events: held, unless the change held a newer row of it.
    if (caller_ && caller_->user_) in_hand_.user_once(*caller_->user_);
    // What publishing the events reads goes out with the COMMIT: the answer waits for no round after it.
    std::vector<const models::Event*> named;
    named.reserve(events_.size());
    for (const auto& slot : events_) named.push_back(slot.stored ? &*slot.stored : &slot.pending->sent());
    auto prefetch = events_server::Prefetch::ask(*state_, db(), named, in_hand_);
    // While streams wait, the events are rendered as soon as their rows and the read are answered, ahead of
    // the COMMIT's own answer: the render overlaps the commit's flush to the disk, and the commit is followed by
    // the hand-over alone.
    std::function<void()> ahead;
    if (prefetch.renders_ahead(events_.size()))
        ahead = [this, &prefetch] {
            // A failure here costs only the render ahead: the publication renders after the commit.
            try {
                prefetch.render_ahead(*state_, take_stored(true), in_hand_);
            } catch (...) {}
        };
    auto committed = co_await tx_.commit(std::move(ahead));
    if (!committed) {
        events_.clear();
        co_return fail(OpError::store(models::db_error(std::move(committed.error())), OpError::Stage::Commit));
    }
    auto events = take_stored(false);
    // On the live streams before the write answers: what it reads went out with the COMMIT, so this is the
    // render and the hand-over alone.
    co_await events_server::publish(*state_, std::move(events), std::move(in_hand_), std::move(prefetch));
    co_return Result<void>{};
}

namespace {

constexpr const char* kSnapshot = R"sql(-- no parameters
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY)sql";

}  // namespace

asio::awaitable<Result<ReadSnapshot>> ReadSnapshot::begin(const core::state::AppState& state) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return fail(OpError::store(std::move(tx.error()), OpError::Stage::Connect));
    auto set = co_await pg::Executor(*tx).execute(kSnapshot);
    if (!set) co_return fail(OpError::store(std::move(set.error()), OpError::Stage::Connect));
    co_return ReadSnapshot(std::move(*tx));
}

asio::awaitable<Result<void>> ReadSnapshot::end() {
    auto done = co_await tx_.commit();
    if (!done) co_return fail(OpError::store(std::move(done.error()), OpError::Stage::Commit));
    co_return Result<void>{};
}

}  // namespace ops
