#include "ops/test_step.hpp"
#include "ops/push_finish.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/repo_dir.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/libgit2.hpp"
#include "git/protocol/receive_pack.hpp"
#include "ops/push_followups.hpp"
#include "ops/timers/firing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_marks.hpp"

namespace ops::push {

namespace asio = boost::asio;
using models::push_intent::PushIntent;

namespace {

// Repositories taken in one pass; more wait for the next.
constexpr std::int64_t kReposAPass = 100;

// The wait before a push whose events could not be stored is tried again, doubled after each failure up to the
// longest.
constexpr std::chrono::seconds kFirstWait{30};
constexpr std::chrono::seconds kLongestWait{3600};

struct Judged {
    PushIntent intent;
    std::vector<UpdatedRef> moved;
};

// Whether this server's pass is to finish `intent` now: its server has ended, no live server's pass took it, and
// it is not put off.
bool to_finish(const PushIntent& intent, const std::string& own_server) {
    // A row kept by no server (stored from outside a server) has nobody to wait for; a server has ended once the
    // lease's renewal has learned so from the database.
    const auto ended = runtime::server_marks::known_ended();
    auto gone = [&](const std::string& mark) { return mark.empty() || (mark != own_server && ended(mark)); };
    return gone(intent.server_id) && intent.due && (intent.claimed_by == own_server || gone(intent.claimed_by));
}

// Whether `intent` is a push of this server's own whose events it failed to store (put_off_events) and that is
// due again: this server's pass tries it, as it tries those of ended servers. A push still under way has
// failed nothing: it is its own push's, never the pass's.
bool handed_over(const PushIntent& intent, const std::string& own_server) {
    return intent.server_id == own_server && intent.failed_attempts > 0 && intent.due &&
           (intent.claimed_by.empty() || intent.claimed_by == own_server);
}

bool to_try(const PushIntent& intent, const std::string& own_server) {
    return to_finish(intent, own_server) || handed_over(intent, own_server);
}

// The pushes of one repository that can be judged now, newest first, each with the commands that moved. A push
// whose server runs is left to that server; one that names a reference a later push not yet finished names
// waits for that push's note. Blocking.
std::expected<std::vector<Judged>, std::string> judge(const std::string& dir, const std::string& own_server,
                                                      std::vector<PushIntent> intents) {
    std::vector<Judged> out;
    std::set<std::string> awaited;
    git::RepoPtr repo;
    for (auto& intent : intents) {
        bool free = true;
        for (const auto& c : intent.commands) free = free && !awaited.contains(c.name);
        for (const auto& c : intent.commands) awaited.insert(c.name);
        if (!free) continue;
        if (!to_try(intent, own_server)) continue;
        if (!repo) {
            auto opened = git::open_bare_checked(dir);
            if (!opened)
                return std::unexpected(opened.error() == git::OpenFault::Missing ? "the repository's directory is missing"
                                                                                 : git::last_error_text());
            repo = std::move(*opened);
        }
        std::vector<git::protocol::v1::ReceiveCommand> commands;
        std::vector<std::optional<git::Oid>> held_after;
        commands.reserve(intent.commands.size());
        for (const auto& c : intent.commands) {
            auto old_id = git::Oid::from_hex(c.old_oid);
            auto new_id = git::Oid::from_hex(c.new_oid);
            if (!old_id || !new_id) return std::unexpected("a command's id does not read: " + c.name);
            commands.push_back({c.name, *old_id, *new_id});
            std::optional<git::Oid> seen;
            if (c.seen_oid) {
                auto read = git::Oid::from_hex(*c.seen_oid);
                if (!read) return std::unexpected("a command's note does not read: " + c.name);
                seen = *read;
            }
            held_after.push_back(seen);
        }
        auto moved = git::protocol::v1::updates_in_place(repo.get(), commands, held_after);
        if (!moved) return std::unexpected(std::move(moved.error()));
        out.push_back(Judged{std::move(intent), std::move(*moved)});
    }
    return out;
}

// Puts off each of `intents` that a pass failed to finish at `step`, ever longer, so that it costs the passes
// nothing meanwhile: told at its first failure alone.
// A failure that may pass is told at warn, one that will not at error.
asio::awaitable<void> put_off(const core::state::AppState& state, const std::vector<PushIntent>& intents, const char* step,
                              const std::string& error, bool passing = false) {
    for (const auto& i : intents) {
        auto failures = co_await models::push_intent::put_off(pg::Executor(state.db), i.id, i.pulls_seen_to, kFirstWait, kLongestWait);
        if ((!failures || *failures == 1) && passing)
            VOSKARN_WARN("could not finish a push cut off step={} repo_id={} push_intent_id={} error={}{}", step, i.repo_id.value,
                         i.id.value, error, failures ? "; tried again later" : "; not put off: " + failures.error().message());
        else if (!failures || *failures == 1)
            VOSKARN_ERROR("could not finish a push cut off step={} repo_id={} push_intent_id={} error={}{}", step, i.repo_id.value,
                          i.id.value, error, failures ? "; tried again later" : "; not put off: " + failures.error().message());
        else
            VOSKARN_DEBUG("could not finish a push cut off, again step={} repo_id={} push_intent_id={} failures={} error={}", step,
                          i.repo_id.value, i.id.value, *failures, error);
    }
}

// Judges the pushes of one repository under its push lock, then finishes each judged one as its push would
// have. Logs its failures.
asio::awaitable<void> finish_repo(const core::state::AppState& state, models::RepoId repo_id) {
    auto failed = [repo_id](std::string_view step, const std::string& error) {
        VOSKARN_ERROR("could not finish a push cut off step={} repo_id={} error={}", step, repo_id.value, error);
    };
    pg::Executor db(state.db);
    // This server's id as the pass begins: should it enroll anew meanwhile, the pass judges as the old one did.
    const std::string own = runtime::server_marks::own_id();
    auto repo = co_await models::repo::find_by_id(db, repo_id);
    if (!repo) {
        failed("repo", repo.error().message());
        co_return;
    }
    const std::string dir = core::repo_dir_path(state.repos_dir, repo->uuid).string();
    std::vector<Judged> judged;
    {
        // The lock is held while the references are read: no push of the repository moves one meanwhile.
        auto tx = co_await db.begin();
        if (!tx) {
            failed("begin", tx.error().message);
            co_return;
        }
        auto intents = co_await models::push_intent::read_repo_held(pg::Executor(*tx), repo_id);
        if (!intents) {
            failed("read", intents.error().message());
            co_return;
        }
        // What this pass is to finish, put off should the repository's references not be read.
        std::vector<PushIntent> tried;
        for (const auto& i : *intents)
            if (to_try(i, own)) tried.push_back(i);
        std::expected<std::vector<Judged>, std::string> found = std::unexpected(std::string("the task did not run"));
        // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
        auto task = [&] { return judge(dir, own, std::move(*intents)); };
        try {
            found = co_await runtime::run_blocking(task);
        } catch (const std::exception& e) { found = std::unexpected(std::string(e.what())); }
        auto ended = co_await tx->rollback();
        (void)ended;
        if (!found) {
            const char* step = "refs";
            co_await put_off(state, tried, step, found.error());
            co_return;
        }
        judged = std::move(*found);
    }
    std::optional<models::Team> team;
    if (repo->team_id && !judged.empty()) {
        auto got = co_await models::team::find_by_id(db, *repo->team_id);
        if (!got) {
            failed("team", got.error().message());
            co_return;
        }
        team = std::move(*got);
    }
    for (const auto& j : judged) {
        auto pusher = co_await models::user::find_by_id(db, j.intent.pusher_id);
        if (!pusher) {
            failed("pusher", pusher.error().message());
            continue;
        }
        // Only the pass that takes the push runs what follows from it; one that another pass took since it was
        // read is that pass's.
        auto claimed = co_await models::push_intent::claim(db, j.intent.id, own, j.intent.claimed_by);
        if (!claimed) {
            failed("claim", claimed.error().message());
            continue;
        }
        if (!*claimed) continue;
        VOSKARN_INFO("finishing a push cut off push_intent_id={} repo_id={} moved_refs={}", j.intent.id.value, repo_id.value,
                     j.moved.size());
        // Its pulls seen to before (by its push, or a pass cut off before the events), a later try resets no
        // approval again.
        co_await run_pull_followups(state, *repo, team, *pusher, j.moved, j.intent.id, j.intent.pulls_seen_to);
        co_await ops::test_step("push-finish-events");
        std::optional<models::TeamSlug> team_slug;
        if (team) team_slug = team->slug;
        auto told = co_await record_push_events(state, *pusher, *repo, j.moved, team_slug, j.intent.id);
        if (told) continue;
        // Named, not temporaries of the awaited call: g++ 12 destroys such a temporary twice.
        std::vector<PushIntent> seen_to{j.intent};
        seen_to[0].pulls_seen_to = true;
        const char* step = "events";
        const std::string error = told.error().error + " sqlstate=" + told.error().sqlstate;
        co_await put_off(state, seen_to, step, error, told.error().passing);
    }
}

}  // namespace

asio::awaitable<void> put_off_events(const core::state::AppState& state, models::push_intent::PushIntentId intent, models::RepoId repo,
                                     const EventsFailure& failure) {
    auto failures = co_await models::push_intent::put_off(pg::Executor(state.db), intent, true, kFirstWait, kLongestWait);
    const std::string later = failures ? "; tried again later" : "; not put off: " + failures.error().message();
    if (failures && *failures > 1)
        VOSKARN_DEBUG("could not store the push's events, again repo_id={} push_intent_id={} failures={} sqlstate={} error={}", repo.value,
                      intent.value, *failures, failure.sqlstate, failure.error);
    else if (failure.passing)
        VOSKARN_WARN("could not store the push's events repo_id={} push_intent_id={} sqlstate={} error={}{}", repo.value, intent.value,
                     failure.sqlstate, failure.error, later);
    else
        VOSKARN_ERROR("could not store the push's events repo_id={} push_intent_id={} sqlstate={} error={}{}", repo.value, intent.value,
                      failure.sqlstate, failure.error, later);
}

asio::awaitable<void> finish_ended_pushes(const core::state::AppState& state) {
    auto repos = co_await models::push_intent::repos_with_intents(pg::Executor(state.db), kReposAPass);
    if (!repos) {
        VOSKARN_ERROR("could not list pushes cut off error={}", repos.error().message());
        co_return;
    }
    for (const auto id : *repos) co_await finish_repo(state, id);
}

asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period) {
    auto tick = [&state]() -> asio::awaitable<std::expected<void, std::string>> {
        co_await finish_ended_pushes(state);
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, VOSKARN_LOG_SITE, "finishing pushes cut off failed", tick);
}

}  // namespace ops::push
