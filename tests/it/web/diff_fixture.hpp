#pragma once
// One server and one world for the history and diff suites: a public personal repository "diffs" and a public
// team repository "app" made by fixtures/web_diff.sh, the git client as the oracle of their diffs and
// histories, and readers for the values the pages write (changed files with their counts, diff rows, listed
// commits).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"
#include "cast_fixture.hpp"

namespace webdiff {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text from `from` up to the next `to` (empty when `from` is missing).
inline std::string between(const std::string& text, const std::string& from, const std::string& to) {
    auto a = text.find(from);
    if (a == std::string::npos) return {};
    auto b = text.find(to, a + from.size());
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

struct Counts {
    std::string add, del;  // "-" for a binary file, as git writes it
    bool operator==(const Counts&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Counts& c) { return os << "+" << c.add << " -" << c.del; }

// What a page lists: each changed file with its counts, in page order.
inline std::vector<std::pair<std::string, Counts>> listed_files(const std::string& page) {
    std::vector<std::pair<std::string, Counts>> out;
    std::regex re("data-diff-path=\"([^\"]*)\" data-additions=\"(\\d+)\" data-deletions=\"(\\d+)\" data-binary=\"(true|false)\"");
    for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it) {
        const auto& m = *it;
        if (m[4] == "true") out.push_back({m[1], Counts{"-", "-"}});
        else out.push_back({m[1], Counts{m[2], m[3]}});
    }
    return out;
}

// The rows of a diff as unified text: hunk headers as written, then each line with its sign.
inline std::string rows_as_text(const std::string& html) {
    std::string out;
    std::regex row("<tr class=\"diff-(hunk|context|add|del)\"");
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
        const std::string kind = (*it)[1];
        std::size_t at = static_cast<std::size_t>(it->position());
        std::size_t pre = html.find("<pre", at);
        std::size_t text_start = html.find('>', pre) + 1;
        if (kind != "hunk") text_start = html.find("</span>", text_start) + 7;
        std::size_t text_end = html.find("</pre>", text_start);
        std::string text = html.substr(text_start, text_end - text_start);
        if (kind == "add") out += "+";
        else if (kind == "del") out += "-";
        else if (kind == "context") out += " ";
        out += text + "\n";
    }
    return out;
}

struct Labels {
    std::string old_label, new_label;
};
inline std::vector<Labels> row_labels(const std::string& html) {
    std::vector<Labels> out;
    std::regex re("data-old=\"([^\"]*)\" data-new=\"([^\"]*)\"");
    for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) out.push_back({(*it)[1], (*it)[2]});
    return out;
}

// The ids of the commits a page lists, in order.
inline std::vector<std::string> listed_commits(const std::string& page) {
    std::vector<std::string> out;
    std::regex re("<li class=\"list-group-item[^\"]*\" data-commit=\"([0-9a-f]{40})\"");
    for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

class WebDiff : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "webdiff"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        core = new models::Team(webtest::seed_cast(*world, {ann, bob, boss, mia, olga}));
        carl = new models::User(world->user("carl"));
        diffs = new models::Repo(world->repo(*ann, "diffs", {.name = "Diffs"}));
        make_fixture(*diffs);
        app = new models::Repo(world->repo(*carl, "app", {.team = core->id, .name = "App"}));
        make_fixture(*app);
    }
    static void TearDownTestSuite() {
        delete diffs;
        delete app;
        delete core;
        for (auto* u : {ann, bob, boss, mia, olga, carl}) delete u;
        delete world;
        delete srv;
    }
    static void make_fixture(const models::Repo& repo) {
        std::string script = std::string(VOSKARN_TESTS_IT_DIR) + "/fixtures/web_diff.sh";
        vtest::git_cli::sh("bash " + vtest::git_cli::quote(script) + " " + vtest::git_cli::quote(world->repo_dir(repo)));
    }
    // git in the bare repository of "diffs".
    static std::string git(const std::string& args) {
        return vtest::git_cli::sh("git -C " + vtest::git_cli::quote(world->repo_dir(*diffs)) + " " + args);
    }
    static std::string rev(const std::string& revision) { return vtest::git_cli::rev(world->repo_dir(*diffs), revision); }

    // The changed files from `from` to `to` as git counts them: every path the comparison lists (renames
    // under their new path), with the counts of a diff that ignores carriage returns before line ends.
    static std::vector<std::pair<std::string, Counts>> git_files(const std::string& from, const std::string& to) {
        auto counts = [&](const std::string& extra) {
            std::map<std::string, Counts> out;
            std::string raw = git("diff --numstat -z -M --histogram " + extra + " " + from + " " + to);
            std::vector<std::string> parts;
            std::size_t at = 0;
            while (at < raw.size()) {
                auto z = raw.find('\0', at);
                if (z == std::string::npos) z = raw.size();
                parts.push_back(raw.substr(at, z - at));
                at = z + 1;
            }
            for (std::size_t i = 0; i < parts.size(); ++i) {
                auto t1 = parts[i].find('\t'), t2 = parts[i].find('\t', t1 + 1);
                Counts c{parts[i].substr(0, t1), parts[i].substr(t1 + 1, t2 - t1 - 1)};
                std::string path = parts[i].substr(t2 + 1);
                if (path.empty()) {  // a rename: the old path, then the new one
                    path = parts[i + 2];
                    i += 2;
                }
                out[path] = c;
            }
            return out;
        };
        auto listed = counts("");
        auto cr = counts("--ignore-cr-at-eol");
        std::vector<std::pair<std::string, Counts>> out;
        for (const auto& [path, c] : listed) {
            auto it = cr.find(path);
            out.push_back({path, it == cr.end() ? Counts{"0", "0"} : it->second});
        }
        return out;
    }
    // git's hunks of one file (named by its new path) in the comparison of `from` with `to`, renames detected,
    // in the form the rows are written: both counts always, a side without lines starting at 1 (git writes
    // 0), and nothing after a header's closing "@@".
    static std::string git_hunks(const std::string& from, const std::string& to, const std::string& path) {
        std::string raw = git("diff --histogram -M -U3 " + from + " " + to);
        std::string out;
        bool in_file = false, in_hunks = false;
        for (auto line : lines_of(raw)) {
            if (line.starts_with("diff --git ")) {
                in_file = line.ends_with(" b/" + path);
                in_hunks = false;
                continue;
            }
            if (!in_file) continue;
            if (line.starts_with("@@")) {
                in_hunks = true;
                std::smatch m;
                std::string header = line;
                std::regex re("^@@ -(\\d+)(,(\\d+))? \\+(\\d+)(,(\\d+))? @@");
                if (!std::regex_search(header, m, re)) ADD_FAILURE() << line;
                auto side = [&](int start, int count) {
                    std::string n = m[count].matched ? m[count].str() : "1";
                    return (n == "0" ? std::to_string(std::stoul(m[start].str()) + 1) : m[start].str()) + "," + n;
                };
                line = "@@ -" + side(1, 3) + " +" + side(4, 6) + " @@";
            }
            if (in_hunks) out += line + "\n";
        }
        return out;
    }

    static webtest::Browser as(const models::User* user) {
        webtest::Browser b(*srv);
        if (user) b.set_session({{"user_uuid", user->uuid.value.to_string()}});
        return b;
    }
    static std::string body(webtest::Browser& b, const std::string& target, int expect = 200) {
        auto r = b.get(target);
        EXPECT_EQ(r.status, expect) << target << "\n" << r.body.substr(0, 400);
        return webtest::unescaped(r.body);
    }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User *ann, *bob, *boss, *mia, *olga, *carl;
    static models::Team* core;
    static models::Repo *diffs, *app;
};

inline vtest::ServerProcess* WebDiff::srv = nullptr;
inline vtest::World* WebDiff::world = nullptr;
inline models::User* WebDiff::ann = nullptr;
inline models::User* WebDiff::bob = nullptr;
inline models::User* WebDiff::boss = nullptr;
inline models::User* WebDiff::mia = nullptr;
inline models::User* WebDiff::olga = nullptr;
inline models::User* WebDiff::carl = nullptr;
inline models::Team* WebDiff::core = nullptr;
inline models::Repo* WebDiff::diffs = nullptr;
inline models::Repo* WebDiff::app = nullptr;

}  // namespace webdiff
