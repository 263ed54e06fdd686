// The REST answer of a store failure: an operation's store error is answered byte for byte as the store's own
// error is, so an operation that reads only can answer through the operations' one mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/error.hpp"

namespace {

using models::DbError;
using Stage = ops::OpError::Stage;

TEST(ApiStoreAnswer, OperationStoreErrorsAnswerAsTheStoreDoes) {
    struct Case {
        DbError err;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {DbError::not_found(), 404, R"({"error":"not_found","detail":"Resource not found."})"},
        {DbError::constraint("unique_user_username"), 409, R"({"error":"unique_user_username","detail":"Constraint violation."})"},
        {DbError(DbError::Kind::UserInactive), 403, R"({"error":"user_inactive","detail":"User account is inactive."})"},
        {DbError(DbError::Kind::UserNotStaff), 403, R"({"error":"staff_only","detail":"Only available to staff."})"},
        {DbError(DbError::Kind::Password), 400, R"({"error":"password","detail":"Invalid password."})"},
        {DbError(DbError::Kind::ApiTokenNotFound), 401, R"({"error":"api_token","detail":"Invalid API token."})"},
        {DbError(DbError::Kind::ApiTokenInactive), 403, R"({"error":"api_token_inactive","detail":"API token is inactive."})"},
        {DbError(DbError::Kind::ApiTokenExpired), 403, R"({"error":"api_token_expired","detail":"API token has expired."})"},
        {DbError::driver(pg::Error{.message = "connection lost"}), 500, R"({"error":"db_error","detail":"An internal error occurred."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.debug());
        const auto store = api::api_error_from_db(c.err).into_response();
        EXPECT_EQ(store.status, c.status);
        EXPECT_EQ(store.body, c.body);
        // A failed statement; a lost connection and a failed commit are answered alike.
        for (auto stage : {Stage::Statement, Stage::Connect, Stage::Commit}) {
            const auto op = api::api_error_from_op(ops::OpError::store(c.err, stage)).into_response();
            EXPECT_EQ(op.status, store.status);
            EXPECT_EQ(op.body, store.body);
            EXPECT_EQ(op.headers.get("content-type"), store.headers.get("content-type"));
        }
    }
}

}  // namespace
