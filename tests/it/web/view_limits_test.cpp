// How much the file views and diffs show over HTTP: a file too large to show (big.txt of the fixture, 2 MiB)
// in every view of it, each with a link to its raw text; and a commit of many files, whose first file alone
// shows its rows on the page while every other waits behind its link.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "repo_fixture.hpp"

namespace webrepo {
namespace {

using vtest::git_cli::quote;
using vtest::git_cli::sh;

// The position of `path` among a diff page's changed files ("" when not listed).
std::string file_position(const std::string& page, const std::string& path) {
    std::smatch m;
    std::regex re("data-diff=\"(\\d+)\" data-diff-path=\"" + path + "\"");
    return std::regex_search(page, m, re) ? std::string(m[1]) : std::string();
}

// One changed file's card on a diff page.
std::string file_card(const std::string& page, const std::string& position) {
    auto at = page.find("id=\"file-" + position + "\"");
    if (at == std::string::npos) return {};
    return page.substr(at, page.find("</article>", at) - at);
}

// Makes `bare_dir` a bare repository and pushes to it the main branch and the tags that `script` makes in a
// fresh work tree, where `commit MESSAGE` commits every change; the id main ends at.
std::string push_history(const std::string& bare_dir, const std::string& script) {
    sh("set -e; bare=" + quote(bare_dir) + "; work=$(mktemp -d); git init -q --bare -b main \"$bare\";" +
       " git init -q -b main \"$work/w\"; cd \"$work/w\";" +
       " commit() { git add -A; git -c user.name=A -c user.email=a@example.com commit -qm \"$1\"; }; " + script +
       "; git push -q --tags \"$bare\" main; rm -rf \"$work\"");
    return vtest::git_cli::rev(bare_dir, "main");
}

TEST_F(WebRepo, FilesTooLargeToShowLinkToTheirRawText) {
    auto b = as(nullptr);
    const std::string added = rev("v1.0^{commit}");  // the commit that adds big.txt
    const std::string commit_page = "/ann/tools/commit/" + added;
    const std::string commit_raw = commit_page + "/tree/raw/big.txt";
    const std::string position = file_position(body(b, commit_page), "big.txt");
    ASSERT_FALSE(position.empty());
    struct Case {
        std::string target;
        std::string raw;
    };
    const std::vector<Case> cases = {
        {"/ann/tools/branches/main/blob/big.txt", "/ann/tools/branches/main/raw/big.txt"},
        {"/ann/tools/tag/v1.0/blob/big.txt", "/ann/tools/tag/v1.0/raw/big.txt"},
        {commit_page + "/tree/blob/big.txt", commit_raw},
        {"/ann/tools/files?path=big.txt", "/ann/tools/files/raw?"},
        {commit_page, commit_raw},
        {commit_page + "/diff/" + position, commit_raw},
        {"/ann/tools/compare?source=v0.1&target=v1.0", commit_raw},
        {"/ann/tools/compare-diff?source=v0.1&target=v1.0&index=" + position, commit_raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string page = body(b, c.target);
        EXPECT_TRUE(contains(page, "data-too-large")) << page.substr(0, 2000);
        EXPECT_TRUE(contains(page, "href=\"" + c.raw)) << page.substr(0, 2000);
        EXPECT_LT(page.size(), 200u * 1024u) << "the 2 MiB file is not on the page";
    }
    // The added file still counts its lines, and the raw link gives the whole file.
    const std::string commit = body(b, commit_page);
    EXPECT_TRUE(contains(file_card(commit, position), "data-additions=\"" + std::to_string(2097152 / 61 + 1) + "\""))
        << file_card(commit, position).substr(0, 400);
    auto raw = b.get(commit_raw);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body.size(), 2097152u);
}

TEST_F(WebRepo, FilesTooLargeToShowStillCountTheirChangedLines) {
    // A 25,000-line file with one line changed and two removed far apart, beside a small file with one line
    // added: the large file shows no rows, but its counts and the totals are those git gives.
    auto huge = world->repo(*ann, "huge");
    const std::string id = push_history(bare(huge),
                                        "seq 1 25000 > long.txt; echo one > small.txt; commit old; git tag before;"
                                        " sed -i -e 's/^12000$/twelve thousand/' -e '/^300$/d' -e '/^24000$/d' long.txt;"
                                        " echo two >> small.txt; commit new");
    // git's own numbers: "2 files changed, 2 insertions(+), 3 deletions(-)", long.txt 1/3, small.txt 1/0.
    const std::string numstat = sh("git -C " + quote(bare(huge)) + " diff --numstat before main");
    ASSERT_EQ(numstat, "1\t3\tlong.txt\n1\t0\tsmall.txt\n");
    auto b = as(nullptr);
    for (const std::string& url : {"/ann/huge/commit/" + id, std::string("/ann/huge/compare?source=before&target=main")}) {
        SCOPED_TRACE(url);
        const std::string page = body(b, url);
        EXPECT_TRUE(contains(page, "data-files-changed=\"2\" data-insertions=\"2\" data-deletions=\"3\"")) << page.substr(0, 2000);
        const std::string position = file_position(page, "long.txt");
        ASSERT_FALSE(position.empty());
        const std::string card = file_card(page, position);
        EXPECT_TRUE(contains(card, "data-too-large")) << card.substr(0, 600);
        EXPECT_TRUE(contains(card, "data-additions=\"1\" data-deletions=\"3\"")) << card.substr(0, 600);
        EXPECT_TRUE(contains(file_card(page, file_position(page, "small.txt")), "data-additions=\"1\" data-deletions=\"0\""));
    }
}

TEST_F(WebRepo, OnlyTheFirstFileShowsItsRowsAndEveryOtherWaitsBehindItsLink) {
    // One commit: fifty one-line files, then one of 3,000 lines. On the commit page and on the compare page
    // the first file has its rows; every other file, small or not, links its rows, which the link gives whole.
    auto wide = world->repo(*ann, "wide");
    const std::string id = push_history(bare(wide),
                                        "echo base > base.txt; commit base; git tag before;"
                                        " for i in $(seq -w 1 50); do echo \"line $i\" > f$i.txt; done;"
                                        " seq 1 3000 > long.txt; commit wide");
    auto b = as(nullptr);
    struct Case {
        std::string page, diff_link;
    };
    const std::vector<Case> cases = {
        {"/ann/wide/commit/" + id, "/ann/wide/commit/" + id + "/diff/"},
        {"/ann/wide/compare?source=before&target=main", "/ann/wide/compare-diff?source=before&target=main&index="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string page = body(b, c.page);
        const std::string first = file_card(page, "1");
        EXPECT_TRUE(contains(first, "data-diff-rows")) << first.substr(0, 600);
        EXPECT_FALSE(contains(first, "data-load-diff"));
        for (int i = 2; i <= 51; ++i) {
            SCOPED_TRACE(i);
            const std::string card = file_card(page, std::to_string(i));
            EXPECT_FALSE(contains(card, "data-diff-rows")) << card.substr(0, 600);
            EXPECT_TRUE(contains(card, "href=\"" + c.diff_link + std::to_string(i) + "\"")) << card.substr(0, 600);
        }
        EXPECT_EQ(file_position(page, "long.txt"), "51");
        const std::string fragment = body(b, c.diff_link + "51");
        std::regex added("<tr class=\"diff-add\"");
        EXPECT_EQ(std::distance(std::sregex_iterator(fragment.begin(), fragment.end(), added), std::sregex_iterator()), 3000);
    }
}

}  // namespace
}  // namespace webrepo
