// The thread-list query: what the reader keeps of a query string, and what the parser accepts or refuses.
#include <gtest/gtest.h>

#include "ops/thread_list.hpp"

namespace {

using namespace ops::thread_list;
using models::RepoThreadStatus;
using models::ThreadListSort;

// Follows a thread-list query string through its two steps: ThreadListQuery splits and decodes it
// into texts without judging the values, and parse_thread_list_params turns those into enums or
// answers with one message. The sort given to the parser is the default for a query that names
// none. The parsed value then yields the filter for the store, and no database is involved.
TEST(ThreadListQuery, ReaderKeepsRepeatsLastValuesAndValidPerPage) {
    auto q = ThreadListQuery::from_request_parts(
        "/repos/x/threads?status=open&status=closed&&sort=created&sort=-activity&Status=done&page=3"
        "&search=a+b%20c&per_page=%2B20&per_page=-1&per_page=4294967296&per_page=ten&kind&size=%zz");
    // Repeated values are kept in order. "Status=done" adds nothing, because parameter names are
    // matched with their case.
    EXPECT_EQ(q.status, (std::vector<std::string>{"open", "closed"}));
    EXPECT_EQ(q.sort, "-activity");
    EXPECT_EQ(q.search, "a b c");
    // "%2B20" decodes to "+20" and reads as 20. The later -1, 4294967296 (one more than 32 bits
    // hold) and "ten" are passed over and do not replace it.
    EXPECT_EQ(q.per_page, 20u);
    // A name without "=" counts as given with an empty value, unlike priority, which is absent and
    // stays empty.
    EXPECT_EQ(q.kind, std::vector<std::string>{""});
    EXPECT_EQ(q.size, std::vector<std::string>{"%zz"});
    EXPECT_TRUE(q.priority.empty());

    auto none = ThreadListQuery::from_request_parts("/repos/x/threads");
    EXPECT_TRUE(none.status.empty());
    EXPECT_FALSE(none.sort);
    EXPECT_FALSE(none.per_page);
    // The byte FF cannot occur in UTF-8 and becomes the replacement character U+FFFD, written here
    // as its three bytes.
    EXPECT_EQ(ThreadListQuery::from_query("search=%FF").search, "\xEF\xBF\xBD");
}

TEST(ThreadListQuery, ParserAcceptsAndRefusesWithItsMessages) {
    struct Case {
        const char* query;
        const char* error;  // nullptr when accepted
    } cases[] = {
        {"status=open&status=closed", nullptr},
        {"status=%20open%20&status=+closed+", nullptr},
        {"status=", nullptr},
        {"sort=created&sort=activity", nullptr},
        {"search=+++", nullptr},
        {"status=open,closed", "unsupported thread status 'open,closed'"},
        {"status=OPEN", "unsupported thread status 'OPEN'"},
        {"priority=soon", "unsupported thread priority 'soon'"},
        {"kind=%20bug%20", "unsupported thread kind 'bug'"},
        {"size=huge", "unsupported thread size 'huge'"},
        {"sort=+created", "sort must use a supported thread sort value"},
        {"sort=", "sort must use a supported thread sort value"},
        {"sort=number", "sort must use a supported thread sort value"},
        {"sort=bad&status=bad", "sort must use a supported thread sort value"},
        {"status=open&kind=bad&size=bad", "unsupported thread kind 'bad'"},
        // The filters in their order, whatever the query's: status, priority, kind, size; in a list, its first bad value.
        {"size=s1&kind=k1&priority=p1&status=s0", "unsupported thread status 's0'"},
        {"size=s1&kind=k1&priority=p1", "unsupported thread priority 'p1'"},
        {"size=s1&kind=k1", "unsupported thread kind 'k1'"},
        {"status=open&status=first&status=second", "unsupported thread status 'first'"},
    };
    for (const auto& c : cases) {
        // Filter values are trimmed before they are judged, so " open " passes, but a sort is not,
        // so " created" is refused. A bad sort is reported ahead of a bad filter.
        auto r = parse_thread_list_params(ThreadListQuery::from_query(c.query), ThreadListSort::NumberDesc);
        if (c.error) {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error(), c.error) << c.query;
        } else {
            // The streamed text is evaluated only if the expectation fails, so error() is not read
            // from an accepted result.
            EXPECT_TRUE(r) << c.query << ": " << r.error();
        }
    }
}

TEST(ThreadListQuery, ParsedValuesFeedTheStoreFilter) {
    auto r = parse_thread_list_params(ThreadListQuery::from_query("status=+closed&status=open&status=closed&sort=-created&search=+fix+it+"),
                                      ThreadListSort::ActivityDesc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sort, ThreadListSort::CreatedDesc);
    // The blank before the first "closed" is trimmed, and the repeated status stays in the list.
    EXPECT_EQ(r->status, (std::vector{RepoThreadStatus::Closed, RepoThreadStatus::Open, RepoThreadStatus::Closed}));
    auto filter = r->filter();
    ASSERT_TRUE(filter.status);
    EXPECT_EQ(filter.status->size(), 3u);
    EXPECT_FALSE(filter.kind);  // nothing asked: no filter rather than an empty one
    EXPECT_EQ(filter.search, "fix it");

    // "%20" is blank once trimmed and is dropped, so the status ends up unfiltered and not matched
    // against an empty value.
    auto defaults = parse_thread_list_params(ThreadListQuery::from_query("status=%20"), ThreadListSort::ActivityDesc);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->sort, ThreadListSort::ActivityDesc);
    EXPECT_FALSE(defaults->filter().status);
    EXPECT_FALSE(defaults->search);
}

}  // namespace
