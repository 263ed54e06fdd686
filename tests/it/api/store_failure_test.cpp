// The store failing under a REST request: a read or write whose table cannot be reached is the server's
// failure, 500 "db_error" "An internal error occurred.", the token's own lookup included; a row the schema
// refuses is 409 under the refusing constraint's name. Nothing of a refused write is stored, and the same
// request answers as before once the store is back.
#include <gtest/gtest.h>

#include <string>

#include "../shared/api_fixture.hpp"

namespace {

class ApiStoreFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apistore"});
        apitest::make_user(*srv, "ann");
        apitest::make_team(*srv, "core", "ann", "owner");
        auto r = apitest::call(*srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                               R"({"name":"n","slug":"app","visibility":"public","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* ApiStoreFailure::srv = nullptr;

TEST_F(ApiStoreFailure, ATableOutOfReachIsADbErrorAndTheSameRequestAnswersOnceItIsBack) {
    struct Case {
        const char* table;
        const char* method;
        std::string target;
        std::string body;
        std::string answered;  // with the store there
    };
    const std::string repo = "/api/v1/users/ann/repos/app";
    const Case cases[] = {
        {"api_token", "GET", "/api/v1/users/self", "", "200"},
        {"repo", "GET", "/api/v1/users/ann/repos", "", "200"},
        {"team", "GET", "/api/v1/teams/core", "", "200"},
        {"repo_thread", "GET", repo + "/threads", "", "200"},
        {"repo_pull", "GET", repo + "/pulls", "", "200"},
        {"file_upload", "GET", repo + "/uploads", "", "200"},
        {"timer", "GET", "/api/v1/users/ann/timers", "", "200"},
        {"repo_thread", "POST", repo + "/threads", R"({"title":"t","body":"b"})", "201"},
        {"timer", "POST", "/api/v1/users/ann/timers", R"({"message":"m","run_in":"1h"})", "201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " without " + c.table);
        apitest::sql(*srv, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        auto failed = apitest::call(*srv, c.method, c.target, "tok-ann", c.body);
        apitest::sql(*srv, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(apitest::error_of(failed), "500 db_error: An internal error occurred.");
        EXPECT_EQ(apitest::outcome(apitest::call(*srv, c.method, c.target, "tok-ann", c.body)), c.answered);
    }
}

TEST_F(ApiStoreFailure, ARowTheSchemaRefusesIsAConflictNamedByItsConstraint) {
    apitest::sql(*srv, "alter table timer add constraint no_failing_timer check (message <> 'refused')");
    const std::string before = apitest::sql(*srv, "select count(*) from timer");
    auto refused = apitest::call(*srv, "POST", "/api/v1/users/ann/timers", "tok-ann", R"({"message":"refused","run_in":"1h"})");
    apitest::sql(*srv, "alter table timer drop constraint no_failing_timer");
    EXPECT_EQ(apitest::error_of(refused), "409 no_failing_timer: Constraint violation.");
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from timer"), before);
}

// A change or a removal the store refuses in its statement is the server's failure too, and the row stays as
// it was.
TEST_F(ApiStoreFailure, AChangeTheStoreRefusesIsADbErrorAndChangesNothing) {
    const std::string repo = "/api/v1/users/ann/repos/app";
    auto thread = apitest::call(*srv, "POST", repo + "/threads", "tok-ann", R"({"title":"kept","body":"b"})");
    ASSERT_EQ(thread.status, 201) << thread.body;
    const std::string number = std::to_string(apitest::json(thread).at("number").as_int64());
    auto timer = apitest::call(*srv, "POST", "/api/v1/users/ann/timers", "tok-ann", R"({"message":"kept","run_in":"1h"})");
    ASSERT_EQ(timer.status, 201) << timer.body;
    const std::string timer_uuid(apitest::json(timer).at("uuid").as_string());
    struct Case {
        const char* table;
        const char* events;
        const char* method;
        std::string target, body;
        std::string state;  // what stays
    };
    const Case cases[] = {
        {"repo_thread", "update", "PATCH", repo + "/threads/" + number, R"({"title":"changed"})",
         "select title from repo_thread where number = " + number},
        {"repo_thread", "update", "DELETE", repo + "/threads/" + number, "", "select is_deleted from repo_thread where number = " + number},
        {"timer", "update", "PUT", "/api/v1/users/ann/timers/" + timer_uuid, R"({"message":"changed"})",
         "select message from timer where uuid = '" + timer_uuid + "'"},
        {"timer", "delete", "DELETE", "/api/v1/users/ann/timers/" + timer_uuid, "",
         "select count(*) from timer where uuid = '" + timer_uuid + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const std::string before = apitest::sql(*srv, c.state);
        apitest::sql(*srv, std::string("create function refuse_change() returns trigger language plpgsql as $$ begin raise exception "
                                       "'refused by the test'; end $$; create trigger refuse_change before ") +
                               c.events + " on " + c.table + " for each row execute function refuse_change();");
        auto failed = apitest::call(*srv, c.method, c.target, "tok-ann", c.body);
        apitest::sql(*srv, std::string("drop trigger refuse_change on ") + c.table + "; drop function refuse_change();");
        EXPECT_EQ(apitest::error_of(failed), "500 db_error: An internal error occurred.");
        EXPECT_EQ(apitest::sql(*srv, c.state), before);
    }
}

}  // namespace
