// Start-up pieces in process: the log filter, the body limit, the session key reader, AppState's URLs.
#include "state/app_state.hpp"
#include "server/build_router.hpp"
#include "server/logging.hpp"
#include "server/run_server.hpp"
#include "tmpl/environment.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(LogFilter, DirectivesAndRefusals) {
    // The blank directive between the commas is skipped and does not make the text invalid.
    auto f = server::parse_log_filter("info,voskarn::git=debug, ,voskarn=error");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fallback, "info");
    EXPECT_EQ(f->targets.at("voskarn::git"), "debug");
    // The level word is normalised on the way in: "error" in the text is held as "err".
    EXPECT_EQ(f->targets.at("voskarn"), "err");
    // A target without a level gets trace, and a text without a bare level falls back to off, so
    // this one directive silences the other modules.
    auto only_target = server::parse_log_filter("voskarn::api");
    ASSERT_TRUE(only_target);
    EXPECT_EQ(only_target->fallback, "off");
    EXPECT_EQ(only_target->targets.at("voskarn::api"), "trace");
    // One invalid directive discards the whole text.
    EXPECT_FALSE(server::parse_log_filter("warn,voskarn=loud"));
    EXPECT_FALSE(server::parse_log_filter("warn,bad target=info"));
}

TEST(BodyLimit, LargerUploadLimitPlusOneMebibyteSaturating) {
    // 100 MiB is the larger limit, and 104857600 + 1048576 = 105906176. The next case swaps the
    // sizes: the larger one counts whichever argument holds it.
    EXPECT_EQ(server::body_limit(10485760, 104857600), 105906176u);
    EXPECT_EQ(server::body_limit(200, 100), 200u + 1048576u);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // A plain 64-bit sum would wrap: max + 1048576 gives 1048575, turning the largest limit into
    // one of about 1 MiB. The result is held at max instead.
    EXPECT_EQ(server::body_limit(10, max), max);
    EXPECT_EQ(server::body_limit(max - 5, 0), max);
}

TEST(SessionKey, FirstSixtyFourBytesOfCanonicalBase64) {
    // 168 characters decode to 126 bytes and the padded last group to 2 more.
    const std::string key128 = std::string(168, 'A') + "AAA=";  // 128 bytes: only the first 64 count
    auto long_key = server::read_session_key(key128.c_str());
    ASSERT_TRUE(long_key) << long_key.error();
    EXPECT_EQ((*long_key)[63], 0);
    EXPECT_EQ(server::read_session_key(nullptr).error(),
              "SESSION_KEY must be set to a base64-encoded 64-byte key: environment variable not found");
    EXPECT_EQ(server::read_session_key("\xff\xfe").error(),
              "SESSION_KEY must be set to a base64-encoded 64-byte key: environment variable was not valid unicode");
    // Offset 4 is '-', character code 45. It belongs to the URL-safe base64 alphabet, and the
    // reader takes the standard one.
    EXPECT_EQ(server::read_session_key("Zm9v-_==").error(), "SESSION_KEY must be valid base64: Invalid symbol 45, offset 4.");
}

TEST(AppStateUrls, BaseApiAndGitBases) {
    struct Case {
        std::string base, api, git;
        std::optional<std::string> api_given, git_given;
    };
    // Rows with three values leave both optional URLs empty. The derived URLs lose query and
    // fragment and end in one slash, whether or not the base path had one.
    const Case cases[] = {
        {"http://h.example/forge", "http://h.example/forge/api/", "http://h.example/forge/"},
        {"http://h.example", "http://h.example/api/", "http://h.example/"},
        {"http://h.example/forge/?q=1#frag", "http://h.example/forge/api/", "http://h.example/forge/"},
        {"http://h.example/", "https://gw.example/gateway/", "https://git.example/r/", "https://gw.example/gateway?x=1",
         "https://git.example/r"},
    };
    for (const auto& c : cases) {
        auto s = core::state::AppState::create(nullptr);
        // Setting the base derives both other URLs; an explicit one given afterwards replaces its
        // derived value.
        ASSERT_TRUE(s.set_base_url(c.base).has_value());
        if (c.api_given) { ASSERT_TRUE(s.set_api_base_url(*c.api_given).has_value()); }
        if (c.git_given) { ASSERT_TRUE(s.set_git_base_url(*c.git_given).has_value()); }
        EXPECT_EQ(s.api_base_url, c.api) << c.base;
        EXPECT_EQ(s.git_base_url, c.git) << c.base;
    }
    auto opaque = core::state::AppState::create(nullptr);
    EXPECT_EQ(opaque.set_base_url("mailto:ops@example.com").error(), "relative URL with a cannot-be-a-base base");
}

TEST(AppStateEvents, CopiesShareOneChannelAndSendsWithoutStreamsAreDropped) {
    auto s = core::state::AppState::create(nullptr);
    core::TailEventEnvelope e;
    e.event_id = 7;
    // The count returned is the number of receivers reached, so 0 here is an answer and not a
    // failure.
    EXPECT_EQ(s.events.send(e), 0u);
    auto copy = s;
    auto rx = copy.events.subscribe();
    EXPECT_EQ(s.events.send(e), 1u);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<0>(*got)->event_id, 7);
}

// A new state holds an empty template environment of its own, never a null one: a page rendered before the
// start-up sets the real one is a render failure (no such template), not a crash; copies share it.
TEST(AppStateTemplates, ANewStateHoldsAnEmptyEnvironmentThatItsCopiesShare) {
    auto s = core::state::AppState::create(nullptr);
    ASSERT_NE(s.templates, nullptr);
    EXPECT_FALSE(s.templates->render("base.html", tmpl::Value()).has_value());
    // Rendering from a string needs no stored template, so the empty environment can still do it.
    EXPECT_EQ(s.templates->render_str("{{ 1 + 1 }}", tmpl::Value()).value_or(""), "2");
    auto copy = s;
    EXPECT_EQ(copy.templates.get(), s.templates.get());
    // s is still alive here, so the temporary state's environment cannot reuse its address and the
    // comparison is sound.
    EXPECT_NE(core::state::AppState::create(nullptr).templates.get(), s.templates.get());
}

}  // namespace
