// The command line parsed in process: defaults, environment fallbacks and their precedence, value readers.
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

using namespace std::chrono;

// Laid out like argv: the program name comes first, then the four options a parse cannot do
// without. Tests append their own arguments to a copy, so a refusal in them points at the appended
// part and not at a missing option.
const std::vector<std::string> kRequired = {
    "voskarn-server", "--base-url", "http://h.example/", "--database-url", "postgres://db/x", "--repos-dir", "/r", "--uploads-dir", "/u"};

// Sets variables for one parse and restores them after it; the definition reads them while it parses.
class ScopedEnv {
public:
    // The old value is recorded before the overwrite. An unset variable is kept as nullopt, which
    // keeps it distinct from one set to an empty string.
    explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
        for (const auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            // The text is copied into a std::string because the pointer from getenv may stop being
            // valid once setenv changes that variable.
            saved_.emplace(k, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(k.c_str(), v.c_str(), 1);
        }
    }
    // A variable that was unset before has to be removed again; setting it to an empty string
    // would leave it present for later tests in the same process.
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The variables are in place only while this function runs: the result is built before scoped is
// destroyed, so callers examine it with the former environment already restored.
std::variant<server::ServerCli, server::CliExit> parse(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    ScopedEnv scoped(env);
    auto args = kRequired;
    args.insert(args.end(), extra.begin(), extra.end());
    return server::parse_command_line(args);
}

// For command lines expected to be accepted. A refusal is recorded as a non-fatal failure and a
// default ServeArgs comes back, so the caller's comparisons still run. ADD_FAILURE is used because
// the fatal FAIL only works in functions returning void. Tests that expect a refusal call parse
// instead.
server::ServeArgs parsed(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    auto r = parse(std::move(extra), std::move(env));
    if (auto* e = std::get_if<server::CliExit>(&r)) {
        ADD_FAILURE() << "refused with status " << e->status;
        return {};
    }
    return std::get<server::ServerCli>(r).serve;
}

TEST(ServerCli, DefaultsWithOnlyTheRequiredOptions) {
    auto a = parsed({});
    EXPECT_EQ(a.listen.ip, "127.0.0.1");
    EXPECT_EQ(a.listen.port, 7327);
    EXPECT_EQ(a.base_url, "http://h.example/");
    EXPECT_EQ(a.database_url, "postgres://db/x");
    EXPECT_EQ(a.repos_dir, "/r");
    EXPECT_EQ(a.uploads_dir, "/u");
    EXPECT_EQ(a.database_max_connections, 1u);
    // The size defaults are binary multiples: 10 * 1024 * 1024 here and 100 * 1024 * 1024 for the
    // group.
    EXPECT_EQ(a.uploads_max_size, 10485760u);
    EXPECT_EQ(a.uploads_max_group_members, 50u);
    EXPECT_EQ(a.uploads_max_group_size, 104857600u);
    EXPECT_EQ(a.sse_timeout, seconds(300));
    EXPECT_EQ(a.sse_keepalive_interval, seconds(60));
    EXPECT_EQ(a.sse_retry, seconds(0));
    EXPECT_EQ(a.rate_limit_settings_cache, seconds(0));
    EXPECT_EQ(a.timer_tick_interval, seconds(30));
    EXPECT_EQ(a.write_timeout, seconds(15));
    // These options have no default value; an empty optional tells the caller that neither the
    // command line nor a variable gave one.
    EXPECT_FALSE(a.api_base_url);
    EXPECT_FALSE(a.git_base_url);
    EXPECT_FALSE(a.templates_dir);
    EXPECT_FALSE(a.static_dir);
}

TEST(ServerCli, CommandLineBeatsEnvironmentBeatsDefault) {
    EXPECT_EQ(parsed({}, {{"LISTEN", "10.1.2.3:80"}}).listen.ip, "10.1.2.3");
    auto both = parsed({"-l", "127.0.0.2:81"}, {{"LISTEN", "10.1.2.3:80"}});
    EXPECT_EQ(both.listen.ip, "127.0.0.2");
    EXPECT_EQ(both.listen.port, 81);
    EXPECT_EQ(parsed({"--listen=127.0.0.3:82"}).listen.ip, "127.0.0.3");
    // A variable the option's reader would refuse is not read when the command line gives the option.
    EXPECT_EQ(parsed({"-l", "127.0.0.4:83"}, {{"LISTEN", "8080"}}).listen.ip, "127.0.0.4");
    // The variable's text is one the reader refuses, yet the parse succeeds because the option is
    // given. MB is decimal, so "1 MB" is 1000000 bytes and not 1048576.
    EXPECT_EQ(parsed({"--uploads-max-size", "1 MB"}, {{"UPLOADS_MAX_SIZE", "10 XB"}}).uploads_max_size, 1000000u);
    // The SSE variables carry the VOSKARN_ prefix; the bare names mean nothing.
    EXPECT_EQ(parsed({}, {{"VOSKARN_SSE_TIMEOUT", "10m"}}).sse_timeout, seconds(600));
    EXPECT_EQ(parsed({}, {{"SSE_TIMEOUT", "10m"}}).sse_timeout, seconds(300));
    // Case matters in duration units: "10m" is ten minutes, while "1M" is one month, taken as
    // 30.44 days of 86400 seconds, which gives 2630016.
    EXPECT_EQ(parsed({}, {{"VOSKARN_SSE_KEEPALIVE_INTERVAL", "1M"}}).sse_keepalive_interval, seconds(2630016));
    // Parts separated by a space are added up: 60 + 30 = 90 seconds.
    EXPECT_EQ(parsed({}, {{"VOSKARN_SSE_RETRY", "1m 30s"}}).sse_retry, seconds(90));
    // One parse mixes both sources to show that precedence is settled per option: the size comes
    // from the command line and the rest from variables. A bare number is a count of bytes, and
    // leading zeros do not make it octal or invalid.
    auto env = parsed({"--uploads-max-size", "1 MB"}, {{"UPLOADS_MAX_SIZE", "5"},
                                                       {"UPLOADS_MAX_GROUP_SIZE", "1048576"},
                                                       {"DATABASE_MAX_CONNECTIONS", "0007"},
                                                       {"API_BASE_URL", "https://api.example/v"},
                                                       {"STATIC_DIR", "/s"},
                                                       {"TIMER_TICK_INTERVAL", "250ms"}});
    EXPECT_EQ(env.uploads_max_size, 1000000u);
    EXPECT_EQ(env.uploads_max_group_size, 1048576u);
    EXPECT_EQ(env.database_max_connections, 7u);
    EXPECT_EQ(env.api_base_url.value_or(""), "https://api.example/v");
    EXPECT_EQ(env.static_dir.value_or(""), "/s");
    // The interval has to keep fractions of a second; a field in whole seconds could not hold 250
    // ms.
    EXPECT_EQ(env.timer_tick_interval, milliseconds(250));
    EXPECT_EQ(parsed({}, {{"WRITE_TIMEOUT", "2s"}}).write_timeout, seconds(2));
    EXPECT_EQ(parsed({"--write-timeout", "5m"}, {{"WRITE_TIMEOUT", "2s"}}).write_timeout, seconds(300));
    // The limits per client and the session lifetime: defaults, options, variables.
    const auto defaults = parsed({});
    EXPECT_EQ(defaults.header_timeout, seconds(15));
    EXPECT_EQ(defaults.database_progress_timeout, seconds(60));
    EXPECT_EQ(parsed({"--database-progress-timeout", "90s"}, {{"DATABASE_PROGRESS_TIMEOUT", "2s"}}).database_progress_timeout, seconds(90));
    EXPECT_EQ(defaults.database_lock_timeout, seconds(10));
    EXPECT_EQ(parsed({}, {{"DATABASE_LOCK_TIMEOUT", "3s"}}).database_lock_timeout, seconds(3));
    EXPECT_EQ(parsed({"--database-lock-timeout", "500ms"}, {{"DATABASE_LOCK_TIMEOUT", "3s"}}).database_lock_timeout, milliseconds(500));
    EXPECT_EQ(defaults.max_connections_per_address, 256u);
    EXPECT_EQ(defaults.max_event_streams_per_user, 16u);
    EXPECT_EQ(defaults.session_lifetime, std::chrono::hours(24 * 30));
    // The header timeout is given twice and the option's 3s wins over the variable's 1s; the other
    // limits each come from a single source.
    auto limits = parsed({"--header-timeout", "3s", "--max-event-streams-per-user", "4"},
                         {{"MAX_CONNECTIONS_PER_ADDRESS", "9"}, {"SESSION_LIFETIME", "2h"}, {"HEADER_TIMEOUT", "1s"}});
    EXPECT_EQ(limits.header_timeout, seconds(3));
    EXPECT_EQ(limits.max_connections_per_address, 9u);
    EXPECT_EQ(limits.max_event_streams_per_user, 4u);
    EXPECT_EQ(limits.session_lifetime, std::chrono::hours(2));
    // A required option may come from its variable alone.
    auto from_env = server::parse_command_line({"voskarn-server"});
    // With the program name alone and none of the required variables set, the parse is refused.
    EXPECT_EQ(std::get<server::CliExit>(from_env).status, 2);
    // A named object, so the variables stay set until the test ends; an unnamed temporary would
    // restore them before the parse below.
    ScopedEnv vars({{"BASE_URL", "http://e.example"}, {"DATABASE_URL", "postgres://e/db"}, {"REPOS_DIR", "/er"}, {"UPLOADS_DIR", "/eu"}});
    auto only_env = server::parse_command_line({"voskarn-server"});
    ASSERT_TRUE(std::holds_alternative<server::ServerCli>(only_env));
    // The base URL gains a trailing slash when it is given without one.
    EXPECT_EQ(std::get<server::ServerCli>(only_env).serve.base_url, "http://e.example/");
    EXPECT_EQ(std::get<server::ServerCli>(only_env).serve.repos_dir, "/er");
}

TEST(ServerCli, ListenAddresses) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint16_t>> value;  // nullopt: refused
    };
    // An IPv6 address needs brackets, which are dropped from the stored ip, and its zone must be a
    // number: "%2" is read, "%eth0" is not. Host names, a missing address or port, and short forms
    // such as "1.2.3" are refused. Ports run from 0 to 65535, so 65536 is the first one too large.
    const Case cases[] = {
        {"[::1]:8080", std::pair<std::string, std::uint16_t>{"::1", 8080}},
        {"0.0.0.0:80", std::pair<std::string, std::uint16_t>{"0.0.0.0", 80}},
        {"127.0.0.1:0", std::pair<std::string, std::uint16_t>{"127.0.0.1", 0}},
        {"[fe80::1%2]:65535", std::pair<std::string, std::uint16_t>{"fe80::1%2", 65535}},
        {"localhost:80", std::nullopt},
        {"8080", std::nullopt},
        {":8080", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"::1:8080", std::nullopt},
        {"[::1]8080", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},
        {"1.2.3:80", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = server::read_socket_address(c.text);
        if (!c.value) {
            // Fatal, because std::get on the other alternative would throw on the next line.
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
            EXPECT_EQ(std::get<std::string>(r), "invalid socket address syntax");
            // A refused case has no expected pair, so the checks below must not dereference
            // c.value.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<server::SocketAddress>(r)) << c.text;
        EXPECT_EQ(std::get<server::SocketAddress>(r).ip, c.value->first) << c.text;
        EXPECT_EQ(std::get<server::SocketAddress>(r).port, c.value->second) << c.text;
    }
}

TEST(ServerCli, RefusalsEndWithStatusTwo) {
    // Each entry is the tail of one command line. They cover values just outside a range
    // (4294967296 is 2^32, one more than 32 bits hold), zero durations and counts, empty text, an
    // option given twice, and an address part with a leading zero.
    const std::vector<std::vector<std::string>> cases = {
        {"--uploads-max-group-members", "4294967296"},
        {"--uploads-max-group-members", "-1"},
        {"--database-max-connections", "0"},
        {"--timer-tick-interval", "0"},
        {"--write-timeout", "0s"},
        {"--database-progress-timeout", "0s"},
        {"--database-lock-timeout", "0s"},
        {"--header-timeout", "0s"},
        {"--session-lifetime", "0s"},
        {"--max-connections-per-address", "0"},
        {"--max-event-streams-per-user", "0"},
        {"--templates-dir", ""},
        {"--sse-timeout", "1m", "--sse-timeout", "2m"},
        {"-E", ""},
        {"--trusted-proxies", "010.0.0.1"},
    };
    for (const auto& c : cases) {
        // Uses parse, since parsed would report the expected refusal as a test failure.
        auto r = parse(c);
        ASSERT_TRUE(std::holds_alternative<server::CliExit>(r)) << testing::PrintToString(c);
        EXPECT_EQ(std::get<server::CliExit>(r).status, 2) << testing::PrintToString(c);
    }
    // A refused value from the environment ends the parse the same way.
    auto env = parse({}, {{"UPLOADS_MAX_SIZE", "10 XB"}});
    EXPECT_EQ(std::get<server::CliExit>(env).status, 2);
    // 0 connections are refused, but the most a 32-bit count holds is read.
    EXPECT_EQ(parsed({"--uploads-max-group-members", "4294967295"}).uploads_max_group_members, 4294967295u);
    // Zero is a valid member count, unlike the connection and stream counts refused above.
    EXPECT_EQ(parsed({"--uploads-max-group-members", "0"}).uploads_max_group_members, 0u);
}

}  // namespace
