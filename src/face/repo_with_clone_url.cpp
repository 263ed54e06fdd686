#include "face/repo_with_clone_url.hpp"

namespace core::clone_url {

RepoWithCloneUrl with_clone_url(models::Repo repo, std::string_view git_base_url, std::string_view owner_path) {
    std::string url = clone_url(git_base_url, owner_path, repo.slug);
    return RepoWithCloneUrl{std::move(repo), std::move(url)};
}

boost::json::object RepoWithCloneUrl::to_json() const {
    boost::json::object o = models::repo::serialize_repo(repo);
    o["clone_url"] = clone_url;
    return o;
}

}  // namespace core::clone_url
