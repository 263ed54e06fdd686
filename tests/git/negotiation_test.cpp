// Request parsing, want checks and the stateless negotiation rounds, on a real repository.
#include <gtest/gtest.h>

#include <set>

#include "git/protocol/pkt_line.hpp"
#include "git/protocol/refs.hpp"
#include "git/protocol/v1.hpp"
#include "git/protocol/v2.hpp"
#include "vtest/git_cli.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
using namespace git::protocol;
using git::Oid;

namespace {

std::string pkt(const std::string& s) {
    std::string out;
    write_text_line(out, s);
    return out;
}

class Negotiation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp = new TempDir();
        bare = *tmp / "s.git";
        make_sample_repo(bare);
        add_object_tags(bare);
        // A pull head whose commit no branch or tag reaches.
        std::string work = *tmp / "w";
        sh("git clone -q " + quote(bare) + " " + quote(work) + " && cd " + quote(work) +
           " && echo pull > pull.txt && git add -A && git commit -qm pull && git push -q origin HEAD:refs/pulls/2/head");
        // A commit on main dated long before main itself, as a rebase or a wrong clock leaves one.
        sh("cd " + quote(work) +
           " && git checkout -q -B backdated origin/main && echo old > old.txt && git add -A &&"
           " GIT_AUTHOR_DATE='@100000000 +0000' GIT_COMMITTER_DATE='@100000000 +0000' git commit -qm old &&"
           " git push -q origin backdated");
    }
    static void TearDownTestSuite() { delete tmp; }
    void SetUp() override { repo = git::open_bare(bare); }
    Oid id(const std::string& revision) { return *Oid::from_hex(rev(bare, revision)); }

    static TempDir* tmp;
    static std::string bare;
    git::RepoPtr repo;
};
TempDir* Negotiation::tmp = nullptr;
std::string Negotiation::bare;

}  // namespace

TEST(UploadRequest, ParsesOrRefusesEachLineKind) {
    std::string a(40, 'a'), b(40, 'b');
    auto ok = v1::parse_upload_request(pkt("want " + a) + pkt("want " + b + " multi_ack_detailed side-band-64k include-tag") + "0000" +
                                       pkt("have " + b) + pkt("shallow " + a) + pkt("deepen +5") + pkt("done"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->wants.size(), 2u);
    EXPECT_TRUE(ok->multi_ack_detailed && ok->multi_ack && ok->side_band && ok->include_tag) << "capabilities on a later want count";
    EXPECT_EQ(ok->deepen.depth, 5u);
    EXPECT_TRUE(ok->done && ok->negotiates);
    EXPECT_EQ(ok->shallows.size(), 1u);

    struct Case {
        std::string body, error;
    };
    const Case refused[] = {
        {pkt("want " + a + " side-band-64k thin-pack"), "thin-pack not supported"},
        {pkt("want " + a.substr(1)), "invalid object id"},
        {pkt("have xyz"), "invalid object id"},
        {pkt("shallow " + a + "0"), "invalid object id"},
        {pkt("deepen -1"), "invalid deepen depth"},
        {pkt("deepen 4294967296"), "invalid deepen depth"},
        // Cuts by time or by reference are v2's alone, well formed or not.
        {pkt("want " + a) + pkt("deepen-since 1700000000") + "0000", "deepen-since/deepen-not not supported"},
        {pkt("want " + a) + pkt("deepen-not refs/heads/old") + "0000", "deepen-since/deepen-not not supported"},
        {pkt("deepen-since yesterday"), "deepen-since/deepen-not not supported"},
        {pkt("deepen-not "), "deepen-since/deepen-not not supported"},
        {"0010abc", "invalid packet line"},
    };
    for (const auto& c : refused) {
        auto r = v1::parse_upload_request(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
    EXPECT_TRUE(v1::parse_upload_request(pkt("deepen") + pkt("deepen-relative") + pkt("whatever")));

    // The line reader that protocol v2 shares reads the cuts, and refuses malformed ones.
    std::vector<Oid> shallows;
    Deepen cut;
    for (std::string_view line : {"deepen-since 1700000000", "deepen-not v1", "deepen-not refs/heads/old"})
        EXPECT_TRUE(parse_shallow_line(line, shallows, cut).value_or(false)) << line;
    EXPECT_EQ(cut.since, 1700000000);
    EXPECT_EQ(cut.not_refs, (std::vector<std::string>{"v1", "refs/heads/old"}));
    EXPECT_FALSE(cut.depth);
    for (auto [line, error] :
         {std::pair{"deepen-since yesterday", "invalid deepen-since"},
          std::pair{"deepen-since 9223372036854775808", "invalid deepen-since"}, std::pair{"deepen-not", "invalid deepen-not"}}) {
        auto r = parse_shallow_line(line, shallows, cut);
        ASSERT_FALSE(r) << line;
        EXPECT_EQ(r.error(), error) << line;
    }
}

TEST_F(Negotiation, VisibleRefsLeaveOutPullHeadsAndPeelOnRequest) {
    auto unpeeled = list_visible_refs(repo.get(), false);
    auto peeled = list_visible_refs(repo.get(), true);
    ASSERT_TRUE(unpeeled && peeled);
    for (const auto& r : *unpeeled) EXPECT_FALSE(r.name.starts_with("refs/pulls/")) << r.name;
    auto find = [](const std::vector<VisibleRef>& refs, const std::string& name) {
        for (const auto& r : refs)
            if (r.name == name) return r.id;
        return Oid();
    };
    EXPECT_EQ(find(*unpeeled, "refs/tags/v1-signed-off"), id("v1-signed-off"));
    EXPECT_EQ(find(*peeled, "refs/tags/v1-signed-off"), id("v1-signed-off^{commit}"));
}

TEST_F(Negotiation, WantsMustBeReachableFromVisibleRefs) {
    auto visible = *list_visible_refs(repo.get(), false);
    EXPECT_EQ(check_wants_reachable(repo.get(), {id("main~2"), id("v1"), id("feature")}, visible), std::nullopt);
    EXPECT_EQ(check_wants_reachable(repo.get(), {id("refs/pulls/2/head")}, visible), "requested object not reachable");
    EXPECT_EQ(check_wants_reachable(repo.get(), {id("main^{tree}")}, visible), "requested object not reachable");
    // Every object of a visible tag chain, whatever it is; what the tagged tree holds is not named by any.
    struct Case {
        std::string revision;
        bool reachable;
    };
    const Case cases[] = {
        {"key", true},
        {"key^{blob}", true},
        {"key-signed", true},
        {"layout", true},
        {"layout^{tree}", true},
        {"plain-blob", true},
        {"v1-signed-off", true},
        {"v1", true},
        {"layout:sub", false},
        {"layout:README", false},
        {"refs/pulls/2/head^{tree}", false},
    };
    for (const auto& c : cases) {
        auto r = check_wants_reachable(repo.get(), {id(c.revision)}, visible);
        if (c.reachable) EXPECT_EQ(r, std::nullopt) << c.revision;
        else EXPECT_EQ(r, "requested object not reachable") << c.revision;
    }
    auto chain = v1::prepare_upload(repo.get(), bare, pkt("want " + rev(bare, "key-signed")) + "0000" + pkt("done"));
    EXPECT_TRUE(std::holds_alternative<UploadJob>(chain));
    auto refused = v1::prepare_upload(repo.get(), bare, pkt("want " + rev(bare, "refs/pulls/2/head")) + "0000" + pkt("done"));
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
    EXPECT_EQ(std::get<Refusal>(refused).status, 403);
    auto missing = v1::prepare_upload(repo.get(), bare, pkt("want " + std::string(40, 'c')) + "0000" + pkt("done"));
    EXPECT_EQ(std::get<Refusal>(missing).message, "requested object not found");
}

TEST_F(Negotiation, ShallowPlansCountFromTheWantsOrFromTheClientBoundary) {
    // main~1 is the merge of feature; main~2 is its first parent on main.
    auto one = plan_shallow(repo.get(), {id("main")}, 1, {}, false);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->shallow, std::vector<Oid>{id("main")});
    EXPECT_TRUE(one->unshallow.empty());

    auto deeper = plan_shallow(repo.get(), {id("main")}, 2, {id("main")}, true);
    ASSERT_TRUE(deeper);
    EXPECT_EQ(deeper->unshallow, std::vector<Oid>{id("main")});
    // two more levels below the old boundary: the merge and both of its parents
    std::set<std::string> shallow;
    for (const auto& s : deeper->shallow) shallow.insert(s.hex());
    EXPECT_EQ(shallow, (std::set<std::string>{rev(bare, "main~2"), rev(bare, "feature")}));

    auto zero = plan_shallow(repo.get(), {id("main")}, 0, {id("main~1")}, false);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->no_objects);
    EXPECT_EQ(zero->unshallow, std::vector<Oid>{id("main~1")});
    EXPECT_EQ(plan_shallow(repo.get(), {id("main")}, 1, {*Oid::from_hex(std::string(40, 'd'))}, false).error(), "target is not a commit");
    // Tags of blobs and trees have no history to cut and leave the plan as it was.
    auto tagged = plan_shallow(repo.get(), {id("main"), id("key-signed"), id("layout")}, 1, {}, false);
    ASSERT_TRUE(tagged) << tagged.error();
    EXPECT_EQ(tagged->shallow, std::vector<Oid>{id("main")});
}

TEST_F(Negotiation, HavesCoverWantsWhenEachWantReachesOne) {
    // main is a commit on the merge of feature (branched from main~2's line); other branches off the merge.
    struct Case {
        std::vector<std::string> wants, haves;
        bool covered;
    };
    const Case cases[] = {
        {{"main"}, {"main~2"}, true},
        {{"main"}, {"feature"}, true},
        {{"main"}, {"main"}, true},
        {{"main", "other"}, {"feature"}, true},
        {{"main", "other"}, {"main"}, false},  // other does not reach main
        {{"main"}, {"other"}, false},
        {{"v1"}, {"main"}, false},        // an older want never reaches a newer have
        {{"backdated"}, {"main"}, true},  // the date cut-off is for the history, not for the want itself
        {{"backdated", "other"}, {"main", "feature"}, true},
        {{"key-signed", "main"}, {"main~1"}, true},  // a tag of a blob has no history to cover
        {{"main"}, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<Oid> wants, haves;
        for (const auto& w : c.wants) wants.push_back(id(w));
        for (const auto& h : c.haves) haves.push_back(id(h));
        std::string label = ::testing::PrintToString(c.wants) + " " + ::testing::PrintToString(c.haves);
        EXPECT_EQ(haves_cover_wants(repo.get(), wants, haves), c.covered) << label;
    }
}

TEST_F(Negotiation, StatelessRoundsAcknowledgeUntilDone) {
    std::string want = pkt("want " + rev(bare, "main") + " multi_ack_detailed side-band-64k") + "0000";
    std::string have = pkt("have " + rev(bare, "main~2")) + pkt("have " + std::string(40, 'e'));
    // A round acknowledges each common have; once they cover the wants it says "ready", and a client that
    // offered no-done gets the final acknowledgement and the pack in the same answer.
    std::string main2 = rev(bare, "main~2"), other = rev(bare, "other");
    struct Round {
        std::string caps, have;
        std::string preamble;
        bool pack;
    };
    const Round rounds[] = {
        {"multi_ack_detailed", other, pkt("ACK " + other + " common") + pkt("NAK"), false},
        {"multi_ack_detailed", main2, pkt("ACK " + main2 + " common") + pkt("ACK " + main2 + " ready") + pkt("NAK"), false},
        {"multi_ack_detailed no-done", main2,
         pkt("ACK " + main2 + " common") + pkt("ACK " + main2 + " ready") + pkt("NAK") + pkt("ACK " + main2), true},
        {"multi_ack no-done", main2, pkt("ACK " + main2 + " continue") + pkt("NAK"), false},
    };
    for (const auto& r : rounds) {
        auto answer = v1::prepare_upload(repo.get(), bare,
                                         pkt("want " + rev(bare, "main") + " " + r.caps) + "0000" + pkt("have " + r.have) +
                                             pkt("have " + std::string(40, 'e')) + "0000");
        ASSERT_TRUE(std::holds_alternative<UploadJob>(answer)) << r.caps << " " << r.have;
        auto& job = std::get<UploadJob>(answer);
        EXPECT_EQ(job.send_pack, r.pack) << r.caps << " " << r.have;
        EXPECT_EQ(job.preamble, r.preamble) << r.caps << " " << r.have;
        if (r.pack) { EXPECT_EQ(job.select.haves, std::vector<Oid>{*Oid::from_hex(r.have)}); }
    }

    auto last = v1::prepare_upload(repo.get(), bare, want + have + pkt("done"));
    auto& final_job = std::get<UploadJob>(last);
    EXPECT_TRUE(final_job.send_pack);
    EXPECT_EQ(final_job.preamble, pkt("ACK " + rev(bare, "main~2") + " common") + pkt("ACK " + rev(bare, "main~2")));

    auto clone = v1::prepare_upload(repo.get(), bare, pkt("want " + rev(bare, "main")) + "0000" + pkt("done"));
    EXPECT_EQ(std::get<UploadJob>(clone).preamble, pkt("NAK"));

    // A deepening client first asks with its wants alone and gets only the shallow state.
    auto first = v1::prepare_upload(repo.get(), bare, pkt("want " + rev(bare, "main")) + pkt("deepen 1") + "0000");
    auto& shallow_job = std::get<UploadJob>(first);
    EXPECT_FALSE(shallow_job.send_pack);
    EXPECT_EQ(shallow_job.preamble, pkt("shallow " + rev(bare, "main")) + "0000");
}

TEST_F(Negotiation, V2FetchOmitsAcknowledgementsOnceDone) {
    std::string head = rev(bare, "main");
    auto args = [](std::vector<std::string> lines) {
        static std::vector<std::string> keep;
        keep = std::move(lines);
        std::vector<std::string_view> out(keep.begin(), keep.end());
        return out;
    };
    // Haves that leave a want uncovered, or a client that waits for its own "done", keep the round open;
    // haves that cover every want end it with "ready" and the pack.
    std::string main1 = rev(bare, "main~1"), other = rev(bare, "other");
    struct Round {
        std::vector<std::string> lines;
        std::string preamble;
        bool pack;
    };
    const Round rounds[] = {
        {{"want " + head + "\n", "have " + other + "\n"}, pkt("acknowledgments") + pkt("ACK " + other) + "0000", false},
        {{"want " + head + "\n", "want " + other + "\n", "have " + head + "\n"},
         pkt("acknowledgments") + pkt("ACK " + head) + "0000",
         false},
        {{"want " + head + "\n", "have " + main1 + "\n", "wait-for-done\n"}, pkt("acknowledgments") + pkt("ACK " + main1) + "0000", false},
        {{"want " + head + "\n", "have " + std::string(40, 'e') + "\n"}, pkt("acknowledgments") + pkt("NAK") + "0000", false},
        {{"want " + head + "\n", "have " + main1 + "\n"},
         pkt("acknowledgments") + pkt("ACK " + main1) + pkt("ready") + "0001" + pkt("packfile"),
         true},
    };
    for (size_t i = 0; i < std::size(rounds); ++i) {
        const auto& r = rounds[i];
        auto answer = v2::fetch(repo.get(), bare, args(r.lines));
        ASSERT_TRUE(std::holds_alternative<UploadJob>(answer)) << i;
        auto& job = std::get<UploadJob>(answer);
        EXPECT_EQ(job.preamble, r.preamble) << i;
        EXPECT_EQ(job.send_pack, r.pack) << i;
    }

    auto done = v2::fetch(repo.get(), bare, args({"want " + head + "\n", "deepen 1\n", "done\n"}));
    auto& pack_job = std::get<UploadJob>(done);
    EXPECT_TRUE(pack_job.send_pack);
    EXPECT_EQ(pack_job.preamble, pkt("shallow-info") + pkt("shallow " + head) + "0001" + pkt("packfile"));

    auto banded = v2::fetch(repo.get(), bare, args({"deepen-relative-typo\n", "sideband-all\n"}));
    auto& refusal = std::get<Refusal>(banded);
    EXPECT_EQ(refusal.message, "unsupported fetch option");
    EXPECT_TRUE(refusal.side_band) << "sideband-all after the refused line still frames the error";
}

// Want-ref lines name references: a few are looked up one by one, many through an index of the references; the
// answer is the same either way, a name no visible reference has refusing the fetch.
TEST_F(Negotiation, V2WantRefsFindTheirReferencesHoweverManyTheyAre) {
    std::vector<std::string> keep;
    auto fetch = [&](std::vector<std::string> names) {
        keep.clear();
        for (const auto& n : names) keep.push_back("want-ref " + n + "\n");
        keep.push_back("done\n");
        const std::vector<std::string_view> lines(keep.begin(), keep.end());
        return v2::fetch(repo.get(), bare, lines);
    };
    for (std::size_t count : {1u, 16u, 17u, 200u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) names.push_back(i % 2 ? "refs/heads/other" : "refs/heads/main");
        auto answer = fetch(names);
        ASSERT_TRUE(std::holds_alternative<UploadJob>(answer));
        const auto& job = std::get<UploadJob>(answer);
        EXPECT_NE(job.preamble.find(pkt(rev(bare, "main") + " refs/heads/main")), std::string::npos) << job.preamble;
        if (count > 1) { EXPECT_NE(job.preamble.find(pkt(rev(bare, "other") + " refs/heads/other")), std::string::npos) << job.preamble; }
        for (const char* hidden : {"refs/pulls/2/head", "refs/heads/mai", "main"}) {
            names.back() = hidden;
            auto refused = fetch(names);
            ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << hidden;
            EXPECT_EQ(std::get<Refusal>(refused).status, 403) << hidden;
            EXPECT_EQ(std::get<Refusal>(refused).message, "requested ref not found or not visible") << hidden;
        }
    }
}

// An advertisement reads its references and then where HEAD resolves: a push landing between the two must not
// show HEAD at the new commit beside its branch at the old one. HEAD resolves where the listing has its branch;
// a listing without it leaves HEAD to be read by itself, and a detached HEAD stays where it is.
TEST_F(Negotiation, HeadResolvesWhereTheListingHasItsBranch) {
    auto listed = list_visible_refs(repo.get(), false);
    ASSERT_TRUE(listed);
    const Oid main_now = id("main");
    const Oid main_before = id("main~1");
    for (auto& r : *listed)
        if (r.name == "refs/heads/main") r.id = main_before;  // as read before the push that moved main
    EXPECT_EQ(head_id(repo.get(), *listed), main_before);
    EXPECT_EQ(head_id(repo.get()), main_now);
    const std::vector<VisibleRef> tags_only{{"refs/tags/v1", id("main~1")}};
    EXPECT_EQ(head_id(repo.get(), tags_only), main_now);

    TempDir detached;
    const std::string d = detached / "d.git";
    sh("cp -a " + quote(bare) + " " + quote(d) + " && git -C " + quote(d) + " update-ref --no-deref HEAD main~1");
    auto other = git::open_bare(d);
    auto other_listed = list_visible_refs(other.get(), false);
    ASSERT_TRUE(other_listed);
    EXPECT_EQ(head_id(other.get(), *other_listed), *Oid::from_hex(rev(d, "main~1")));
}
