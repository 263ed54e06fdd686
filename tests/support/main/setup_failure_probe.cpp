// A suite that cannot set up: run by the suite check below, which expects a failing exit and no case
// reported as skipped.
#include <gtest/gtest.h>

#include <stdexcept>

class SuiteThatCannotSetUp : public testing::Test {
protected:
    static void SetUpTestSuite() { throw std::runtime_error("the database is not there"); }
};

TEST_F(SuiteThatCannotSetUp, NeverRuns) { SUCCEED(); }
