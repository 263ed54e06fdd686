// The command handling of a push, driven with packs and commands made by the real git client against a bare
// repository, checked afterwards with git itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/branch_pattern.hpp"
#include "git/protocol/receive_pack.hpp"
#include "ops/push.hpp"
#include "vtest/git_cli.hpp"

namespace {

using namespace vtest::git_cli;
using git::protocol::v1::receive_pack;
using git::protocol::v1::ReceiveFailure;
using git::protocol::v1::ReceivePackOutcome;
using vtest::TempDir;
namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string Z(40, '0');

using Pushed = std::expected<ReceivePackOutcome, ReceiveFailure>;

}  // namespace

namespace git::protocol::v1 {
std::ostream& operator<<(std::ostream& out, const ReceiveFailure& f) {
    return out << (f.kind == ReceiveFailure::Kind::Request ? "request fault: " : "server fault: ") << f.message;
}
}  // namespace git::protocol::v1

namespace {

std::string pkt(const std::string& payload) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", payload.size() + 4);
    return head + payload;
}

struct Cmd {
    std::string old, new_, name;
};

class PushCore : public ::testing::Test {
protected:
    TempDir tmp;
    std::string srv = tmp / "srv.git";
    std::string work = tmp / "work";

    void SetUp() override {
        sh("git init -q --bare -b main " + quote(srv));
        sh("git init -q -b main " + quote(work));
        commit("first");
        sh(g() + "push -q " + quote(srv) + " main");
    }

    std::string g() const { return "git -C " + quote(work) + " "; }

    // A new commit on the checked-out branch of the work tree; gives its id.
    std::string commit(const std::string& what) {
        sh("mkdir -p " + quote(work + "/d") + " && echo " + quote(what) + " > " + quote(work + "/d/" + what + ".txt"));
        sh(g() + "add -A && " + g() + "commit -q -m " + quote(what));
        return rev(work, "HEAD");
    }

    // The objects of `revs` (pack-objects --revs input lines) as a pack.
    std::string pack(const std::string& revs, const std::string& flags = "") {
        std::string file = tmp / "pack.bin";
        sh("printf '%s' " + quote(revs) + " | " + g() + "pack-objects -q --stdout --revs " + flags + " > " + quote(file));
        return slurp(file);
    }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::string body(const std::vector<Cmd>& cmds, const std::string& caps, const std::string& pack_bytes) {
        std::string b;
        for (size_t i = 0; i < cmds.size(); ++i) {
            std::string line = cmds[i].old + " " + cmds[i].new_ + " " + cmds[i].name;
            if (i == 0 && !caps.empty()) line += std::string(1, '\0') + caps;
            b += pkt(line + "\n");
        }
        return b + "0000" + pack_bytes;
    }

    // The push under the terms a direct push of this pusher meets under `rules`.
    Pushed run_push(const std::string& bytes, bool owner = false, std::vector<models::BranchProtection> rules = {}) {
        return run_judged_push(bytes, ops::push::direct_push_terms(std::move(rules), owner));
    }

    Pushed run_judged_push(const std::string& bytes, const git::protocol::v1::RefJudge& judge) {
        std::string file = tmp / ("body-" + std::to_string(counter_++));
        std::ofstream(file, std::ios::binary) << bytes;
        std::FILE* f = std::fopen(file.c_str(), "rb");
        auto repo = git::open_bare(srv);
        auto out = receive_pack(f, repo.get(), "main", judge);
        std::fclose(f);
        return out;
    }

    // What Git's own receive-pack reports for the same body, in a copy of the repository as it is now.
    std::string git_report(const std::string& bytes) {
        const std::string copy = tmp / ("git-copy-" + std::to_string(counter_));
        const std::string file = tmp / ("git-body-" + std::to_string(counter_++));
        sh("rm -rf " + quote(copy) + " && cp -a " + quote(srv) + " " + quote(copy));
        last_git_copy_ = copy;
        std::ofstream(file, std::ios::binary) << bytes;
        return run("git receive-pack --stateless-rpc " + quote(copy) + " < " + quote(file), false).out;
    }

    std::string server_ref(const std::string& name) {
        auto r = run("git -C " + quote(srv) + " rev-parse -q --verify " + quote(name), false);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.status == 0 ? r.out : "";
    }

    // The repository is sound and no push left a trace outside the object store.
    void expect_clean() {
        sh("git -C " + quote(srv) + " fsck --strict --no-dangling");
        EXPECT_FALSE(fs::exists(srv + "/objects/info/alternates"));
        if (fs::exists(srv + "/objects/quarantine")) { EXPECT_TRUE(fs::is_empty(srv + "/objects/quarantine")); }
    }

    int counter_ = 0;
    std::string last_git_copy_;
};

TEST_F(PushCore, CreatesUpdatesForcesAndDeletesWithReports) {
    std::string base = rev(work, "HEAD");
    std::string c2 = commit("second");
    // Create a branch and fast-forward main in one push; the report has the exact bytes a client reads.
    auto out = run_push(
        body({{base, c2, "refs/heads/main"}, {Z, c2, "refs/heads/topic"}}, "report-status side-band-64k", pack(c2 + "\n^" + base + "\n")));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n0017ok refs/heads/main\n0018ok refs/heads/topic\n0000");
    ASSERT_EQ(out->updated.size(), 2u);
    EXPECT_EQ(out->updated[0].old, base);
    EXPECT_EQ(out->updated[0].new_, c2);
    EXPECT_FALSE(out->updated[0].forced);
    EXPECT_EQ(out->updated[1].old, Z);
    EXPECT_EQ(server_ref("refs/heads/main"), c2);
    EXPECT_EQ(server_ref("refs/heads/topic"), c2);

    // A forced update of topic back to an unrelated line of history, and a lightweight tag on main.
    sh(g() + "checkout -q --orphan other");
    std::string lone = commit("lone");
    out = run_push(body({{c2, lone, "refs/heads/topic"}, {Z, c2, "refs/tags/v1"}}, "report-status", pack(lone + "\n^" + c2 + "\n")));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->updated.size(), 2u);
    EXPECT_TRUE(out->updated[0].forced);
    EXPECT_EQ(server_ref("refs/tags/v1"), c2);

    // Deletions carry no pack and never touch the quarantine.
    fs::remove_all(srv + "/objects/quarantine");
    out = run_push(body({{lone, Z, "refs/heads/topic"}, {c2, Z, "refs/tags/v1"}}, "report-status", ""));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n0018ok refs/heads/topic\n0014ok refs/tags/v1\n0000");
    EXPECT_EQ(out->updated.size(), 2u);
    EXPECT_EQ(out->updated[0].new_, Z);
    EXPECT_EQ(server_ref("refs/heads/topic"), "");
    EXPECT_FALSE(fs::exists(srv + "/objects/quarantine"));
    expect_clean();
}

TEST_F(PushCore, ThinPackIsCompletedFromTheRepository) {
    // A file that changes a little, so the thin pack's delta refers to the blob the server already has.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " stays the same\n";
    sh("printf '%s' " + quote(text) + " > " + quote(work + "/big.txt") + " && " + g() + "add -A && " + g() + "commit -q -m big");
    std::string c1 = rev(work, "HEAD");
    std::string base = server_ref("refs/heads/main");
    ASSERT_TRUE(run_push(body({{base, c1, "refs/heads/main"}}, "report-status", pack(c1 + "\n^" + base + "\n"))));
    sh("printf 'one more\\n' >> " + quote(work + "/big.txt") + " && " + g() + "commit -q -am more");
    std::string c2 = rev(work, "HEAD");
    std::string thin = pack(c2 + "\n^" + c1 + "\n", "--thin");
    auto out = run_push(body({{c1, c2, "refs/heads/main"}}, "report-status", thin));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n0017ok refs/heads/main\n0000");
    EXPECT_EQ(server_ref("refs/heads/main"), c2);
    expect_clean();
}

TEST_F(PushCore, PackWithMissingObjectIsRefusedAndLeavesNoTrace) {
    std::string base = server_ref("refs/heads/main");
    std::string c2 = commit("second");
    // Only the commit travels: its tree and blob are in neither the pack nor the repository.
    std::string file = tmp / "partial.pack";
    sh("echo " + c2 + " | " + g() + "pack-objects -q --stdout > " + quote(file));
    auto out = run_push(body({{base, c2, "refs/heads/main"}, {Z, c2, "refs/heads/x"}}, "report-status", slurp(file)));
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->report.find("unpack error failed to write pack bundle: "), std::string::npos) << out->report;
    EXPECT_NE(out->report.find("ng refs/heads/main failed to write pack bundle: "), std::string::npos) << out->report;
    EXPECT_NE(out->report.find("ng refs/heads/x failed to write pack bundle: "), std::string::npos);
    EXPECT_TRUE(out->updated.empty());
    EXPECT_EQ(server_ref("refs/heads/main"), base);
    expect_clean();
    EXPECT_TRUE(run("ls " + quote(srv + "/objects/pack") + " | grep -c pack-", false).out.starts_with("0"));

    // Refusals of the pack part itself; the last claims 808 million objects in a few bytes, which the indexer
    // would size its tables for before reading any.
    const std::string huge_count = "PACK"s + std::string("\0\0\0\x02", 4) + "0000" + std::string(64, 'x');
    for (std::string bad : {std::string("PA"), std::string("JUNKJUNKJUNK"), huge_count}) {
        out = run_push(body({{base, c2, "refs/heads/main"}}, "report-status", bad));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->report, pkt("unpack error invalid pack data\n") + pkt("ng refs/heads/main invalid pack data\n") + "0000");
    }
    // A refused pack is every command's reason, also of the commands that would be refused for themselves.
    out = run_push(body({{base, base, "HEAD"}, {base, Z, "refs/heads/main"}, {Z, base, "refs/notes/x"}}, "report-status", "PA"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, pkt("unpack error invalid pack data\n") + pkt("ng HEAD invalid pack data\n") +
                               pkt("ng refs/heads/main invalid pack data\n") + pkt("ng refs/notes/x invalid pack data\n") + "0000");
    EXPECT_TRUE(out->updated.empty());
    EXPECT_EQ(server_ref("refs/heads/main"), base);
    expect_clean();
}

TEST_F(PushCore, SubmoduleEntriesNeedNoObjectsButEverythingElseMustBeThere) {
    std::string base = server_ref("refs/heads/main");
    // Gitlinks at the top and inside a new subtree, whose commits live in other repositories and never travel.
    sh("mkdir -p " + quote(work + "/d/deep") + " && echo new > " + quote(work + "/d/deep/new.txt"));
    sh(g() + "update-index --add --cacheinfo 160000," + std::string(40, '5') + ",lib");
    sh(g() + "update-index --add --cacheinfo 160000," + std::string(40, '6') + ",d/deep/lib");
    sh(g() + "add d/deep/new.txt && " + g() + "commit -q -m 'with submodules'");
    std::string c = rev(work, "HEAD");
    std::string key = sh("echo key | " + g() + "hash-object -w --stdin").substr(0, 40);
    sh(g() + "tag -a key " + key + " -m 'a key'");
    std::string tag = rev(work, "key");
    std::vector<Cmd> cmds{{base, c, "refs/heads/main"}, {Z, tag, "refs/tags/key"}};
    // The pack of everything new but `left_out`.
    auto pack_without = [&](const std::string& left_out) {
        std::string file = tmp / "partial.pack";
        sh(g() + "rev-list --objects " + c + " " + tag + " ^" + base + " | cut -d' ' -f1 | grep -vx " +
           quote(left_out.empty() ? "none" : left_out) + " | " + g() + "pack-objects -q --stdout > " + quote(file));
        return slurp(file);
    };
    struct Case {
        std::string what, left_out;
    };
    const Case lacking[] = {
        {"a blob of the commit", rev(work, "HEAD:d/deep/new.txt")},
        {"a subtree of the commit", rev(work, "HEAD:d/deep")},
        {"the commit's root tree", rev(work, "HEAD^{tree}")},
        {"the tagged blob", key},
    };
    const std::string reason = "failed to write pack bundle: packfile is missing 1 objects";
    for (const auto& l : lacking) {
        auto out = run_push(body(cmds, "report-status", pack_without(l.left_out)));
        ASSERT_TRUE(out) << l.what << ": " << out.error();
        EXPECT_EQ(out->report, pkt("unpack error " + reason + "\n") + pkt("ng refs/heads/main " + reason + "\n") +
                                   pkt("ng refs/tags/key " + reason + "\n") + "0000")
            << l.what;
        EXPECT_TRUE(out->updated.empty()) << l.what;
        EXPECT_EQ(server_ref("refs/heads/main"), base) << l.what;
        EXPECT_EQ(server_ref("refs/tags/key"), "") << l.what;
        expect_clean();
    }
    auto out = run_push(body(cmds, "report-status", pack_without("")));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n0017ok refs/heads/main\n" + pkt("ok refs/tags/key\n") + "0000");
    EXPECT_EQ(server_ref("refs/heads/main"), c);
    EXPECT_EQ(server_ref("refs/tags/key"), tag);
    expect_clean();
}

TEST_F(PushCore, DamagedPacksAndFaultyObjectsAreRefusedWithWhatWasWrong) {
    std::string base = server_ref("refs/heads/main");
    std::string tree = rev(work, "HEAD^{tree}");
    // A commit whose author line has no e-mail: readable, but not an object any repository should take.
    std::string raw =
        "tree " + tree + "\nparent " + base + "\nauthor Nobody 1600000000 +0000\ncommitter A <a@b.c> 1600000000 +0000\n\nbad\n";
    sh("printf '%s' " + quote(raw) + " > " + quote(tmp / "raw.txt"));
    std::string faulty = sh(g() + "hash-object --literally -t commit -w " + quote(tmp / "raw.txt")).substr(0, 40);
    std::string faulty_pack = pack(faulty + "\n^" + base + "\n");
    std::string c2 = commit("second");
    std::string good = pack(c2 + "\n^" + base + "\n");
    std::string flipped = good;
    flipped[flipped.size() - 30] = static_cast<char>(flipped[flipped.size() - 30] ^ 0x5a);
    struct Case {
        std::string what, new_, pack, says;  // `says`: what the reason must name besides the fixed prefix
    } cases[] = {
        {"an object whose author has no e-mail", faulty, faulty_pack, faulty + ": missingEmail"},
        {"a pack cut short", c2, good.substr(0, good.size() / 2), ""},
        {"a damaged byte near the end", c2, flipped, ""},
        {"a pack without its checksum", c2, good.substr(0, good.size() - 20), ""},
    };
    const std::string prefix = "failed to write pack bundle: ";
    for (const auto& c : cases) {
        auto out = run_push(body({{base, c.new_, "refs/heads/main"}}, "report-status", c.pack));
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        EXPECT_NE(out->report.find("unpack error " + prefix), std::string::npos) << c.what << ": " << out->report;
        EXPECT_NE(out->report.find("ng refs/heads/main " + prefix), std::string::npos) << c.what << ": " << out->report;
        EXPECT_NE(out->report.find(c.says), std::string::npos) << c.what << ": " << out->report;
        // No server path reaches the client.
        EXPECT_EQ(out->report.find(tmp.path()), std::string::npos) << c.what << ": " << out->report;
        EXPECT_TRUE(out->updated.empty()) << c.what;
        EXPECT_EQ(server_ref("refs/heads/main"), base) << c.what;
        expect_clean();
    }
    EXPECT_TRUE(run("ls " + quote(srv + "/objects/pack") + " | grep -c pack-", false).out.starts_with("0"));

    // A pack of no objects (a new branch at a commit the repository has) is checked and nothing of it kept.
    std::string empty = pack("^" + base + "\n" + base + "\n");
    auto out = run_push(body({{Z, base, "refs/heads/again"}}, "report-status", empty));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok refs/heads/again\n") + "0000");
    EXPECT_TRUE(run("ls " + quote(srv + "/objects/pack") + " | grep -c pack-", false).out.starts_with("0"));
    expect_clean();
}

TEST_F(PushCore, TheServersOwnGitEnvironmentDoesNotRedirectThePush) {
    // A server started from inside some other repository's hook or shell may carry these; the git the push
    // runs must still read and write this repository's objects only.
    std::string decoy = tmp / "decoy.git";
    sh("git init -q --bare " + quote(decoy));
    std::string base = server_ref("refs/heads/main");
    std::string c2 = commit("second");
    std::string p = pack(c2 + "\n^" + base + "\n");
    const char* vars[] = {"GIT_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_QUARANTINE_PATH"};
    for (const char* v : vars) ::setenv(v, (v == std::string("GIT_DIR") ? decoy : decoy + "/objects").c_str(), 1);
    auto out = run_push(body({{base, c2, "refs/heads/main"}}, "report-status", p));
    for (const char* v : vars) ::unsetenv(v);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n0017ok refs/heads/main\n0000");
    EXPECT_EQ(server_ref("refs/heads/main"), c2);
    EXPECT_TRUE(run("ls " + quote(decoy + "/objects/pack") + " | grep -c pack-", false).out.starts_with("0"));
    expect_clean();
}

TEST_F(PushCore, AtomicPushWithOneStaleRefChangesNothing) {
    std::string base = server_ref("refs/heads/main");
    std::string c2 = commit("second");
    std::string p = pack(c2 + "\n^" + base + "\n");
    std::vector<Cmd> cmds{{Z, c2, "refs/heads/fresh"}, {c2, c2, "refs/heads/main"}};  // main is not at c2
    auto out = run_push(body(cmds, "report-status atomic", p));
    ASSERT_TRUE(out) << out.error();
    // A value gone stale fails the transaction as a whole, as in Git's receive-pack.
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ng refs/heads/fresh atomic transaction failed\n") +
                               pkt("ng refs/heads/main atomic transaction failed\n") + "0000");
    EXPECT_TRUE(out->updated.empty());
    EXPECT_EQ(server_ref("refs/heads/fresh"), "");

    // Without atomic the good command goes through alone.
    out = run_push(body(cmds, "report-status", p));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok refs/heads/fresh\n") + "0022ng refs/heads/main stale info\n0000");
    EXPECT_EQ(server_ref("refs/heads/fresh"), c2);
    EXPECT_EQ(server_ref("refs/heads/main"), base);
    expect_clean();
}

TEST_F(PushCore, RefusedCommands) {
    std::string base = server_ref("refs/heads/main");
    std::string tree = rev(work, "HEAD^{tree}");
    sh("git -C " + quote(srv) + " update-ref refs/heads/side " + base);
    struct Case {
        Cmd cmd;
        std::string reason;
    } cases[] = {
        {{base, base, "HEAD"}, "updates to HEAD are not supported"},
        {{Z, base, "refs/notes/commits"}, "ref not allowed"},
        {{Z, base, "refs/pulls/1/head"}, "ref not allowed"},
        {{Z, base, "refs/heads/"}, "invalid ref name"},
        {{Z, base, "refs/heads/a..b"}, "invalid ref name"},
        {{base, Z, "refs/heads/main"}, "deleting default branch is not allowed"},
        {{Z, base, "refs/heads/side"}, "ref already exists"},
        {{base, base, "refs/heads/nowhere"}, "ref does not exist"},
        {{std::string(40, 'a'), Z, "refs/heads/side"}, "stale info"},
        {{Z, tree, "refs/heads/treeish"}, "target is not a commit"},
        {{Z, std::string(40, 'b'), "refs/tags/ghost"}, "target object missing"},
        // Two faults in one command: the earlier check gives the reason.
        {{Z, base, "refs/a..b"}, "ref not allowed"},
        {{std::string(40, 'a'), Z, "refs/heads/main"}, "deleting default branch is not allowed"},
        {{Z, tree, "refs/heads/side"}, "ref already exists"},
        {{std::string(40, 'a'), tree, "refs/heads/side"}, "stale info"},
    };
    for (const auto& c : cases) {
        auto out = run_push(body({c.cmd}, "report-status", ""), true);
        ASSERT_TRUE(out) << c.cmd.name << ": " << out.error();
        EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ng " + c.cmd.name + " " + c.reason + "\n") + "0000") << c.cmd.name;
        EXPECT_TRUE(out->updated.empty());
    }
    // Upper-case ids are the same ids.
    std::string upper = base;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto out = run_push(body({{upper, Z, "refs/heads/side"}}, "report-status", ""));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok refs/heads/side\n") + "0000");
    expect_clean();
}

// The values a push is judged against, read once for the whole push, are the ones Git reads: a
// packed line, a loose file over its packed line, a symbolic reference present, a broken file unreadable,
// and a packed reference stands in the way of a name below it.
TEST_F(PushCore, RefValuesAreJudgedLooseOverPacked) {
    std::string base = server_ref("refs/heads/main");
    const std::string other = std::string(40, 'c');
    const std::string g = "git -C " + quote(srv) + " ";
    sh(g + "update-ref refs/heads/pk " + base + " && " + g + "update-ref refs/heads/over " + base + " && " + g + "pack-refs --all");
    // over: loose at a child of main over its packed line at main.
    const std::string child = sh("GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@x " + g +
                                 "commit-tree -m c -p " + base + " " + base + "^{tree}")
                                  .substr(0, 40);
    std::ofstream(srv + "/refs/heads/over") << child << "\n";
    std::ofstream(srv + "/refs/heads/sym") << "ref: refs/heads/main\n";
    std::ofstream(srv + "/refs/heads/broken") << "not an id\n";
    std::ofstream(srv + "/refs/heads/nospace") << "ref:refs/heads/main";
    struct Case {
        Cmd cmd;
        std::string reason;
    } cases[] = {
        {{Z, base, "refs/heads/pk"}, "ref already exists"},
        {{other, Z, "refs/heads/pk"}, "stale info"},
        {{base, Z, "refs/heads/over"}, "stale info"},
        {{Z, base, "refs/heads/sym"}, "ref already exists"},
        {{Z, base, "refs/heads/broken"}, "failed to read ref"},
        {{Z, base, "refs/heads/nospace"}, "ref already exists"},
        {{Z, base, "refs/heads/pk/x"}, "ref name conflicts with refs/heads/pk"},
        {{Z, base, "refs/heads/over/x"}, "ref name conflicts with refs/heads/over"},
    };
    for (const auto& c : cases) {
        auto out = run_push(body({c.cmd}, "report-status", ""), true);
        ASSERT_TRUE(out) << c.cmd.name << ": " << out.error();
        EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ng " + c.cmd.name + " " + c.reason + "\n") + "0000") << c.cmd.name;
    }
    // The loose value is the one a removal starts from, and both the loose file and the packed line go.
    auto out = run_push(body({{child, Z, "refs/heads/over"}}, "report-status", ""));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok refs/heads/over\n") + "0000");
    EXPECT_EQ(server_ref("refs/heads/over"), "");
    for (const char* f : {"sym", "broken", "nospace"}) fs::remove(srv + "/refs/heads/" + f);
    expect_clean();
}

// A loose file Git takes is taken by the push's judgement and by its reference transaction alike: an id
// without its final newline, or before white space and more, moves like any other.
TEST_F(PushCore, LooseValuesGitTakesAreMoved) {
    const std::string base = server_ref("refs/heads/main");
    const std::string c2 = commit("second");
    const std::string p = pack(c2 + "\n^" + base + "\n");
    struct Case {
        std::string name, content;
    } cases[] = {
        {"refs/heads/unended", base},
        {"refs/heads/spaced", base + " more"},
        {"refs/heads/tabbed", base + "\t\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(srv + "/" + c.name, std::ios::binary) << c.content;
        ASSERT_EQ(server_ref(c.name), base) << c.name << ": git takes it";
        for (const auto& [from, to] : {std::pair{base, c2}, std::pair{c2, Z}}) {
            auto out = run_push(body({{from, to, c.name}}, "report-status", to == c2 ? p : ""));
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok " + c.name + "\n") + "0000") << c.name;
            EXPECT_EQ(server_ref(c.name), to == Z ? "" : to) << c.name;
            if (to == c2) std::ofstream(srv + "/" + c.name, std::ios::binary | std::ios::trunc) << c2;  // unended again
        }
    }
    expect_clean();
}

// A `git pack-refs --all` that runs while a push is judged (here, as its first command is judged, so that the
// loose files of the others are gone when their values are needed, and the directories they emptied too)
// hides none of them from the push: each is judged by its value and moves.
TEST_F(PushCore, APackRefsWhileAPushIsJudgedHidesNoReference) {
    const std::string base = server_ref("refs/heads/main");
    const std::string c2 = commit("second");
    const std::string p = pack(c2 + "\n^" + base + "\n");
    const std::string g = "git -C " + quote(srv) + " ";
    for (const char* name : {"refs/heads/gone", "refs/heads/keep", "refs/heads/n/deep/b", "refs/tags/t"})
        sh(g + "update-ref " + name + " " + base);
    ASSERT_TRUE(fs::exists(srv + "/refs/heads/keep"));
    bool packed = false;
    auto terms = ops::push::direct_push_terms({}, true);
    auto judge = [&](std::string_view name) {
        if (!packed) {
            sh(g + "pack-refs --all");
            packed = !fs::exists(srv + "/refs/heads/keep") && !fs::exists(srv + "/refs/heads/n/deep/b");
        }
        return terms(name);
    };
    const std::vector<Cmd> cmds = {{base, Z, "refs/heads/gone"},
                                   {base, c2, "refs/heads/keep"},
                                   {base, c2, "refs/heads/n/deep/b"},
                                   {Z, c2, "refs/heads/fresh"},
                                   {base, Z, "refs/tags/t"}};
    auto out = run_judged_push(body(cmds, "report-status", p), judge);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(packed) << "the loose files were packed and removed while the push was judged";
    std::string expected = "000eunpack ok\n";
    for (const auto& c : cmds) expected += pkt("ok " + c.name + "\n");
    EXPECT_EQ(out->report, expected + "0000");
    for (const auto& c : cmds) EXPECT_EQ(server_ref(c.name), c.new_ == Z ? "" : c.new_) << c.name;
    expect_clean();
}

// A command list that names one reference twice is refused as Git's receive-pack refuses it: the first
// command moves, the repeat is refused ("failed to update ref"), the others go on; in an atomic push every
// command is refused ("atomic transaction failed") and nothing moves.
TEST_F(PushCore, ARefNamedTwiceIsRefusedAsGitRefusesIt) {
    const std::string base = server_ref("refs/heads/main");
    const std::string c2 = commit("second");
    const std::string p = pack(c2 + "\n^" + base + "\n");
    sh("git -C " + quote(srv) + " update-ref refs/heads/side " + base);
    struct Case {
        std::string label, caps;
        std::vector<Cmd> cmds;
        std::vector<std::string> lines;  // the report's lines after "unpack ok"
    };
    const std::vector<Case> cases = {
        {"a move twice",
         "report-status",
         {{base, c2, "refs/heads/main"}, {base, c2, "refs/heads/main"}, {Z, c2, "refs/heads/fresh"}},
         {"ok refs/heads/main", "ng refs/heads/main failed to update ref", "ok refs/heads/fresh"}},
        {"a creation twice, apart",
         "report-status",
         {{Z, c2, "refs/heads/new"}, {base, c2, "refs/heads/side"}, {Z, base, "refs/heads/new"}},
         {"ok refs/heads/new", "ok refs/heads/side", "ng refs/heads/new failed to update ref"}},
        {"atomic",
         "report-status atomic",
         {{base, c2, "refs/heads/main"}, {Z, c2, "refs/heads/fresh"}, {base, c2, "refs/heads/main"}},
         {"ng refs/heads/main atomic transaction failed", "ng refs/heads/fresh atomic transaction failed",
          "ng refs/heads/main atomic transaction failed"}},
    };
    for (const auto& c : cases) {
        const std::string bytes = body(c.cmds, c.caps, p);
        std::string expected = "000eunpack ok\n";
        for (const auto& l : c.lines) expected += pkt(l + "\n");
        expected += "0000";
        ASSERT_EQ(git_report(bytes), expected) << c.label << ": Git's own answer changed";
        auto out = run_push(bytes, true);
        ASSERT_TRUE(out) << c.label << ": " << out.error();
        EXPECT_EQ(out->report, expected) << c.label;
        // Every reference as Git's own receive-pack left them.
        EXPECT_EQ(sh("git -C " + quote(srv) + " for-each-ref"), sh("git -C " + quote(last_git_copy_) + " for-each-ref")) << c.label;
        for (const auto& cmd : c.cmds)
            sh("git -C " + quote(srv) + " update-ref " +
               (cmd.name == "refs/heads/main" || cmd.name == "refs/heads/side" ? cmd.name + " " + base : "-d " + cmd.name));
    }
    expect_clean();
}

// An atomic push refused for one command answers as Git's receive-pack does: the refused command with its own
// reason, every other command "atomic push failure", or, for a refusal Git finds only as its transaction commits,
// every command "atomic transaction failed"; nothing moves. Git's words differ from ours for the same
// refusal (its update hook stands for a protected branch); the rest of the report is Git's. A command whose object
// is missing is the one place where Git's answer is not followed: Git moves the others, which breaks the push's
// promise of all or nothing, and this server refuses them as for any other refusal.
TEST_F(PushCore, AnAtomicPushRefusedForOneCommandIsAnsweredAsGitAnswersIt) {
    const std::string base = server_ref("refs/heads/main");
    const std::string c2 = commit("second");
    const std::string p = pack(c2 + "\n^" + base + "\n");
    sh("git -C " + quote(work) + " checkout -q --orphan lone && " + g() + "commit -q -m lone");
    const std::string lone = rev(work, "HEAD");
    const std::string lone_pack = pack(c2 + "\n" + lone + "\n^" + base + "\n");
    const std::string absent = commit("never-sent");
    sh("git -C " + quote(work) + " checkout -q main");
    sh("git -C " + quote(srv) + " update-ref refs/heads/side " + base);
    // Git's copy refuses what our judge refuses: non-fast-forwards by its setting, the protected branch by its hook.
    const std::string hooks = tmp / "hooks";
    sh("mkdir -p " + quote(hooks) + " && printf '#!/bin/sh\\n[ \"$1\" != refs/heads/side ]\\n' > " + quote(hooks + "/update") +
       " && chmod +x " + quote(hooks + "/update"));
    struct Case {
        std::string label;
        Cmd refused;
        std::string pack;
        std::string git_config;  // set in Git's copy before it answers
        git::protocol::v1::RefTerms side_terms;
        std::string git_reason, our_reason;
        bool git_moves_the_rest = false;
        std::string others = "atomic push failure";  // what the other commands are told
    };
    const std::vector<Case> cases = {
        {"a non-fast-forward",
         {base, lone, "refs/heads/side"},
         lone_pack,
         "receive.denyNonFastForwards true",
         {.unless_fast_forward = "non-fast-forward"},
         "non-fast-forward",
         "non-fast-forward"},
        {"a protected branch",
         {base, c2, "refs/heads/side"},
         p,
         "core.hooksPath " + quote(hooks),
         {.refused = "protected branch"},
         "hook declined",
         "protected branch"},
        {"a bad ref name", {Z, c2, "refs/heads/a..b"}, p, "", {}, "funny refname", "invalid ref name"},
        {"a missing object", {Z, absent, "refs/heads/m"}, p, "", {}, "missing necessary objects", "target is not a commit", true},
        // Found only as the transaction commits: it fails as a whole.
        {"a value gone stale",
         {c2, c2, "refs/heads/side"},
         p,
         "",
         {},
         "atomic transaction failed",
         "atomic transaction failed",
         false,
         "atomic transaction failed"},
    };
    auto terms = ops::push::direct_push_terms({}, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Cmd> cmds = {{base, c2, "refs/heads/main"}, c.refused, {Z, c2, "refs/heads/fresh"}};
        const std::string bytes = body(cmds, "report-status atomic", c.pack);
        auto lines = [&](const std::string& reason, const std::string& others) {
            std::string out = "000eunpack ok\n";
            for (const auto& cmd : cmds)
                out += pkt(&cmd == &cmds[1] ? "ng " + cmd.name + " " + reason + "\n"
                                            : (others == "ok" ? "ok " + cmd.name : "ng " + cmd.name + " " + others) + "\n");
            return out + "0000";
        };
        if (!c.git_config.empty()) sh("git -C " + quote(srv) + " config " + c.git_config);
        const std::string git_said = git_report(bytes);
        if (!c.git_config.empty()) sh("git -C " + quote(srv) + " config --unset " + c.git_config.substr(0, c.git_config.find(' ')));
        ASSERT_EQ(git_said, lines(c.git_reason, c.git_moves_the_rest ? "ok" : c.others)) << "Git's own answer changed";
        const std::string before = sh("git -C " + quote(srv) + " for-each-ref");
        auto out = run_judged_push(bytes, [&](std::string_view name) { return name == "refs/heads/side" ? c.side_terms : terms(name); });
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->report, lines(c.our_reason, c.others));
        EXPECT_TRUE(out->updated.empty());
        EXPECT_EQ(sh("git -C " + quote(srv) + " for-each-ref"), before);
        if (!c.git_moves_the_rest) {
            EXPECT_EQ(sh("git -C " + quote(last_git_copy_) + " for-each-ref"), before) << "Git's copy moved nothing either";
        }
    }
    expect_clean();
}

TEST_F(PushCore, RequestFailuresAndSpecialBodies) {
    std::string base = server_ref("refs/heads/main");
    std::string good = base + " " + base + " refs/heads/main";
    struct Case {
        std::string body;
        std::string expect;  // failure text, or "" for an empty success
    } cases[] = {
        {"0000", ""},
        {"0000x", "no commands provided"},
        {"00", "invalid packet line"},
        {"0003", "invalid packet line"},
        {"zzzz", "invalid packet line"},
        {pkt(good + "\n"), "invalid packet line"},  // the body ends before the flush
        {pkt("push-cert" + std::string(1, '\0') + "report-status\n") + "0000", "invalid old oid"},
        {pkt(base.substr(1) + " " + base + " refs/heads/main") + "0000", "invalid old oid"},
        {pkt(base) + "0000", "malformed command"},
        {pkt(base + " " + base) + "0000", "malformed command"},
        {pkt(base + " xyz refs/heads/main") + "0000", "invalid new oid"},
        {pkt(good + " extra") + "0000", "malformed command"},
        {pkt(good + "\0push-options"s) + "0000" + pkt("opt"), "invalid packet line"},
    };
    for (const auto& c : cases) {
        auto out = run_push(c.body);
        if (c.expect.empty()) {
            ASSERT_TRUE(out) << out.error();
            EXPECT_TRUE(out->report.empty());
        } else {
            ASSERT_FALSE(out) << c.body;
            EXPECT_EQ(out.error().message, c.expect) << c.body;
            EXPECT_EQ(out.error().kind, ReceiveFailure::Kind::Request) << c.body;
        }
    }
    // Whole-push refusals go to every command, under report-status only.
    auto out = run_push(pkt("shallow " + base + "\n") + pkt(good + "\0report-status\n"s) + "0000");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->report,
              pkt("unpack error shallow push not supported\n") + pkt("ng refs/heads/main shallow push not supported\n") + "0000");
    out = run_push(pkt(good + "\0report-status object-format=sha256\n"s) + "0000");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->report, pkt("unpack error unsupported object format sha256\n") +
                               pkt("ng refs/heads/main unsupported object format sha256\n") + "0000");
    // Two whole-push refusals at once: a shallow line before the object format, the object format before the
    // pack that follows the commands.
    out = run_push(pkt("shallow " + base + "\n") + pkt(good + "\0report-status object-format=sha256\n"s) + "0000");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->report,
              pkt("unpack error shallow push not supported\n") + pkt("ng refs/heads/main shallow push not supported\n") + "0000");
    out = run_push(pkt(good + "\0report-status object-format=sha256\n"s) + "0000" + "JUNKJUNKJUNK");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->report, pkt("unpack error unsupported object format sha256\n") +
                               pkt("ng refs/heads/main unsupported object format sha256\n") + "0000");
    // Capabilities on a later line are not read: no report at all.
    out = run_push(pkt(base + " " + Z + " refs/heads/none\n") + pkt(good + "\0report-status\n"s) + "0000");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->report.empty());
}

TEST(BranchPattern, Matches) {
    struct Case {
        const char* pattern;
        const char* branch;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"release/*", "release/v1/hotfix", true},
        {"release/*", "release", false},
        {"release/*", "release/", true},
        {"*", "anything/at/all", true},
        {"a*b*c", "axbyc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},
        {"*-fix", "hot-fix", true},
        {"ab*ba", "aba", false},
        {"Main", "main", false},
        {"a.b", "axb", false},
        {"x*", "x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(core::branch_pattern::matches(c.pattern, c.branch), c.match) << c.pattern << " ~ " << c.branch;
}

// Branches moved between the same two commits in one push share what their objects are, and each is judged
// by its own terms and told forced or not by its own move.
TEST_F(PushCore, BranchesMovedAlikeAreJudgedEachByItsOwnTerms) {
    std::string base = server_ref("refs/heads/main");
    std::string c2 = commit("second");
    const std::string p = pack(c2 + "\n^" + base + "\n");
    ASSERT_TRUE(run_push(body({{Z, c2, "refs/heads/keep/a"}, {Z, c2, "refs/heads/free/a"}, {Z, c2, "refs/heads/free/b"}}, "", p)));
    models::BranchProtection ff;
    ff.branch_pattern = "keep/*";
    ff.require_fastforward = true;
    // Every branch goes back from c2 to base, and main forward from base to c2.
    auto out = run_push(body({{c2, base, "refs/heads/free/a"},
                              {c2, base, "refs/heads/keep/a"},
                              {c2, base, "refs/heads/free/b"},
                              {base, c2, "refs/heads/main"}},
                             "report-status", ""),
                        true, {ff});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok refs/heads/free/a\n") + pkt("ng refs/heads/keep/a non-fast-forward\n") +
                               pkt("ok refs/heads/free/b\n") + pkt("ok refs/heads/main\n") + "0000");
    ASSERT_EQ(out->updated.size(), 3u);
    for (const auto& u : out->updated) EXPECT_EQ(u.forced, u.name != "refs/heads/main") << u.name;
    EXPECT_EQ(server_ref("refs/heads/keep/a"), c2);
    EXPECT_EQ(server_ref("refs/heads/free/b"), base);
}

TEST_F(PushCore, BranchProtectionOnDirectPushes) {
    std::string base = server_ref("refs/heads/main");
    std::string c2 = commit("second");
    std::string c3 = commit("third");
    std::string p = pack(c3 + "\n^" + base + "\n");
    ASSERT_TRUE(run_push(body({{Z, base, "refs/heads/release/v1"}}, "", "")));

    auto rule = [](std::string pattern, auto tweak) {
        models::BranchProtection r;
        r.branch_pattern = std::move(pattern);
        r.require_fastforward = false;
        tweak(r);
        return r;
    };
    auto pull = rule("release/*", [](auto& r) { r.require_pull = true; });
    auto pull_bypass = rule("release/*", [](auto& r) { r.require_pull = r.allow_owner_bypass = true; });
    auto approvals = rule("release/*", [](auto& r) { r.require_num_approvals = 1; });
    auto owner_merge = rule("release/*", [](auto& r) { r.require_owner_merge = true; });
    auto ff = rule("release/*", [](auto& r) { r.require_fastforward = true; });
    auto single = rule("release/*", [](auto& r) { r.require_pull_single_commit = true; });

    struct Case {
        models::BranchProtection r;
        bool owner;
        Cmd cmd;
        std::string reason;  // "" accepted
    } cases[] = {
        {pull, true, {base, c3, "refs/heads/release/v1"}, "branch protection requires pull request"},
        {pull, false, {base, Z, "refs/heads/release/v1"}, "branch protection requires pull request"},
        {pull, false, {Z, c3, "refs/heads/release2"}, ""},
        {pull_bypass, true, {base, c3, "refs/heads/release/v1"}, ""},
        {pull_bypass, false, {base, c3, "refs/heads/release/v1"}, "branch protection requires pull request"},
        {approvals, true, {base, c3, "refs/heads/release/v1"}, "branch protection requires approvals via pull request"},
        {owner_merge, false, {base, c3, "refs/heads/release/v1"}, "branch protection requires repo owner for direct push"},
        {owner_merge, true, {base, c3, "refs/heads/release/v1"}, ""},
        {ff, true, {base, c3, "refs/heads/release/v1"}, ""},
        {ff, false, {Z, c3, "refs/heads/release/new"}, ""},
        {single, false, {base, c2, "refs/heads/release/v1"}, ""},
        {single, false, {base, c3, "refs/heads/release/v1"}, "branch protection requires single-commit update"},
    };
    for (const auto& c : cases) {
        sh("git -C " + quote(srv) + " update-ref refs/heads/release/v1 " + base);
        sh("git -C " + quote(srv) + " update-ref -d refs/heads/release/new && git -C " + quote(srv) +
           " update-ref -d refs/heads/release2 || true");
        auto out = run_push(body({c.cmd}, "report-status", c.cmd.new_ == Z ? "" : p), c.owner, {c.r});
        ASSERT_TRUE(out) << out.error();
        std::string line = c.reason.empty() ? "ok " + c.cmd.name : "ng " + c.cmd.name + " " + c.reason;
        EXPECT_EQ(out->report, "000eunpack ok\n" + pkt(line + "\n") + "0000") << c.r.branch_pattern << " owner=" << c.owner;
    }
    // Two rules' refusals at once, in one rule or across the matching rules: pull, approvals, owner, then the
    // history's; and the reference's own lookup before any rule.
    auto both = [&](auto tweak) { return rule("release/*", tweak); };
    auto pull_and_approvals = both([](auto& r) { r.require_pull = true, r.require_num_approvals = 2; });
    auto approvals_and_owner = both([](auto& r) { r.require_num_approvals = 1, r.require_owner_merge = true; });
    auto owner_and_single = both([](auto& r) { r.require_owner_merge = r.require_pull_single_commit = true; });
    auto narrow_pull = rule("release/v1", [](auto& r) { r.require_pull = true; });
    struct Pair {
        const char* what;
        std::vector<models::BranchProtection> rules;
        Cmd cmd;
        std::string reason;
    } pairs[] = {
        {"a pull and approvals", {pull_and_approvals}, {base, c3, "refs/heads/release/v1"}, "branch protection requires pull request"},
        {"approvals and the owner",
         {approvals_and_owner},
         {base, c3, "refs/heads/release/v1"},
         "branch protection requires approvals via pull request"},
        {"the owner and one commit",
         {owner_and_single},
         {base, c3, "refs/heads/release/v1"},
         "branch protection requires repo owner for direct push"},
        {"one rule's single commit, a later rule's pull",
         {single, narrow_pull},
         {base, c3, "refs/heads/release/v1"},
         "branch protection requires pull request"},
        {"a stale old id under a pull rule", {pull}, {c2, c3, "refs/heads/release/v1"}, "stale info"},
    };
    for (const auto& c : pairs) {
        sh("git -C " + quote(srv) + " update-ref refs/heads/release/v1 " + base);
        auto out = run_push(body({c.cmd}, "report-status", p), false, c.rules);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ng " + c.cmd.name + " " + c.reason + "\n") + "0000") << c.what;
    }
    // Non-fast-forward under require_fastforward, and going back to an ancestor under the single-commit rule.
    sh("git -C " + quote(srv) + " update-ref refs/heads/release/v1 " + c3);
    auto out = run_push(body({{c3, c2, "refs/heads/release/v1"}}, "report-status", ""), true, {ff});
    ASSERT_TRUE(out);
    EXPECT_NE(out->report.find("ng refs/heads/release/v1 non-fast-forward"), std::string::npos);
    out = run_push(body({{c3, c2, "refs/heads/release/v1"}}, "report-status", ""), false, {single});
    ASSERT_TRUE(out);
    EXPECT_NE(out->report.find("branch protection requires single-commit update"), std::string::npos);
    expect_clean();
}

// Another writer holds main's lock while this push writes (Git's own lock file is where it holds it): the
// reference transaction fails and the request fails whole, "failed to edit references", whatever else the
// push held; no reference moves, none is reported moved.
TEST_F(PushCore, APushWhoseRefAnotherWriterHoldsFailsWhole) {
    const std::string base = server_ref("refs/heads/main");
    const std::string c2 = commit("second");
    const std::string p = pack(c2 + "\n^" + base + "\n");
    struct Case {
        std::string label, caps;
        std::vector<Cmd> cmds;
    };
    const std::vector<Case> cases = {
        {"main alone", "report-status", {{base, c2, "refs/heads/main"}}},
        {"beside a new branch", "report-status", {{base, c2, "refs/heads/main"}, {Z, c2, "refs/heads/fresh"}}},
        {"after a new branch", "report-status", {{Z, c2, "refs/heads/later"}, {base, c2, "refs/heads/main"}}},
        {"atomic", "report-status atomic", {{Z, c2, "refs/heads/whole"}, {base, c2, "refs/heads/main"}}},
    };
    const std::string lock = srv + "/refs/heads/main.lock";
    for (const auto& c : cases) {
        std::ofstream(lock) << base << "\n";
        auto out = run_push(body(c.cmds, c.caps, p));
        fs::remove(lock);
        ASSERT_FALSE(out) << c.label << ": answered " << out->report;
        EXPECT_EQ(out.error().kind, ReceiveFailure::Kind::Server) << c.label;
        EXPECT_EQ(out.error().message, "failed to edit references") << c.label;
        for (const auto& cmd : c.cmds)
            EXPECT_EQ(server_ref(cmd.name), cmd.name == "refs/heads/main" ? base : "") << c.label << " " << cmd.name;
    }
    // Once the other push let go, the same push goes through.
    auto out = run_push(body({{base, c2, "refs/heads/main"}}, "report-status", p));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->report, "000eunpack ok\n" + pkt("ok refs/heads/main\n") + "0000");
    EXPECT_EQ(server_ref("refs/heads/main"), c2);
    expect_clean();
}

TEST_F(PushCore, ConcurrentPushesToOneBranchNeverLoseAnUpdate) {
    std::string base = server_ref("refs/heads/main");
    std::string a = commit("from-a");
    std::string pa = pack(a + "\n^" + base + "\n");
    sh(g() + "reset -q --hard " + base);
    std::string b = commit("from-b");
    std::string pb = pack(b + "\n^" + base + "\n");
    for (int round = 0; round < 5; ++round) {
        sh("git -C " + quote(srv) + " update-ref refs/heads/main " + base);
        Pushed ra, rb;
        std::thread ta([&] { ra = run_push(body({{base, a, "refs/heads/main"}}, "report-status", pa)); });
        std::thread tb([&] { rb = run_push(body({{base, b, "refs/heads/main"}}, "report-status", pb)); });
        ta.join();
        tb.join();
        auto won = [](const auto& r) { return r && r->report.find("ok refs/heads/main") != std::string::npos; };
        EXPECT_NE(won(ra), won(rb)) << "exactly one push may win";
        std::string now = server_ref("refs/heads/main");
        EXPECT_EQ(now, won(ra) ? a : b);
        // The loser is told: an ng line when it judged main after the winner moved it, else the failed
        // reference transaction failing its request.
        const auto& lost = won(ra) ? rb : ra;
        if (lost) EXPECT_NE(lost->report.find("ng refs/heads/main stale info"), std::string::npos) << lost->report;
        else {
            EXPECT_EQ(lost.error().kind, ReceiveFailure::Kind::Server);
            EXPECT_EQ(lost.error().message, "failed to edit references");
        }
    }
    expect_clean();
}

}  // namespace
