#include "ops/push_finish.hpp"

#include <optional>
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
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace ops::push {

namespace asio = boost::asio;
using models::push_intent::PushIntent;
using models::push_intent::PushIntentId;

namespace {

// The commands whose references hold their new value now, read in the repository's directory.
std::expected<std::vector<UpdatedRef>, std::string> moved_refs(const std::string& dir, const PushIntent& intent) {
    auto repo = git::open_bare_checked(dir);
    if (!repo)
        return std::unexpected(repo.error() == git::OpenFault::Missing ? "the repository's directory is missing" : git::last_error_text());
    std::vector<git::protocol::v1::ReceiveCommand> commands;
    commands.reserve(intent.commands.size());
    for (const auto& c : intent.commands) {
        auto old_id = git::Oid::from_hex(c.old_oid);
        auto new_id = git::Oid::from_hex(c.new_oid);
        if (!old_id || !new_id) return std::unexpected("a command's id does not read: " + c.name);
        commands.push_back({c.name, *old_id, *new_id});
    }
    return git::protocol::v1::updates_in_place(repo->get(), commands);
}

}  // namespace

asio::awaitable<void> finish_push(const core::state::AppState& state, PushIntentId id) {
    pg::Executor db(state.db);
    auto failed = [id](std::string_view step, const std::string& error) {
        VOSKARN_ERROR("could not finish a push cut off step={} push_intent_id={} error={}", step, id.value, error);
    };
    auto intent = co_await models::push_intent::read_when_free(db, id);
    if (!intent) {
        failed("read", intent.error().message());
        co_return;
    }
    if (!*intent) co_return;
    auto repo = co_await models::repo::find_by_id(db, (*intent)->repo_id);
    if (!repo) {
        failed("repo", repo.error().message());
        co_return;
    }
    auto pusher = co_await models::user::find_by_id(db, (*intent)->pusher_id);
    if (!pusher) {
        failed("pusher", pusher.error().message());
        co_return;
    }
    std::optional<models::Team> team;
    if (repo->team_id) {
        auto found = co_await models::team::find_by_id(db, *repo->team_id);
        if (!found) {
            failed("team", found.error().message());
            co_return;
        }
        team = std::move(*found);
    }
    const std::string dir = core::repo_dir_path(state.repos_dir, repo->uuid).string();
    std::expected<std::vector<UpdatedRef>, std::string> moved = std::unexpected(std::string("the task did not run"));
    try {
        moved = co_await runtime::run_blocking([&] { return moved_refs(dir, **intent); });
    } catch (const std::exception& e) { moved = std::unexpected(std::string(e.what())); }
    if (!moved) {
        failed("refs", moved.error());
        co_return;
    }
    VOSKARN_INFO("finishing a push cut off push_intent_id={} repo_id={} moved_refs={}", id.value, repo->id.value, moved->size());
    co_await run_push_followups(state, *repo, team, *pusher, *moved, id);
}

asio::awaitable<void> finish_interrupted_pushes(const core::state::AppState& state) {
    constexpr std::int64_t kBatch = 1000;
    auto left = co_await models::push_intent::list_ids(pg::Executor(state.db), kBatch);
    if (!left) {
        VOSKARN_ERROR("could not list pushes cut off error={}", left.error().message());
        co_return;
    }
    for (const auto id : *left) co_await finish_push(state, id);
}

}  // namespace ops::push
