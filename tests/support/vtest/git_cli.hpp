#pragma once
// Repositories for tests, made with the real git client, and the shell around it.
#include <string>
#include <vector>

namespace vtest {

// A fresh temporary directory, removed with everything below it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

namespace git_cli {

struct ShResult {
    int status = 0;
    std::string out;
};

// Runs a shell command with stable author data; stdout (and stderr when `merge_err`) comes back.
ShResult run(const std::string& cmd, bool merge_err = true);
// As run, failing the current test when the command does not exit 0.
std::string sh(const std::string& cmd);
std::string quote(const std::string& s);

// A bare repository at `bare` with history worth cloning: main with a merge of a feature branch, a second
// branch, a lightweight and two annotated tags (one tagging the other), and a hidden pull head under
// refs/pulls/. Objects are packed with deltas; the newest commit stays loose.
void make_sample_repo(const std::string& bare);

// Adds `count` commits on `branch` of the bare repository, each changing one file.
void add_commits(const std::string& bare, const std::string& branch, int count, const std::string& tag);

// Adds to the bare repository tags on objects that are not commits, each with objects of its own: "key"
// (annotated, on a blob), "key-signed" (annotated, on the tag "key"), "layout" (annotated, on a tree holding
// a blob and a subtree) and "plain-blob" (lightweight, on a blob). `suffix` ends every name, so the helper
// can add a second set.
void add_object_tags(const std::string& bare, const std::string& suffix = "");

// Commits on the checked-out branch of the work tree `work` that carry a submodule (a gitlink entry with
// its .gitmodules), move it to another commit of the submodule's own history, and remove it again; the
// submodule's commits exist nowhere but in a repository of their own beside `work`. A branch "docs" forks
// off while the submodule is there, and the annotated tag "with-lib" marks that commit.
void add_submodule_history(const std::string& work);

std::string rev(const std::string& repo, const std::string& revision);

// Commits `file` with `body` on `branch` of the bare repository `bare` through the work tree `work` (made on
// first use), starting from `base` when given, else from the branch itself (an orphan when it does not
// exist), and pushes it. The new commit's id.
std::string commit_file(const std::string& bare, const std::string& work, const std::string& branch, const std::string& file,
                        const std::string& body, const std::string& base = "");

}  // namespace git_cli
}  // namespace vtest
