// Scope texts: parsing, the canonical stored form and normalisation of a list.
#include <gtest/gtest.h>

#include "db/event_scope.hpp"

namespace {

using namespace models;
using models::event_scope::parse_scope;
using models::event_scope::scope_strings;

// Several spellings lead to one scope: a leading plus or leading zeros in the number are dropped,
// so "repo:+4" and "repo:004" both equal repo 4. The largest id taken is 9223372036854775807, the
// top of a signed 64-bit integer; one more is refused in the next test.
TEST(EventScopeParse, AcceptedTexts) {
    struct Case {
        const char* text;
        EventScope want;
    };
    const Case cases[] = {
        {"repo:12", EventScope::repo(RepoId{12})},
        {"pull:12/30", EventScope::pull(RepoId{12}, RepoPullId{30})},
        {"thread:5/9", EventScope::thread(RepoId{5}, RepoThreadId{9})},
        {"team:3", EventScope::team(TeamId{3})},
        {"user:3", EventScope::user(UserId{3})},
        {"repo:+4", EventScope::repo(RepoId{4})},
        {"repo:004", EventScope::repo(RepoId{4})},
        {"user:9223372036854775807", EventScope::user(UserId{9223372036854775807})},
    };
    for (const auto& c : cases) {
        auto s = parse_scope(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(*s, c.want) << c.text;
    }
    // Equality includes the variant, so a team and a user that share the number 3 stay different
    // scopes.
    EXPECT_NE(*parse_scope("team:3"), *parse_scope("user:3"));
}

// The error hands back the input untouched. " repo:1" returns with its leading space, which also
// shows that nothing is trimmed before parsing.
TEST(EventScopeParse, RefusedTextsCarryTheWholeInput) {
    const char* bad[] = {
        "pull:12",
        "pull:12/",
        "pull:/30",
        "pull:12/30/1",
        "pull:12:30",
        "threads:5/9",
        "Thread:5/9",
        " repo:1",
        "repo:1 ",
        "repo",
        "repo:0",
        "repo:-4",
        "repo:-0",
        "repo:",
        "repo:+",
        "repo:7a",
        "repo:1:2",
        "user:12345678901234567890",
        "user:9223372036854775808",
        "",
        ":1",
        "team:1/2",
    };
    for (const char* text : bad) {
        auto s = parse_scope(text);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().text, text);
    }
}

// The texts must be in canonical form, since each one is both the expected output and the parser's
// input. "repo:+4" would parse but could not come back from text().
TEST(EventScopeText, RoundTripsThroughTheStoredForm) {
    const EventScope scopes[] = {EventScope::repo(RepoId{12}), EventScope::pull(RepoId{12}, RepoPullId{30}),
                                 EventScope::thread(RepoId{12}, RepoThreadId{4}), EventScope::team(TeamId{3}), EventScope::user(UserId{7})};
    const char* texts[] = {"repo:12", "pull:12/30", "thread:12/4", "team:3", "user:7"};
    // The two arrays are paired by index, so a scope added to one needs its text at the same place
    // in the other.
    for (std::size_t i = 0; i < std::size(scopes); ++i) {
        EXPECT_EQ(scopes[i].text(), texts[i]);
        EXPECT_EQ(*parse_scope(texts[i]), scopes[i]);
    }
}

TEST(EventScopeStrings, SortsByteWiseAndDropsRepeats) {
    // Five scopes go in and four come out, because repo 12 is given twice.
    auto a = scope_strings({EventScope::user(UserId{7}), EventScope::repo(RepoId{12}), EventScope::pull(RepoId{12}, RepoPullId{30}),
                            EventScope::repo(RepoId{12}), EventScope::team(TeamId{3})});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<std::string>{"pull:12/30", "repo:12", "team:3", "user:7"}));

    // Text order, not numeric order.
    auto b = scope_strings({EventScope::repo(RepoId{9}), EventScope::repo(RepoId{10})});
    // The digit 1 sorts before 9, which puts "repo:10" first.
    EXPECT_EQ(*b, (std::vector<std::string>{"repo:10", "repo:9"}));

    auto c = scope_strings({EventScope::thread(RepoId{1}, RepoThreadId{1}), EventScope::team(TeamId{1})});
    // Both begin with "t", so the second letter decides: "e" comes before "h".
    EXPECT_EQ(*c, (std::vector<std::string>{"team:1", "thread:1/1"}));
}

TEST(EventScopeStrings, EmptyListIsTheConstraint) {
    auto s = scope_strings({});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(DbError::Kind::Constraint));
    EXPECT_EQ(s.error().constraint_name(), "event_scopes_not_empty");
}

TEST(EventScopeAdd, AddsEachScopeOnce) {
    std::vector<EventScope> scopes{EventScope::repo(RepoId{1}), EventScope::user(UserId{1})};
    add_scope_once(scopes, EventScope::user(UserId{1}));
    add_scope_once(scopes, EventScope::team(TeamId{1}));  // same id, other variant: added
    add_scope_once(scopes, EventScope::user(UserId{2}));
    // Two at the start, the repeated user 1 ignored, then team 1 and user 2 added: four.
    EXPECT_EQ(scopes.size(), 4u);
}

}  // namespace
