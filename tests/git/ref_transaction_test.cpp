// The reference transaction a push applies: Git's own lock files, seen by a real git while they are held;
// packed references removed in one rewrite that keeps every other line; and a set that cannot be applied
// whole leaves every reference and no lock file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "base/test_hold.hpp"
#include "git/ref_transaction.hpp"
#include "runtime/server_marks.hpp"
#include "vtest/git_cli.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;

namespace {

struct Store {
    TempDir tmp;
    std::string dir = tmp / "r.git";
    std::string g = "git -C " + quote(dir) + " ";
    std::string c1, c2;
    Store() {
        sh("git init -q --bare -b main " + quote(dir));
        const std::string tree = sh(g + "mktree < /dev/null").substr(0, 40);
        const std::string who = "GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@x ";
        c1 = sh(who + g + "commit-tree -m one " + tree).substr(0, 40);
        c2 = sh(who + g + "commit-tree -m two -p " + c1 + " " + tree).substr(0, 40);
        std::string setup;
        for (const char* b : {"main", "a", "b", "c", "d/e"}) setup += "update refs/heads/" + std::string(b) + " " + c1 + "\n";
        write(tmp / "setup", setup);
        sh(g + "update-ref --stdin < " + quote(tmp / "setup"));
        sh(who + g + "tag -a -m t t1 " + c1 + " && " + who + g + "tag -a -m t t2 " + c1);
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string refs() const { return sh(g + "for-each-ref --format='%(refname) %(objectname)'"); }
    std::vector<std::string> locks() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().extension() == ".lock") out.push_back(e.path().string());
        return out;
    }
    git::Oid id(const std::string& hex) const { return *git::Oid::from_hex(hex); }
};

TEST(GitRefTransaction, HeldLocksAreGitsOwnAndNothingMovesBeforeCommit) {
    Store s;
    const std::string before = s.refs();
    git::RefTransaction tx(s.dir);
    ASSERT_TRUE(tx.lock_to_set("refs/heads/main", s.id(s.c2)));
    ASSERT_TRUE(tx.lock_to_set("refs/heads/new/inner", s.id(s.c2)));
    ASSERT_TRUE(tx.lock_to_remove("refs/heads/a"));
    auto other = run(s.g + "update-ref refs/heads/main " + s.c1);
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.out.find("refs/heads/main.lock"), std::string::npos) << other.out;
    EXPECT_NE(run(s.g + "update-ref -d refs/heads/a").status, 0);
    EXPECT_EQ(s.refs(), before);
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(s.refs(), "refs/heads/b " + s.c1 + "\nrefs/heads/c " + s.c1 + "\nrefs/heads/d/e " + s.c1 + "\nrefs/heads/main " + s.c2 +
                            "\nrefs/heads/new/inner " + s.c2 + "\n" +
                            sh(s.g + "for-each-ref --format='%(refname) %(objectname)' refs/tags"));
    EXPECT_TRUE(s.locks().empty());
    // A later writer finds the references free.
    EXPECT_EQ(run(s.g + "update-ref refs/heads/main " + s.c1 + " " + s.c2).status, 0);
}

TEST(GitRefTransaction, RemovalsRewritePackedRefsOnceKeepingEveryOtherLine) {
    Store s;
    sh(s.g + "pack-refs --all");
    // b and d/e also have loose files over their packed lines.
    sh(s.g + "update-ref refs/heads/b " + s.c2);
    sh(s.g + "update-ref refs/heads/d/e " + s.c2);
    std::string packed;
    {
        std::ifstream in(s.dir + "/packed-refs");
        packed.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_NE(packed.find("\n^"), std::string::npos) << packed;  // the tags' peeled lines
    git::RefTransaction tx(s.dir);
    for (const char* r : {"refs/heads/a", "refs/heads/b", "refs/tags/t1", "refs/heads/d/e"}) ASSERT_TRUE(tx.lock_to_remove(r));
    ASSERT_TRUE(tx.commit());

    const std::string t2 = sh(s.g + "rev-parse refs/tags/t2").substr(0, 40);
    EXPECT_EQ(s.refs(), "refs/heads/c " + s.c1 + "\nrefs/heads/main " + s.c1 + "\nrefs/tags/t2 " + t2 + "\n");
    std::string expected;
    for (std::size_t at = 0, keep = true; at < packed.size();) {
        std::size_t end = packed.find('\n', at) + 1;
        std::string line = packed.substr(at, end - at);
        at = end;
        if (line[0] != '^')
            keep = !(line.ends_with(" refs/heads/a\n") || line.ends_with(" refs/heads/b\n") || line.ends_with(" refs/heads/d/e\n") ||
                     line.ends_with(" refs/tags/t1\n"));
        if (keep) expected += line;
    }
    std::ifstream in(s.dir + "/packed-refs");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    EXPECT_FALSE(fs::exists(s.dir + "/refs/heads/d"));  // emptied, so pruned
    EXPECT_TRUE(fs::exists(s.dir + "/refs/heads"));
    EXPECT_TRUE(s.locks().empty());
    sh(s.g + "fsck --strict --no-dangling");
}

TEST(GitRefTransaction, ASetThatCannotBeAppliedWholeLeavesEverythingAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> sets;  // name, removal
        const char* held;                                // a lock file another writer holds, or nothing
        bool loose;                                      // the references stay loose, else all are packed
        bool fails_at_lock;
    } cases[] = {
        {"a reference another writer holds", {{"refs/heads/new", false}, {"refs/heads/main", false}}, "refs/heads/main.lock", true, true},
        {"one name twice", {{"refs/heads/main", false}, {"refs/heads/c", true}, {"refs/heads/main", false}}, nullptr, true, true},
        {"loose references under the name", {{"refs/heads/main", false}, {"refs/heads/d", false}}, nullptr, true, true},
        {"a loose reference where a directory must be", {{"refs/heads/main", false}, {"refs/heads/c/x", false}}, nullptr, true, true},
        {"packed references under the name", {{"refs/heads/main", false}, {"refs/heads/d", false}}, nullptr, false, false},
        {"a packed reference where a directory must be", {{"refs/heads/main", false}, {"refs/heads/c/x", false}}, nullptr, false, false},
        {"one name of the set inside another",
         {{"refs/heads/new", false}, {"refs/heads/main", false}, {"refs/heads/new/x", false}},
         nullptr,
         true,
         false},
        // The packed removal comes first: the set references do not move either.
        {"packed-refs held while a packed reference goes",
         {{"refs/heads/main", false}, {"refs/heads/a", true}},
         "packed-refs.lock",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        if (!c.loose) sh(s.g + "pack-refs --all");
        const std::string before = s.refs();
        if (c.held) Store::write(s.dir + "/" + c.held, "");
        {
            git::RefTransaction tx(s.dir);
            bool locked = true;
            for (const auto& [name, removal] : c.sets) {
                auto r = removal ? tx.lock_to_remove(name) : tx.lock_to_set(name, s.id(s.c2));
                if (!r) {
                    locked = false;
                    break;
                }
            }
            EXPECT_EQ(locked, !c.fails_at_lock);
            if (locked) { EXPECT_FALSE(tx.commit()); }
        }
        EXPECT_EQ(s.refs(), before);
        if (c.held) fs::remove(s.dir + "/" + c.held);
        EXPECT_TRUE(s.locks().empty()) << s.locks().front();
        EXPECT_FALSE(fs::exists(s.dir + "/refs/heads/new"));
        sh(s.g + "fsck --strict --no-dangling");
    }
}

// An empty directory where a reference goes (left by references removed from it) makes way for it.
TEST(GitRefTransaction, AnEmptyDirectoryMakesWayForAReference) {
    Store s;
    fs::create_directories(s.dir + "/refs/heads/gone/deeper");
    git::RefTransaction tx(s.dir);
    ASSERT_TRUE(tx.lock_to_set("refs/heads/gone", s.id(s.c2)));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(sh(s.g + "rev-parse refs/heads/gone").substr(0, 40), s.c2);
}

}  // namespace

// A real `git pack-refs --all` run at each step of a transaction that removes packed and loose references
// and sets others: no removed reference comes back, no set one is lost, and while packed-refs is being
// rewritten and the loose files of the removed ones go it cannot take packed-refs at all. The set references
// have moved before any removed one goes.
TEST(GitRefTransaction, AGitPackRefsAtEachStepLosesNoEdit) {
    using Step = git::RefTransaction::Step;
    for (Step at : {Step::Locked, Step::PackedStaged, Step::Updated, Step::PackedWritten, Step::LooseRemoved, Step::Released}) {
        SCOPED_TRACE(static_cast<int>(at));
        Store s;
        sh(s.g + "pack-refs --all");
        // b and d/e loose over their packed lines, c loose alone.
        sh(s.g + "update-ref refs/heads/b " + s.c2 + " && " + s.g + "update-ref refs/heads/d/e " + s.c2);
        sh(s.g + "update-ref -d refs/heads/c && " + s.g + "update-ref refs/heads/c " + s.c1);
        git::RefTransaction tx(s.dir);
        for (const char* r : {"refs/heads/a", "refs/heads/b", "refs/heads/c", "refs/heads/d/e"}) ASSERT_TRUE(tx.lock_to_remove(r));
        ASSERT_TRUE(tx.lock_to_set("refs/heads/main", s.id(s.c2)));
        ASSERT_TRUE(tx.lock_to_set("refs/heads/new/x", s.id(s.c2)));
        ShResult packing;
        std::string during;
        base::test_hold::Hook hook([&](std::string_view step) {
            if (step == git::RefTransaction::step_name(Step::Updated)) during = s.refs();
            if (step != git::RefTransaction::step_name(at)) return;
            packing = run(s.g + "-c core.packedRefsTimeout=0 pack-refs --all");
        });
        ASSERT_TRUE(tx.commit());
        const bool packed_held = at == Step::PackedStaged || at == Step::Updated || at == Step::PackedWritten || at == Step::LooseRemoved;
        EXPECT_EQ(packing.status != 0, packed_held) << packing.out;
        // The set references had moved while every removed one was still there.
        EXPECT_NE(during.find("refs/heads/main " + s.c2), std::string::npos) << during;
        EXPECT_NE(during.find("refs/heads/b " + s.c2), std::string::npos) << during;
        const std::string tags = sh(s.g + "for-each-ref --format='%(refname) %(objectname)' refs/tags");
        const std::string after = "refs/heads/main " + s.c2 + "\nrefs/heads/new/x " + s.c2 + "\n" + tags;
        EXPECT_EQ(s.refs(), after);
        sh(s.g + "pack-refs --all");
        EXPECT_EQ(s.refs(), after);
        EXPECT_TRUE(s.locks().empty());
        EXPECT_FALSE(fs::exists(s.dir + "/packed-refs.new"));
        sh(s.g + "fsck --strict --no-dangling");
    }
}

// What the caller expects a reference to hold is read under its lock, loose file over packed line: a value
// that differs fails the whole set before anything moves.
TEST(GitRefTransaction, ExpectedValuesAreCheckedUnderTheLocks) {
    enum class Act { Set, Remove, Keep };
    struct Case {
        const char* what;
        bool packed;
        Act act;
        const char* name;
        int expected;  // 0: absent, 1: c1, 2: c2
        bool applies;
    } cases[] = {
        {"set over its loose value", false, Act::Set, "refs/heads/a", 1, true},
        {"set over its packed value", true, Act::Set, "refs/heads/a", 1, true},
        {"set over a loose value that moved", false, Act::Set, "refs/heads/a", 2, false},
        {"set over a packed value that moved", true, Act::Set, "refs/heads/a", 2, false},
        {"create where a loose one is", false, Act::Set, "refs/heads/a", 0, false},
        {"create where a packed one is", true, Act::Set, "refs/heads/a", 0, false},
        {"create a new one", true, Act::Set, "refs/heads/fresh", 0, true},
        {"set one that is gone", true, Act::Set, "refs/heads/fresh", 1, false},
        {"remove a packed one", true, Act::Remove, "refs/heads/b", 1, true},
        {"remove a packed one that moved", true, Act::Remove, "refs/heads/b", 2, false},
        {"remove one that is gone", false, Act::Remove, "refs/heads/gone", 1, false},
        {"keep one that is not there", true, Act::Keep, "refs/heads/gone", 0, true},
        {"keep as absent one that is there", true, Act::Keep, "refs/heads/c", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        if (c.packed) sh(s.g + "pack-refs --all");
        const std::string before = s.refs();
        const git::Oid expected = c.expected == 0 ? git::Oid{} : s.id(c.expected == 1 ? s.c1 : s.c2);
        {
            git::RefTransaction tx(s.dir);
            ASSERT_TRUE(tx.lock_to_set("refs/heads/main", s.id(s.c2), s.id(s.c1)));
            auto locked = c.act == Act::Set      ? tx.lock_to_set(c.name, s.id(s.c2), expected)
                          : c.act == Act::Remove ? tx.lock_to_remove(c.name, expected)
                                                 : tx.lock_to_keep(c.name, expected);
            ASSERT_TRUE(locked) << locked.error();
            auto done = tx.commit();
            EXPECT_EQ(done.has_value(), c.applies) << (done ? "" : done.error().why);
        }
        if (!c.applies) {
            EXPECT_EQ(s.refs(), before);
        } else {
            EXPECT_NE(s.refs(), before);
        }
        EXPECT_TRUE(s.locks().empty());
    }
}

// A kept reference stays, so no reference may be set below (or above) it; a removed one makes way for a
// reference set where its file or directory stood, also when the name is loose and its file stands where a
// directory must be. The removal must be locked first for a loose file in the way.
TEST(GitRefTransaction, KeptReferencesStayInTheWayAndRemovedOnesMakeWay) {
    enum class Act { Set, Remove, Keep };
    struct Case {
        const char* what;
        bool packed;
        std::vector<std::pair<Act, std::string>> edits;
        bool locks, applies;
        std::vector<std::string> after;  // the heads there are then, but main
    } cases[] = {
        {"keep a packed one, set one below it", true, {{Act::Keep, "c"}, {Act::Set, "c/x"}}, true, false, {"a", "b", "c", "d/e"}},
        {"keep a packed one, set one above it", true, {{Act::Keep, "d/e"}, {Act::Set, "d"}}, false, false, {"a", "b", "c", "d/e"}},
        {"keep a loose one, set one below it", false, {{Act::Keep, "c"}, {Act::Set, "c/x"}}, false, false, {"a", "b", "c", "d/e"}},
        {"remove a packed one, set one below it", true, {{Act::Remove, "c"}, {Act::Set, "c/x"}}, true, true, {"a", "b", "c/x", "d/e"}},
        {"remove a loose one, set one below it", false, {{Act::Remove, "c"}, {Act::Set, "c/x"}}, true, true, {"a", "b", "c/x", "d/e"}},
        {"remove a loose one, set one above it", false, {{Act::Remove, "d/e"}, {Act::Set, "d"}}, true, true, {"a", "b", "c", "d"}},
        {"remove a packed one, set one above it", true, {{Act::Remove, "d/e"}, {Act::Set, "d"}}, true, true, {"a", "b", "c", "d"}},
        {"set below a loose one before removing it", false, {{Act::Set, "c/x"}, {Act::Remove, "c"}}, false, false, {"a", "b", "c", "d/e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        if (c.packed) sh(s.g + "pack-refs --all");
        const std::string before = s.refs();
        {
            git::RefTransaction tx(s.dir);
            bool locked = true;
            for (const auto& [act, head] : c.edits) {
                const std::string name = "refs/heads/" + head;
                auto r = act == Act::Set      ? tx.lock_to_set(name, s.id(s.c2))
                         : act == Act::Remove ? tx.lock_to_remove(name)
                                              : tx.lock_to_keep(name);
                locked = locked && r.has_value();
                if (!locked) break;
            }
            EXPECT_EQ(locked, c.locks);
            if (locked) {
                auto done = tx.commit();
                EXPECT_EQ(done.has_value(), c.applies) << (done ? "" : done.error().why);
            }
        }
        if (!c.applies) { EXPECT_EQ(s.refs(), before); }
        std::string heads;
        for (const auto& h : c.after) heads += "refs/heads/" + h + "\n";
        EXPECT_EQ(sh(s.g + "for-each-ref --format='%(refname)' refs/heads | grep -v '^refs/heads/main$' || true"), heads);
        EXPECT_TRUE(s.locks().empty());
        sh(s.g + "fsck --strict --no-dangling");
    }
}

namespace {

// A commit that fails once a reference has moved (the next set reference's lock file gone from under it after
// the first rename) names what moved, and only that: the caller tells those, the rest stay as they were.
TEST(GitRefTransaction, ACommitThatFailsAfterARenameNamesWhatMoved) {
    using Step = git::RefTransaction::Step;
    Store s;
    git::RefTransaction tx(s.dir);
    ASSERT_TRUE(tx.lock_to_set("refs/heads/a", s.id(s.c2)));
    ASSERT_TRUE(tx.lock_to_set("refs/heads/b", s.id(s.c2)));
    int renamed = 0;
    base::test_hold::Hook hook([&](std::string_view step) {
        if (step != git::RefTransaction::step_name(Step::Renamed) || renamed++ > 0) return;
        fs::remove(s.dir + "/refs/heads/b.lock");
    });
    auto done = tx.commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().moved, std::vector<std::string>{"refs/heads/a"}) << done.error().why;
    EXPECT_EQ(sh(s.g + "rev-parse refs/heads/a refs/heads/b"), s.c2 + "\n" + s.c1 + "\n");
    EXPECT_TRUE(s.locks().empty());
}

}  // namespace

namespace {

// A set large enough that its locks are made by several threads at once answers what locking its edits one
// after the other would: the first edit in order that fails gives the error, whatever the threads met first,
// and a failure leaves no lock of the transaction (those taken before the set too) and no directory its
// locks made. Names that repeat or nest in each other are locked in order, as one thread would.
TEST(GitRefTransaction, ALargeSetAnswersItsFirstFailureInOrderAndHoldsNothingAfter) {
    constexpr std::size_t n = 3 * git::RefTransaction::kParallelFrom;
    auto name = [](std::size_t i) { return "refs/heads/p/" + std::to_string(1000 + i); };
    struct Case {
        const char* what;
        std::vector<std::size_t> held;                             // edits whose lock file another writer holds
        std::optional<std::size_t> in_way;                         // an edit whose name is under a loose reference's file
        std::optional<std::size_t> garbled;                        // an edit whose loose file holds no value, and that expects none
        std::optional<std::pair<std::size_t, std::size_t>> twice;  // the second edit names the first's reference
        std::optional<std::size_t> fails;                          // the edit whose error is answered; none: the locks are all taken
        const char* why;
    } cases[] = {
        {"two held locks", {n / 6, n - 2}, {}, {}, {}, n / 6, "File exists"},
        {"the last lock held", {n - 1}, {}, {}, {}, n - 1, "File exists"},
        {"a file in the way before a held lock", {n / 2}, n / 8, {}, {}, n / 8, "Not a directory"},
        {"a held lock before a file in the way", {n / 8}, n / 2, {}, {}, n / 8, "File exists"},
        {"an unreadable value before a held lock", {n - 3}, {}, n / 4, {}, n / 4, "unable to read its value"},
        {"a name twice", {}, {}, {}, std::pair{n / 5, n / 2}, n / 2, "File exists"},
        {"none", {}, {}, {}, {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        const std::string before = s.refs();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < n; ++i) names.push_back(name(i));
        if (c.in_way) names[*c.in_way] = "refs/heads/c/under";
        if (c.garbled) {
            fs::create_directories(s.dir + "/refs/heads/p");
            Store::write(s.dir + "/" + names[*c.garbled], "not a value\n");
        }
        if (c.twice) names[c.twice->second] = names[c.twice->first];
        std::vector<std::string> foreign;
        for (std::size_t i : c.held) {
            fs::create_directories(s.dir + "/refs/heads/p");
            foreign.push_back(s.dir + "/" + names[i] + ".lock");
            Store::write(foreign.back(), "");
        }
        std::vector<git::RefTransaction::Edit> edits;
        for (std::size_t i = 0; i < n; ++i)
            edits.push_back(
                {names[i], git::RefTransaction::Action::Set, s.id(s.c2), c.garbled == i ? std::optional(git::Oid{}) : std::nullopt});
        // A server's transaction, whose locks are recorded: the ones made by several threads.
        const fs::path records = s.tmp / "records";
        fs::create_directories(records);
        runtime::server_marks::set_own_id(runtime::server_marks::draw_id());
        runtime::server_marks::set_usable_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        git::RefTransaction tx(s.dir, records);
        runtime::server_marks::set_own_id("");
        ASSERT_TRUE(tx.lock_to_set("refs/heads/main", s.id(s.c2)));
        auto locked = tx.lock_all(edits);
        if (!c.fails) {
            ASSERT_TRUE(locked) << locked.error();
            ASSERT_TRUE(tx.commit());
            EXPECT_EQ(sh(s.g + "for-each-ref --format=x refs/heads/p | wc -l"), std::to_string(n) + "\n");
            EXPECT_TRUE(s.locks().empty());
            EXPECT_TRUE(fs::is_empty(records));
            continue;
        }
        ASSERT_FALSE(locked);
        EXPECT_EQ(tx.size(), 0u);
        const std::string first = c.garbled == c.fails ? "cannot lock ref '" + names[*c.fails] + "'" : names[*c.fails] + ".lock'";
        EXPECT_NE(locked.error().find(first), std::string::npos) << locked.error();
        EXPECT_NE(locked.error().find(c.why), std::string::npos) << locked.error();
        std::vector<std::string> left = s.locks();
        std::sort(left.begin(), left.end());
        std::sort(foreign.begin(), foreign.end());
        EXPECT_EQ(left, foreign);
        for (const auto& f : foreign) fs::remove(f);
        if (c.garbled) fs::remove(s.dir + "/" + names[*c.garbled]);
        EXPECT_TRUE(fs::is_empty(records));
        for (const auto& e : fs::directory_iterator(s.dir)) EXPECT_FALSE(e.path().filename().string().starts_with("voskarn-")) << e.path();
        // The directory the locks made goes with them.
        if (c.held.empty() && !c.garbled) { EXPECT_FALSE(fs::exists(s.dir + "/refs/heads/p")); }
        EXPECT_EQ(s.refs(), before);
    }
}

}  // namespace
