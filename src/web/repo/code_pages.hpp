#pragma once
// The tree and file pages of a repository at a branch, a tag or a commit. The renderers are synchronous Git
// reads plus one template; the page bodies run them on the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

// How the page names its ref, and the links that stay on it. For a branch the renderer resolves the branch
// itself (a missing default branch is the empty repository); otherwise `commit_id` is the commit to show.
struct RefTexts {
    std::optional<std::string> branch;
    std::string commit_id;  // hex text as given (tag and commit forms)
    std::string label;      // "main", "tag v1", "commit <id>"
    std::string base;       // "<repo_path>/branches/main", ".../tag/v1", ".../commit/<id>/tree"
    std::string history;    // "<repo_path>/commits/main", ...; a pull's page (`history_of_pull`)
    // A commit only a pull's hidden head reaches (a fork pull's): no branch's history holds it, so the history
    // link leads to that pull's commits.
    bool history_of_pull = false;
    std::string compare;
    std::string ref_name;  // the ref of the archive links
};

RefTexts branch_texts(const RepoContext& context, std::string_view branch);
RefTexts tag_texts(const RepoContext& context, std::string_view tag, const git::Oid& resolved);
RefTexts commit_texts(const RepoContext& context, std::string_view oid);

struct CodePageInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    std::string clone_url;
    std::string csrf_token;
    std::string path;  // as captured
    RefTexts ref;
    std::vector<ThreadRef> linked_threads;  // file page only
};

// "repo/tree.html", or a WebError (NotFound "branch", "repo_commit", "repo_tree"). Blocking.
PageResult render_ref_tree_page(const CodePageInput& input);
// "repo/blob.html", or a WebError (NotFound "branch", "repo_commit", "repo_tree", "repo_blob"). Blocking.
PageResult render_blob_page(const CodePageInput& input);

// "<repo_path>/archive/<slug>-<ref>.tar.gz" and ".zip", the ref as it is named, encoded as one segment
// ("feature/login" is "feature%2Flogin"), so the archive route finds it again.
std::pair<std::string, std::string> archive_links(std::string_view repo_path, std::string_view slug, std::string_view ref);
// The ref part of a download's name: the ref as it was given, fit for a file name: ASCII letters, digits,
// "-", "_" and "." kept and every other character (whatever its UTF-8 length) as "-". Nothing is dropped, so
// "refs/heads/main" is "refs-heads-main" and a branch and a tag of one name named in full stay apart.
std::string sanitize_archive_ref(std::string_view ref);

// The commit a page at `ref` shows: the branch's (none for a missing default branch: the empty repository;
// NotFound "branch" for any other missing branch) or the one the id text names; NotFound "repo_commit" when
// that is no readable commit. Blocking.
std::expected<std::optional<git::CommitPtr>, WebError> find_ref_commit(git_repository* repo, const RefTexts& ref, const models::Repo& row);

// Names a tree entry's mode: "tree", "blob", "exe", "link" or "commit".
std::string_view mode_name(std::uint32_t mode);

}  // namespace web::repo
