// The installed logger as VOSKARN_LOG and NO_COLOR set it up: which lines pass, and what a line looks like.
#include "server/logging.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace {

struct Line {
    base::log::Site site;
    spdlog::level::level_enum level;
    std::string text;
};

// Installs the logger under the given variables (nullopt: unset), writes `lines` as log statements at their
// sites, and answers what reached standard output.
std::string logged(std::optional<std::string> filter, std::optional<std::string> no_color, const std::vector<Line>& lines,
                   const std::function<void()>& more = {}) {
    auto set = [](const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    };
    set("VOSKARN_LOG", filter);
    set("NO_COLOR", no_color);
    std::fflush(stdout);
    char path[] = "/tmp/voskarn-log.XXXXXX";
    int file = mkstemp(path);
    int saved = dup(1);
    dup2(file, 1);
    server::install_logging();
    for (const auto& l : lines) base::log::write(l.site, l.level, "{} key={}", l.text, 7);
    if (more) more();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path);
    unsetenv("VOSKARN_LOG");
    unsetenv("NO_COLOR");
    return ss.str();
}

constexpr base::log::Site kSubject{"voskarn::limits::subject", "src/limits/subject.cpp", 10};
constexpr base::log::Site kPack{"voskarn::git::pack::writer", "src/git/pack/writer.cpp", 20};
constexpr base::log::Site kGitFace{"voskarn::git_http::routes", "src/git_http/routes.cpp", 30};
constexpr base::log::Site kMain{"voskarn::server::main", "src/server/main.cpp", 40};

const std::vector<Line> kLines = {
    {kSubject, spdlog::level::debug, "limits-debug"}, {kSubject, spdlog::level::warn, "limits-warn"},
    {kPack, spdlog::level::info, "git-info"},         {kPack, spdlog::level::warn, "git-warn"},
    {kGitFace, spdlog::level::info, "face-info"},     {kMain, spdlog::level::err, "main-error"},
};

// The target of a statement is the module path of its source file, whatever the compiler's path looks like.
template <std::size_t N>
consteval bool targets(const char (&path)[N], std::string_view target, std::size_t file_at) {
    auto t = base::log::site_text(path);
    return std::string_view(t.target, t.target_size) == target && t.file_at == file_at;
}
static_assert(targets("/work/x/src/git/pack/writer.cpp", "voskarn::git::pack::writer", 8));
static_assert(targets("../src/server/main.cpp", "voskarn::server::main", 3));
static_assert(targets("src/base/log.hpp", "voskarn::base::log", 0));
static_assert(targets("/home/src/w/src/ops/lock.scheduler.cpp", "voskarn::ops::lock", 12));
static_assert(targets("/work/x/tests/server/logging_test.cpp", "voskarn", 0));
static_assert(targets("/work/x/mysrc/a.cpp", "voskarn", 0));

TEST(Logging, FilterDecidesWhatIsWritten) {
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {std::nullopt, {"limits-warn", "git-warn", "main-error"}},
        {"", {}},                                                          // set but empty: nothing at all
        {"warn,voskarn=loud", {"limits-warn", "git-warn", "main-error"}},  // one bad directive: "warn"
        {"\xff", {"limits-warn", "git-warn", "main-error"}},               // not UTF-8: "warn"
        {"error", {"main-error"}},
        {"info", {"limits-warn", "git-info", "git-warn", "face-info", "main-error"}},
        // A target directive covers the modules inside it; the longest matching directive decides.
        {"warn,voskarn::limits=debug", {"limits-debug", "limits-warn", "git-warn", "main-error"}},
        {"info,voskarn::git=off", {"limits-warn", "face-info", "main-error"}},
        {"voskarn::limits=trace,voskarn::limits::subject=error", {}},
        {"voskarn::git", {"git-info", "git-warn"}},  // not voskarn::git_http
        {"voskarn::git_http=info", {"face-info"}},
        {"voskarn=info", {"limits-warn", "git-info", "git-warn", "face-info", "main-error"}},
    };
    for (const auto& c : cases) {
        auto out = logged(c.filter, "1", kLines);
        std::vector<std::string> got;
        for (const auto& l : kLines)
            if (out.find(l.text) != std::string::npos) got.push_back(l.text);
        EXPECT_EQ(got, c.written) << testing::PrintToString(c.filter) << "\n" << out;
    }
}

TEST(Logging, LineLayoutAndColour) {
    int line = 0;
    auto plain = logged(std::nullopt, "1", {{kGitFace, spdlog::level::warn, "stalled"}, {kMain, spdlog::level::err, "broken"}}, [&] {
        // A statement of this file: outside src/, so its target is the program's and its path is shown whole.
        line = __LINE__ + 1;
        VOSKARN_ERROR("statement here n={}", 3);
        spdlog::error("no site");
    });
    const std::regex layout(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN voskarn::git_http::routes: src/git_http/routes.cpp:30: stalled key=7\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR voskarn::server::main: src/server/main.cpp:40: broken key=7\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR voskarn: \S*tests/server/logging_test\.cpp:)" +
        std::to_string(line) +
        R"(: statement here n=3\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR voskarn: no site\n)");
    EXPECT_TRUE(std::regex_match(plain, layout)) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Colour stays on without NO_COLOR, with it empty and with it not UTF-8, also when the output is a file.
    for (std::optional<std::string> nc :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff")}) {
        auto coloured = logged(std::nullopt, nc, {{kPack, spdlog::level::warn, "stalled"}});
        EXPECT_NE(coloured.find('\x1b'), std::string::npos) << testing::PrintToString(nc);
        EXPECT_NE(coloured.find("stalled key=7"), std::string::npos);
    }
}

}  // namespace
