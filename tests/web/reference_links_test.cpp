// A reply's reference links as the thread pages read and show them: which stored links are kept, which pull
// numbers they name, and the display record of each kind.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "web/repo/thread_values.hpp"

namespace {

namespace json = boost::json;
using web::repo::ReplyLink;

// Wraps the text unchecked as the stored column value, so that even "not json" reaches the parser.
std::vector<ReplyLink> links_of(const std::string& stored) { return web::repo::parse_reply_links(pg::Json{stored}); }

// Reading does not fail: a value that is not an array gives an empty list, and within an array
// each entry is judged alone, so a bad one is dropped and its neighbours stay. Both fields must be
// strings with something left after trimming; the number 12 as a target does not count.
TEST(ReferenceLinks, OnlyObjectsWithTwoTextsAreKeptTrimmed) {
    for (const char* none : {"null", "{}", "[]", R"({"kind":"pull","target":"1"})", R"([1, "pull", null])",
                             R"([{"kind":"pull"}, {"target":"1"}, {"kind":"  ","target":"1"}, {"kind":"pull","target":" \t"}])",
                             R"([{"kind":"pull","target":12}, {"kind":["pull"],"target":"12"}])", "not json"}) {
        SCOPED_TRACE(none);
        EXPECT_TRUE(links_of(none).empty());
    }
    // The bare 7 is skipped, the additional field is ignored, and " pull " and " 12 " lose their
    // spaces.
    const auto kept = links_of(R"([7, {"kind":" pull ","target":" 12 ","extra":true}, {"kind":"path","target":"src/a.cpp"}])");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].kind, "pull");
    EXPECT_EQ(kept[0].target, "12");
    EXPECT_EQ(kept[1].kind, "path");
    EXPECT_EQ(kept[1].target, "src/a.cpp");
}

// The whole text must be one number with at most one sign, and it must fit 32 bits; anything else
// gives no number instead of a cut or wrapped one.
TEST(ReferenceLinks, PullNumbersAreSignedDecimalsThatFitAndKeepTheirOrder) {
    struct Case {
        std::string target;
        std::optional<std::int32_t> number;
    };
    // 4294967297 is 2^32 + 1 and would turn into 1 if it were merely truncated. "0012" reads as
    // 12, so a leading zero does not mean octal. The smallest value is written as a subtraction
    // because 2147483648 does not fit a 32-bit int literal.
    const std::vector<Case> cases = {
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"0012", 12},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"4294967297", std::nullopt},
        {"12a", std::nullopt},
        {"#12", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
        {"1.0", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(web::repo::read_link_number(c.target), c.number);
    }
    // Only links of the kind "pull", exactly; duplicates stay, in link order.
    const auto links = links_of(R"([{"kind":"pull","target":"5"}, {"kind":"Pull","target":"6"}, {"kind":"commit","target":"7"},
        {"kind":"pull","target":"x"}, {"kind":"pull","target":"-3"}, {"kind":"pull","target":"5"}])");
    // The target "x" cannot be read and is dropped without an error, while -3 passes: whether such
    // a pull exists is not asked here.
    EXPECT_EQ(web::repo::linked_pull_numbers(links), (std::vector<std::int32_t>{5, -3, 5}));
}

// Builds a pull in memory, without the database. The title "Pull 5" matters, because it reappears
// in the expected meta text "Pull 5 · open", while the label "Pull #5" has the number sign.
models::RepoPull pull(std::int32_t number, models::RepoPullVisibility visibility, std::int64_t creator) {
    models::RepoPull p;
    p.number = number;
    p.title = "Pull " + std::to_string(number);
    p.status = models::RepoPullStatus::Open;
    p.visibility = visibility;
    p.created_by_id = models::UserId{creator};
    return p;
}

TEST(ReferenceLinks, EachKindHasItsDisplayRecord) {
    using V = models::RepoPullVisibility;
    const models::RepoPull five = pull(5, V::Public, 1);
    models::RepoPull merged = pull(9, V::Public, 1);
    merged.status = models::RepoPullStatus::Merged;
    // Holds pointers to the two locals, which must outlive the call. Number 6 is left out on
    // purpose, so the link to it stays unresolved.
    const web::repo::PullsByNumber visible = {{5, &five}, {9, &merged}};
    const std::string stored = R"([
        {"kind":"path","target":"docs/read me.md"},
        {"kind":"branch","target":"feature/x"},
        {"kind":"pull","target":"+5"},
        {"kind":"pull","target":"9"},
        {"kind":"pull","target":"6"},
        {"kind":"pull","target":"five"},
        {"kind":"commit","target":"0123456789abcdef0123456789abcdef01234567"},
        {"kind":"Pull","target":"5"},
        {"kind":"ticket","target":"T-1"}])";
    // Links of unknown kinds are shown too, without an address, so nine links give nine records in
    // the stored order. In a path the slash stays and a space becomes %20, whereas a branch name
    // has to fit one segment, so "feature/x" becomes "feature%2Fx".
    const json::array views = web::repo::reference_link_views("/teams/core/app", "main", nullptr, visible, pg::Json{stored});
    const std::vector<std::string> expected = {
        R"({"label":"docs/read me.md","href":"/teams/core/app/branches/main/blob/docs/read%20me.md","meta":"default branch main","kind":"path","monospace":true})",
        R"({"label":"branch feature/x","href":"/teams/core/app/branches/feature%2Fx","meta":null,"kind":"branch","monospace":true})",
        R"({"label":"Pull #5","href":"/teams/core/app/pulls/5","meta":"Pull 5 · open","kind":"pull","monospace":false})",
        R"({"label":"Pull #9","href":"/teams/core/app/pulls/9","meta":"Pull 9 · merged","kind":"pull","monospace":false})",
        // A pull the viewer may not see, or none of that number, shows unresolved.
        R"({"label":"pull:6","href":null,"meta":null,"kind":"pull","monospace":false})",
        R"({"label":"pull:five","href":null,"meta":null,"kind":"pull","monospace":false})",
        // Without an opened repository no commit resolves.
        R"({"label":"commit 0123456789abcdef0123456789abcdef01234567","href":null,"meta":null,"kind":"commit","monospace":true})",
        R"({"label":"Pull:5","href":null,"meta":null,"kind":"unknown","monospace":false})",
        R"({"label":"ticket:T-1","href":null,"meta":null,"kind":"unknown","monospace":false})",
    };
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(views.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared as serialized text, so the order of the fields is checked along with their
        // values.
        EXPECT_EQ(json::serialize(views[i]), expected[i]);
    }
}

}  // namespace
