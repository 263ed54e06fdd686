#include "highlight/highlight.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Each definition is loaded by the first file that needs it. Here (a process of its own, nothing highlighted
// before) several threads make the first uses of several languages at once, among them files whose definition
// includes others (HTML with its script and style, PHP in HTML, Markdown with a fenced block): every one gets
// the classes a single highlighter gives.
TEST(Highlight, FirstUsesOfManyLanguagesAtOnceHighlightAsOneAtATime) {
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
                for (size_t i = 0; i < cases.size(); ++i) {
                    const ClassCase& c = cases[(t + i) % cases.size()];
                    const highlight::Syntax* s = find_syntax(c.file, c.text);
                    if (!s) {
                        found.push_back(std::string(c.file) + ": no syntax");
                        continue;
                    }
                    auto lines = html_lines(s, c.text);
                    if (lines.size() <= c.line || lines[c.line].find(c.contains) == std::string::npos)
                        found.push_back(std::string(c.file) + ": " + (lines.size() > c.line ? lines[c.line] : "(no such line)"));
                }
            });
    }
    for (size_t t = 0; t < kThreads; ++t) EXPECT_TRUE(faults[t].empty()) << "thread " << t << ": " << faults[t].front();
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
