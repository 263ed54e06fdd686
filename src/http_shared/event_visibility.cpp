/*
 * Judges whether a viewer may see an event from the scopes it carries: one hidden scope hides the
 * event. may_see asks the store about a single scope, and EventVisibility keeps those verdicts per
 * repository and per pull, each stamped with the repository's epoch so that a later change makes
 * it stale. known answers from the kept verdicts alone, while forget drops the ones an incoming
 * event may have overturned. The two feed functions at the end first collect the scopes of the
 * candidate events, judge them, and then list the rows with the hidden scopes named, all within
 * one read-only snapshot.
 */
#include "http_shared/event_visibility.hpp"

#include "db/repo.hpp"
#include "events/feed.hpp"
#include "db/repo_pull.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace http_shared::event_visibility {

namespace {

using models::DbError;
using models::DbResult;

// A repository or pull that is not there, like a refusal, hides the events of its scope; only a failure of
// the store itself is an error.
DbResult<bool> judged(DbResult<bool> seen) {
    // value_or covers both cases: a verdict passes through unchanged, and an error other than a
    // driver failure, such as a missing row, becomes false.
    if (seen || seen.error().kind() != DbError::Kind::Driver) return seen.value_or(false);
    return seen;
}

// The repository of `id` with the viewer's access to it.
struct Reading {
    models::Repo repo;
    core::access::Decision decision;
};

// Passes errors on as they come, a missing repository included; turning that into "hidden" is left
// to judged, so may_see can still report the difference.
asio::awaitable<DbResult<Reading>> read_repo(pg::Executor db, models::RepoId id, const std::optional<models::User>& viewer) {
    auto repo = co_await models::repo::find_by_id(db, id);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto decision = co_await repo_access::decide(db, viewer, *repo);
    if (!decision) co_return std::unexpected(std::move(decision.error()));
    co_return Reading{std::move(*repo), std::move(*decision)};
}

// PostgreSQL accepts this only before the first query of a transaction, so it has to run right
// after begin. Under REPEATABLE READ the later statements share one snapshot, so the scopes that
// were judged and the rows that are listed agree.
constexpr const char* kSnapshot = R"sql(-- no parameters
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY)sql";

}  // namespace

asio::awaitable<DbResult<bool>> may_see(pg::Executor db, const models::EventScope& scope,
                                        const std::optional<models::User>& viewer) {
    using K = models::EventScope::Kind;
    // Team and user scopes are visible to anybody here, without a look at the store.
    if (scope.kind() == K::Team || scope.kind() == K::User) co_return true;
    auto read = co_await read_repo(db, scope.repo_id(), viewer);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Read access to the repository comes first for pulls too: without it even a public pull stays
    // hidden.
    if (!read->decision.read) co_return false;
    if (scope.kind() != K::Pull) co_return true;
    auto pull = co_await models::repo_pull::find_by_id(db, scope.pull_id());
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    if (pull->visibility == models::RepoPullVisibility::Public) co_return true;
    // Past this point the pull is not public, so an anonymous viewer is refused; the check also
    // has to precede the use of viewer below.
    if (!viewer) co_return false;
    if (viewer->id == pull->created_by_id) co_return true;
    // The write right of the decision above: the viewer's team membership was read for it.
    co_return static_cast<bool>(read->decision.write);
}

// Without an epoch source each verdict is stamped 0 and compared with 0, so it holds until forget
// removes it.
std::uint64_t EventVisibility::epoch_of(std::int64_t repo) const { return epochs_ ? epochs_->of_repo(repo) : 0; }

asio::awaitable<DbResult<bool>> EventVisibility::repo_visible(pg::Executor db, models::RepoId repo) {
    // Counted before the store is asked, so a change handed on meanwhile makes the next look judge again.
    const auto epoch = epoch_of(repo.value);
    // A kept verdict counts only at the epoch it was judged in: one stamped 4 is passed over once
    // the repository stands at 5.
    if (auto it = repos_.find(repo.value); it != repos_.end() && it->second.epoch == epoch) co_return it->second.visible;
    auto scope = models::EventScope::repo(repo);
    auto seen = co_await may_see(db, scope, viewer_);
    auto visible = judged(std::move(seen));
    // A store failure is returned but not kept, so the next call asks again.
    if (!visible) co_return visible;
    // Assigning matters here: a plain insert would leave a stale entry of an older epoch in place.
    repos_.insert_or_assign(repo.value, Judged{*visible, epoch});
    co_return *visible;
}

asio::awaitable<DbResult<bool>> EventVisibility::scope_visible(pg::Executor db, const models::EventScope& scope) {
    using K = models::EventScope::Kind;
    switch (scope.kind()) {
        case K::Team:
        case K::User: co_return true;
        case K::Repo:
        // A thread has no rule of its own; it shares the verdict of its repository.
        case K::Thread: co_return co_await repo_visible(db, scope.repo_id());
        case K::Pull: {
            auto repo = co_await repo_visible(db, scope.repo_id());
            // A hidden repository or a store failure settles the pull as well, before the pull is
            // looked up.
            if (!repo || !*repo) co_return repo;
            auto key = std::make_pair(scope.repo_id().value, scope.pull_id().value);
            // Pulls carry the epoch of their repository, since their verdict rests on the viewer's
            // access to it. It is taken before the store is asked, for the same reason as in
            // repo_visible.
            const auto epoch = epoch_of(scope.repo_id().value);
            if (auto it = pulls_.find(key); it != pulls_.end() && it->second.epoch == epoch) co_return it->second.visible;
            auto seen = co_await may_see(db, scope, viewer_);
            auto visible = judged(std::move(seen));
            if (!visible) co_return visible;
            pulls_.insert_or_assign(key, Judged{*visible, epoch});
            co_return *visible;
        }
    }
    // A kind outside the cases above counts as hidden.
    co_return false;
}

// Stops at the first scope that is hidden or fails, so later scopes are not judged. An event
// without scopes is visible.
asio::awaitable<DbResult<bool>> EventVisibility::event_visible(pg::Executor db,
                                                                const std::vector<models::EventScope>& scopes) {
    for (const auto& scope : scopes) {
        auto visible = co_await scope_visible(db, scope);
        if (!visible || !*visible) co_return visible;
    }
    co_return true;
}

// The synchronous twin of event_visible: nullopt means that the store must be asked. Scopes are
// taken in order, so an unjudged repository followed by one known to be hidden gives nullopt, not
// false.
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

// Returns true only when the event touches the viewer's own membership or account; other kinds may
// drop verdicts and still return false.
bool EventVisibility::forget(std::string_view kind, const std::vector<models::EventScope>& scopes) {
    using K = models::EventScope::Kind;
    const bool membership = kind == "member-added" || kind == "member-removed" || kind == "member-role-updated";
    if (membership || kind == "user-updated") {
        bool mine = false;
        for (const auto& scope : scopes)
            if (scope.kind() == K::User && viewer_ && scope.user_id() == viewer_->id) mine = true;
        // Somebody else's change leaves this viewer's verdicts as they are; an anonymous viewer
        // ends here too.
        if (!mine) return false;
        repos_.clear();
        pulls_.clear();
        return true;
    }
    // The kept entries do not record which team a repository belongs to, so all of them go.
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
            // The verdicts on its pulls were built on the repository's read and write rights, so
            // they go with it.
            std::erase_if(pulls_, [repo](const auto& entry) { return entry.first.first == repo; });
        }
        return false;
    }
    if (kind == "pull-updated") {
        for (const auto& scope : scopes)
            if (scope.kind() == K::Pull) pulls_.erase(std::make_pair(scope.repo_id().value, scope.pull_id().value));
    }
    return false;
}

// Returns the hidden scopes in their text form and in the order given, ready to be handed to a
// feed query. A single store failure fails the whole list.
asio::awaitable<DbResult<std::vector<std::string>>> EventVisibility::hiding_scopes(pg::Executor db,
                                                                                    const std::vector<std::string>& texts) {
    std::vector<std::string> hidden;
    for (const auto& text : texts) {
        auto scope = models::event_scope::parse_scope(text);
        if (!scope) {
            // A text that does not parse cannot be judged, so it is treated as hidden.
            hidden.push_back(text);
            continue;
        }
        auto visible = co_await scope_visible(db, *scope);
        if (!visible) co_return std::unexpected(std::move(visible.error()));
        if (!*visible) hidden.push_back(text);
    }
    co_return hidden;
}

asio::awaitable<DbResult<std::vector<models::EventWithActor>>> visible_home_feed(
    pg::Executor pool, const models::User& viewer, std::optional<std::int64_t> before_id, std::int64_t row_limit) {
    auto tx = co_await pool.begin();
    if (!tx) co_return models::db_fail(std::move(tx.error()));
    pg::Executor db(*tx);
    auto snapshot = co_await db.execute(kSnapshot);
    if (!snapshot) co_return models::db_fail(std::move(snapshot.error()));
    auto carried = co_await models::event::home_feed_scopes(db, viewer.id, before_id);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    EventVisibility visibility(viewer);
    auto hidden = co_await visibility.hiding_scopes(db, *carried);
    if (!hidden) co_return std::unexpected(std::move(hidden.error()));
    // The hidden scopes go into the query itself; dropping rows afterwards could leave a page
    // shorter than row_limit although more visible events exist.
    auto rows = co_await models::event::list_home_feed(db, viewer.id, before_id, row_limit, *hidden);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto done = co_await tx->commit();
    if (!done) co_return models::db_fail(std::move(done.error()));
    co_return std::move(*rows);
}

// Takes the same steps as visible_home_feed, but the viewer may be absent and is then judged as
// anonymous.
asio::awaitable<DbResult<std::vector<models::EventWithActor>>> visible_user_history(
    pg::Executor pool, const std::optional<models::User>& viewer, models::UserHistoryQuery query) {
    auto tx = co_await pool.begin();
    if (!tx) co_return models::db_fail(std::move(tx.error()));
    pg::Executor db(*tx);
    auto snapshot = co_await db.execute(kSnapshot);
    if (!snapshot) co_return models::db_fail(std::move(snapshot.error()));
    auto carried = co_await models::event::user_history_scopes(db, query);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    EventVisibility visibility(viewer);
    auto hidden = co_await visibility.hiding_scopes(db, *carried);
    if (!hidden) co_return std::unexpected(std::move(hidden.error()));
    // Filled in only after the scopes were collected with the same query; the query is this
    // function's own copy, so the caller's stays unchanged.
    query.hidden = std::move(*hidden);
    auto rows = co_await models::event::list_user_history(db, query);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto done = co_await tx->commit();
    if (!done) co_return models::db_fail(std::move(done.error()));
    co_return std::move(*rows);
}

}  // namespace http_shared::event_visibility
