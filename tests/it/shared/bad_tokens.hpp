#pragma once
// The four ways the store refuses a presented API token, made on one user of a running server and undone
// after, with the answer each face gives: for the refusal tables of the writes that judge their token in their
// own unit of work, where a bad token must still be answered ahead of everything else and store nothing.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace badtoken {

struct Case {
    std::string what;
    std::string token;        // the token sent
    std::string spoil, mend;  // SQL that makes the user's token bad and undoes it; empty for none
    std::string rest;         // the REST answer, as apitest::error_of words it
    std::string mcp;          // the MCP endpoint's answer, as tools_call words it
};

// `username` holds the token `token` (apitest::make_user gives "tok-<username>").
inline std::vector<Case> cases(const std::string& username, const std::string& token) {
    const std::string user = "(select id from user_ where username = '" + username + "')";
    const std::string inactive = "403 API token user is invalid or inactive.";
    return {
        {"unknown", "tok-nobody-" + username, "", "", "401 api_token: Invalid API token.", "401 Invalid API token."},
        {"revoked", token, "update api_token set status = 'revoked' where user_id = " + user,
         "update api_token set status = 'active' where user_id = " + user, "403 api_token_inactive: API token is inactive.", inactive},
        {"expired", token, "update api_token set expires_at = now() - interval '1 second' where user_id = " + user,
         "update api_token set expires_at = now() + interval '1 day' where user_id = " + user,
         "403 api_token_expired: API token has expired.", inactive},
        {"owner inactive", token, "update user_ set is_active = false where id = " + user,
         "update user_ set is_active = true where id = " + user, "403 user_inactive: User account is inactive.", inactive},
    };
}

// One tools/call with `token`, answered as the endpoint answers it: "<status> <message>" when it refused the
// caller; else "ok" for a success of the tool, its error text for a refusal (`plain`), or, without `plain`,
// "<status> <text of the tool's answer>" whatever it was.
inline std::string tools_call(const vtest::ServerProcess& srv, const std::string& tool, const std::string& arguments,
                              const std::string& token, bool plain) {
    std::string params = R"({"name":")" + tool + "\"";
    if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
    auto r = apitest::call(srv, "POST", "/api/v1/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}");
    try {
        auto v = boost::json::parse(r.body);
        if (const auto* error = v.as_object().if_contains("error"))
            return std::to_string(r.status) + " " + std::string(error->at("message").as_string());
        const auto& result = v.at("result");
        const std::string text(result.at("content").at(0).at("text").as_string());
        if (!plain) return std::to_string(r.status) + " " + text;
        const auto* flag = result.as_object().if_contains("isError");
        return flag && flag->as_bool() ? text : "ok";
    } catch (const std::exception&) { return std::to_string(r.status) + " <not json> " + r.body; }
}

// One write of a table and its answer once the token is fine: the status over REST; over MCP "ok", the
// refusal's text, or empty for any refusal.
struct RestWrite {
    std::string what, method, target, body, answer;
};
struct McpWrite {
    std::string what, tool, args, answer;
};

// Sends every write with each refused token of `username`: each is answered as the face answers that token,
// and `stored()` (what the writes would change, as text) is as it was. Then each write with the good token
// `token` gets its own answer, so the table shows the writes would have been taken or refused otherwise.
template <class Stored>
void check_rest(const vtest::ServerProcess& srv, const std::string& username, const std::string& token,
                const std::vector<RestWrite>& writes, Stored stored) {
    const auto before = stored();
    for (const auto& c : cases(username, token)) {
        SCOPED_TRACE(c.what);
        if (!c.spoil.empty()) apitest::sql(srv, c.spoil);
        for (const auto& w : writes) {
            SCOPED_TRACE(w.what);
            EXPECT_EQ(apitest::error_of(apitest::call(srv, w.method, w.target, c.token, w.body)), c.rest);
        }
        if (!c.mend.empty()) apitest::sql(srv, c.mend);
    }
    EXPECT_EQ(stored(), before);
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        auto r = apitest::call(srv, w.method, w.target, token, w.body);
        EXPECT_EQ(std::to_string(r.status), w.answer) << r.body;
    }
}

template <class Stored>
void check_mcp(const vtest::ServerProcess& srv, const std::string& username, const std::vector<McpWrite>& writes, Stored stored) {
    const auto before = stored();
    for (const auto& c : cases(username, "tok-" + username)) {
        SCOPED_TRACE(c.what);
        if (!c.spoil.empty()) apitest::sql(srv, c.spoil);
        for (const auto& w : writes) {
            SCOPED_TRACE(w.what);
            EXPECT_EQ(tools_call(srv, w.tool, w.args, c.token, false), c.mcp);
        }
        if (!c.mend.empty()) apitest::sql(srv, c.mend);
    }
    EXPECT_EQ(stored(), before);
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        const auto answer = tools_call(srv, w.tool, w.args, "tok-" + username, true);
        if (w.answer.empty()) EXPECT_NE(answer, "ok");
        else EXPECT_EQ(answer, w.answer);
    }
}

}  // namespace badtoken
