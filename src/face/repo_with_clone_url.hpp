#pragma once
// A stored repository with the clone URL Git clients are shown for it.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/clone_url.hpp"
#include "db/repo.hpp"

namespace core::clone_url {

// A repository as the REST API and the MCP tools answer it: the record's keys in their order, then
// `clone_url`.
struct RepoWithCloneUrl {
    models::Repo repo;
    std::string clone_url;
    boost::json::object to_json() const;
    // base::json::write(to_json()), written straight to text: the answer of every request for one record,
    // without building the object first.
    std::string json_text() const;
};

RepoWithCloneUrl with_clone_url(models::Repo repo, std::string_view git_base_url, std::string_view owner_path);

// RepoWithCloneUrl::json_text of a record where it lies, for an answer that needs no copy of the record.
std::string repo_json_text(const models::Repo& repo, std::string_view clone_url);

}  // namespace core::clone_url
