/*
 * Decides which stored events a viewer may see and reads pages of events filtered by that rule.
 * EventVisibility keeps judgements per repository and per pull, each with the repository's change
 * count at the time, and uses one again only while that count is unchanged. A page is read in
 * batches of heads: judge fills the kept judgements for a whole batch, known answers from them
 * without the store, and event_visible asks for what is left. Full rows are loaded last, for the
 * chosen ids alone.
 */
#include "ops/event_visibility.hpp"

#include <algorithm>
#include <functional>

#include "db/repo.hpp"
#include "events/feed.hpp"
#include "db/repo_pull.hpp"
#include "db/team_member.hpp"
#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace ops::event_visibility {

namespace {

using models::DbError;
using models::DbResult;

// A repository or pull that is not there, like a refusal, hides the events of its scope; only a failure of
// the store itself is an error.
Result<bool> judged(const Result<bool>& seen) {
    if (seen) return *seen;
    // A repository deleted since the event was written gives NotFound here and so "hidden", while
    // a Driver error, or a refusal without a store error, stays an error and is not kept as a
    // judgement.
    if (const auto& db = seen.error().db(); db && !db->is(DbError::Kind::Driver)) return false;
    return fail(seen.error());
}

// A pull scope of a repository the viewer may read: a public pull shows to all of them, a private one to its
// author and to those who may write to the repository (`repo_write`).
bool pull_shows(const std::optional<core::access::Viewer>& viewer, bool repo_write, const models::RepoPull& pull) {
    // The order matters: a public pull must pass before the viewer is looked at, since a visitor
    // has none, and the author passes even without the write right.
    if (pull.visibility == models::RepoPullVisibility::Public) return true;
    if (!viewer) return false;
    if (viewer->id == pull.created_by_id.value) return true;
    return repo_write;
}

// The repository of `id` with the viewer's access to it.
struct Reading {
    models::Repo repo;
    core::access::Decision decision;
};

// Repository and decision travel together so that a pull can be judged on the write right without
// deciding access a second time.
asio::awaitable<DbResult<Reading>> read_repo(pg::Executor db, models::RepoId id, const std::optional<core::access::Viewer>& viewer) {
    auto repo = co_await models::repo::find_by_id(db, id);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto decision = co_await repo_access::decide(db, viewer, *repo);
    if (!decision) co_return std::unexpected(std::move(decision.error()));
    co_return Reading{std::move(*repo), std::move(*decision)};
}

}  // namespace

// The rule for one scope, with nothing kept. A row that is not there comes back as a store error,
// not as false; callers that want it hidden pass the answer through judged.
asio::awaitable<Result<bool>> may_see(pg::Executor db, const models::EventScope& scope, const std::optional<core::access::Viewer>& viewer) {
    using K = models::EventScope::Kind;
    // Team and user scopes hide nothing by themselves. Who may follow such a scope is a separate
    // question, answered by event_scope::require_followable.
    if (scope.kind() == K::Team || scope.kind() == K::User) co_return true;
    auto read = co_await read_repo(db, scope.repo_id(), viewer);
    if (!read) co_return store_fail(std::move(read.error()));
    if (!read->decision.read) co_return false;
    if (scope.kind() != K::Pull) co_return true;
    auto pull = co_await models::repo_pull::find_by_id(db, scope.pull_id());
    if (!pull) co_return store_fail(std::move(pull.error()));
    // The write right of the decision above: the viewer's team membership was read for it.
    co_return pull_shows(viewer, static_cast<bool>(read->decision.write), *pull);
}

EventVisibility::EventVisibility(const std::optional<models::User>& viewer, std::shared_ptr<const events_server::feed::AccessEpochs> epochs)
    : EventVisibility(repo_access::viewer_of(viewer), std::move(epochs)) {}

// Without a table of counts the answer is 0 each time, so a judgement once kept holds until forget
// drops it or the object ends.
std::uint64_t EventVisibility::epoch_of(std::int64_t repo) const { return epochs_ ? epochs_->of_repo(repo) : 0; }

asio::awaitable<Result<bool>> EventVisibility::repo_visible(pg::Executor db, models::RepoId repo) {
    // Counted before the store is asked, so a change handed on meanwhile makes the next look judge again.
    const auto epoch = epoch_of(repo.value);
    // A judgement kept at count 4 is passed over once the count is 5: it stays in the map but is
    // judged again and overwritten below.
    if (auto it = repos_.find(repo.value); it != repos_.end() && it->second.epoch == epoch) co_return it->second.visible;
    auto scope = models::EventScope::repo(repo);
    auto seen = co_await may_see(db, scope, viewer_);
    auto visible = judged(seen);
    if (!visible) co_return visible;
    // The write right is left unset, because may_see answers only whether the scope shows. judge
    // sees the gap and reads the repository again when a pull needs it.
    repos_.insert_or_assign(repo.value, Judged{*visible, epoch});
    co_return *visible;
}

asio::awaitable<Result<bool>> EventVisibility::scope_visible(pg::Executor db, const models::EventScope& scope) {
    using K = models::EventScope::Kind;
    switch (scope.kind()) {
        case K::Team:
        case K::User: co_return true;
        case K::Repo:
        case K::Thread: co_return co_await repo_visible(db, scope.repo_id());
        case K::Pull: {
            auto repo = co_await repo_visible(db, scope.repo_id());
            // A hidden repository hides its pulls without a read of the pull; an error is handed
            // back the same way.
            if (!repo || !*repo) co_return repo;
            auto key = std::make_pair(scope.repo_id().value, scope.pull_id().value);
            // Taken anew after the wait above, and before the pull is read, so that the count kept
            // with the answer is never newer than the answer.
            const auto epoch = epoch_of(scope.repo_id().value);
            if (auto it = pulls_.find(key); it != pulls_.end() && it->second.epoch == epoch) co_return it->second.visible;
            auto seen = co_await may_see(db, scope, viewer_);
            auto visible = judged(seen);
            if (!visible) co_return visible;
            pulls_.insert_or_assign(key, Judged{*visible, epoch});
            co_return *visible;
        }
    }
    co_return false;
}

// Every scope must show: one hidden scope hides the event, and the scopes after it are not looked
// at. An event without scopes is visible.
asio::awaitable<Result<bool>> EventVisibility::event_visible(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    for (const auto& scope : scopes) {
        auto visible = co_await scope_visible(db, scope);
        if (!visible || !*visible) co_return visible;
    }
    co_return true;
}

// Answers from kept judgements alone. Empty means that the store has to be asked, not that the
// event is hidden. The scopes are taken in order and the first that is unknown or hidden settles
// it, so an unknown repository ahead of a hidden one gives empty.
std::optional<bool> EventVisibility::known(const std::vector<models::EventScope>& scopes) const {
    using K = models::EventScope::Kind;
    for (const auto& scope : scopes) {
        if (scope.kind() == K::Team || scope.kind() == K::User) continue;
        const auto epoch = epoch_of(scope.repo_id().value);
        auto repo = repos_.find(scope.repo_id().value);
        if (repo == repos_.end() || repo->second.epoch != epoch) return std::nullopt;
        if (!repo->second.visible) return false;
        if (scope.kind() != K::Pull) continue;
        auto pull = pulls_.find(std::make_pair(scope.repo_id().value, scope.pull_id().value));
        if (pull == pulls_.end() || pull->second.epoch != epoch) return std::nullopt;
        if (!pull->second.visible) return false;
    }
    return true;
}

// Drops the judgements that an event of this kind may have made wrong. True is answered only when
// the event is about the viewer's own account or membership; the narrower drops below answer
// false.
bool EventVisibility::forget(std::string_view kind, const std::vector<models::EventScope>& scopes) {
    using K = models::EventScope::Kind;
    const bool membership = kind == "member-added" || kind == "member-removed" || kind == "member-role-updated";
    if (membership || kind == "user-updated") {
        bool mine = false;
        // Such an event counts only if it carries the viewer's own user scope. A visitor has no id
        // to match, so nothing is dropped for one.
        for (const auto& scope : scopes)
            if (scope.kind() == K::User && viewer_ && scope.user_id().value == viewer_->id) mine = true;
        if (!mine) return false;
        repos_.clear();
        pulls_.clear();
        return true;
    }
    // Judgements are keyed by repository and pull and do not say which team a repository belongs
    // to, so all of them go.
    if (kind == "team-updated") {
        repos_.clear();
        pulls_.clear();
        return false;
    }
    if (kind == "repo-updated") {
        for (const auto& scope : scopes) {
            if (scope.kind() != K::Repo) continue;
            const auto repo = scope.repo_id().value;
            repos_.erase(repo);
            // The pulls were judged on access to this repository, so they go with it. The first
            // half of a pull's key is the repository id.
            std::erase_if(pulls_, [repo](const auto& entry) { return entry.first.first == repo; });
        }
        return false;
    }
    if (kind == "pull-updated") {
        // The repository's own judgement stays, since a change to a pull does not alter it.
        for (const auto& scope : scopes)
            if (scope.kind() == K::Pull) pulls_.erase(std::make_pair(scope.repo_id().value, scope.pull_id().value));
    }
    return false;
}

// Judges a whole batch of scopes at once: first the repositories not known at their present count,
// then the pulls of those that show. It answers nothing itself; known and history_takes read what
// it leaves in the maps.
asio::awaitable<Result<void>> EventVisibility::judge(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    using K = models::EventScope::Kind;
    // Counted before the store is asked, so a change handed on meanwhile makes the next look judge again.
    std::map<std::int64_t, std::uint64_t> repos;  // to read: id, its count
    for (const auto& scope : scopes) {
        if (scope.kind() == K::Team || scope.kind() == K::User) continue;
        const auto id = scope.repo_id().value;
        const auto epoch = epoch_of(id);
        auto it = repos_.find(id);
        const bool known = it != repos_.end() && it->second.epoch == epoch;
        // A pull of a readable repository is judged on the viewer's write right, which a judgement made one
        // scope at a time does not keep.
        const bool pull_needs_write = scope.kind() == K::Pull && known && it->second.visible && !it->second.write;
        // A repository named by several scopes is read once, and the count taken at its first
        // mention is the one kept.
        if (!known || pull_needs_write) repos.emplace(id, epoch);
    }
    if (!repos.empty()) {
        std::vector<models::RepoId> ids;
        ids.reserve(repos.size());
        for (const auto& entry : repos) ids.push_back(models::RepoId{entry.first});
        auto found = co_await models::repo::find_by_ids(db, ids);
        if (!found) co_return store_fail(std::move(found.error()));
        auto decisions = co_await repo_access::decide_all(db, viewer_, *found);
        if (!decisions) co_return store_fail(std::move(decisions.error()));
        // Not stored: hidden, like a refusal.
        for (const auto& [id, epoch] : repos) {
            // Each repository asked for is first put down as hidden, and the rows found overwrite
            // that below. Without this a deleted repository would stay unknown and be asked for
            // again with every batch.
            repos_.insert_or_assign(id, Judged{false, epoch, false});
            history_repos_.insert_or_assign(id, false);
        }
        // Staff hold no role, so their memberships were not read for the decisions; a history's reach needs them
        // for the team repositories that are not open to all.
        std::vector<models::TeamId> staff_teams;
        for (const auto& repo : *found)
            if (viewer_ && viewer_->staff && repo.team_id && repo.is_active && repo.visibility != models::RepoVisibility::Public)
                staff_teams.push_back(*repo.team_id);
        std::vector<models::TeamMember> staff_memberships;
        if (!staff_teams.empty()) {
            // Read in one statement for all the teams collected; a team that comes back without a
            // row leaves the staff viewer a non-member below.
            auto members = co_await models::team::find_memberships(db, models::UserId{viewer_->id}, staff_teams);
            if (!members) co_return store_fail(std::move(members.error()));
            staff_memberships = std::move(*members);
        }
        for (std::size_t k = 0; k < found->size(); ++k) {
            const auto& repo = (*found)[k];
            const auto id = repo.id.value;
            // Decisions are matched to repositories by position, so decide_all has to answer in
            // the order of the rows it was given.
            const auto& d = (*decisions)[k];
            // The count is the one taken before the read, not the present one: if it moved
            // meanwhile, the entry is already out of date and gets judged again.
            repos_.insert_or_assign(id, Judged{static_cast<bool>(d.read), repos.at(id), static_cast<bool>(d.write)});
            // The creator counts as owner only of a repository without a team; in a team's
            // repository it is membership that counts.
            const bool own = viewer_ && !repo.team_id && repo.created_by_id.value == viewer_->id;
            bool member = false;
            if (viewer_ && repo.team_id) {
                // A staff viewer may read without belonging, so the decision's standing says
                // nothing of membership and the rows read above are used.
                if (viewer_->staff)
                    member =
                        std::ranges::any_of(staff_memberships, [&](const models::TeamMember& m) { return m.team_id == *repo.team_id; });
                else member = d.standing != core::access::Standing::None;
            }
            // Narrower than the right to read. A staff viewer outside the team may be able to read
            // its private repository, yet gets false here, and an inactive repository gives false
            // even to its owner.
            history_repos_.insert_or_assign(id, repo.is_active && (repo.visibility == models::RepoVisibility::Public || own || member));
        }
    }

    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<bool, std::uint64_t>> pulls;  // key: write, count
    for (const auto& scope : scopes) {
        if (scope.kind() != K::Pull) continue;
        const auto repo = repos_.find(scope.repo_id().value);
        if (repo == repos_.end() || !repo->second.visible) continue;  // hidden by its repository
        auto key = std::make_pair(scope.repo_id().value, scope.pull_id().value);
        const auto epoch = epoch_of(key.first);
        if (auto it = pulls_.find(key); it != pulls_.end() && it->second.epoch == epoch) continue;
        // The write right goes along with the key because pull_shows needs it later. Where it is
        // unset it counts as no right, which leaves a private pull to its author.
        pulls.emplace(key, std::make_pair(repo->second.write.value_or(false), epoch));
    }
    if (!pulls.empty()) {
        std::vector<models::RepoPullId> ids;
        ids.reserve(pulls.size());
        for (const auto& entry : pulls) ids.push_back(models::RepoPullId{entry.first.second});
        auto found = co_await models::repo_pull::find_by_ids(db, ids);
        if (!found) co_return store_fail(std::move(found.error()));
        std::map<std::int64_t, const models::RepoPull*> by_id;
        // The map points into the rows of `found`, which must stay in place until the loop below
        // is done.
        for (const auto& pull : *found) by_id.emplace(pull.id.value, &pull);
        for (const auto& [key, judging] : pulls) {
            auto it = by_id.find(key.second);
            // A pull that is not stored is kept as hidden, so it is not asked for again while the
            // count stands.
            const bool visible = it != by_id.end() && pull_shows(viewer_, judging.first, *it->second);
            pulls_.insert_or_assign(key, Judged{visible, judging.second});
        }
    }
    co_return Result<void>{};
}

// Whether a visible event belongs in a user's history for this viewer. Here one fitting scope is
// enough, unlike event_visible, which needs them all. judge must have gone over the scopes before,
// as a repository absent from history_repos_ counts as out of reach.
asio::awaitable<Result<bool>> EventVisibility::history_takes(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    using K = models::EventScope::Kind;
    // An event with nothing but team and user scopes, or with none at all, is taken without
    // further tests.
    if (std::ranges::none_of(scopes, [](const models::EventScope& s) { return s.kind() != K::Team && s.kind() != K::User; }))
        co_return true;
    std::vector<models::TeamId> unknown;
    for (const auto& scope : scopes) {
        if (scope.kind() == K::User && viewer_ && scope.user_id().value == viewer_->id) co_return true;
        // A private pull's events carry no scope of its repository: its own scope stands for it.
        if (scope.kind() == K::Repo || scope.kind() == K::Pull) {
            auto it = history_repos_.find(scope.repo_id().value);
            if (it != history_repos_.end() && it->second) co_return true;
        }
        // Only teams not met before are collected, so a later batch naming the same teams asks the
        // store nothing.
        if (scope.kind() == K::Team && !history_teams_.contains(scope.team_id().value)) unknown.push_back(scope.team_id());
    }
    // A visitor has no teams; a public repository among the scopes has been accepted above
    // already.
    if (!viewer_) co_return false;
    if (!unknown.empty()) {
        auto active = co_await models::event::active_teams_of(db, models::UserId{viewer_->id}, unknown);
        if (!active) co_return store_fail(std::move(active.error()));
        // All teams asked about are entered as false before the active ones are set to true. The
        // lookup with `at` below relies on each having an entry.
        for (const auto& team : unknown) history_teams_.insert_or_assign(team.value, false);
        for (const auto& team : *active) history_teams_.insert_or_assign(team.value, true);
    }
    for (const auto& scope : scopes)
        if (scope.kind() == K::Team && history_teams_.at(scope.team_id().value)) co_return true;
    co_return false;
}

// Gives back those of the scope texts that hide their events from the viewer, in the order given,
// a repeated text as often as it occurs.
asio::awaitable<Result<std::vector<std::string>>> EventVisibility::hiding_scopes(pg::Executor db, const std::vector<std::string>& texts) {
    std::vector<models::EventScope> scopes;
    scopes.reserve(texts.size());
    for (const auto& text : texts)
        if (auto scope = models::event_scope::parse_scope(text)) scopes.push_back(*scope);
    // Judging all of them together first keeps the loop below from reading the store scope by
    // scope.
    auto judging = co_await judge(db, scopes);
    if (!judging) co_return fail(std::move(judging.error()));
    std::vector<std::string> hidden;
    for (const auto& text : texts) {
        auto scope = models::event_scope::parse_scope(text);
        if (!scope) {
            hidden.push_back(text);  // a text that does not parse hides its events
            continue;
        }
        auto visible = known({*scope});
        // Still unknown when a repository's count moved after judge read it; that scope is then
        // asked for on its own.
        if (!visible) {
            auto seen = co_await scope_visible(db, *scope);
            if (!seen) co_return fail(std::move(seen.error()));
            visible = *seen;
        }
        if (!*visible) hidden.push_back(text);
    }
    co_return hidden;
}

namespace {

// A batch of candidates in the page's order, `limit` at most, after the last one read before (none: from the
// page's own start).
using HeadReader =
    std::function<asio::awaitable<DbResult<std::vector<models::EventHead>>>(std::int64_t limit, std::optional<models::EventId> after)>;

// The first batch is twice the page (eight at least), so a page with a few hidden events is still read in one
// statement; each batch after it doubles, so a long run of hidden events costs few statements.
constexpr std::int64_t kFirstBatchMin = 8;
// Doubling stops here, which bounds the heads held in memory and the scopes judged in one go.
constexpr std::int64_t kBatchMax = 1024;

// The ids of the first `limit` candidates that pass the rule, in the reader's order: batches are read and
// judged (one statement per kind of record, however many scopes) until the page is full or none are left.
asio::awaitable<Result<std::vector<models::EventId>>> visible_ids(pg::Executor db, EventVisibility& visibility, std::int64_t limit,
                                                                  const HeadReader& read, bool history = false) {
    std::vector<models::EventId> chosen;
    // Besides sparing the read, this guards the stop below: the size is compared with the limit
    // only after an id is added, so a limit of 0 would never be met.
    if (limit <= 0) co_return chosen;
    // A limit of 3 gives 6, raised to 8; 20 gives 40; 600 gives 1200, cut to 1024.
    std::int64_t batch = std::clamp(2 * limit, kFirstBatchMin, kBatchMax);
    std::optional<models::EventId> after;
    for (;;) {
        auto heads = co_await read(batch, after);
        if (!heads) co_return store_fail(std::move(heads.error()));
        // A text that does not parse hides its event.
        std::vector<std::optional<std::vector<models::EventScope>>> parsed;
        parsed.reserve(heads->size());
        std::vector<models::EventScope> all;
        for (const auto& head : *heads) {
            std::vector<models::EventScope> scopes;
            bool valid = true;
            for (const auto& text : head.scopes) {
                auto scope = models::event_scope::parse_scope(text);
                if (!scope) {
                    valid = false;
                    break;
                }
                scopes.push_back(*scope);
            }
            if (!valid) {
                // An empty entry keeps `parsed` in step with `heads`, as the loop below uses one
                // index for both.
                parsed.emplace_back();
                continue;
            }
            all.insert(all.end(), scopes.begin(), scopes.end());
            parsed.emplace_back(std::move(scopes));
        }
        // Heads that did not parse are left out of `all`, so no store read is spent on them.
        auto judging = co_await visibility.judge(db, all);
        if (!judging) co_return fail(std::move(judging.error()));
        for (std::size_t k = 0; k < heads->size(); ++k) {
            if (!parsed[k]) continue;
            auto visible = visibility.known(*parsed[k]);
            if (!visible) {
                auto seen = co_await visibility.event_visible(db, *parsed[k]);
                if (!seen) co_return fail(std::move(seen.error()));
                visible = *seen;
            }
            if (!*visible) continue;
            // The history rule comes second and only narrows: an event that is not visible has
            // been skipped before it is asked.
            if (history) {
                auto taken = co_await visibility.history_takes(db, *parsed[k]);
                if (!taken) co_return fail(std::move(taken.error()));
                if (!*taken) continue;
            }
            chosen.push_back((*heads)[k].id);
            // Stops in the middle of a batch once the page is full; the heads left over are
            // dropped.
            if (static_cast<std::int64_t>(chosen.size()) == limit) co_return chosen;
        }
        // Fewer heads than asked for means that the candidates have run out: 31 for a batch of 40
        // ends the search, even with the page not full.
        if (static_cast<std::int64_t>(heads->size()) < batch) co_return chosen;
        // The next batch starts after the last head read, not the last one chosen; otherwise
        // hidden events at the end of this batch would be read again. There is a last head, since
        // a batch is at least eight and this one came back full.
        after = heads->back().id;
        batch = std::min(2 * batch, kBatchMax);
    }
}

}  // namespace

// Heads, access and rows are all read through the snapshot's one executor, so none of these reads
// takes a connection of its own.
asio::awaitable<Result<std::vector<models::EventWithActor>>> visible_home_feed(const core::state::AppState& state,
                                                                               const models::User& viewer,
                                                                               std::optional<std::int64_t> before_id,
                                                                               std::int64_t row_limit) {
    auto snapshot = co_await ReadSnapshot::begin(state);
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    pg::Executor db = snapshot->db();
    EventVisibility visibility(viewer);
    std::optional<models::EventId> start;
    if (before_id) start = models::EventId{*before_id};
    HeadReader read = [&](std::int64_t limit, std::optional<models::EventId> after) {
        // `start` holds the caller's position for the first batch only; from the second on,
        // `after` takes its place. With neither, the reading begins at the feed's own start.
        return models::event::home_feed_heads(db, viewer.id, after ? after : start, limit);
    };
    auto ids = co_await visible_ids(db, visibility, row_limit, read);
    if (!ids) co_return fail(std::move(ids.error()));
    // The last argument is the ascending flag, false here to match the order in which the feed's
    // heads were read.
    auto rows = co_await models::event::list_by_ids(db, *ids, false);
    if (!rows) co_return store_fail(std::move(rows.error()));
    // The rows are handed out only once the snapshot has ended well; a failure there fails the
    // whole read.
    auto done = co_await snapshot->end();
    if (!done) co_return fail(std::move(done.error()));
    co_return std::move(*rows);
}

asio::awaitable<Result<std::vector<models::EventWithActor>>> visible_user_history(const core::state::AppState& state,
                                                                                  const std::optional<core::access::Viewer>& viewer,
                                                                                  models::UserHistoryQuery query) {
    auto snapshot = co_await ReadSnapshot::begin(state);
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    pg::Executor db = snapshot->db();
    EventVisibility visibility(viewer);
    // Set from the viewer judged here, so whatever the caller put in this field has no effect.
    query.viewer_staff = viewer && viewer->staff;
    HeadReader read = [&](std::int64_t limit,
                          std::optional<models::EventId> after) -> asio::awaitable<DbResult<std::vector<models::EventHead>>> {
        // Each batch changes its own copy, which keeps the caller's limit and bounds in `query` as
        // they were for the next one.
        auto batch = query;
        batch.limit = limit;
        // Going up, the next batch lies above the last id read; going down, below it. The bound on
        // the other side stays as the caller gave it.
        if (after) (query.ascending ? batch.after_id : batch.before_id) = after;
        co_return co_await models::event::user_history_heads(db, batch);
    };
    // The flag turns on history_takes, which the home feed does without.
    auto ids = co_await visible_ids(db, visibility, query.limit, read, true);
    if (!ids) co_return fail(std::move(ids.error()));
    auto rows = co_await models::event::list_by_ids(db, *ids, query.ascending);
    if (!rows) co_return store_fail(std::move(rows.error()));
    auto done = co_await snapshot->end();
    if (!done) co_return fail(std::move(done.error()));
    co_return std::move(*rows);
}

asio::awaitable<Result<std::vector<models::EventWithActor>>> visible_user_history(const core::state::AppState& state,
                                                                                  const std::optional<models::User>& viewer,
                                                                                  models::UserHistoryQuery query) {
    // Kept in a local of this coroutine, because the call below takes the viewer by reference and
    // goes on using it across its waits.
    const auto who = repo_access::viewer_of(viewer);
    co_return co_await visible_user_history(state, who, std::move(query));
}

}  // namespace ops::event_visibility
