#include "maint_fixture.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vtest/test_db.hpp"

namespace admtest {

Forge::Forge(const std::string& tag) : url_(vtest::fresh_database(tag)), db_(std::make_unique<Db>(url_)) {
    repos_ = dir_.path() + "/repos";
    std::filesystem::create_directories(repos_);
}

std::string Forge::add_user(const std::string& username, bool active) {
    return db_->scalar(fmt::format("insert into user_ (username, email, name, is_active) values ('{0}', '{0}@example.org', "
                                   "'{0}', {1}) returning id",
                                   username, active ? "true" : "false"));
}

std::string Forge::add_team(const std::string& slug) {
    return db_->scalar(fmt::format("insert into team (name, slug) values ('{0}', '{0}') returning id", slug));
}

RepoRow Forge::add_repo(const std::string& creator_id, const std::optional<std::string>& team_id,
                        const std::string& slug, const std::string& default_branch) {
    auto o = db_->exec(fmt::format("insert into repo (created_by_id, team_id, name, slug, default_branch) values "
                                   "({}, {}, '{}', '{}', '{}') returning id, uuid",
                                   creator_id, team_id.value_or("null"), slug, slug, default_branch));
    return {*o.rows[0][0], *o.rows[0][1]};
}

std::string Forge::add_pull(const RepoRow& target, const std::string& target_ref, const RepoRow& source,
                            const std::string& source_ref, int number, const std::string& creator_id) {
    return db_->scalar(fmt::format("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, "
                                   "title, created_by_id) values ({}, '{}', {}, '{}', {}, 'pull {}', {}) returning id",
                                   target.id, target_ref, source.id, source_ref, number, number, creator_id));
}

std::string Forge::path_of(const RepoRow& repo) const { return repos_ + "/" + repo.uuid.substr(0, 3) + "/" + repo.uuid; }

std::string Forge::make_repo(const RepoRow& repo) {
    std::string path = path_of(repo);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    vtest::git_cli::make_sample_repo(path);
    return path;
}

}  // namespace admtest
