#include "maint_fixture.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace admtest {

Forge::Forge(const std::string&) : url_(world_.url()), db_(std::make_unique<Db>(url_)) {
    repos_ = dir_.path() + "/repos";
    std::filesystem::create_directories(repos_);
}

std::string Forge::add_user(const std::string& username, bool active) {
    auto user = world_.user(username, vtest::UserOptions{.active = active, .email = username + "@example.org"});
    std::string id = std::to_string(user.id.value);
    users_.emplace(id, std::move(user));
    return id;
}

std::string Forge::add_team(const std::string& slug) { return std::to_string(world_.team(slug).id.value); }

RepoRow Forge::add_repo(const std::string& creator_id, const std::optional<std::string>& team_id, const std::string& slug,
                        const std::string& default_branch) {
    vtest::RepoOptions options;
    if (team_id) options.team = models::TeamId{std::stoll(*team_id)};
    auto repo = world_.repo(models::UserId{std::stoll(creator_id)}, slug, options);
    // Branch names the stores would refuse are what some maintenance cases are about.
    if (repo.default_branch != default_branch) repo = world_.alter_repo(repo, fmt::format("default_branch = '{}'", default_branch));
    RepoRow row{std::to_string(repo.id.value), repo.uuid.to_string()};
    repos_by_id_.emplace(row.id, std::move(repo));
    return row;
}

std::string Forge::add_pull(const RepoRow& target, const std::string& target_ref, const RepoRow& source, const std::string& source_ref,
                            int number, const std::string& creator_id) {
    auto pull = world_.pull(repos_by_id_.at(target.id), users_.at(creator_id),
                            vtest::PullOptions{.source_ref = source_ref,
                                               .source = repos_by_id_.at(source.id),
                                               .target_ref = target_ref,
                                               .title = fmt::format("pull {}", number)});
    std::string id = std::to_string(pull.id.value);
    // The stores number a target's pulls from 1; a case that needs a gap renumbers its pull.
    if (pull.number != number) world_.exec(fmt::format("update repo_pull set number = {} where id = {}", number, id));
    return id;
}

std::string Forge::path_of(const RepoRow& repo) const { return repos_ + "/" + repo.uuid.substr(0, 3) + "/" + repo.uuid; }

std::string Forge::make_repo(const RepoRow& repo) {
    std::string path = path_of(repo);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    vtest::git_cli::make_sample_repo(path);
    return path;
}

}  // namespace admtest
