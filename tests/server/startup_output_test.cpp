// The start-up's own output, from the built program: what it tells of a database URL it cannot use.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"

namespace {

TEST(StartupOutput, AnUnreadableDatabaseUrlIsToldWithItsPasswordMasked) {
    // Strings the database client cannot parse: its fault quotes the string, or the piece it stopped at.
    const std::string urls[] = {
        "postgres://u:sekret@[bad",     "postgres://u@[bad/db?password=sekret",
        "postgres://u:sek%zzret@h/db",  "postgres://u:sekret@h/db?password=sekret&bogus=1",
        "host=h password=sekret bogus", "host=h password='sekret",
    };
    vtest::TempDir dir;
    for (const auto& url : urls) {
        auto run = vtest::run_program(vtest::program_path("voskarn-server"),
                                      {"--base-url", "http://127.0.0.1/", "--database-url", url, "--listen", "127.0.0.1:0", "--repos-dir",
                                       dir.path() + "/repos", "--uploads-dir", dir.path() + "/uploads"},
                                      {{"SESSION_KEY", vtest::new_session_key()}, {"VOSKARN_LOG", "warn"}});
        EXPECT_EQ(run.status, 1) << url << ": " << run.err;
        EXPECT_NE(run.err.find("invalid database URL"), std::string::npos) << url << ": " << run.err;
        for (const char* piece : {"sekret", "sek%zzret"}) EXPECT_EQ(run.err.find(piece), std::string::npos) << url << ": " << run.err;
        EXPECT_EQ(run.out.find("sekret"), std::string::npos) << url << ": " << run.out;
    }
}

// A start-up that meets two refusals tells the one its sequence meets first: the session key before the
// database URL, the database URL before the base URL, and all three before the listening address is bound.
TEST(StartupOutput, TwoRefusalsAtOnceTellTheEarlierStep) {
    // The address to listen on is held by the test, so a bind would fail if the server got that far.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    const std::string bad_url = "postgres://u@[bad", unreachable = "postgres://u@127.0.0.1:1/x";
    struct Case {
        const char* what;
        std::optional<std::string> key;
        std::string database_url, base_url;
        int status;
        std::string first_line;
    };
    const Case cases[] = {
        {"no key, a bad database URL and a bad base URL", std::nullopt, bad_url, "mailto:x@y", 101,
         "SESSION_KEY must be set to a base64-encoded 64-byte key: environment variable not found"},
        {"a key that is not base64 and a bad database URL", "Zm9v-_==", bad_url, "http://127.0.0.1/", 101,
         "SESSION_KEY must be valid base64: Invalid symbol 45, offset 4."},
        {"a short key and a bad database URL", "Zm9v", bad_url, "mailto:x@y", 101,
         "SESSION_KEY is too short: it decodes to 3 bytes, at least 64 are needed"},
        {"a bad database URL and a bad base URL", vtest::new_session_key(), bad_url, "mailto:x@y", 1,
         "invalid database URL: end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgres://u@[bad\""},
        {"a bad base URL and an address in use", vtest::new_session_key(), unreachable, "mailto:x@y", 101,
         "default API base URL should join against base URL: relative URL with a cannot-be-a-base base"},
        // The command line is read before any step of the start: a value its reader refuses ends the process
        // before the key is looked for.
        {"a base URL the command line refuses and no key", std::nullopt, bad_url, "example.com", 2,
         "error: invalid value 'example.com' for '--base-url <BASE_URL>': relative URL without a base"},
    };
    vtest::TempDir dir;
    for (const auto& c : cases) {
        std::map<std::string, std::string> env{{"VOSKARN_LOG", "warn"}};
        if (c.key) env["SESSION_KEY"] = *c.key;
        auto run = vtest::run_program(vtest::program_path("voskarn-server"),
                                      {"--base-url", c.base_url, "--database-url", c.database_url, "--listen", listen, "--repos-dir",
                                       dir.path() + "/repos", "--uploads-dir", dir.path() + "/uploads"},
                                      env);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line) << c.what;
        EXPECT_EQ(run.out.find("Listening on"), std::string::npos) << c.what;
    }
    ::close(held);
}

}  // namespace
