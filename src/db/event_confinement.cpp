#include "db/event_confinement.hpp"

#include <algorithm>

namespace models::event_confinement {

bool repo_lets_every_reader_in(const RepoStanding& repo) {
    return repo.is_active && repo.status != RepoStatus::Deleted && repo.visibility == RepoVisibility::Public;
}

bool pull_lets_every_reader_in(RepoPullVisibility visibility) { return visibility == RepoPullVisibility::Public; }

std::vector<std::int64_t> repos_to_hold(std::vector<std::int64_t> repos) {
    std::sort(repos.begin(), repos.end());
    repos.erase(std::unique(repos.begin(), repos.end()), repos.end());
    return repos;
}

}  // namespace models::event_confinement
