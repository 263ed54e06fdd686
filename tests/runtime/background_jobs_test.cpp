// The bounds of the background Git jobs: below the long jobs' own on every machine shape, one at a time for
// a user unless the operator says otherwise, and a waiting room that turns no job away.
#include <gtest/gtest.h>

#include <limits>

#include "runtime/background_jobs.hpp"

namespace {

namespace bg = runtime::background_jobs;

TEST(BackgroundJobs, BoundsStayBelowTheLongJobsAndTurnNoJobAway) {
    struct Shape {
        std::size_t threads, processors, total, per_user;
    } shapes[] = {{32, 8, 2, 1}, {16, 64, 2, 1}, {2, 1, 1, 1}, {64, 64, 8, 1}, {16, 15, 2, 1}};
    for (const auto& s : shapes) {
        auto l = bg::limits(s.threads, s.processors);
        EXPECT_EQ(l.total, s.total) << s.threads << " threads, " << s.processors << " processors";
        EXPECT_EQ(l.per_key, s.per_user) << s.threads << " threads, " << s.processors << " processors";
        auto long_jobs = runtime::default_job_limits(s.threads, s.processors);
        if (long_jobs.total > 1) { EXPECT_LT(l.total, long_jobs.total) << s.threads << " threads, " << s.processors << " processors"; }
        EXPECT_EQ(l.queue, std::numeric_limits<std::size_t>::max());
    }
    // The operator's numbers win; a user never gets more than the whole.
    auto set = bg::limits(16, 16, 6, 3);
    EXPECT_EQ(set.total, 6u);
    EXPECT_EQ(set.per_key, 3u);
    EXPECT_EQ(bg::limits(16, 16, 2, 5).per_key, 2u);
    EXPECT_NE(bg::user_key(7), bg::user_key(70));
}

}  // namespace
