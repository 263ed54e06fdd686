/*
 * Builds paging objects from request targets and checks the numbers, errors and links they
 * produce. A parsed request supplies an offset and a limit one row above the page size; `fill`
 * then takes the fetched rows, uses the surplus row as the sign of a further page and cuts it off.
 * The cursor tests follow the same path with row ids in place of page numbers. Rows are made in
 * memory, so a case states how many the store would have returned.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/paging.hpp"

namespace {

using namespace core::paging;

const PublicBases kBases{"https://forge.example/", "https://forge.example/api/"};

std::vector<int> rows(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

TEST(Paging, ClampsPageAndSize) {
    struct Case {
        std::string_view query;
        std::uint32_t page, size;
        std::int64_t offset, limit;
    };
    // Page 0 and size 0 become 1, and sizes stop at 100. The offset is (page - 1) * size, so page
    // 3 of 20 starts at 40. `%2B4` decodes to `+4` and reads as 4. The last case needs 64 bits:
    // 4294967294 * 100 = 429496729400.
    const Case cases[] = {
        {"", 1, 20, 0, 21},
        {"page=0", 1, 20, 0, 21},
        {"per_page=0", 1, 1, 0, 2},
        {"per_page=500", 1, 100, 0, 101},
        {"page=3&per_page=20", 3, 20, 40, 21},
        {"page_num=2", 2, 20, 20, 21},
        {"page=%2B4&x=1", 4, 20, 60, 21},
        {"page=4294967295&per_page=100", 4294967295u, 100, 429496729400, 101},
    };
    for (const auto& c : cases) {
        auto p = Paging::from_request(kBases, "/users?" + std::string(c.query));
        ASSERT_TRUE(p) << c.query;
        EXPECT_EQ(p->page(), c.page) << c.query;
        EXPECT_EQ(p->page_size(), c.size) << c.query;
        EXPECT_EQ(p->offset(), c.offset) << c.query;
        EXPECT_EQ(p->limit_plus_one(), c.limit) << c.query;
    }
}

TEST(Paging, RefusesQueriesThatDoNotDecode) {
    struct Case {
        std::string_view query, message;
    };
    // `page` and `page_num` fill one field, so giving both is a duplicate even when the values
    // agree. Range is not clamped at this stage: 4294967296 is one past the 32-bit maximum and is
    // refused.
    const Case cases[] = {
        {"page=2&page_num=2", "duplicate field `page_num`"}, {"per_page=1&per_page=2", "duplicate field `per_page`"},
        {"per_page=-1", "invalid digit found in string"},    {"page=abc", "invalid digit found in string"},
        {"page=", "cannot parse integer from empty string"}, {"page=4294967296", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto p = Paging::from_request(kBases, "/users?" + std::string(c.query));
        ASSERT_FALSE(p) << c.query;
        EXPECT_EQ(p.error().message, c.message) << c.query;
        EXPECT_EQ(p.error().body(), "Failed to deserialize query string: " + std::string(c.message));
    }
    // One below the smallest signed 64-bit value; cursor ids may be negative but must fit.
    auto cursor = CursorPaging::from_request(kBases, "/api/v1/events?before_id=-9223372036854775809");
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error().message, "number too small to fit in target type");
    auto dup = CursorPaging::from_request(kBases, "/api/v1/events?after_id=1&after_id=2");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `after_id`");
}

TEST(Paging, LinksRepeatSortedPairsAndDropPagingKeys) {
    struct Case {
        std::string_view target;
        int row_count;
        std::optional<std::string> next, previous;
    };
    // Links keep the other pairs sorted by key, then value, and put the page number last. Page 1
    // is written by leaving the number out. `per_page=500` is repeated as sent although the size
    // in force is 100, which is why that case needs 101 rows to get a next link. An empty page 3
    // still links back to page 2.
    const Case cases[] = {
        {"/users", 21, "https://forge.example/users?page=2", std::nullopt},
        {"/users?page=2", 21, "https://forge.example/users?page=3", "https://forge.example/users"},
        {"/users?z=1&a=2&page=2", 5, std::nullopt, "https://forge.example/users?a=2&z=1"},
        {"/users?page_num=2&per_page=10", 11, "https://forge.example/users?per_page=10&page=3", "https://forge.example/users?per_page=10"},
        {"/users?per_page=500", 101, "https://forge.example/users?per_page=500&page=2", std::nullopt},
        {"/users?q=a+b&flag&tag=b&tag=a&before_id=3", 21, "https://forge.example/users?flag=&q=a+b&tag=a&tag=b&page=2", std::nullopt},
        {"/users?q=%C3%A9%26x", 21, "https://forge.example/users?q=%C3%A9%26x&page=2", std::nullopt},
        {"/users?page=3", 0, std::nullopt, "https://forge.example/users?page=2"},
        {"/api/v1/users?page=2", 0, std::nullopt, "https://forge.example/api/v1/users"},
    };
    for (const auto& c : cases) {
        auto p = Paging::from_request(kBases, c.target);
        ASSERT_TRUE(p) << c.target;
        auto page = p->fill(rows(c.row_count));
        EXPECT_EQ(page.next, c.next) << c.target;
        EXPECT_EQ(page.previous, c.previous) << c.target;
        // With 21 rows and a size of 20, the surplus row must not reach the results.
        EXPECT_LE(page.results.size(), p->page_size());
    }
}

TEST(Paging, LinksTakeTheRequestPathNotThePathOfTheBase) {
    // Both bases carry a path, and the first a query too, to show that links take over just the
    // scheme, user, host and port.
    const PublicBases prefixed{"https://user@host:8443/forge/?q=1", "https://api.host/gateway/"};
    auto web = Paging::from_request(prefixed, "/alice/notes/threads?page=1");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->fill(rows(30)).next, "https://user@host:8443/alice/notes/threads?page=2");
    // A nested router saw "/users"; the link follows the target the server received, onto the API base.
    auto api = Paging::from_request(prefixed, "/users", "/api/v1/users");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->fill(rows(30)).next, "https://api.host/api/v1/users?page=2");
    auto events = CursorPaging::from_request(prefixed, "/api/v1/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(cursor_link_url(events->link_base, 7, std::nullopt), "https://api.host/api/v1/events?before_id=7");
}

// Absent links are written as null rather than left out, and the caller's function turns each row
// into JSON.
TEST(Paging, PageSerialisesThreeKeysInOrder) {
    auto p = Paging::from_request(kBases, "/users");
    auto page = p->fill(rows(2));
    auto json = base::json::write(page.to_json([](int i) { return boost::json::value(i); }));
    EXPECT_EQ(json, R"({"next":null,"previous":null,"results":[0,1]})");
}

struct Event {
    std::int64_t id;
};

std::vector<Event> events(std::initializer_list<std::int64_t> ids) {
    std::vector<Event> v;
    for (auto id : ids) v.push_back({id});
    return v;
}

TEST(CursorPaging, LinksFollowTheDirection) {
    auto id_of = [](const Event& e) { return e.id; };
    const std::string base = "https://forge.example/api/v1/events?kind=x&per_page=2";
    struct Case {
        std::string_view query;
        std::vector<Event> fetched;  // as the store returns them
        std::vector<std::int64_t> shown;
        std::optional<std::string> next, previous;
    };
    // Three rows for a size of 2 mean more in the direction of travel. With `after_id=3` the store
    // returns 4, 5, 6 ascending; 6 is cut and the rest reversed to 5, 4, so next continues below 4
    // and previous above 5. With 4 alone nothing newer is left, hence no previous link. An empty
    // result has no id to build a link from.
    const Case cases[] = {
        {"kind=x&per_page=2", events({9, 8, 7}), {9, 8}, base + "&before_id=8", std::nullopt},
        {"kind=x&per_page=2&before_id=9", events({8, 7}), {8, 7}, std::nullopt, base + "&after_id=8"},
        {"kind=x&per_page=2&before_id=9", events({8, 7, 6}), {8, 7}, base + "&before_id=7", base + "&after_id=8"},
        {"kind=x&per_page=2&after_id=3", events({4, 5, 6}), {5, 4}, base + "&before_id=4", base + "&after_id=5"},
        {"kind=x&per_page=2&after_id=3", events({4}), {4}, base + "&before_id=4", std::nullopt},
        {"kind=x&page=4&after_id=3", events({}), {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto cp = CursorPaging::from_request(kBases, "/api/v1/events?" + std::string(c.query));
        ASSERT_TRUE(cp) << c.query;
        auto page = cp->fill(c.fetched, id_of);
        std::vector<std::int64_t> shown;
        for (const auto& e : page.results) shown.push_back(e.id);
        EXPECT_EQ(shown, c.shown) << c.query;
        EXPECT_EQ(page.next, c.next) << c.query;
        EXPECT_EQ(page.previous, c.previous) << c.query;
    }
    // With no pairs and no cursor the question mark still stays.
    EXPECT_EQ(cursor_link_url(PageLinkBase{"https://f/e", {}}, std::nullopt, std::nullopt), "https://f/e?");
}

}  // namespace
