#pragma once
// What the suites of the MCP tools over uploads, skills, locks, timers, repositories, pings, invites and
// settings share: one tools/call over HTTP with a token, its one text item and error flag, and a repository
// made through the REST face.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"

namespace mcpmore {

struct Answer {
    std::string text;
    bool error = false;
    boost::json::value json() const { return boost::json::parse(text); }
};

// `arguments` is JSON text, or empty for a call without arguments.
inline Answer call_tool(const vtest::ServerProcess& srv, const std::string& tool, const std::string& arguments, const std::string& token) {
    std::string params = R"({"name":")" + tool + "\"";
    if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
    auto r = apitest::call(srv, "POST", "/api/v1/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto result = boost::json::parse(r.body).at("result");
    const auto* flag = result.as_object().if_contains("isError");
    return {std::string(result.at("content").at(0).at("text").as_string()), flag && flag->as_bool()};
}

// "ok" for a success, else the error text: one string per answer for tables of refusals.
inline std::string outcome(const Answer& a) { return a.error ? a.text : "ok"; }

inline std::vector<std::string> keys(const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

inline std::string str(const boost::json::value& v, const char* key) {
    const auto& m = v.at(key);
    return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
}

// A repository of `owner` ("<username>" or "teams/<team>") made over REST with the owner's token.
inline void make_repo(const vtest::ServerProcess& srv, const std::string& owner, const std::string& token, const std::string& slug,
                      const std::string& visibility) {
    const std::string base = owner.rfind("teams/", 0) == 0 ? "/api/v1/" + owner + "/repos" : "/api/v1/users/" + owner + "/repos";
    auto r = apitest::call(srv, "POST", base, token,
                           R"({"name":"n","slug":")" + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
    ASSERT_EQ(r.status, 201) << r.body;
}

}  // namespace mcpmore
