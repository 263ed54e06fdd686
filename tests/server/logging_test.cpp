// The installed logger as VOSKARN_LOG and NO_COLOR set it up: which lines pass, and what a line looks like.
#include "server/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace {

struct Line {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
};

// Installs the logger under the given variables (nullopt: unset), writes `lines` through loggers made for
// their targets the way the program makes them, and answers what reached standard output.
std::string logged(std::optional<std::string> filter, std::optional<std::string> no_color, const std::vector<Line>& lines) {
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
    for (const auto& l : lines) {
        auto logger = spdlog::default_logger();
        if (l.target != "voskarn") {
            // A target's logger as the modules make theirs: cloned, then registered.
            logger = logger->clone(l.target);
            spdlog::initialize_logger(logger);
        }
        logger->log(l.level, "{} key={}", l.text, 7);
        logger->flush();
        if (l.target != "voskarn") spdlog::drop(l.target);
    }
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

const std::vector<Line> kLines = {
    {"voskarn_limits::subject", spdlog::level::debug, "limits-debug"},
    {"voskarn_limits::subject", spdlog::level::warn, "limits-warn"},
    {"voskarn_git", spdlog::level::info, "git-info"},
    {"voskarn_git", spdlog::level::warn, "git-warn"},
    {"voskarn", spdlog::level::err, "main-error"},
};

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
        {"info", {"limits-warn", "git-info", "git-warn", "main-error"}},
        // A target directive covers the targets below it; the longest matching directive decides.
        {"warn,voskarn_limits=debug", {"limits-debug", "limits-warn", "git-warn", "main-error"}},
        {"info,voskarn_git=off", {"limits-warn", "main-error"}},
        {"voskarn_limits=trace,voskarn_limits::subject=error", {}},
        {"voskarn_git", {"git-info", "git-warn"}},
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
    auto plain =
        logged(std::nullopt, "1", {{"voskarn_git::http", spdlog::level::warn, "stalled"}, {"voskarn", spdlog::level::err, "broken"}});
    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN voskarn_git::http: stalled key=7\n)"
                                 R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR voskarn: broken key=7\n)");
    EXPECT_TRUE(std::regex_match(plain, line)) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Colour stays on without NO_COLOR, with it empty and with it not UTF-8, also when the output is a file.
    for (std::optional<std::string> nc :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff")}) {
        auto coloured = logged(std::nullopt, nc, {{"voskarn_git", spdlog::level::warn, "stalled"}});
        EXPECT_NE(coloured.find('\x1b'), std::string::npos) << testing::PrintToString(nc);
        EXPECT_NE(coloured.find("stalled key=7"), std::string::npos);
    }
}

}  // namespace
