#include "events/scope_facts.hpp"

#include <algorithm>

#include "db/fetch.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/team_member.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace events_server::scope_facts {

namespace {

namespace ca = core::access;
using K = models::EventScope::Kind;

constexpr std::string_view kTeamMembers =
    "-- $1 - team_ids\n"
    "select team_id, user_id, role from team_member\n"
    "where team_id = any($1::bigint[])\n"
    "order by team_id, user_id";

struct MemberRow {
    models::TeamId team_id;
    models::UserId user_id;
    models::TeamMemberRole role;
};

MemberRow read_member_row(const pg::Row& r) {
    return MemberRow{r.get<models::TeamId>("team_id"), r.get<models::UserId>("user_id"), r.get<models::TeamMemberRole>("role")};
}

template <class T>
void sort_unique(std::vector<T>& v) {
    std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.value < b.value; });
    v.erase(std::unique(v.begin(), v.end(), [](const T& a, const T& b) { return a.value == b.value; }), v.end());
}

template <class Rows>
auto find_id(Rows& rows, std::int64_t id) -> decltype(&rows.front()) {
    auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const auto& row, std::int64_t v) { return row.id < v; });
    return it != rows.end() && it->id == id ? &*it : nullptr;
}

// A repository a team's role can open: private, deleted or withdrawn.
bool role_can_matter(const ca::Repository& r) {
    return r.team_owned && (r.visibility == ca::Visibility::Private || r.status == ca::Status::Deleted || !r.active);
}

}  // namespace

asio::awaitable<models::DbResult<FactsPtr>> load(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    auto facts = std::make_shared<ScopeFacts>();
    std::vector<models::RepoId> repo_ids;
    std::vector<models::RepoPullId> pull_ids;
    for (const auto& s : scopes) {
        if (s.kind() == K::Team || s.kind() == K::User) continue;
        repo_ids.push_back(s.repo_id());
        if (s.kind() == K::Pull) pull_ids.push_back(s.pull_id());
    }
    if (repo_ids.empty()) co_return facts;
    sort_unique(repo_ids);
    sort_unique(pull_ids);

    auto repos = co_await models::repo::find_by_ids(db, repo_ids);
    if (!repos) co_return std::unexpected(std::move(repos.error()));
    for (const auto& r : *repos) {
        ScopeFacts::Repo f;
        f.id = r.id.value;
        if (r.team_id) f.team_id = r.team_id->value;
        f.record = repo_access::record_of(r);
        facts->repos.push_back(std::move(f));
    }
    std::sort(facts->repos.begin(), facts->repos.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    if (!pull_ids.empty()) {
        auto pulls = co_await models::repo_pull::find_by_ids(db, pull_ids);
        if (!pulls) co_return std::unexpected(std::move(pulls.error()));
        for (const auto& p : *pulls)
            facts->pulls.push_back(ScopeFacts::Pull{p.id.value, p.target_repo_id.value, p.visibility == models::RepoPullVisibility::Public,
                                                    p.created_by_id.value});
        std::sort(facts->pulls.begin(), facts->pulls.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    }

    // A private pull is seen by whoever may write to its repository: its team's members count there too.
    std::vector<std::int64_t> private_pull_repos;
    for (const auto& p : facts->pulls)
        if (!p.is_public) private_pull_repos.push_back(p.repo_id);
    std::vector<models::TeamId> teams;
    for (auto& r : facts->repos) {
        if (!r.team_id) continue;
        const bool pull_private = std::find(private_pull_repos.begin(), private_pull_repos.end(), r.id) != private_pull_repos.end();
        if (role_can_matter(r.record) || pull_private) {
            r.members_read = true;
            teams.push_back(models::TeamId{*r.team_id});
        }
    }
    if (teams.empty()) co_return facts;
    sort_unique(teams);
    auto rows = co_await models::fetch::all(db, kTeamMembers, read_member_row, teams);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (auto& r : facts->repos) {
        if (!r.members_read) continue;
        for (const auto& m : *rows)
            if (m.team_id.value == *r.team_id)
                r.members.emplace_back(m.user_id.value,
                                       m.role == models::TeamMemberRole::Owner ? ca::TeamRole::Owner : ca::TeamRole::Member);
    }
    co_return facts;
}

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
        auto judge = [&](std::optional<ca::TeamRole> role) {
            auto d = ca::decide(viewer, repo->record, role);
            if (!d.read) return false;
            if (!pull || pull->is_public) return true;
            if (!viewer) return false;
            if (viewer->id == pull->author_id) return true;
            return static_cast<bool>(d.write);
        };
        bool seen = false;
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
            if (seen != judge(ca::TeamRole::Owner) || seen != judge(ca::TeamRole::Member)) return std::nullopt;
        }
        if (!seen) return false;
    }
    return true;
}

}  // namespace events_server::scope_facts
