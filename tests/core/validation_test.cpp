/*
 * Pins the rules for names, mentions, expiry input and text length that users meet as they type.
 * Most tests walk a table of inputs and expected results, and print the input when a row fails.
 * Mentions are taken from text as two sets of lower-case names, users and teams, and an edit is
 * judged by comparing the sets from before and after. Expiry input is measured against an instant
 * the test passes in, so results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include "core/validation.hpp"

namespace {

using namespace core::validation;
using namespace std::chrono;

TEST(ReservedNames, ListsAndGitSuffix) {
    // The exact sizes make any addition to or removal from a list show up here, even for a name
    // the table below doesn't try.
    EXPECT_EQ(kReservedUsernames.size(), 118u);
    EXPECT_EQ(kReservedRepoSlugs.size(), 24u);
    EXPECT_EQ(kReservedTeamSlugs.size(), 26u);
    struct Case {
        std::string_view name;
        bool user, repo, team;
    };
    // Names match whole and without regard to case, so admin2 is free. A .git ending reserves a
    // name in all three lists, as my.GIT shows, while gitx is free.
    const Case cases[] = {
        {"admin", true, false, true},      {"ADMIN", true, false, true},         {"Admin", true, false, true},
        {"admin2", false, false, false},   {"my.GIT", true, true, true},         {".git", true, true, true},
        {"", false, false, false},         {"team", true, true, true},           {"teams", true, true, true},
        {"password", false, true, false},  {"compare-diff", false, true, false}, {"private", false, false, true},
        {"public", false, false, true},    {"internal", false, false, true},     {"localhost", true, false, false},
        {"-deleted-", true, false, false}, {"gitx", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_reserved_username(c.name), c.user) << c.name;
        EXPECT_EQ(is_reserved_repo_slug(c.name), c.repo) << c.name;
        EXPECT_EQ(is_reserved_team_slug(c.name), c.team) << c.name;
    }
}

TEST(SlugText, LettersDigitsAndHyphenOnly) {
    EXPECT_TRUE(is_slug_text("Core-1"));
    EXPECT_FALSE(is_slug_text(""));
    EXPECT_FALSE(is_slug_text("my_team"));
    EXPECT_FALSE(is_slug_text("a.b"));
    // The accented letter is two UTF-8 bytes, neither of them an ASCII letter.
    EXPECT_FALSE(is_slug_text("caf\xC3\xA9"));
}

TEST(Mentions, Extraction) {
    using Set = std::set<std::string>;
    struct Case {
        std::string_view text;
        Set users, teams;
    };
    // A letter, digit, hyphen or underscore right before the @ stops a mention, but a bracket or a
    // non-ASCII letter doesn't. User names run from 2 to 20 characters here: @a and the 21-letter
    // name yield nothing. A dot ends a name, so @bob.git gives bob, while an @ right after it
    // drops it. The team/ prefix counts in lower case: @Team/core yields the team named team, not
    // core.
    const Case cases[] = {
        {"hi @alice and @Bob", {"alice", "bob"}, {}},
        {"mail me at carol@example.com", {}, {}},
        {"x@alice -@alice _@alice 9@alice", {}, {}},
        {"(@alice) \xC3\xA9@bob", {"alice", "bob"}, {}},
        {"@a @abcdefghijklmnopqrst @abcdefghijklmnopqrstu", {"abcdefghijklmnopqrst"}, {}},
        {"@bob@ @@carol", {"carol"}, {}},
        {"@admin @bob.git @bob_x", {"bob", "bob_x"}, {}},
        {"@TEAM @team/core @team/Core-1 @team/my_team @team/ x", {}, {"core", "core-1", "team"}},
        {"@Team/core", {}, {"team"}},
        {"@team@", {}, {}},
        {"@bob then @alice and @bob", {"alice", "bob"}, {}},
        {"ends with @", {}, {}},
    };
    for (const auto& c : cases) {
        auto m = extract_mentions(c.text);
        EXPECT_EQ(m.usernames, c.users) << c.text;
        EXPECT_EQ(m.team_slugs, c.teams) << c.text;
    }
    // Title and body are merged into one set, so bob, named in both, appears once.
    auto pair = extract_mentions_from_pair("@bob in title", "@bob and @team/web in body");
    EXPECT_EQ(pair.usernames, Set{"bob"});
    EXPECT_EQ(pair.team_slugs, Set{"web"});
}

// An edit mentions anew only the names its old text lacked, users and teams apart.
TEST(Mentions, AddedByAnEdit) {
    using Set = std::set<std::string>;
    struct Case {
        std::string_view before, after;
        Set users, teams;
    };
    // Names are compared after lower-casing, so turning @bob into @Bob adds nothing. A bare @team
    // counts as a team, which is why the last row adds team beside web.
    const Case cases[] = {
        {"", "@bob and @team/core", {"bob"}, {"core"}},
        {"@bob and @team/core", "@Bob and @team/Core again", {}, {}},
        {"@bob @carol", "@carol", {}, {}},
        {"@core", "@team/core @core", {}, {"core"}},
        {"@team/core", "@core @team/core", {"core"}, {}},
        {"@alice", "@alice @bob @team @team/web", {"bob"}, {"team", "web"}},
    };
    for (const auto& c : cases) {
        auto added = added_mentions(extract_mentions(c.before), extract_mentions(c.after));
        EXPECT_EQ(added.usernames, c.users) << c.before << " -> " << c.after;
        EXPECT_EQ(added.team_slugs, c.teams) << c.before << " -> " << c.after;
    }
}
TEST(ExpiresAt, TimestampsAndDurations) {
    const base::time::Timestamp now = sys_days{2025y / June / 1} + 12h;
    struct Case {
        std::string_view input;
        std::optional<base::time::Timestamp> want;  // nullopt: refused with `error`
        std::string_view error;
    };
    const std::string_view iso = "expires_at must be an ISO 8601 timestamp in the future or a duration like `1h`, `1d`, or `3d`.";
    // A timestamp must lie strictly after now, yet the duration 0 is accepted and gives now
    // itself. Offsets are applied: 14:00:01+02:00 is 12:00:01 UTC, one second ahead. Units are
    // case-sensitive: M is a month of 2630016 seconds (30.44 days), m a minute, and H is refused.
    // 9223372036854776s is a readable number but too long a span, so it gets the range message;
    // the twenty-digit number gets the format message.
    const Case cases[] = {
        {"   ", std::nullopt, "expires_at is required."},
        {"2025-06-01T12:00:00Z", std::nullopt, "expires_at must be in the future."},
        {"2025-06-01T11:59:59Z", std::nullopt, "expires_at must be in the future."},
        {" 2025-06-01T14:00:01+02:00 ", now + 1s, ""},
        {"2025-06-01 12:00:00.5z", now + 500ms, ""},
        {"2025-06-02", std::nullopt, iso},
        {"1h", now + 1h, ""},
        {"1d", now + days{1}, ""},
        {"3d", now + days{3}, ""},
        {"1h 30m", now + 90min, ""},
        {"1h30m", now + 90min, ""},
        {"1.5h", now + 90min, ""},
        {"2weeks", now + weeks{2}, ""},
        {"1 M", now + seconds{2630016}, ""},
        {"250\u00b5s", now + 250us, ""},
        {"0", now, ""},
        {"-1h", std::nullopt, iso},
        {"10", std::nullopt, iso},
        {"1fortnight", std::nullopt, iso},
        {"1.5ns", std::nullopt, iso},
        {"tomorrow", std::nullopt, iso},
        {"1H", std::nullopt, iso},
        {"300000years", std::nullopt, "expires_at duration is out of range."},
        {"9223372036854776s", std::nullopt, "expires_at duration is out of range."},
        {"99999999999999999999s", std::nullopt, iso},
    };
    for (const auto& c : cases) {
        auto got = parse_expires_at(c.input, now);
        if (c.want) {
            // The error is read only when the assertion fails, so a successful result isn't asked
            // for one.
            ASSERT_TRUE(got) << c.input << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error(), c.error) << c.input;
        }
    }
}

TEST(TextLimits, CharactersAreCountedAndTheFirstLongFieldIsNamed) {
    const std::string four_byte = "\xf0\x9f\x98\x80";
    std::string at_limit;
    // Five characters of four bytes each make 20 bytes, so a limit applied to bytes would refuse
    // this text.
    for (int i = 0; i < 5; ++i) at_limit += four_byte;
    EXPECT_EQ(too_long("title", at_limit, 5), std::nullopt) << "20 bytes, 5 characters";
    EXPECT_EQ(too_long("title", at_limit + "a", 5), "title must be at most 5 characters.");
    EXPECT_EQ(too_long("title", "", 0), std::nullopt);

    const std::string fits = "short", over = std::string(7, 'x');
    // A null field counts as absent and is skipped. body has 5 of 5 characters and fits; about has
    // 7 of 6 and is reported, although scope further on is over its limit too.
    EXPECT_EQ(first_too_long({{"name", nullptr, 1}, {"body", &fits, 5}, {"about", &over, 6}, {"scope", &over, 1}}),
              "about must be at most 6 characters.");
    EXPECT_EQ(first_too_long({{"name", nullptr, 0}, {"body", &fits, 5}}), std::nullopt);
}

}  // namespace
