/*
 * Judges the stored events of changed repositories, on two paths that share judge_noted: a writer
 * calls for its one repository after its change, and a loop takes up what is still noted, a
 * bounded number of repositories each period.
 */
#include "ops/event_confinement_pass.hpp"

#include <expected>
#include <string>

#include "base/log.hpp"
#include "db/event_confinement.hpp"
#include "ops/timers/firing.hpp"

namespace ops::event_confinement_pass {

namespace {

// Repositories taken in one period; more wait for the next.
constexpr std::int64_t kReposAPeriod = 16;

}  // namespace

boost::asio::awaitable<void> judge_after_change(const core::state::AppState& state, models::RepoId repo) {
    auto judged = co_await models::event_confinement::judge_noted(*state.db, repo.value);
    // The caller gets no result, because its change is committed already and must not be answered
    // as failed.
    if (!judged)
        VOSKARN_WARN("judging the events of a changed repository failed repo_id={} error={}", repo.value, judged.error().message());
}

boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period) {
    // Refers to the coroutine's own copy of the state, which lives as long as the loop awaited
    // below.
    auto tick = [&state]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto noted = co_await models::event_confinement::noted_repos(*state.db, kReposAPeriod);
        if (!noted) co_return std::unexpected("database error: " + noted.error().message());
        for (const auto repo : *noted) {
            auto judged = co_await models::event_confinement::judge_noted(*state.db, repo);
            // The first failure ends this round; the repositories after it are not tried until a
            // later one.
            if (!judged) co_return std::unexpected("database error: " + judged.error().message());
        }
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, VOSKARN_LOG_SITE, "judging the events of changed repositories failed", tick);
}

}  // namespace ops::event_confinement_pass
