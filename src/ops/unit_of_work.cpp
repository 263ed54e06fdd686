#include "ops/unit_of_work.hpp"

#include "core/state.hpp"
#include "events/publish.hpp"

namespace asio = boost::asio;

namespace ops {

asio::awaitable<Result<UnitOfWork>> UnitOfWork::begin(const core::state::AppState& state) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return fail(OpError::store(std::move(tx.error()), OpError::Stage::Connect));
    co_return UnitOfWork(state, std::move(*tx));
}

asio::awaitable<void> UnitOfWork::event(const Emit& emit) {
    auto stored = co_await event_emit::behind_savepoint(db(), emit);
    if (stored) events_.push_back(std::move(*stored));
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
    for (auto& e : events) events_.push_back(std::move(e));
}

asio::awaitable<Result<void>> UnitOfWork::commit() {
    auto committed = co_await events_server::commit_and_publish(tx_, *state_, std::move(events_), in_hand_);
    events_.clear();
    if (!committed) co_return fail(OpError::store(std::move(committed.error()), OpError::Stage::Commit));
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
