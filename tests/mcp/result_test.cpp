// How a tool answers an operation's store failure, and which of them it logs: a connection that cannot be had
// answers "Internal error." and is not logged; a commit that fails answers the tool's own text and is logged
// once at error level, the tool's operation name followed by " commit failed: " and the error's text.
#include <gtest/gtest.h>

#include <string>

#include "mcp/tools/result.hpp"
#include "vtest/captured_log.hpp"

namespace {

using mcp::tools::op_error_result;
using ops::OpError;

TEST(OpErrorResult, ANoConnectionIsNotLoggedAFailedCommitIsLoggedOnce) {
    struct Case {
        const char* what;
        OpError error;
        std::string answer;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"no pooled connection",
         OpError::store(pg::make_error(pg::ErrorKind::PoolTimeout, "pool timed out"), OpError::Stage::Connect),
         "Internal error.",
         {}},
        {"the database away at the begin",
         OpError::store(pg::make_error(pg::ErrorKind::Connect, "refused"), OpError::Stage::Connect),
         "Internal error.",
         {}},
        {"a failed commit",
         OpError::store(pg::make_error(pg::ErrorKind::Server, "refused at commit"), OpError::Stage::Commit),
         "Failed to update thread.",
         {"error update_thread commit failed: refused at commit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::CapturedLog log;
        const auto r = op_error_result(c.error, "update_thread", "Failed to update thread.");
        ASSERT_EQ(r.content.size(), 1u);
        EXPECT_EQ(r.content[0].text, c.answer);
        EXPECT_EQ(r.is_error, std::optional<bool>(true));
        EXPECT_EQ(log.lines(), c.logged);
    }
}

// A tool that words every store failure alike (its `store_failure`) answers a failed statement in those
// words and logs the store's own text under its name; a failed commit is still logged as a commit.
TEST(OpErrorResult, AToolsOwnStoreFailureTextAnswersAFailedStatementAndItsLineCarriesTheStoresText) {
    struct Case {
        const char* what;
        OpError error;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"a failed statement",
         OpError::store(pg::make_error(pg::ErrorKind::Server, "the row is refused")),
         {"error update_activity failed: the row is refused"}},
        {"a failed commit",
         OpError::store(pg::make_error(pg::ErrorKind::Server, "refused at commit"), OpError::Stage::Commit),
         {"error update_activity commit failed: refused at commit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::CapturedLog log;
        const auto r = op_error_result(c.error, "update_activity", "Failed to update activity.", "Failed to update activity.");
        ASSERT_EQ(r.content.size(), 1u);
        EXPECT_EQ(r.content[0].text, "Failed to update activity.");
        EXPECT_EQ(log.lines(), c.logged);
    }
}

}  // namespace
