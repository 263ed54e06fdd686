// The ways between pages: the repository navigation (its Commits entry, the current section, Settings for a
// manager), the clone URL field, a folder's History link, the documentation links of the footer, and the
// current section of the profile and staff navigation.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "repo_fixture.hpp"

namespace {

using webrepo::contains;
using webrepo::form;

// The part of `html` from the landmark labelled `label` to the end of that element.
std::string landmark(const std::string& html, const std::string& open, const std::string& close) {
    auto at = html.find(open);
    if (at == std::string::npos) return {};
    auto end = html.find(close, at);
    return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The labels of the entries of `nav` marked as the current page.
std::vector<std::string> current_entries(const std::string& nav) {
    std::vector<std::string> out;
    for (auto at = nav.find("aria-current=\"page\""); at != std::string::npos; at = nav.find("aria-current=\"page\"", at + 1)) {
        auto open = nav.find('>', at);
        auto close = nav.find('<', open);
        if (open == std::string::npos || close == std::string::npos) break;
        out.push_back(nav.substr(open + 1, close - open - 1));
    }
    return out;
}

std::string repo_nav(const std::string& html) { return landmark(html, "<nav aria-label=\"Repository\">", "</nav>"); }

class WebNav : public webrepo::WebRepo {};

// Every repository page names its own section once, and a manager finds Settings on each of them (commit and
// compare included); a reader sees the same pages without Settings.
TEST_F(WebNav, RepositoryNavigationMarksTheSectionAndOffersSettings) {
    const std::string main_head = rev("main");
    struct Case {
        std::string target;
        std::string current;  // "" when no entry is the page's own
    };
    const std::vector<Case> cases = {
        {"/ann/tools", "Threads"},
        {"/ann/tools/threads/new", "Threads"},
        {"/ann/tools/pulls", "Pulls"},
        {"/ann/tools/files", "Files"},
        {"/ann/tools/files?ref=refs%2Fheads%2Fmain&path=docs", "Files"},
        {"/ann/tools/files?ref=refs%2Fheads%2Fmain&path=README.md", "Files"},
        {"/ann/tools/branches/main", "Files"},
        {"/ann/tools/commits", "Commits"},
        {"/ann/tools/commits/feature%2Fx", "Commits"},
        {"/ann/tools/commit/" + main_head, "Commits"},
        {"/ann/tools/files/history?ref=refs%2Fheads%2Fmain&path=docs", "Commits"},
        {"/ann/tools/branches", "Branches"},
        {"/ann/tools/tags", "Tags"},
        {"/ann/tools/uploads", "Uploads"},
        {"/ann/tools/forks", "Forks"},
        {"/ann/tools/fork", "Fork"},
        {"/ann/tools/compare", ""},
        {"/ann/tools/compare?source=feature%2Fx&target=main", ""},
    };
    const std::string settings = "href=\"/profile/repos/" + tools->uuid.to_string() + "\">Settings<";
    auto owner = as(ann);
    auto reader = as(bob);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string nav = repo_nav(body(owner, c.target));
        ASSERT_FALSE(nav.empty());
        std::vector<std::string> want;
        if (!c.current.empty()) want.push_back(c.current);
        EXPECT_EQ(current_entries(nav), want) << nav;
        EXPECT_TRUE(contains(nav, ">Commits<")) << nav;
        EXPECT_TRUE(contains(nav, settings)) << nav;
        EXPECT_FALSE(contains(repo_nav(body(reader, c.target)), ">Settings<"));
    }
}

// The Commits entry is the history of the branch being browsed, and of the default branch elsewhere.
TEST_F(WebNav, CommitsEntryFollowsTheBrowsedBranch) {
    struct Case {
        std::string target, commits;
    };
    const std::vector<Case> cases = {
        {"/ann/tools", "/ann/tools/commits"},
        {"/ann/tools/files", "/ann/tools/commits"},
        {"/ann/tools/files?ref=refs%2Fheads%2Fmain&path=docs", "/ann/tools/commits"},
        {"/ann/tools/files?ref=refs%2Fheads%2Ffeature%2Fx&path=", "/ann/tools/commits/feature%2Fx"},
        {"/ann/tools/files?ref=refs%2Fheads%2Ffeature%2Fx&path=feature.txt", "/ann/tools/commits/feature%2Fx"},
        {"/ann/tools/files?ref=refs%2Ftags%2Fv1.0&path=", "/ann/tools/commits"},
        {"/ann/tools/branches/feature%2Fx", "/ann/tools/commits/feature%2Fx"},
        {"/ann/tools/commits/feature%2Fx", "/ann/tools/commits/feature%2Fx"},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string nav = repo_nav(body(b, c.target));
        EXPECT_TRUE(contains(nav, "href=\"" + c.commits + "\">Commits<")) << nav;
    }
    // The entry leads to a list of that branch's commits.
    EXPECT_TRUE(contains(body(b, "/ann/tools/commits/feature%2Fx"), "Feature work"));
}

// The clone URL is a read-only field on the home and the Files page of every repository, empty or not, with
// a copy button that the page's script reveals.
TEST_F(WebNav, CloneUrlFieldOnHomeAndFiles) {
    auto b = as(ann);
    const std::string tools_url = body(b, "/ann/tools/files");
    auto field_of = [](const std::string& html) { return landmark(html, "<input id=\"clone-url\"", ">"); };
    const std::string field = field_of(tools_url);
    ASSERT_FALSE(field.empty());
    auto at = field.find("value=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string url = field.substr(at + 7, field.find('"', at + 7) - at - 7);
    EXPECT_TRUE(url.starts_with("http")) << url;
    EXPECT_TRUE(url.ends_with("/ann/tools.git")) << url;
    for (const std::string target : {"/ann/tools", "/ann/tools/files", "/ann/empty", "/ann/empty/files", "/ann/secret", "/ann/secret/files",
                                     "/teams/core/api", "/teams/core/api/files"}) {
        SCOPED_TRACE(target);
        auto viewer = target.starts_with("/teams") ? as(olga) : as(ann);
        const std::string html = body(viewer, target);
        const std::string f = field_of(html);
        EXPECT_TRUE(contains(f, "readonly")) << f;
        std::string slug = target.substr(0, target.find("/files"));
        EXPECT_TRUE(contains(f, slug + ".git\"")) << f;
        EXPECT_TRUE(contains(html, "<label class=\"input-group-text\" for=\"clone-url\">"));
        EXPECT_TRUE(contains(html, "data-copy-from=\"clone-url\" hidden>Copy</button>"));
    }
}

// A folder of the explorer links to its own history, which lists the commits that changed it.
TEST_F(WebNav, FolderHistoryLink) {
    auto b = as(nullptr);
    struct Case {
        std::string path, history;
    };
    const std::vector<Case> cases = {
        {"", "/ann/tools/files/history?ref=refs%2Fheads%2Fmain&path="},
        {"docs", "/ann/tools/files/history?ref=refs%2Fheads%2Fmain&path=docs"},
        {"docs/api", "/ann/tools/files/history?ref=refs%2Fheads%2Fmain&path=docs%2Fapi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string html = body(b, "/ann/tools/files?ref=refs%2Fheads%2Fmain&path=" + form(c.path));
        EXPECT_TRUE(contains(html, "href=\"" + c.history + "\" data-history>History</a>")) << html.substr(0, 2000);
        const std::string history = body(b, c.history);
        EXPECT_TRUE(contains(history, "Add the tree of samples"));
    }
    // "notes.txt" changed after the folder did: the folder's history does not list that commit.
    EXPECT_FALSE(contains(body(b, cases[1].history), "Touch notes"));
}

// The footer of every page links the documentation, its API and MCP references; those pages answer.
TEST_F(WebNav, FooterLinksTheDocumentation) {
    const std::vector<std::pair<const models::User*, std::string>> pages = {
        {nullptr, "/"},
        {nullptr, "/signin"},
        {nullptr, "/signup"},
        {nullptr, "/ann/tools"},
        {nullptr, "/ann/tools/files"},
        {nullptr, "/docs"},
        {nullptr, "/docs/api"},
        {ann, "/"},
        {ann, "/profile"},
        {ann, "/profile/tokens"},
        {boss, "/staff/users"},
        {nullptr, "/ann/nothing-here"},
    };
    for (const auto& [user, target] : pages) {
        SCOPED_TRACE(target);
        auto b = as(user);
        auto r = b.get(target);
        const std::string footer = landmark(webtest::unescaped(r.body), "<footer", "</footer>");
        for (const std::string link : {"href=\"/docs\"", "href=\"/docs/api\"", "href=\"/docs/mcp\""})
            EXPECT_TRUE(contains(footer, link)) << link << "\n" << footer;
    }
    auto b = as(nullptr);
    for (const std::string target : {"/docs", "/docs/api", "/docs/mcp"}) EXPECT_EQ(b.get(target).status, 200) << target;
}

// The profile and staff areas mark their current section, on lists and on the pages under them.
TEST_F(WebNav, ProfileAndStaffNavigationMarkTheSection) {
    struct Case {
        const models::User* user;
        std::string target, nav, current;
    };
    const std::string repo_settings = "/profile/repos/" + tools->uuid.to_string();
    const std::vector<Case> cases = {
        {ann, "/profile", "Profile", "Account"},
        {ann, "/profile/password", "Profile", "Password"},
        {ann, "/profile/tokens", "Profile", "API tokens"},
        {ann, "/profile/tokens/new", "Profile", "API tokens"},
        {ann, "/profile/repos", "Profile", "Personal repositories"},
        {ann, "/profile/repos/new", "Profile", "Personal repositories"},
        {ann, repo_settings, "Profile", "Personal repositories"},
        {ann, "/profile/teams", "Profile", "Teams"},
        {ann, "/profile/teams/new", "Profile", "Teams"},
        {ann, "/profile/skills", "Profile", "Skills"},
        {ann, "/profile/timers", "Profile", "Timers"},
        {boss, "/staff/site-settings", "Staff", "Site settings"},
        {boss, "/staff/users", "Staff", "Users"},
        {boss, "/staff/users/new", "Staff", "Users"},
        {boss, "/staff/repos", "Staff", "Repositories"},
        {boss, "/staff/teams", "Staff", "Teams"},
        {boss, "/staff/teams/new", "Staff", "Teams"},
        {boss, "/staff/invites", "Staff", "Invites"},
        {boss, "/staff/rate-limits", "Staff", "Rate limits"},
        {boss, "/staff/rate-limits/new", "Staff", "Rate limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto b = as(c.user);
        const std::string nav = landmark(body(b, c.target), "<nav aria-label=\"" + c.nav + "\">", "</nav>");
        ASSERT_FALSE(nav.empty());
        EXPECT_EQ(current_entries(nav), std::vector<std::string>{c.current}) << nav;
    }
}

// The navigation bar's "Sign in" brings an anonymous visitor back to the page they were on (its query too,
// but not a theme choice); on the start page and the sign-in and sign-up pages it is the plain link.
TEST_F(WebNav, NavbarSignInComesBackToThePage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/ann/tools", "/signin?next=%2Fann%2Ftools"},
        {"/ann/tools/threads?status=done&theme=darkly", "/signin?next=%2Fann%2Ftools%2Fthreads%3Fstatus%3Ddone"},
        {"/ann/nothing-here", "/signin?next=%2Fann%2Fnothing-here"},
        {"/", "/signin"},
        {"/signin", "/signin"},
        {"/signup", "/signin"},
    };
    for (const auto& [target, href] : cases) {
        SCOPED_TRACE(target);
        auto b = as(nullptr);
        const std::string page = webtest::unescaped(b.get(target).body);
        EXPECT_TRUE(contains(page, "href=\"" + href + "\" data-signin-link>Sign in</a>")) << landmark(page, "<header", "</header>");
    }
}

// A team's pages in the profile offer one "Repositories" entry, the team's own: the profile's entry for the
// viewer's own repositories is named as theirs, so a repository meant for the team is not made there.
TEST_F(WebNav, TeamPagesOfferOneRepositoriesEntryTheTeams) {
    auto b = as(olga);
    std::smatch team;
    const std::string teams = body(b, "/profile/teams");
    ASSERT_TRUE(std::regex_search(teams, team, std::regex("/profile/teams/([0-9a-f-]{36})"))) << teams;
    const std::string base = "/profile/teams/" + team[1].str();
    for (const std::string& target : {base, base + "/members", base + "/repos"}) {
        SCOPED_TRACE(target);
        const std::string page = body(b, target);
        std::vector<std::string> hrefs;
        const std::regex entry("href=\"([^\"]+)\"[^>]*>Repositories</a>");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), entry); it != std::sregex_iterator(); ++it) hrefs.push_back((*it)[1]);
        EXPECT_EQ(hrefs, std::vector<std::string>{base + "/repos"}) << page;
        EXPECT_TRUE(contains(page, "href=\"/profile/repos\">Personal repositories</a>"));
    }
}

}  // namespace
