#include "face/repo_with_clone_url.hpp"

#include <charconv>

#include "base/json.hpp"
#include "base/time.hpp"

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

std::string RepoWithCloneUrl::json_text() const { return repo_json_text(repo, clone_url); }

std::string repo_json_text(const models::Repo& r, std::string_view clone_url) {
    std::string out;
    // The keys and the values of fixed length stay under 512 bytes; the texts of the record come on top.
    out.reserve(512 + r.created_by_username.value.size() + (r.team_name ? r.team_name->size() : 0) + r.name.size() + r.description.size() +
                r.about.size() + r.slug.size() + r.default_branch.size() + clone_url.size());
    // A UUID's text is hex digits and dashes: nothing in it needs an escape.
    auto uuid = [&out](std::string_view key, const pg::Uuid& value) {
        out += key;
        out += '"';
        value.append_to(out);
        out += '"';
    };
    // The words of the enumerations and the time's text are the system's own: ASCII letters, digits and
    // punctuation that needs no escape either.
    auto own_text = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += '"';
        out += value;
        out += '"';
    };
    auto text = [&out](std::string_view key, std::string_view value) {
        out += key;
        base::json::append_quoted(out, value);
    };
    auto integer = [&out](std::string_view key, std::int64_t value) {
        out += key;
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, res.ptr);
    };
    // The keys of models::repo::serialize_repo in its order, then the clone URL.
    uuid("{\"uuid\":", r.uuid);
    uuid(",\"created_by_uuid\":", r.created_by_uuid.value);
    text(",\"created_by_username\":", r.created_by_username.value);
    if (r.team_uuid) uuid(",\"team_uuid\":", r.team_uuid->value);
    else out += ",\"team_uuid\":null";
    if (r.team_name) text(",\"team_name\":", *r.team_name);
    else out += ",\"team_name\":null";
    text(",\"name\":", r.name);
    text(",\"description\":", r.description);
    text(",\"about\":", r.about);
    text(",\"slug\":", r.slug);
    own_text(",\"visibility\":", models::word(r.visibility));
    text(",\"default_branch\":", r.default_branch);
    own_text(",\"public_repo_pull_policy\":", models::word(r.public_repo_pull_policy));
    out += r.require_private_pulls ? ",\"require_private_pulls\":true" : ",\"require_private_pulls\":false";
    integer(",\"max_disk_bytes\":", r.max_disk_bytes);
    integer(",\"disk_bytes\":", r.disk_bytes);
    own_text(",\"status\":", models::word(r.status));
    out += ",\"created_at\":\"";
    base::time::append_rfc3339(out, r.created_at.value);
    out += '"';
    text(",\"clone_url\":", clone_url);
    out += '}';
    return out;
}

}  // namespace core::clone_url
