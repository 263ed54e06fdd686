#pragma once
// Tokens the store refuses, and the tables that send a write with each of them on REST or MCP: the token's
// refusal comes back ahead of whatever the write would have judged (its input, a missing record, a refused
// right), and nothing the write touches changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace apitest {

struct RefusedToken {
    std::string what;
    std::string token;
    int status;
    std::string rest;   // error_of's text of the REST answer
    std::string mcp;    // the MCP endpoint's message
    std::string owner;  // the token's user; none for the unknown text
};

// Four tokens, each of a user of its own ("<prefix>-rv", ...) with the standing asked (staff or not), so that
// nothing but the token is wrong: a text no token has, a revoked token, an expired one, and a live token of a
// user made inactive.
inline std::vector<RefusedToken> refused_tokens(const vtest::ServerProcess& srv, const std::string& prefix, bool staff) {
    const std::string mcp_inactive = "API token user is invalid or inactive.";
    std::vector<RefusedToken> out{
        {"unknown", "tok-" + prefix + "-none", 401, "401 api_token: Invalid API token.", "Invalid API token.", ""}};
    auto user_id = [&](const std::string& name) { return "(select id from user_ where username = '" + name + "')"; };
    const std::string revoked = prefix + "-rv", expired = prefix + "-ex", inactive = prefix + "-in";
    out.push_back(
        {"revoked", make_user(srv, revoked, staff), 403, "403 api_token_inactive: API token is inactive.", mcp_inactive, revoked});
    sql(srv, "update api_token set status = 'revoked' where user_id = " + user_id(revoked));
    out.push_back({"expired", make_user(srv, expired, staff), 403, "403 api_token_expired: API token has expired.", mcp_inactive, expired});
    sql(srv, "update api_token set expires_at = now() - interval '1 second' where user_id = " + user_id(expired));
    out.push_back(
        {"owner inactive", make_user(srv, inactive, staff), 403, "403 user_inactive: User account is inactive.", mcp_inactive, inactive});
    sql(srv, "update user_ set is_active = false where username = '" + inactive + "'");
    return out;
}

// A digest of every row of `tables`: any row written, added or removed changes it.
inline std::string rows_of(const vtest::ServerProcess& srv, const std::vector<std::string>& tables) {
    std::string out;
    for (const auto& t : tables)
        out += sql(srv, "select md5(coalesce(string_agg(r::text, '|' order by r::text), '')) from " + t + " r") + " ";
    return out;
}

struct RestWrite {
    std::string what, method, target, body;
};

// Each write sent with each token: the token's refusal, and no row of `tables` changed.
inline void expect_rest_refusals_first(const vtest::ServerProcess& srv, const std::vector<RefusedToken>& tokens,
                                       const std::vector<RestWrite>& writes, const std::vector<std::string>& tables) {
    const auto before = rows_of(srv, tables);
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        for (const auto& t : tokens) {
            SCOPED_TRACE(t.what);
            auto r = call(srv, w.method, w.target, t.token, w.body);
            EXPECT_EQ(r.status, t.status) << w.method << " " << w.target << ": " << r.body;
            EXPECT_EQ(error_of(r), t.rest) << w.method << " " << w.target;
        }
    }
    EXPECT_EQ(rows_of(srv, tables), before);
}

struct McpWrite {
    std::string what, tool, arguments;  // arguments: JSON text, or empty for none
};

// The same over MCP: the endpoint answers the token's refusal in place of the tool's result.
inline void expect_mcp_refusals_first(const vtest::ServerProcess& srv, const std::vector<RefusedToken>& tokens,
                                      const std::vector<McpWrite>& writes, const std::vector<std::string>& tables) {
    const auto before = rows_of(srv, tables);
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        std::string params = R"({"name":")" + w.tool + "\"";
        if (!w.arguments.empty()) params += R"(,"arguments":)" + w.arguments;
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}";
        for (const auto& t : tokens) {
            SCOPED_TRACE(t.what);
            auto r = call(srv, "POST", "/api/v1/mcp", t.token, body);
            EXPECT_EQ(r.status, t.status) << w.tool << ": " << r.body;
            EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")" + t.mcp + R"("}})") << w.tool;
        }
    }
    EXPECT_EQ(rows_of(srv, tables), before);
}

}  // namespace apitest
