#pragma once
// A forge for the maintenance suites: a test world (a fresh database whose rows are made through the
// stores), a plain connection for reading rows back, and a repositories directory of real bare repositories
// laid out as the server lays them out.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adm_fixture.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"

namespace admtest {

struct RepoRow {
    std::string id;
    std::string uuid;
};

class Forge {
public:
    // `tag` named the database once; the world names its own copy.
    explicit Forge(const std::string& tag);

    const std::string& url() const { return url_; }
    Db& db() { return *db_; }
    const std::string& repos_dir() const { return repos_; }
    const std::string& tmp() const { return dir_.path(); }

    // Ids of new rows.
    std::string add_user(const std::string& username, bool active = true);
    std::string add_team(const std::string& slug);
    RepoRow add_repo(const std::string& creator_id, const std::optional<std::string>& team_id, const std::string& slug,
                     const std::string& default_branch = "main");
    std::string add_pull(const RepoRow& target, const std::string& target_ref, const RepoRow& source, const std::string& source_ref,
                         int number, const std::string& creator_id);

    // <repos>/<first three characters>/<uuid>
    std::string path_of(const RepoRow& repo) const;
    // The sample history (main with a merged feature, other, tags, refs/pulls/1/head) at the repository's path.
    std::string make_repo(const RepoRow& repo);

private:
    vtest::World world_;
    std::map<std::string, models::User> users_;  // by id
    std::map<std::string, models::Repo> repos_by_id_;
    std::string url_;
    std::unique_ptr<Db> db_;
    vtest::TempDir dir_;
    std::string repos_;
};

}  // namespace admtest
