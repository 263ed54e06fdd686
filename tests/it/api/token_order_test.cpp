// The order of refusals on every route of the API description document: sent with a refused token and with
// everything else about the request wrong (path values of the wrong type or naming nothing, query values of
// the wrong type, required ones left out, a body that is not JSON), a route that needs a token answers the
// token's refusal, whichever part of its input it reads first. The same requests with a good token are
// refused for their input, so each case would show a route that read its input first; a route that reads no
// token answers a refused token as it answers none.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::outcome;

namespace json = boost::json;

// One operation of the document and its request with every part wrong.
struct WrongRequest {
    std::string id, method, target;
    bool has_body = false;
    bool reads_token = false;  // the document lists the token's refusal (401) among its answers
    std::string trace() const { return id + ": " + method + " " + target; }
};

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A value of the parameter's type that its reader refuses, or a name nothing has.
std::string wrong_value(const json::object& param) {
    const std::string name(param.at("name").as_string());
    const auto& schema = param.at("schema").as_object();
    const auto* type = schema.if_contains("type");
    if (type && type->is_string() && type->as_string() == "integer") return "x";
    if (type && type->is_string() && type->as_string() == "boolean") return "maybe";
    if (name.ends_with("uuid")) return "not-a-uuid";
    return "nobody-order";
}

WrongRequest wrong_request(const std::string& path, const std::string& method, const json::object& op) {
    WrongRequest out{.id = std::string(op.at("operationId").as_string()), .method = upper(method), .target = "/api/v1" + path};
    std::string query;
    if (const auto* params = op.if_contains("parameters")) {
        for (const auto& p : params->as_array()) {
            const auto& param = p.as_object();
            const std::string name(param.at("name").as_string());
            const std::string in(param.at("in").as_string());
            if (in == "path") {
                const std::string hole = "{" + name + "}";
                out.target.replace(out.target.find(hole), hole.size(), wrong_value(param));
            } else if (in == "query") {
                // A text value cannot be of the wrong type: left out, which a required one refuses.
                const std::string value = wrong_value(param);
                if (value == "x" || value == "maybe") query += (query.empty() ? "?" : "&") + name + "=" + value;
            }
        }
    }
    out.target += query;
    out.has_body = op.contains("requestBody");
    out.reads_token = op.at("responses").as_object().contains("401");
    return out;
}

class ApiTokenOrder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apitokenorder"});
        owner = {"order", apitest::make_user(*srv, "order")};
        auto document = call(*srv, "GET", "/api/v1/openapi.json", "");
        ASSERT_EQ(document.status, 200) << document.body;
        const auto parsed = json::parse(document.body);
        for (const auto& [path, item] : parsed.at("paths").as_object())
            for (const auto& [method, op] : item.as_object())
                if (op.is_object() && op.as_object().contains("operationId"))
                    requests.push_back(wrong_request(std::string(path), std::string(method), op.as_object()));
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
        requests.clear();
    }
    static vtest::HttpResponse send(const WrongRequest& r, const std::string& token) {
        return call(*srv, r.method, r.target, token, r.has_body ? "{" : "");
    }
    static vtest::ServerProcess* srv;
    static apitest::TokenOwner owner;
    static std::vector<WrongRequest> requests;
};
vtest::ServerProcess* ApiTokenOrder::srv = nullptr;
apitest::TokenOwner ApiTokenOrder::owner;
std::vector<WrongRequest> ApiTokenOrder::requests;

TEST_F(ApiTokenOrder, EveryRouteAnswersARefusedTokenBeforeItsInput) {
    ASSERT_FALSE(requests.empty());
    const auto stored = [] { return apitest::rows_of(*srv, {"repo", "team", "team_member", "repo_thread", "event"}); };
    apitest::for_each_refusal(*srv, owner, stored, [&](const apitest::RefusedToken& t) {
        for (const auto& r : requests) {
            SCOPED_TRACE(r.trace());
            // The routes that take a token only when given keep an order of their own, the input's first
            // (ApiUser.OptionalTokenRoutesJudgeTheirInputFirst).
            if (r.id == "suggestUsers" || r.id == "getUserHistory") continue;
            auto answer = send(r, t.token);
            if (!r.reads_token) {
                auto anonymous = send(r, "");
                EXPECT_EQ(answer.status, anonymous.status);
                EXPECT_EQ(answer.body, anonymous.body);
                continue;
            }
            std::string expected = t.rest;
            // The stream, which a signed-in browser may open too, calls a token it does not know forbidden.
            if (r.id == "tailEvents" && t.what == "unknown") expected = "403 api_token: Invalid API token.";
            EXPECT_EQ(error_of(answer), expected);
        }
    });
}

TEST_F(ApiTokenOrder, TheSameRequestsWithAGoodTokenAreRefusedForTheirInput) {
    // Only the reads that take no input at all have nothing to refuse.
    const std::set<std::string> nothing_to_refuse = {"getApiTokenSelf", "getSelf"};
    std::set<std::string> answered;
    for (const auto& r : requests) {
        if (!r.reads_token) continue;
        SCOPED_TRACE(r.trace());
        auto answer = send(r, owner.token);
        if (answer.status < 400) answered.insert(r.id);
        for (const auto& t : apitest::refused_tokens(owner)) EXPECT_NE(outcome(answer), t.rest);
    }
    EXPECT_EQ(answered, nothing_to_refuse);
}

}  // namespace
