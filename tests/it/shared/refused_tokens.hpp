#pragma once
// Tokens the store refuses, and the tables that send a write with each of them on REST or MCP: the token's
// refusal comes back ahead of whatever the write would have judged (its input, a missing record, a refused
// right), and nothing the write touches changed. Each refusal is made on the live token of one user and undone
// after, so that the same writes would have been taken or refused for their own reasons with the token good.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "vtest/server_log.hpp"

namespace apitest {

// A user and the live token it holds.
struct TokenOwner {
    std::string username, token;
};

struct RefusedToken {
    std::string what;
    std::string token;        // the token sent
    std::string spoil, mend;  // SQL that makes the owner's token bad and undoes it; empty for the unknown text
    int status;
    std::string rest;  // error_of's text of the REST answer
    std::string mcp;   // the MCP endpoint's message
};

// The four refusals of `owner`'s token: a text no token has, the token revoked, expired, and its user inactive.
inline std::vector<RefusedToken> refused_tokens(const TokenOwner& owner) {
    const std::string user = "(select id from user_ where username = '" + owner.username + "')";
    const std::string inactive = "API token user is invalid or inactive.";
    return {
        {"unknown", "tok-nobody-" + owner.username, "", "", 401, "401 api_token: Invalid API token.", "Invalid API token."},
        {"revoked", owner.token, "update api_token set status = 'revoked' where user_id = " + user,
         "update api_token set status = 'active' where user_id = " + user, 403, "403 api_token_inactive: API token is inactive.", inactive},
        {"expired", owner.token, "update api_token set expires_at = now() - interval '1 second' where user_id = " + user,
         "update api_token set expires_at = now() + interval '1 day' where user_id = " + user, 403,
         "403 api_token_expired: API token has expired.", inactive},
        {"owner inactive", owner.token, "update user_ set is_active = false where id = " + user,
         "update user_ set is_active = true where id = " + user, 403, "403 user_inactive: User account is inactive.", inactive},
    };
}

// Two new users, "<prefix>-staff" and "<prefix>-plain", for tables that want nothing but the token wrong
// whatever the caller's standing.
inline std::vector<TokenOwner> staff_and_plain(const vtest::ServerProcess& srv, const std::string& prefix) {
    std::vector<TokenOwner> out;
    for (const bool staff : {true, false}) {
        const std::string name = prefix + (staff ? "-staff" : "-plain");
        out.push_back({name, make_user(srv, name, staff)});
    }
    return out;
}

// A digest of every row of `tables`: any row written, added or removed changes it.
inline std::string rows_of(const vtest::ServerProcess& srv, const std::vector<std::string>& tables) {
    std::string out;
    for (const auto& t : tables)
        out += sql(srv, "select md5(coalesce(string_agg(r::text, '|' order by r::text), '')) from " + t + " r") + " ";
    return out;
}

// `each(refusal)` once per refusal of `owner`'s token, with the refusal in place; `stored()` is the same
// after as before each, and the server logged no fault of its own meanwhile.
template <class Stored, class Each>
void for_each_refusal(const vtest::ServerProcess& srv, const TokenOwner& owner, Stored&& stored, Each&& each) {
    for (const auto& t : refused_tokens(owner)) {
        SCOPED_TRACE(t.what);
        if (!t.spoil.empty()) sql(srv, t.spoil);
        const auto before = stored();
        const std::size_t log_from = srv.output().size();
        each(t);
        EXPECT_EQ(stored(), before) << "stored with a token " << t.what;
        EXPECT_EQ(vtest::error_lines(srv.output().substr(log_from)), "")
            << "a token " << t.what << " is the caller's fault, not the server's";
        if (!t.mend.empty()) sql(srv, t.mend);
    }
}

// Each write of `writes` sent with each refused token of `owner` (`refused(write, token)` checks the answer),
// with nothing stored; then each write that has an answer sent with the owner's good token (`good(write)`).
template <class Write, class Stored, class Refused, class Good>
void expect_refusals_first(const vtest::ServerProcess& srv, const TokenOwner& owner, const std::vector<Write>& writes, Stored&& stored,
                           Refused&& refused, Good&& good) {
    for_each_refusal(srv, owner, stored, [&](const RefusedToken& t) {
        for (const auto& w : writes) {
            SCOPED_TRACE(w.trace());
            refused(w, t);
        }
    });
    for (const auto& w : writes) {
        if (!w.answer) continue;
        SCOPED_TRACE(w.trace());
        good(w);
    }
}

// One write of a table, and, when given, its answer once the token is good: a status ("201") or error_of's
// text.
struct RestWrite {
    std::string what, method, target, body;
    std::optional<std::string> answer = std::nullopt;
    std::string trace() const { return what + ": " + method + " " + target + " " + body.substr(0, 60); }
};

// Each write answered with the token's refusal, in status and text, and nothing stored under any refusal.
template <class Stored>
void expect_rest_refusals_first(const vtest::ServerProcess& srv, const TokenOwner& owner, const std::vector<RestWrite>& writes,
                                Stored stored) {
    expect_refusals_first(
        srv, owner, writes, stored,
        [&](const RestWrite& w, const RefusedToken& t) {
            auto r = call(srv, w.method, w.target, t.token, w.body);
            EXPECT_EQ(r.status, t.status) << r.body;
            EXPECT_EQ(error_of(r), t.rest);
        },
        [&](const RestWrite& w) {
            auto r = call(srv, w.method, w.target, owner.token, w.body);
            EXPECT_EQ(w.answer->size() == 3 ? std::to_string(r.status) : error_of(r), *w.answer) << r.body;
        });
}

inline void expect_rest_refusals_first(const vtest::ServerProcess& srv, const TokenOwner& owner, const std::vector<RestWrite>& writes,
                                       const std::vector<std::string>& tables) {
    expect_rest_refusals_first(srv, owner, writes, [&] { return rows_of(srv, tables); });
}

// One tools/call of `tool` with `token`; `arguments` is JSON text, or empty for none.
inline vtest::HttpResponse mcp_call(const vtest::ServerProcess& srv, const std::string& tool, const std::string& arguments,
                                    const std::string& token) {
    std::string params = R"({"name":")" + tool + "\"";
    if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
    return call(srv, "POST", "/api/v1/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}");
}

// One tools/call with `token`, answered as the endpoint answers it: "<status> <message>" when it refused the
// caller; else "ok" for a success of the tool, its error text for a refusal (`plain`), or, without `plain`,
// "<status> <text of the tool's answer>" whatever it was.
inline std::string tools_call(const vtest::ServerProcess& srv, const std::string& tool, const std::string& arguments,
                              const std::string& token, bool plain) {
    auto r = mcp_call(srv, tool, arguments, token);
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

// One tool call of a table (arguments: JSON text, or empty for none), and, when given, its answer once the
// token is good: "ok", the tool's refusal text, or empty for any refusal.
struct McpWrite {
    std::string what, tool, arguments;
    std::optional<std::string> answer = std::nullopt;
    std::string trace() const { return what + ": " + tool + " " + arguments.substr(0, 60); }
};

// The same over MCP: the endpoint answers the token's refusal in place of the tool's result.
template <class Stored>
void expect_mcp_refusals_first(const vtest::ServerProcess& srv, const TokenOwner& owner, const std::vector<McpWrite>& writes,
                               Stored stored) {
    expect_refusals_first(
        srv, owner, writes, stored,
        [&](const McpWrite& w, const RefusedToken& t) {
            auto r = mcp_call(srv, w.tool, w.arguments, t.token);
            EXPECT_EQ(r.status, t.status) << r.body;
            EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")" + t.mcp + R"("}})");
        },
        [&](const McpWrite& w) {
            const auto answer = tools_call(srv, w.tool, w.arguments, owner.token, true);
            if (w.answer->empty()) EXPECT_NE(answer, "ok");
            else EXPECT_EQ(answer, *w.answer);
        });
}

inline void expect_mcp_refusals_first(const vtest::ServerProcess& srv, const TokenOwner& owner, const std::vector<McpWrite>& writes,
                                      const std::vector<std::string>& tables) {
    expect_mcp_refusals_first(srv, owner, writes, [&] { return rows_of(srv, tables); });
}

}  // namespace apitest
