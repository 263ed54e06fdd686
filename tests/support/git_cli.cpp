/*
 * Builds small git repositories for tests by running shell commands. Words that could hold special
 * characters pass through quote, and run executes the line under a fixed identity. sh marks the
 * test as failed on a non-zero status but still returns, so a builder carries on after a failed
 * step. The builders commit in a work tree or write objects straight into a bare repository.
 */
#include "vtest/git_cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "voskarn-git-test.XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own buffer, not a
    // constant.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is ignored instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace git_cli {

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single-quoted shell string cannot hold a quote, so it is closed, an escaped quote
        // added and a new one opened: it's becomes 'it'\''s'. Empty input gives '', still one
        // argument.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

ShResult run(const std::string& cmd, bool merge_err) {
    // Exported and ended with a semicolon, the settings reach each git in a pipeline or && list.
    // HOME and GIT_CONFIG_NOSYSTEM keep the developer's and the system's git configuration out,
    // and a prompt fails instead of hanging.
    std::string full =
        "export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.org GIT_COMMITTER_NAME=Tester "
        "GIT_COMMITTER_EMAIL=t@example.org GIT_CONFIG_NOSYSTEM=1 HOME=/tmp GIT_TERMINAL_PROMPT=0; " +
        cmd + (merge_err ? " 2>&1" : "");
    ShResult r;
    FILE* f = popen(full.c_str(), "r");
    // The reason goes with the failure: a start refused on a loaded machine reads apart from a wrong command.
    if (!f) return {-1, std::string("popen failed: ") + std::strerror(errno)};
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    int st = pclose(f);
    // A shell ended by a signal has no exit code and reports -1, as a failed popen does.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string sh(const std::string& cmd) {
    auto r = run(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
}

// For an annotated tag this is the id of the tag object, not of the commit it points to.
std::string rev(const std::string& repo, const std::string& revision) {
    auto out = sh("git -C " + quote(repo) + " rev-parse " + quote(revision));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void make_sample_repo(const std::string& bare) {
    std::string work = bare + ".work";
    std::string w = "git -C " + quote(work) + " ";
    sh("git init -q -b main " + quote(work));
    // A file that changes a little in every commit so that the packed history holds deltas.
    std::string body;
    for (int i = 0; i < 200; ++i) body += "line " + std::to_string(i) + " of a text that stays mostly the same\n";
    for (int i = 0; i < 6; ++i) {
        body += "change " + std::to_string(i) + "\n";
        sh("printf '%s' " + quote(body) + " > " + quote(work + "/story.txt"));
        sh("mkdir -p " + quote(work + "/dir/sub") + " && echo v" + std::to_string(i) + " > " + quote(work + "/dir/sub/f.txt"));
        sh(w + "add -A && " + w + "commit -q -m " + quote("commit " + std::to_string(i)));
    }
    sh(w + "tag -a v1 -m 'first release'");
    sh(w + "tag -a v1-signed-off v1 -m 'tag of a tag'");
    // HEAD is "commit 5" here, so light names "commit 3". feature then starts at "commit 4", and
    // main and feature have diverged before the merge.
    sh(w + "tag light HEAD~2");
    sh(w + "checkout -q -b feature HEAD~1 && echo feature > " + quote(work + "/feature.txt") + " && " + w + "add -A && " + w +
       "commit -q -m feature");
    sh(w + "checkout -q main && " + w + "merge -q --no-ff -m merge feature");
    sh(w + "checkout -q -b other && echo other > " + quote(work + "/other.txt") + " && " + w + "add -A && " + w + "commit -q -m other && " +
       w + "checkout -q main");
    sh("git clone -q --bare " + quote(work) + " " + quote(bare));
    sh("git -C " + quote(bare) + " repack -adq --window=20 --depth=10");
    sh("git -C " + quote(bare) + " update-ref refs/pulls/1/head $(git -C " + quote(bare) + " rev-parse other)");
    // One commit after the repack stays loose.
    add_commits(bare, "main", 1, "loose");
    sh("rm -rf " + quote(work));
}

// The branch must already exist in the bare repository and track story.txt, since commit -a skips
// untracked files. Its name goes into the shell unquoted, so it must be a plain word.
void add_commits(const std::string& bare, const std::string& branch, int count, const std::string& tag) {
    std::string work = bare + ".add";
    std::string w = "git -C " + quote(work) + " ";
    sh("rm -rf " + quote(work) + " && git clone -q -b " + branch + " " + quote(bare) + " " + quote(work));
    for (int i = 0; i < count; ++i) {
        sh("echo " + quote(tag + " " + std::to_string(i)) + " >> " + quote(work + "/story.txt"));
        sh(w + "commit -q -am " + quote(tag + " " + std::to_string(i)));
    }
    sh(w + "push -q origin " + branch);
    sh("rm -rf " + quote(work));
}

void add_object_tags(const std::string& bare, const std::string& suffix) {
    std::string g = "git -C " + quote(bare) + " ";
    auto blob = [&](const std::string& text) {
        auto out = sh("printf '%s' " + quote(text) + " | " + g + "hash-object -w --stdin");
        // Keeps the 40 hex digits of a SHA-1 id and drops the newline after it.
        return out.substr(0, 40);
    };
    std::string key = blob("-----BEGIN PUBLIC KEY-----\nnot really a key " + suffix + "\n-----END PUBLIC KEY-----\n");
    sh(g + "tag -a " + quote("key" + suffix) + " " + key + " -m 'the signing key'");
    sh(g + "tag -a " + quote("key-signed" + suffix) + " " + quote("key" + suffix) + " -m 'tag of the key tag'");
    std::string inner = sh("printf '100644 blob %s\tnote.txt\n' " + blob("inner " + suffix + "\n") + " | " + g + "mktree");
    inner = inner.substr(0, 40);
    // The inner tree is written first because mktree refuses entries whose objects do not exist.
    std::string outer = sh("printf '100644 blob %s\tREADME\n040000 tree %s\tsub\n' " + blob("layout " + suffix + "\n") + " " + inner +
                           " | " + g + "mktree");
    sh(g + "tag -a " + quote("layout" + suffix) + " " + outer.substr(0, 40) + " -m 'a tree of its own'");
    sh(g + "tag " + quote("plain-blob" + suffix) + " " + blob("lightweight " + suffix + "\n"));
}

void add_submodule_history(const std::string& work) {
    std::string lib = work + ".lib";
    std::string l = "git -C " + quote(lib) + " ";
    std::string w = "git -C " + quote(work) + " ";
    sh("git init -q -b main " + quote(lib));
    std::vector<std::string> lib_commits;
    for (int i = 0; i < 2; ++i) {
        sh("echo " + std::to_string(i) + " > " + quote(lib + "/lib.c") + " && " + l + "add -A && " + l + "commit -q -m lib" +
           std::to_string(i));
        lib_commits.push_back(rev(lib, "HEAD"));
    }
    auto point_at = [&](const std::string& commit) {
        // Mode 160000 records a commit id as a submodule entry in the index alone; nothing is
        // cloned to vendor/lib.
        sh(w + "update-index --add --cacheinfo 160000," + commit + ",vendor/lib");
        sh(w + "commit -q -m " + quote("lib at " + commit.substr(0, 7)));
    };
    // Only staged here, so .gitmodules enters history together with the first library commit.
    sh("printf '[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = https://example.org/lib.git\n' > " + quote(work + "/.gitmodules") +
       " && " + w + "add .gitmodules");
    point_at(lib_commits[0]);
    point_at(lib_commits[1]);
    sh(w + "tag -a with-lib -m 'with the library'");
    // docs.txt is added by name: add -A would also stage the removal of vendor/lib, which is not
    // on disk.
    sh(w + "branch docs && " + w + "checkout -q docs && echo docs > " + quote(work + "/docs.txt") + " && " + w + "add docs.txt && " + w +
       "commit -q -m docs && " + w + "checkout -q -");
    // The starting branch ends without the submodule, while with-lib and docs still hold it.
    sh(w + "rm -q --cached vendor/lib && " + w + "rm -q .gitmodules && " + w + "commit -q -m 'drop the library'");
}

// The work tree is kept between calls. With an empty base the commit extends the branch; with a
// base the branch restarts from there, and the forced push replaces what it held.
std::string commit_file(const std::string& bare, const std::string& work, const std::string& branch, const std::string& file,
                        const std::string& body, const std::string& base) {
    std::string g = "git -C " + quote(work) + " ";
    if (!std::filesystem::exists(work)) sh("git init -q -b main " + quote(work) + " && " + g + "remote add origin " + quote(bare));
    sh(g + "fetch -q origin");
    std::string from = base.empty() ? branch : base;
    // Uses run, not sh, because a missing ref is an expected answer: the branch then starts as an
    // orphan with its files cleared.
    if (run(g + "rev-parse -q --verify origin/" + from).status == 0) sh(g + "checkout -q -f -B " + quote(branch) + " origin/" + from);
    else sh(g + "checkout -q -f --orphan " + quote(branch) + " && " + g + "rm -rfq --ignore-unmatch .");
    std::string path = work + "/" + file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sh("printf '%s' " + quote(body) + " > " + quote(path));
    // An unchanged body leaves nothing to commit, so the chain stops before the push and the test
    // is marked failed.
    sh(g + "add -A && " + g + "commit -q -m " + quote("change " + file) + " && " + g + "push -q -f origin " + quote(branch));
    return rev(work, "HEAD");
}

}  // namespace git_cli
}  // namespace vtest
