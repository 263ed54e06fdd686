/*
 * Turns the scopes of events into a snapshot of repository, pull and member records, then judges
 * viewers against that snapshot without touching the database. The load path runs ask_for, one
 * read and from_records; a caller with its own read uses the two outer steps directly.
 * from_records sorts its ids first, and sees relies on that order for its binary searches. Both
 * must agree on when a team's members are needed, because sees answers nothing where a missing
 * membership could change the result.
 */
#include "events/scope_facts.hpp"

#include <algorithm>

namespace asio = boost::asio;

namespace events_server::scope_facts {

namespace {

namespace ca = core::access;
using K = models::EventScope::Kind;

// Binary search, so `rows` must be ascending by id. An absent id gives null, and the pointer lasts
// as long as `rows` is unchanged.
template <class Rows>
auto find_id(Rows& rows, std::int64_t id) -> decltype(&rows.front()) {
    auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const auto& row, std::int64_t v) { return row.id < v; });
    return it != rows.end() && it->id == id ? &*it : nullptr;
}

// A repository a team's role can open: private, deleted or withdrawn.
bool role_can_matter(const ca::Repository& r) {
    return r.team_owned && (r.visibility == ca::Visibility::Private || r.status == ca::Status::Deleted || !r.active);
}

ca::Repository record_of(const models::event_scope::ScopeRecords::RepoRow& row) {
    ca::Repository r;
    r.creator_id = row.created_by_id;
    r.team_owned = row.team_id.has_value();
    r.visibility = row.is_public ? ca::Visibility::Public : ca::Visibility::Private;
    // Any status text other than these two counts as Active; withdrawal is carried separately by
    // `active`.
    r.status = row.status == "deleted" ? ca::Status::Deleted : row.status == "archived" ? ca::Status::Archived : ca::Status::Active;
    r.active = row.is_active;
    return r;
}

}  // namespace

void ask_for(const std::vector<models::EventScope>& scopes, models::event_scope::ScopeAsk& ask) {
    for (const auto& s : scopes) ask.add_access(s);
}

// `read` must come from an ask that covered the same scopes: a row that was not read looks the
// same as one that is not stored.
FactsPtr from_records(const models::event_scope::ScopeRecords& read, const std::vector<models::EventScope>& scopes) {
    auto facts = std::make_shared<ScopeFacts>();
    std::vector<std::int64_t> repo_ids, pull_ids;
    for (const auto& s : scopes) {
        if (s.kind() == K::Team || s.kind() == K::User) continue;
        repo_ids.push_back(s.repo_id().value);
        if (s.kind() == K::Pull) pull_ids.push_back(s.pull_id().value);
    }
    // unique drops equal neighbours, so the sort must come first: 7, 3, 7 becomes 3, 7. The facts
    // are then built in ascending order, as find_id needs.
    std::sort(repo_ids.begin(), repo_ids.end());
    repo_ids.erase(std::unique(repo_ids.begin(), repo_ids.end()), repo_ids.end());
    std::sort(pull_ids.begin(), pull_ids.end());
    pull_ids.erase(std::unique(pull_ids.begin(), pull_ids.end()), pull_ids.end());
    for (auto id : repo_ids) {
        const auto* row = read.repo(models::RepoId{id});
        if (!row) continue;
        ScopeFacts::Repo f;
        f.id = id;
        f.team_id = row->team_id;
        f.record = record_of(*row);
        facts->repos.push_back(std::move(f));
    }
    for (auto id : pull_ids)
        if (const auto* p = read.pull(models::RepoPullId{id}))
            facts->pulls.push_back(ScopeFacts::Pull{id, p->target_repo_id, p->is_public, p->created_by_id});

    // A private pull is seen by whoever may write to its repository: its team's members count there too.
    std::vector<std::int64_t> private_pull_repos;
    // Collected before the repositories are walked, since one private pull makes the members of an
    // otherwise public repository matter.
    for (const auto& p : facts->pulls)
        if (!p.is_public) private_pull_repos.push_back(p.repo_id);
    for (auto& r : facts->repos) {
        if (!r.team_id) continue;
        const bool pull_private = std::find(private_pull_repos.begin(), private_pull_repos.end(), r.id) != private_pull_repos.end();
        if (!role_can_matter(r.record) && !pull_private) continue;
        // Set even when no member follows, so that an empty list means a team without members and
        // not an unread one.
        r.members_read = true;
        for (const auto& m : read.members())
            if (m.team_id == *r.team_id) r.members.emplace_back(m.user_id, m.owner ? ca::TeamRole::Owner : ca::TeamRole::Member);
    }
    return facts;
}

asio::awaitable<models::DbResult<FactsPtr>> load(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    models::event_scope::ScopeAsk ask;
    ask_for(scopes, ask);
    auto read = co_await models::event_scope::read_scope_records(db, ask);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return from_records(*read, scopes);
}

// Every scope must pass, so the first hidden one ends the walk with false. An undecided scope ends
// it too, even if a later one would hide the event. An empty list is seen by everyone.
std::optional<bool> sees(const std::optional<ca::Viewer>& viewer, const ScopeFacts& facts, const std::vector<models::EventScope>& scopes) {
    for (const auto& scope : scopes) {
        if (scope.kind() == K::Team || scope.kind() == K::User) continue;
        // A repository or pull that is not stored hides the events of its scope.
        const auto* repo = find_id(facts.repos, scope.repo_id().value);
        if (!repo) return false;
        const ScopeFacts::Pull* pull = nullptr;
        if (scope.kind() == K::Pull) {
            pull = find_id(facts.pulls, scope.pull_id().value);
            if (!pull) return false;
        }
        // Reading the repository is required first, even of a pull's author. A private pull then
        // needs its author or write access; the viewer check before the id comparison also keeps
        // an empty optional from being dereferenced.
        auto judge = [&](std::optional<ca::TeamRole> role) {
            auto d = ca::decide(viewer, repo->record, role);
            if (!d.read) return false;
            if (!pull || pull->is_public) return true;
            if (!viewer) return false;
            if (viewer->id == pull->author_id) return true;
            return static_cast<bool>(d.write);
        };
        bool seen = false;
        // The role is left out for these viewers and for a repository without a team, so unread
        // members never make their answer undecided.
        if (!viewer || !viewer->active || viewer->staff || !repo->team_id) {
            seen = judge(std::nullopt);
        } else if (repo->members_read) {
            auto it = std::lower_bound(repo->members.begin(), repo->members.end(), viewer->id,
                                       [](const auto& m, std::int64_t id) { return m.first < id; });
            std::optional<ca::TeamRole> role;
            if (it != repo->members.end() && it->first == viewer->id) role = it->second;
            seen = judge(role);
        } else {
            // Unread members decide nothing as long as no role would change the answer.
            seen = judge(std::nullopt);
            // If no role, Owner and Member all give true, the answer is true without the list. If
            // no role gives false and Owner gives true, the membership decides and the caller must
            // find out elsewhere.
            if (seen != judge(ca::TeamRole::Owner) || seen != judge(ca::TeamRole::Member)) return std::nullopt;
        }
        if (!seen) return false;
    }
    return true;
}

}  // namespace events_server::scope_facts
