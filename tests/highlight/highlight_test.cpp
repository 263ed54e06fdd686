#include "highlight/highlight.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using highlight::find_syntax;
using highlight::html_lines;

std::string language(std::string_view file, std::string_view text = "") {
    const highlight::Syntax* s = find_syntax(file, text);
    return s ? std::string(highlight::syntax_name(*s)) : std::string("-");
}

// The module is found beside the program, whatever directory it runs in. Each case runs in a process of its
// own, so here the module loads after the working directory changed.
TEST(Highlight, HighlightsWhenRunFromAnotherDirectory) {
    ASSERT_EQ(chdir(std::filesystem::temp_directory_path().c_str()), 0);
    auto file = highlight::module_file();
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->ends_with("/voskarn-highlight.so")) << *file;
    EXPECT_EQ(language("main.cpp"), "C++");
    EXPECT_TRUE(html_lines(find_syntax("a.c", ""), "return 1;")[0].starts_with("<span class=\"voskarn-syntax-keyword\">return</span>"));
}

// A process out of descriptors cannot open the module: its files are shown plain meanwhile, and the first file
// highlighted once descriptors are free again loads it. The module loads once a process, so the case runs in
// a process of its own (this binary, this case alone) also when every case shares one.
TEST(Highlight, ALoadThatFoundNoFreeDescriptorIsTriedAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check memory through pipes of their own: with no descriptor free they report sound
    // objects as broken. The plain build runs this case.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    constexpr const char* kAlone = "VOSKARN_HIGHLIGHT_CASE_ALONE";
    if (!std::getenv(kAlone)) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string command =
            std::string(kAlone) + "=1 '" + self + "' --gtest_filter=Highlight.ALoadThatFoundNoFreeDescriptorIsTriedAgain 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << out;
        return;
    }
    std::vector<int> held;
    while (true) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
        ASSERT_LT(held.size(), 1u << 20) << "the descriptor limit was never reached";
    }
    ASSERT_EQ(errno, EMFILE);
    EXPECT_EQ(language("main.c"), "-");
    EXPECT_EQ(html_lines(find_syntax("a.c", ""), "return 1;"), std::vector<std::string>{"return 1;"});
    for (int fd : held) close(fd);
    EXPECT_EQ(language("main.c"), "C");
    EXPECT_TRUE(html_lines(find_syntax("a.c", ""), "return 1;")[0].starts_with("<span class=\"voskarn-syntax-keyword\">return</span>"));
}

// Only the module maps the highlighting library and Qt: the programs load them on first use, if ever.
TEST(Highlight, OnlyTheModuleLinksTheHighlightingLibrary) {
    auto needed = [](const std::string& file) {
        std::string out;
        if (FILE* p = popen(("ldd " + file + " 2>&1").c_str(), "r")) {
            char buf[4096];
            while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            pclose(p);
        }
        return out;
    };
    const std::string bin = std::string(VOSKARN_BINARY_DIR) + "/bin/";
    for (const char* program : {"voskarn-server", "voskarn-adm"}) {
        std::string libs = needed(bin + program);
        EXPECT_NE(libs.find("libc.so"), std::string::npos) << program << ": " << libs;
        EXPECT_EQ(libs.find("libQt"), std::string::npos) << program << ": " << libs;
        EXPECT_EQ(libs.find("SyntaxHighlighting"), std::string::npos) << program << ": " << libs;
    }
    EXPECT_NE(needed(bin + "voskarn-highlight.so").find("libKF5SyntaxHighlighting"), std::string::npos);
}

TEST(Highlight, FindsSyntaxByNameExtensionAndFirstLine) {
    struct Case {
        std::string_view file;
        std::string_view text;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"main.cpp", "", "C++"},
        {"MAIN.CPP", "", "C++"},
        {"main.c", "", "C"},  // C++ lists "*.C" too; letter case aside, ".c" is C
        {"MAIN.C", "", "C"},
        {"tool.py", "", "Python"},
        {"Makefile", "", "Makefile"},
        {"CMakeLists.txt", "", "CMake"},
        {"notes.txt", "", "-"},
        {"run", "#!/bin/sh\necho hi\n", "Bash"},
        {"run", "#!/usr/bin/env python3\nprint(1)\n", "Python"},
        {"run", "echo hi\n", "-"},
        {".bashrc", "", "Bash"},  // listed by its whole name
        {".py", "", "-"},         // a leading dot starts no extension
        {"a.tar.gz", "", "-"},    // the extension is gz
        {"file.", "", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(language(c.file, c.text), c.expected) << c.file;
}

TEST(Highlight, LinesAreCutAtLineFeedsAndEscaped) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"a\nb\n", {"a", "b", ""}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"a\rb\n", {"a\rb", ""}},
        {"x < y && \"q\" > 'z'", {"x &lt; y &amp;&amp; \"q\" &gt; 'z'"}},
    };
    for (const auto& c : cases) EXPECT_EQ(html_lines(nullptr, c.text), c.lines) << c.text;
}

// A highlighted text, and what one of its lines must hold.
struct ClassCase {
    std::string_view file;
    std::string_view text;
    size_t line;
    std::string_view contains;
};

TEST(Highlight, ClassesOfSeveralLanguages) {
    const std::vector<ClassCase> cases = {
        {"a.c", "int x = 42; /* a < b & c */\n", 0, "<span class=\"voskarn-syntax-comment\">/* a &lt; b &amp; c */</span>"},
        {"a.c", "int x = 42;\n", 0, "<span class=\"voskarn-syntax-number\">42</span>"},
        {"a.c", "int x = 42;\n", 0, "<span class=\"voskarn-syntax-type\">int</span>"},
        {"a.c", "return 1;\n", 0, "<span class=\"voskarn-syntax-keyword\">return</span>"},
        {"a.py", "s = \"a<b&c\"\n", 0, "<span class=\"voskarn-syntax-string\">\"a&lt;b&amp;c\"</span>"},
        {"a.py", "def run():\n    pass\n", 0, "<span class=\"voskarn-syntax-keyword\">def</span>"},
        {"a.rs", "fn main() { let v = 0x1F; }\n", 0, "<span class=\"voskarn-syntax-number\">0x1F</span>"},
        {"a.rs", "let v = MAX;\n", 0, "<span class=\"voskarn-syntax-constant\">MAX</span>"},
        {"a.js", "f(1);\n", 0, "<span class=\"voskarn-syntax-function\">f</span>(<span class=\"voskarn-syntax-number\">1</span>);"},
        {"run", "#!/bin/bash\n# note\n", 1, "<span class=\"voskarn-syntax-comment\"># note</span>"},
    };
    for (const auto& c : cases) {
        const highlight::Syntax* s = find_syntax(c.file, c.text);
        ASSERT_NE(s, nullptr) << c.file;
        auto lines = html_lines(s, c.text);
        ASSERT_GT(lines.size(), c.line);
        EXPECT_NE(lines[c.line].find(c.contains), std::string::npos) << c.file << ": " << lines[c.line];
    }
}

// Each definition is loaded by the first file of a highlighting thread that needs it. Here (a process of its
// own, nothing highlighted before) several threads make the first uses of several languages at once, again and
// again, among them files whose definition includes others (HTML with its script and style, PHP in HTML,
// Markdown with a fenced block), and the highlighting threads work on them side by side, each with its own
// definitions: every one gets the classes a single highlighter gives.
TEST(Highlight, ManyLanguagesAtOnceOnSeveralThreadsHighlightAsOneAlone) {
    const std::vector<ClassCase> cases = {
        {"a.html", "<p>x</p>\n<script>\nreturn 1;\n</script>\n", 2, "<span class=\"voskarn-syntax-keyword\">return</span>"},
        {"a.html", "<style>\n/* note */\n</style>\n", 1, "<span class=\"voskarn-syntax-comment\">/* note */</span>"},
        {"a.php", "<?php\n// said\n", 1, "<span class=\"voskarn-syntax-comment\">// said</span>"},
        {"a.md", "```python\ndef f():\n```\n", 1, "<span class=\"voskarn-syntax-keyword\">def</span>"},
        {"a.c", "return 1;\n", 0, "<span class=\"voskarn-syntax-keyword\">return</span>"},
        {"a.py", "s = \"q\"\n", 0, "<span class=\"voskarn-syntax-string\">\"q\"</span>"},
        {"a.rs", "let v = 0x1F;\n", 0, "<span class=\"voskarn-syntax-number\">0x1F</span>"},
        {"run", "#!/bin/bash\n# note\n", 1, "<span class=\"voskarn-syntax-comment\"># note</span>"},
    };
    constexpr size_t kThreads = 8;
    std::vector<std::vector<std::string>> faults(kThreads);
    {
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&cases, &found = faults[t], t] {
                // Each thread starts at a case of its own, so that loads of different definitions overlap.
                for (size_t i = 0; i < 4 * cases.size(); ++i) {
                    const ClassCase& c = cases[(t + i) % cases.size()];
                    const highlight::Syntax* s = find_syntax(c.file, c.text);
                    if (!s) {
                        found.push_back(std::string(c.file) + ": no syntax");
                        continue;
                    }
                    auto lines = html_lines(s, c.text);
                    if (lines.size() <= c.line || lines[c.line].find(c.contains) == std::string::npos) {
                        std::string all;
                        for (const auto& line : lines) all += line + "\n";
                        found.push_back(std::string(c.file) + ": " + all);
                    }
                }
            });
    }
    for (size_t t = 0; t < kThreads; ++t) EXPECT_TRUE(faults[t].empty()) << "thread " << t << ": " << faults[t].front();
}

std::string escaped(std::string_view text) {
    std::string out;
    highlight::append_escaped(out, text);
    return out;
}

// A C statement repeated to `bytes` (cut there), as a generated or minified line holds.
std::string long_c_line(size_t bytes) {
    std::string line;
    while (line.size() < bytes) line += "x = a < b && c ? 42 : f(\"s\"); ";
    line.resize(bytes);
    return line;
}

// A line longer than the bound is shown plain, escaped, and the parser goes on after it as after a line it
// failed on: the next line is highlighted, in the state before the long one (so a comment the long line opens
// colours nothing after it). A line at the bound is still highlighted.
TEST(Highlight, LinesOverTheBoundAreShownPlainAndTheParserGoesOnAfterThem) {
    const size_t bound = highlight::Bounds{}.line_bytes;
    const std::string over = "/* " + long_c_line(bound - 2);
    const std::string at = long_c_line(bound);
    const std::string text = "int a;\n" + over + "\nreturn 1;\n" + at + "\n";
    auto lines = html_lines(find_syntax("x.c", text), text);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], escaped(over));
    EXPECT_TRUE(lines[2].starts_with("<span class=\"voskarn-syntax-keyword\">return</span>")) << lines[2];
    EXPECT_NE(lines[3].find("<span class=\"voskarn-syntax-number\">42</span>"), std::string::npos) << lines[3].substr(0, 200);
}

// A minified script and stylesheet on one line each (the library takes seconds on the script's line, and minutes
// at a mebibyte) come back plain at once, line for line.
TEST(Highlight, MinifiedFilesComeBackPlain) {
    std::string script;
    while (script.size() < 128 * 1024)
        script += "function a(b){return b&&b.c?b.c(1,\"x<y\"):null};var d=[1,2].map(function(e){return e*2});";
    std::string style;
    while (style.size() < 300 * 1024) style += ".a>b,.c:hover{color:#fff;margin:0 auto}@media (max-width:10px){.d{display:none}}";
    for (const auto& [file, text] : {std::pair{"app.min.js", script}, std::pair{"site.min.css", style}}) {
        SCOPED_TRACE(file);
        const highlight::Syntax* s = find_syntax(file, text);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(html_lines(s, text + "\n"), (std::vector<std::string>{escaped(text), ""}));
    }
}

highlight::Highlighted highlight_now(std::string file, std::string text, highlight::Bounds bounds, std::stop_token stop = {}) {
    auto made = std::make_shared<std::promise<highlight::Highlighted>>();
    auto result = made->get_future();
    highlight::highlight_file(
        std::move(file), std::move(text), "", std::move(stop), [made](highlight::Highlighted h) { made->set_value(std::move(h)); }, bounds);
    return result.get();
}

// 20,000 lines of C: far more than a millisecond of work.
std::string many_c_lines() {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "return f(" + std::to_string(i) + ");\n";
    return text;
}

// The bounds of a file's highlighting, each making the lines after it plain (the file keeps its language):
// its work spent, its wait over, its reader gone before it had a turn.
TEST(Highlight, AFileIsShownPlainFromWhereABoundStopsIt) {
    const std::string text = many_c_lines();
    const std::string first = "<span class=\"voskarn-syntax-keyword\">return</span>";
    {
        SCOPED_TRACE("work");
        auto h = highlight_now("a.c", text, {.work = std::chrono::milliseconds(1)});
        ASSERT_EQ(h.lines.size(), 20001u);
        EXPECT_EQ(h.language, "C");
        EXPECT_TRUE(h.cut);
        EXPECT_TRUE(h.lines.front().starts_with(first)) << h.lines.front();
        EXPECT_EQ(h.lines[19999], "return f(19999);");
    }
    {
        SCOPED_TRACE("wait");
        auto h = highlight_now("a.c", text, {.wait = std::chrono::milliseconds(0)});
        EXPECT_EQ(h.language, "C");
        EXPECT_TRUE(h.cut);
        EXPECT_EQ(h.lines.front(), "return f(0);");
    }
    {
        SCOPED_TRACE("reader gone");
        std::stop_source gone;
        gone.request_stop();
        auto h = highlight_now("a.c", text, {}, gone.get_token());
        EXPECT_EQ(h.language, "C");
        EXPECT_TRUE(h.cut);
        EXPECT_EQ(h.lines.front(), "return f(0);");
    }
    {
        SCOPED_TRACE("none reached");
        auto h = highlight_now("a.c", "return 1;\n", {});
        EXPECT_FALSE(h.cut);
        EXPECT_TRUE(h.lines.front().starts_with(first)) << h.lines.front();
    }
}

// A small file asked for while every highlighting thread holds large files is done before any of them: each
// thread takes turns among its files.
TEST(Highlight, ASmallFileIsNotHeldBehindLargeOnes) {
    const std::string large = many_c_lines();
    const size_t n = 2 * highlight::highlight_threads();
    // Each file's end, in order; shared with the threads that call back, so it outlives the last of them.
    struct Ends {
        std::mutex mutex;
        std::vector<std::string> order;
        std::vector<std::promise<void>> ended;
    };
    auto ends = std::make_shared<Ends>();
    ends->ended.resize(n + 1);
    auto ended = [ends](size_t i, std::string what) {
        {
            std::lock_guard lock(ends->mutex);
            ends->order.push_back(std::move(what));
        }
        ends->ended[i].set_value();
    };
    std::vector<std::future<void>> waits;
    for (auto& e : ends->ended) waits.push_back(e.get_future());
    for (size_t i = 0; i < n; ++i)
        highlight::highlight_file(
            "large.c", large, "", {}, [ended, i](highlight::Highlighted) { ended(i, "large"); }, highlight::kUnhurried);
    highlight::highlight_file(
        "small.c", "return 1;\n", "", {},
        [ended, n](highlight::Highlighted h) { ended(n, h.lines.front().starts_with("<span") ? "small" : "small, plain"); },
        highlight::kUnhurried);
    for (auto& w : waits) w.wait();
    std::lock_guard lock(ends->mutex);
    ASSERT_EQ(ends->order.size(), n + 1);
    EXPECT_EQ(ends->order.front(), "small");
}

TEST(Highlight, BlockCommentKeepsItsClassAcrossLines) {
    std::string text = "int a;\nint b;\n/* one\ntwo\nthree */ int c;\n";
    auto lines = html_lines(find_syntax("x.c", text), text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "<span class=\"voskarn-syntax-comment\">/* one</span>");
    EXPECT_EQ(lines[3], "<span class=\"voskarn-syntax-comment\">two</span>");
    EXPECT_TRUE(lines[4].starts_with("<span class=\"voskarn-syntax-comment\">three */</span>")) << lines[4];
    EXPECT_EQ(lines[0].find("comment"), std::string::npos);
}

TEST(Highlight, TextOutsideAsciiKeepsItsBytesAroundSpans) {
    std::string text = "s = \"grün 😀\"  # café\n";
    auto lines = html_lines(find_syntax("a.py", text), text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("<span class=\"voskarn-syntax-string\">\"grün 😀\"</span>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("<span class=\"voskarn-syntax-comment\"># café</span>"), std::string::npos) << lines[0];
}

TEST(Highlight, ClassTableTriesNamesInnermostFirstAndRulesInOrder) {
    using highlight::class_for_names;
    EXPECT_EQ(class_for_names({"constant.numeric.integer"}), "voskarn-syntax-number");
    EXPECT_EQ(class_for_names({"constant.language"}), "voskarn-syntax-constant");
    EXPECT_EQ(class_for_names({"storage.type"}), "voskarn-syntax-keyword");
    EXPECT_EQ(class_for_names({"", "variable.other"}), "voskarn-syntax-variable");
    EXPECT_EQ(class_for_names({"entity.other.attribute", "comment"}), "voskarn-syntax-comment");
    EXPECT_EQ(class_for_names({"punctuation", "normal text"}), "");
}

}  // namespace

namespace {

// Files the highlighting threads keep until the test lets them go: each of long lines the library takes
// milliseconds over, with a minute's bounds, so none ends by itself while a case runs. Let go (their readers
// gone) and awaited as the case ends, so no case leaves files on the threads for the next.
class HeldFiles {
public:
    HeldFiles() = default;
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;
    ~HeldFiles() { let_go(); }

    void add(const std::string& client) {
        // `f(` repeated: the library's time on a line grows with the square of its length.
        static const std::string text = [] {
            std::string line;
            while (line.size() < 1000) line += "f(";
            std::string lines;
            for (int i = 0; i < 200; ++i) lines += line + "\n";
            return lines;
        }();
        auto made = std::make_shared<std::promise<highlight::Highlighted>>();
        ends_.push_back({client, made->get_future().share()});
        highlight::highlight_file(
            "held.ts", text, client, stop_.get_token(), [made](highlight::Highlighted h) { made->set_value(std::move(h)); },
            highlight::kUnhurried);
    }
    // How many have ended already.
    size_t ended() { return ended_files().size(); }
    // The clients and lines of those ended already.
    std::vector<std::pair<std::string, highlight::Highlighted>> ended_files() {
        std::vector<std::pair<std::string, highlight::Highlighted>> out;
        for (auto& e : ends_)
            if (e.end.wait_for(std::chrono::seconds(0)) == std::future_status::ready) out.emplace_back(e.client, e.end.get());
        return out;
    }
    // Waits up to 30 seconds for one to end (one the threads gave up is answered by another thread).
    void wait_for_one() {
        for (int i = 0; i < 3000 && ended() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void let_go() {
        stop_.request_stop();
        for (auto& e : ends_) EXPECT_EQ(e.end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ends_.clear();
    }

private:
    struct Held {
        std::string client;
        std::shared_future<highlight::Highlighted> end;
    };
    std::stop_source stop_;
    std::vector<Held> ends_;
};

// A small C file for `client` with a page's bounds; nothing when it has not come back in 30 seconds.
std::optional<highlight::Highlighted> page_of(const std::string& client) {
    auto made = std::make_shared<std::promise<highlight::Highlighted>>();
    auto result = made->get_future();
    highlight::highlight_file("small.c", "int main(void) {\n    return 0;\n}\n", client, {},
                              [made](highlight::Highlighted h) { made->set_value(std::move(h)); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

const std::string kKeyword = "<span class=\"voskarn-syntax-keyword\">return</span>";

}  // namespace

// Each bound of the threads' places, with one file sent past it: the queue's length (every client holding its
// part of it) and one client's share (the queue far from full). The file past the bound comes back at once with its
// lines plain and its language kept; another client's file within the bounds is still highlighted.
TEST(Highlight, AFilePastTheQueueOrItsClientsShareComesBackPlainAtOnce) {
    const highlight::QueueBounds bounds = highlight::queue_bounds();
    ASSERT_GT(bounds.per_client, 0u);
    ASSERT_GT(bounds.files, bounds.per_client);
    ASSERT_TRUE(page_of("warm-up").has_value());  // the module and the syntax's definition loaded
    {
        SCOPED_TRACE("the queue's length");
        HeldFiles held;
        for (size_t i = 0; i < bounds.files; ++i) held.add("client-" + std::to_string(i % (bounds.files / bounds.per_client + 1)));
        // A client holding its part of the full queue (a quarter, each of the four alike).
        auto past = page_of("client-0");
        ASSERT_TRUE(past.has_value()) << "never answered";
        EXPECT_EQ(past->language, "C");
        EXPECT_TRUE(past->cut);
        EXPECT_EQ(past->lines.at(1), "    return 0;");
        EXPECT_EQ(held.ended(), 0u);
    }
    {
        SCOPED_TRACE("a client's share");
        HeldFiles held;
        for (size_t i = 0; i < bounds.per_client; ++i) held.add("heavy");
        auto past = page_of("heavy");
        ASSERT_TRUE(past.has_value()) << "never answered";
        EXPECT_TRUE(past->cut);
        EXPECT_EQ(past->lines.at(1), "    return 0;");
        auto other = page_of("visitor");
        ASSERT_TRUE(other.has_value()) << "never answered";
        EXPECT_FALSE(other->cut);
        EXPECT_NE(other->lines.at(1).find(kKeyword), std::string::npos) << other->lines.at(1);
        EXPECT_EQ(held.ended(), 0u);
    }
}

// Two clients each at their share of places hold every thread's files; a third client's page still has its
// turns at once, ahead of theirs, and is highlighted in full within a page's bounds.
TEST(Highlight, HeavyClientsDoNotMakeAnotherClientsPagePlain) {
    const highlight::QueueBounds bounds = highlight::queue_bounds();
    ASSERT_TRUE(page_of("warm-up").has_value());
    HeldFiles held;
    for (size_t i = 0; i < 2 * bounds.per_client; ++i) held.add(i % 2 ? "heavy-a" : "heavy-b");
    for (int i = 0; i < 3; ++i) {
        auto page = page_of("visitor");
        ASSERT_TRUE(page.has_value()) << "never answered";
        EXPECT_FALSE(page->cut) << "page " << i;
        EXPECT_NE(page->lines.at(1).find(kKeyword), std::string::npos) << page->lines.at(1);
    }
    EXPECT_EQ(held.ended(), 0u);
}

// The queue full of the files of a few clients, each at most at its share, and a page asked for by a client
// holding less than its part of the queue (the queue divided among the clients on it, the asker among them): the
// one file that gives up its place is of a client holding more than its part, answered at once with its lines
// plain from where it was, and a newcomer's page is highlighted in full (a page of a client with files on the
// threads has its turns after those of clients with fewer, so it may yet come back plain, by its own files).
TEST(Highlight, AClientBelowItsPartOfAFullQueueTakesAPlaceFromOneAboveItsPart) {
    const highlight::QueueBounds bounds = highlight::queue_bounds();
    const size_t all = bounds.files;
    ASSERT_TRUE(page_of("warm-up").has_value());
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, size_t>> holding;  // each client and its files, together the queue
        std::string asker;
        std::set<std::string> may_give_up;
    };
    const std::vector<Case> cases = {
        {"three clients at their share, a newcomer", {{"a", all / 3}, {"b", all / 3}, {"c", all / 3}}, "newcomer", {"a", "b", "c"}},
        {"four clients alike, a newcomer",
         {{"a", all / 4}, {"b", all / 4}, {"c", all / 4}, {"d", all / 4}},
         "newcomer",
         {"a", "b", "c", "d"}},
        {"two heavy and two light clients, a newcomer",
         {{"a", all / 3}, {"b", all / 3}, {"c", all / 6}, {"d", all / 6}},
         "newcomer",
         {"a", "b"}},
        {"two heavy and two light clients, a light one", {{"a", all / 3}, {"b", all / 3}, {"c", all / 6}, {"d", all / 6}}, "c", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldFiles held;
        size_t given = 0;
        for (size_t round = 0; given < all; ++round)
            for (const auto& [client, files] : c.holding)
                if (round < files) {
                    held.add(client);
                    ++given;
                }
        auto page = page_of(c.asker);
        ASSERT_TRUE(page.has_value()) << "never answered";
        if (c.asker == "newcomer") {
            EXPECT_FALSE(page->cut);
            EXPECT_NE(page->lines.at(1).find(kKeyword), std::string::npos) << page->lines.at(1);
        }
        held.wait_for_one();
        const auto ended = held.ended_files();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_TRUE(c.may_give_up.contains(ended[0].first)) << ended[0].first;
        EXPECT_TRUE(ended[0].second.cut);
        EXPECT_EQ(ended[0].second.lines.size(), 201u);
        EXPECT_EQ(ended[0].second.lines.back(), "");
    }
}
