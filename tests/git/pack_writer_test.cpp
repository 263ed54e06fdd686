// The pack writer judged by git itself: index-pack --strict accepts what it writes, and the object set
// equals what rev-list --objects says the client lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "git/pack/bitmap.hpp"
#include "git/pack/pack_files.hpp"
#include "git/pack/writer.hpp"
#include "git/protocol/pkt_line.hpp"
#include "git/protocol/upload_job.hpp"
#include "vtest/git_cli.hpp"

using namespace vtest::git_cli;
using git::Oid;
using vtest::TempDir;

namespace {

struct StringSink : git::pack::Sink {
    std::vector<std::string> messages;
    size_t fail_after = SIZE_MAX;
    bool send(std::string m) override {
        if (messages.size() >= fail_after) return false;
        messages.push_back(std::move(m));
        return true;
    }
    std::string joined() const {
        std::string s;
        for (const auto& m : messages) s += m;
        return s;
    }
};

std::vector<Oid> ids(const std::string& repo, std::initializer_list<std::string> revisions) {
    std::vector<Oid> out;
    for (const auto& s : revisions) out.push_back(*Oid::from_hex(rev(repo, s)));
    return out;
}

size_t line_count(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Indexes the pack strictly inside `repo` (so links to objects the client already has resolve) and returns
// the number of objects in it.
size_t index_pack(const TempDir& tmp, const std::string& repo, const std::string& pack) {
    std::string path = tmp / "out.pack";
    std::ofstream(path, std::ios::binary) << pack;
    sh("git -C " + quote(repo) + " index-pack --strict -o " + quote(tmp / "out.idx") + " " + quote(path));
    auto v = sh("git verify-pack -v " + quote(tmp / "out.idx"));
    size_t n = 0;
    auto stats = v.find("non delta:");
    EXPECT_NE(stats, std::string::npos) << v;
    // The lines listing objects start with a 40-digit id.
    std::istringstream in(v);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 41 && Oid::from_hex(line.substr(0, 40))) ++n;
    return n;
}

class PackWriter : public ::testing::Test {
protected:
    void SetUp() override {
        make_sample_repo(bare);
        repo = git::open_bare(bare);
        ASSERT_TRUE(repo);
    }
    TempDir tmp;
    std::string bare = tmp / "sample.git";
    git::RepoPtr repo;
};

}  // namespace

TEST_F(PackWriter, FullCloneCarriesEveryReachableObjectAndKeepsDeltas) {
    git::pack::SelectInput in;
    in.wants = ids(bare, {"main", "other", "feature", "v1", "v1-signed-off", "light"});
    StringSink sink;
    ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt);
    std::string pack = sink.joined();
    size_t expected = line_count(sh("git -C " + quote(bare) + " rev-list --objects main other feature v1 v1-signed-off light"));
    // The annotated tags are objects of their own, which rev-list --objects lists too.
    EXPECT_EQ(index_pack(tmp, bare, pack), expected);
    auto verbose = sh("git verify-pack -v " + quote(tmp / "out.idx"));
    EXPECT_NE(verbose.find("chain length = 1"), std::string::npos) << "stored deltas should be copied as deltas";
    EXPECT_EQ(pack.substr(0, 4), "PACK");
}

TEST_F(PackWriter, IncrementalPackLeavesOutWhatTheHavesReach) {
    Oid old_main = ids(bare, {"main"})[0];
    add_commits(bare, "main", 3, "later");
    sh("git -C " + quote(bare) + " repack -adq --window=20");  // new blobs become deltas of old ones
    repo = git::open_bare(bare);
    git::pack::SelectInput in;
    in.wants = ids(bare, {"main"});
    in.haves = {old_main, *Oid::from_hex(std::string(40, 'e'))};  // an unknown have changes nothing
    StringSink sink;
    ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt);
    size_t expected = line_count(sh("git -C " + quote(bare) + " rev-list --objects main ^" + old_main.hex()));
    EXPECT_EQ(index_pack(tmp, bare, sink.joined()), expected);
    EXPECT_GT(expected, 3u);
}

TEST_F(PackWriter, EverythingAlreadyHeldGivesAnEmptyPack) {
    git::pack::SelectInput in;
    in.wants = ids(bare, {"main"});
    in.haves = in.wants;
    StringSink sink;
    ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, true, sink), std::nullopt);
    std::string all = sink.joined();
    // one side-band packet with the 32-byte empty pack, then the flush
    ASSERT_EQ(all.size(), 4 + 1 + 32 + 4);
    EXPECT_EQ(all.substr(0, 5), std::string("0025\x01", 5));
    EXPECT_EQ(all.substr(5, 12), std::string("PACK\0\0\0\x02\0\0\0\0", 12));
    EXPECT_EQ(all.substr(all.size() - 4), "0000");
}

TEST_F(PackWriter, SideBandPacketsCarryTheSameBytesInBoundedPieces) {
    // A large incompressible blob makes the pack span several packets.
    sh("head -c 300000 /dev/urandom > " + quote(tmp / "big.bin"));
    std::string blob = sh("git -C " + quote(bare) + " hash-object -w " + quote(tmp / "big.bin"));
    blob.pop_back();
    repo = git::open_bare(bare);
    git::pack::SelectInput in;
    in.wants = {*Oid::from_hex(blob)};
    StringSink plain, banded;
    ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, plain), std::nullopt);
    ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, true, banded), std::nullopt);
    std::string reassembled;
    ASSERT_GE(banded.messages.size(), 3u);
    for (size_t i = 0; i + 1 < banded.messages.size(); ++i) {
        const auto& m = banded.messages[i];
        ASSERT_LE(m.size(), 65520u);
        ASSERT_EQ(std::stoul(m.substr(0, 4), nullptr, 16), m.size());
        ASSERT_EQ(m[4], '\x01');
        reassembled += m.substr(5);
    }
    EXPECT_EQ(banded.messages.front().size(), 65520u) << "pieces are coalesced up to the packet limit";
    EXPECT_EQ(banded.messages.back(), "0000");
    EXPECT_EQ(reassembled, plain.joined());
    EXPECT_EQ(index_pack(tmp, bare, reassembled), 1u);
}

TEST_F(PackWriter, FailuresComeBackAsFixedMessages) {
    git::pack::SelectInput missing;
    missing.wants = {*Oid::from_hex(std::string(40, 'a'))};
    StringSink sink;
    EXPECT_EQ(git::pack::write_pack_for(repo.get(), missing, true, sink), "requested object not found");
    EXPECT_TRUE(sink.messages.empty());

    git::pack::SelectInput all;
    all.wants = ids(bare, {"main"});
    StringSink gone;
    gone.fail_after = 0;  // the client left before the first byte
    EXPECT_EQ(git::pack::write_pack_for(repo.get(), all, false, gone), "failed to build pack");
}

// The bitmap `git repack -b` writes, read back: each commit's set names exactly the objects rev-list finds
// reachable from it, and a pack answered from the sets is what the walk would send.
TEST_F(PackWriter, ReachabilityBitmapSetsMatchTheHistory) {
    add_commits(bare, "other", 4, "side");
    sh("git -C " + quote(bare) + " repack -adbq --window=20");
    repo = git::open_bare(bare);
    auto packs = git::pack::open_packs(repo.get());
    ASSERT_EQ(packs.size(), 1u);
    const auto& pack = *packs[0];
    auto bitmap = git::pack::PackBitmap::open(pack);
    ASSERT_TRUE(bitmap) << "the bitmap git wrote should be readable";
    // Which commits carry a set is git's choice; every set it holds must be exact.
    std::istringstream all(sh("git -C " + quote(bare) + " rev-list --all"));
    size_t checked = 0;
    for (std::string commit; std::getline(all, commit);) {
        Oid id = *Oid::from_hex(commit);
        auto set = bitmap->reachable(*pack.index_position(id));
        if (!set) continue;
        ++checked;
        std::set<std::string> from_bits, from_walk;
        for (uint32_t p = 0; p < pack.count(); ++p)
            if (git::pack::bit_test(*set, p)) from_bits.insert(pack.id_at(pack.offset_at_pack_position(p))->hex());
        std::istringstream walk(sh("git -C " + quote(bare) + " rev-list --objects " + commit + " | cut -c1-40"));
        for (std::string line; std::getline(walk, line);) from_walk.insert(line);
        EXPECT_EQ(from_bits, from_walk) << commit;
    }
    EXPECT_GT(checked, 0u);

    // A bitmap of another pack (here: an earlier one renamed to this pack's name) is not used.
    std::string bitmap_path = pack.pack_path().substr(0, pack.pack_path().size() - 5) + ".bitmap";
    std::string saved = tmp / "saved.bitmap";
    sh("cp " + quote(bitmap_path) + " " + quote(saved) + " && chmod u+w " + quote(bitmap_path) +
       " && printf 'XXXX' | dd of=" + quote(bitmap_path) + " bs=1 seek=12 conv=notrunc 2>/dev/null");
    EXPECT_FALSE(git::pack::PackBitmap::open(pack));
    sh("cp " + quote(saved) + " " + quote(bitmap_path));

    // Whole clone, one branch, and one branch with a tag: the packs carry what rev-list lists.
    struct Case {
        std::vector<std::string> wants;
    };
    const Case cases[] = {{{"main", "other", "feature", "v1", "v1-signed-off", "light"}}, {{"other"}}, {{"feature", "v1-signed-off"}}};
    for (const auto& c : cases) {
        git::pack::SelectInput in;
        std::string revs;
        for (const auto& w : c.wants) {
            in.wants.push_back(*Oid::from_hex(rev(bare, w)));
            revs += " " + w;
        }
        StringSink sink;
        ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, true, sink), std::nullopt);
        std::string body;
        for (size_t i = 0; i + 1 < sink.messages.size(); ++i) body += sink.messages[i].substr(5);
        EXPECT_EQ(index_pack(tmp, bare, body), line_count(sh("git -C " + quote(bare) + " rev-list --objects" + revs))) << revs;
    }
}

// Tags of blobs and trees (a signing key, a tree of its own) are common in long histories: a clone of every
// reference is still answered from the sets, so it is the pack itself, byte for byte, and a clone of some of them
// carries what rev-list lists.
TEST_F(PackWriter, TaggedBlobsAndTreesAreAnsweredFromTheSets) {
    add_object_tags(bare);
    sh("git -C " + quote(bare) + " repack -adbq --window=20");
    repo = git::open_bare(bare);
    auto packs = git::pack::open_packs(repo.get());
    ASSERT_EQ(packs.size(), 1u);
    ASSERT_TRUE(git::pack::PackBitmap::open(*packs[0]));
    git::pack::SelectInput every;
    std::istringstream refs(sh("git -C " + quote(bare) + " for-each-ref --format='%(objectname)'"));
    for (std::string line; std::getline(refs, line);) every.wants.push_back(*Oid::from_hex(line));
    StringSink whole;
    ASSERT_EQ(git::pack::write_pack_for(repo.get(), every, false, whole), std::nullopt);
    std::ifstream file(packs[0]->pack_path(), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(whole.joined() == stored) << "a clone of every reference is the pack as it is stored";

    for (const std::string revs : {"other key-signed", "layout plain-blob", "feature layout key"}) {
        git::pack::SelectInput in;
        std::istringstream names(revs);
        for (std::string name; names >> name;) in.wants.push_back(*Oid::from_hex(rev(bare, name)));
        StringSink sink;
        ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt) << revs;
        EXPECT_EQ(index_pack(tmp, bare, sink.joined()), line_count(sh("git -C " + quote(bare) + " rev-list --objects " + revs))) << revs;
    }
}

// A client following tags asks for the annotated tags of what it fetches: each tag whose chain ends at an
// object the pack carries comes along (a tag of a tag with its inner tag), one whose target stays home does not;
// the same from the walk and from the bitmap sets.
TEST_F(PackWriter, IncludeTagAddsTheTagsOfWhatTravels) {
    const std::string all_tags = " v1 v1-signed-off";
    struct Case {
        std::string what;
        std::vector<std::string> wants, haves;
        bool include_tag;
        std::string listed;  // what rev-list --objects lists for the same pack
    };
    const Case cases[] = {
        {"history of the tagged commit", {"main"}, {}, true, "main" + all_tags},
        {"a branch off the tagged commit", {"other"}, {}, true, "other" + all_tags},
        {"without asking", {"main"}, {}, false, "main"},
        {"the tagged commit stays home", {"main"}, {"main~1"}, true, "main ^main~1"},
        {"a branch without the tagged commit", {"feature"}, {}, true, "feature"},
        {"the tagged commit is new to the client", {"main"}, {"feature"}, true, "main ^feature" + all_tags},
        {"wanted tags travel once", {"main", "v1"}, {}, true, "main" + all_tags},
    };
    for (bool bitmap : {false, true}) {
        if (bitmap) {
            sh("git -C " + quote(bare) + " repack -adbq --window=20");
            repo = git::open_bare(bare);
            auto packs = git::pack::open_packs(repo.get());
            ASSERT_EQ(packs.size(), 1u);
            ASSERT_TRUE(git::pack::PackBitmap::open(*packs[0]));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (bitmap ? ", from the bitmap" : ", from the walk"));
            git::pack::SelectInput in;
            for (const auto& w : c.wants) in.wants.push_back(*Oid::from_hex(rev(bare, w)));
            for (const auto& h : c.haves) in.haves.push_back(*Oid::from_hex(rev(bare, h)));
            in.include_tag = c.include_tag;
            StringSink sink;
            ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt);
            EXPECT_EQ(index_pack(tmp, bare, sink.joined()), line_count(sh("git -C " + quote(bare) + " rev-list --objects " + c.listed)));
            auto listed = sh("git verify-pack -v " + quote(tmp / "out.idx"));
            bool carries_tag = listed.find(rev(bare, "v1") + " tag") != std::string::npos;
            EXPECT_EQ(carries_tag, c.listed.find(all_tags) != std::string::npos) << listed;
        }
    }
}

// Opened packs are kept between requests. The same files give the same opened pack; every change on disk (a
// push adding a pack, a file replaced under its name, a repack removing them all) is seen by the next
// listing; a build still holding the packs it started with reads them after their files are gone; and the
// packs written after each change carry exactly what rev-list lists.
TEST_F(PackWriter, KeptPacksFollowThePackDirectory) {
    sh("git -C " + quote(bare) + " repack -adq");
    auto first = git::pack::open_packs(repo.get());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(git::pack::open_packs(repo.get()), first) << "unchanged files: the kept pack is shared";
    Oid first_main = ids(bare, {"main"})[0];
    std::string idx = first[0]->pack_path().substr(0, first[0]->pack_path().size() - 5) + ".idx";

    auto holds = [](const git::pack::PackSet& set, const git::pack::PackFile* p) {
        return std::any_of(set.begin(), set.end(), [&](const auto& q) { return q.get() == p; });
    };
    struct Step {
        std::string what;
        std::function<void()> change;
        size_t packs;
        bool keeps_first;
    };
    const Step steps[] = {
        {"a push adds a pack",
         [&] {
             add_commits(bare, "main", 2, "pushed");
             sh("git -C " + quote(bare) + " repack -dq");
         },
         2, true},
        {"an index replaced under its name",
         [&] { sh("cp " + quote(idx) + " " + quote(idx + ".tmp") + " && mv -f " + quote(idx + ".tmp") + " " + quote(idx)); }, 2, false},
        {"a repack into one new pack", [&] { sh("git -C " + quote(bare) + " repack -adfq --window=5"); }, 1, false},
    };
    for (const auto& s : steps) {
        s.change();
        auto now = git::pack::open_packs(repo.get());
        EXPECT_EQ(now.size(), s.packs) << s.what;
        EXPECT_EQ(holds(now, first[0].get()), s.keeps_first) << s.what;
        EXPECT_EQ(git::pack::open_packs(repo.get()), now) << s.what;
        git::pack::SelectInput all, since_first;
        all.wants = since_first.wants = ids(bare, {"main", "other", "feature", "v1"});
        since_first.haves = {first_main};
        for (const auto* in : {&all, &since_first}) {
            StringSink sink;
            ASSERT_EQ(git::pack::write_pack_for(repo.get(), *in, false, sink), std::nullopt) << s.what;
            std::string revs = " main other feature v1" + (in->haves.empty() ? "" : " ^" + first_main.hex());
            EXPECT_EQ(index_pack(tmp, bare, sink.joined()), line_count(sh("git -C " + quote(bare) + " rev-list --objects" + revs)))
                << s.what << ":" << revs;
        }
    }
    // The first pack's files are gone; its mapping still answers.
    ASSERT_FALSE(std::filesystem::exists(first[0]->pack_path()));
    auto offset = first[0]->find(first_main);
    ASSERT_TRUE(offset);
    auto entry = first[0]->entry_at(*offset);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(first[0]->crc_matches(*offset, *entry));
    EXPECT_EQ(first[0]->id_at(*offset), first_main);
}

// What the client holds is found by comparing the sent snapshots with the held ones path by path, never
// reading held trees where nothing changed. Each change leaves a client that indexes the pack beside what it
// had and is complete (fsck). Objects it holds at another path stay home, so it gets exactly what rev-list
// lists; except below a path the sent snapshots no longer have at all, which is not read: a subdirectory
// lifted out of a removed directory travels again.
TEST_F(PackWriter, HeldObjectsStayHomeWhereverTheyMoved) {
    struct Case {
        std::string what, change;
        size_t again = 0;  // held objects that travel again
    };
    const Case cases[] = {
        {"a file changed two directories down", "echo changed >> dir/sub/f.txt && git commit -qam deep"},
        {"a file moved into a new directory", "mkdir moved && git mv feature.txt moved/ && git commit -qm moved"},
        {"a directory copied under a new name", "cp -r dir copy && git add -A && git commit -qm copy"},
        {"a merge of a branch the client holds", "git merge -q --no-ff -m joined origin/other"},
        {"a file added, then removed again",
         "echo tmp > dir/tmp.txt && git add -A && git commit -qm add && git rm -q dir/tmp.txt && "
         "git commit -qm remove"},
        {"a subdirectory moved out of a directory that goes", "git mv dir/sub lifted && git commit -qm lift", 2},
        {"a commit dated before all of history", "echo late >> story.txt && GIT_COMMITTER_DATE='@100000000 +0000' git commit -qam late"},
    };
    std::string work = tmp / "work";
    sh("git clone -q " + quote(bare) + " " + quote(work));
    int n = 0;
    for (const auto& c : cases) {
        std::string client = tmp / ("client-" + std::to_string(n++));
        sh("git clone -q --mirror " + quote(bare) + " " + quote(client));
        Oid old_main = ids(bare, {"main"})[0];
        sh("cd " + quote(work) + " && git pull -q --ff-only origin main && " + c.change + " && git push -q origin main");
        // Without a bitmap (a bare repository's repack writes one by default), so the walk by date decides.
        sh("git -C " + quote(bare) + " repack -adq --window=20 --no-write-bitmap-index");
        repo = git::open_bare(bare);
        git::pack::SelectInput in;
        in.wants = ids(bare, {"main"});
        in.haves = {old_main, ids(bare, {"other"})[0]};
        StringSink sink;
        ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt) << c.what;
        EXPECT_EQ(index_pack(tmp, bare, sink.joined()),
                  line_count(sh("git -C " + quote(bare) + " rev-list --objects main ^other ^" + old_main.hex())) + c.again)
            << c.what;
        std::ofstream(tmp / "in.pack", std::ios::binary) << sink.joined();
        sh("git -C " + quote(client) + " index-pack --strict --stdin < " + quote(tmp / "in.pack") + " && git -C " + quote(client) +
           " update-ref refs/heads/main " + in.wants[0].hex());
        EXPECT_EQ(run("git -C " + quote(client) + " fsck --strict --no-dangling --no-progress").out, "") << c.what;
    }
}

// With a reachability bitmap, a fetch holding many references leaves out exactly what they reach, whether the
// new history sits in the bitmap's pack, in a later pack or loose, and whatever its commits' dates say.
TEST_F(PackWriter, WithABitmapTheHavesLeaveOutExactlyWhatTheyReach) {
    struct Case {
        std::string what, change;
        bool repack_after = false;  // the new history moves into the bitmap's pack too
    };
    const Case cases[] = {
        {"a file changed two directories down, loose", "echo changed >> dir/sub/f.txt && git commit -qam deep"},
        {"a directory copied under a new name, repacked", "cp -r dir copy && git add -A && git commit -qm copy", true},
        {"a merge of a branch the client holds", "git merge -q --no-ff -m joined origin/other"},
        {"a subdirectory moved out of a directory that goes", "git mv dir/sub lifted && git commit -qm lift", true},
        {"a commit dated before all of history", "echo late >> story.txt && GIT_COMMITTER_DATE='@100000000 +0000' git commit -qam late"},
    };
    std::string work = tmp / "work";
    sh("git clone -q " + quote(bare) + " " + quote(work));
    // Many references the client holds, spread over the history, so most of them have no set of their own.
    for (int i = 0; i < 8; ++i) add_commits(bare, "main", 3, "history " + std::to_string(i));
    std::istringstream history(sh("git -C " + quote(bare) + " rev-list main"));
    int b = 0;
    for (std::string c; std::getline(history, c);) sh("git -C " + quote(bare) + " branch held/" + std::to_string(b++) + " " + c);
    int n = 0;
    for (const auto& c : cases) {
        sh("git -C " + quote(bare) + " repack -adbq --window=20");
        std::string client = tmp / ("client-" + std::to_string(n++));
        sh("git clone -q --mirror " + quote(bare) + " " + quote(client));
        std::vector<Oid> haves;
        std::string not_haves;
        std::istringstream refs(sh("git -C " + quote(bare) + " for-each-ref --format='%(objectname)' refs/heads"));
        for (std::string id; std::getline(refs, id);) {
            haves.push_back(*Oid::from_hex(id));
            not_haves += " ^" + id;
        }
        sh("cd " + quote(work) + " && git pull -q --ff-only origin main && " + c.change + " && git push -q origin main");
        if (c.repack_after) sh("git -C " + quote(bare) + " repack -adbq --window=20");
        repo = git::open_bare(bare);
        git::pack::SelectInput in;
        in.wants = ids(bare, {"main"});
        in.haves = haves;
        StringSink sink;
        ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt) << c.what;
        EXPECT_EQ(index_pack(tmp, bare, sink.joined()), line_count(sh("git -C " + quote(bare) + " rev-list --objects main" + not_haves)))
            << c.what;
        std::ofstream(tmp / "in.pack", std::ios::binary) << sink.joined();
        sh("git -C " + quote(client) + " index-pack --strict --stdin < " + quote(tmp / "in.pack") + " && git -C " + quote(client) +
           " update-ref refs/heads/main " + in.wants[0].hex());
        EXPECT_EQ(run("git -C " + quote(client) + " fsck --strict --no-dangling --no-progress").out, "") << c.what;
    }
}

// A clone of a repository that took pushes since its last repack: the bitmap answers for the history it covers
// and what lies above it (in packs of their own or loose, a branch of its own, a merge of both) travels too,
// exactly once. The client indexes the pack alone, holding nothing, and finds its history whole.
TEST_F(PackWriter, CloneAfterPushesSinceTheRepackCarriesExactlyTheReachableObjects) {
    std::string work = tmp / "work";
    sh("git clone -q " + quote(bare) + " " + quote(work));
    sh("git -C " + quote(bare) + " repack -adbq --window=20");
    struct Push {
        std::string what, change, ref;
        bool as_pack;  // kept as the pack it came in, or unpacked into loose objects
    };
    const Push pushes[] = {
        {"one commit over many files", "for i in $(seq 40); do echo $i >> f$i.txt; done && git add -A && git commit -qm many", "main",
         true},
        {"a branch of its own", "git checkout -qb pushed && echo side > side.txt && git add -A && git commit -qm side", "pushed", false},
        {"a merge of that branch", "git checkout -q main && git merge -q --no-ff -m joined pushed", "main", true},
        {"a file changed deep down", "echo changed >> dir/sub/f.txt && git commit -qam deep", "main", false},
    };
    int n = 0;
    for (const auto& p : pushes) {
        ++n;
        SCOPED_TRACE(std::to_string(n) + " pushes since the repack, the last " + p.what);
        sh("git -C " + quote(bare) + " config receive.unpackLimit " + (p.as_pack ? "1" : "100000"));
        sh("cd " + quote(work) + " && " + p.change + " && git push -q origin " + p.ref);
        repo = git::open_bare(bare);
        const std::string revs = n == 1 ? "main other v1" : "main pushed other v1";
        git::pack::SelectInput in;
        in.wants = n == 1 ? ids(bare, {"main", "other", "v1"}) : ids(bare, {"main", "pushed", "other", "v1"});
        StringSink sink;
        ASSERT_EQ(git::pack::write_pack_for(repo.get(), in, false, sink), std::nullopt);
        std::string client = tmp / ("client-" + std::to_string(n));
        sh("git init -q --bare -b main " + quote(client));
        std::ofstream(tmp / "in.pack", std::ios::binary) << sink.joined();
        sh("git -C " + quote(client) + " index-pack --strict --stdin < " + quote(tmp / "in.pack"));
        auto listed = sh("git verify-pack -v " + quote(client) + "/objects/pack/*.idx | grep -cE '^[0-9a-f]{40} '");
        EXPECT_EQ(std::stoul(listed), line_count(sh("git -C " + quote(bare) + " rev-list --objects " + revs)));
        sh("git -C " + quote(client) + " update-ref refs/heads/main " + in.wants[0].hex());
        EXPECT_EQ(run("git -C " + quote(client) + " fsck --strict --no-dangling --no-progress").out, "");
    }
}

// Answers that may share one pack (no haves, no depth) list the same wants in another order, or one of them
// twice: they get one key, and the pack the first of them writes is the very pack each would have written
// itself, through the walk and through a reachability bitmap alike.
TEST_F(PackWriter, JobsWantingOneSetShareAKeyAndWriteTheSamePackWhateverTheOrderOfTheirWants) {
    const std::vector<Oid> wants = ids(bare, {"main", "other", "feature", "v1", "v1-signed-off", "light"});
    const std::vector<std::vector<std::size_t>> orders = {
        {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 5, 1, 4, 3}, {3, 3, 0, 1, 2, 5, 4, 0}};
    for (const bool bitmapped : {false, true}) {
        if (bitmapped) sh("git -C " + quote(bare) + " repack -adbq --window=20");
        repo = git::open_bare(bare);
        for (const bool include_tag : {false, true}) {
            SCOPED_TRACE(std::string(bitmapped ? "bitmap" : "walk") + (include_tag ? ", include-tag" : ""));
            std::vector<std::string> keys, packs;
            for (const auto& order : orders) {
                git::protocol::UploadJob job;
                job.repo_path = bare;
                job.send_pack = true;
                job.side_band = true;
                job.select.include_tag = include_tag;
                for (std::size_t i : order) job.select.wants.push_back(wants[i]);
                auto key = git::protocol::pack_share_key(repo.get(), job);
                ASSERT_TRUE(key);
                keys.push_back(*key);
                StringSink sink;
                git::protocol::run_upload_pack(std::move(job), sink);
                packs.push_back(sink.joined());
            }
            for (std::size_t i = 1; i < orders.size(); ++i) {
                EXPECT_EQ(keys[i], keys[0]) << "order " << i << " keys another pack";
                EXPECT_TRUE(packs[i] == packs[0]) << "order " << i << " writes another pack";
            }
        }
    }
}
