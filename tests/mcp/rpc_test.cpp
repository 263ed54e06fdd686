// Reading a JSON-RPC request from a parsed body, writing answers, initialize params and the tool results.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

#include "db/error.hpp"
#include "mcp/initialize.hpp"
#include "mcp/rpc.hpp"
#include "mcp/tools/result.hpp"
#include "mcp/tools/upload.hpp"
#include "ops/error.hpp"
#include "vtest/captured_log.hpp"

namespace {

// "method id=<id> params=<params>" or "unreadable".
std::string read(const std::string& body) {
    // parse throws on malformed JSON, so each case must be well-formed text; what is under test is
    // the shape of the request, not the JSON syntax.
    auto r = mcp::read_request(boost::json::parse(body));
    if (!r) return "unreadable";
    std::string out = r->jsonrpc + " " + r->method;
    // A dash stands for an absent id or params. It cannot be mistaken for a value, since
    // serialized strings keep their quotes: the id "a" prints as "a" in quotes.
    out += " id=" + (r->id ? boost::json::serialize(*r->id) : std::string("-"));
    out += " params=" + (r->params ? boost::json::serialize(*r->params) : std::string("-"));
    return out;
}

TEST(JsonRpc, ReadingRequests) {
    // A request may be an object, where unknown members are ignored, or an array of exactly four
    // elements in the order version, id, method, params. So ["2.0",7,"ping",null] reads as "2.0
    // ping id=7 params=-", while three or five elements are unreadable, and so is an array of
    // request objects. A null id or params reads as absent. The version must be a string but its
    // value is not judged here, as "2.1" passes. The id 18446744073709551615 is the largest
    // unsigned 64-bit number and must not lose digits.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "2.0 ping id=7 params=-"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":null})", "2.0 ping id=- params=-"},
        {R"({"jsonrpc":"2.0","id":"a","method":"x","params":[1],"extra":true})", "2.0 x id=\"a\" params=[1]"},
        {R"({"jsonrpc":"2.1","id":{"k":[1]},"method":"x","params":"p"})", "2.1 x id={\"k\":[1]} params=\"p\""},
        {R"({"jsonrpc":"2.0","method":"x","id":18446744073709551615})", "2.0 x id=18446744073709551615 params=-"},
        {R"(["2.0",7,"ping",null])", "2.0 ping id=7 params=-"},
        {R"(["2.0",null,"tools/list",{"a":1}])", "2.0 tools/list id=- params={\"a\":1}"},
        {R"(["2.0",7,"ping"])", "unreadable"},
        {R"(["2.0",7,"ping",null,null])", "unreadable"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", "unreadable"},
        {R"({"jsonrpc":"2.0","id":1})", "unreadable"},
        {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", "unreadable"},
        {R"({"id":1,"method":"ping"})", "unreadable"},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", "unreadable"},
        {R"({})", "unreadable"},
        {R"(7)", "unreadable"},
        {R"("ping")", "unreadable"},
        {R"(true)", "unreadable"},
        {R"(null)", "unreadable"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(read(body), expected) << body;
}

TEST(JsonRpc, AnswersAreCompactInTheirMemberOrder) {
    using mcp::JsonRpcResponse;
    // The outer members keep the order jsonrpc, id, then result or error, and an absent id drops
    // its member instead of writing null. Keys inside a result are sorted at each depth, so
    // {"b":1,"a":{"d":2,"c":3}} comes out with a before b and c before d. An id is echoed as it
    // was sent: {"z":1,"a":2} keeps z first.
    const std::pair<JsonRpcResponse, std::string> cases[] = {
        {JsonRpcResponse::success(boost::json::value(7), boost::json::object()), R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {JsonRpcResponse::success(std::nullopt, boost::json::parse(R"({"b":1,"a":{"d":2,"c":3}})")),
         R"({"jsonrpc":"2.0","result":{"a":{"c":3,"d":2},"b":1}})"},
        {JsonRpcResponse::success(boost::json::value("x"), boost::json::value(1.5)), R"({"jsonrpc":"2.0","id":"x","result":1.5})"},
        {JsonRpcResponse::failure(boost::json::parse("[1,{\"z\":1,\"a\":2}]"), -32601, "Method 'x\"' not found."),
         R"({"jsonrpc":"2.0","id":[1,{"z":1,"a":2}],"error":{"code":-32601,"message":"Method 'x\"' not found."}})"},
        {JsonRpcResponse::failure(std::nullopt, -32700, "Parse error."),
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
    };
    for (const auto& [response, expected] : cases) EXPECT_EQ(mcp::response_text(response), expected);
    auto http = mcp::write_rpc_response(cases[0].first);
    EXPECT_EQ(http.status, 200);
}

TEST(JsonRpc, InitializeParams) {
    // Params come as an object or as an array in the order protocolVersion, capabilities,
    // clientInfo, and the client info may itself be an array of name and optional version. An
    // empty array passes for capabilities but [1] and null do not. A client version may be missing
    // or null, never a number. Case 1 is used again below, so its place in the table matters.
    const std::pair<std::string, bool> cases[] = {
        {R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}})", true},
        {R"({"protocolVersion":"1999-01-01","capabilities":{"x":{"y":1}},"clientInfo":{"name":"c"},"extra":1})", true},
        {R"({"protocolVersion":"v","capabilities":{},"clientInfo":{"name":"c","version":null}})", true},
        {R"(["v",{},{"name":"c"}])", true},
        {R"(["v",[],["c","1"]])", true},
        {R"(["v",[],["c"]])", true},
        {R"({"protocolVersion":"v","capabilities":{},"clientInfo":{}})", false},
        {R"({"protocolVersion":"v","capabilities":{},"clientInfo":{"name":"c","version":2}})", false},
        {R"({"protocolVersion":20250326,"capabilities":{},"clientInfo":{"name":"c"}})", false},
        {R"({"protocolVersion":"v","capabilities":null,"clientInfo":{"name":"c"}})", false},
        {R"({"protocolVersion":"v","capabilities":[1],"clientInfo":{"name":"c"}})", false},
        {R"({"protocolVersion":"v","clientInfo":{"name":"c"}})", false},
        {R"({"protocolVersion":"v","capabilities":{}})", false},
        {R"(["v",{}])", false},
        {R"(["v",{},[]])", false},
        {R"(["v",{},["c","1","x"]])", false},
        {R"("v")", false},
        {R"(null)", false},
    };
    for (const auto& [params, ok] : cases) EXPECT_EQ(mcp::is_initialize_params(boost::json::parse(params)), ok) << params;

    // Case 1 asks for protocol version "1999-01-01" and is still accepted; the answer names the
    // server's own version, not the one asked for.
    auto answer = mcp::response_text(mcp::initialize(boost::json::value(1), boost::json::parse(cases[1].first)));
    EXPECT_EQ(
        answer,
        R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"voskarn-mcp","version":"0.3.0"}}})");
    // Missing params are refused with the invalid-params code, and the request's id is still
    // echoed.
    EXPECT_EQ(mcp::response_text(mcp::initialize(boost::json::value("k"), std::nullopt)),
              R"({"jsonrpc":"2.0","id":"k","error":{"code":-32602,"message":"Invalid initialize params."}})");
}

TEST(ToolResults, Builders) {
    using namespace mcp::tools;
    // The JSON result travels as a string inside "text", sorted before it is quoted, and isError
    // is written only for errors. A missing row, a constraint and an inactive user have their own
    // words; an expired token and a driver error both get the general sentence, so "connection
    // lost" does not appear in the answer.
    const std::pair<ToolResult, std::string> cases[] = {
        {error_result("Not here."), R"({"content":[{"text":"Not here.","type":"text"}],"isError":true})"},
        {text_result("{\"b\":1}"), R"({"content":[{"text":"{\"b\":1}","type":"text"}]})"},
        {json_result(boost::json::parse(R"({"b":[{"y":1,"x":2}],"a":null})")),
         R"({"content":[{"text":"{\"a\":null,\"b\":[{\"x\":2,\"y\":1}]}","type":"text"}]})"},
        {db_error_result(models::DbError::not_found()), R"({"content":[{"text":"Not found.","type":"text"}],"isError":true})"},
        {db_error_result(models::DbError::constraint("unique_user_username")),
         R"({"content":[{"text":"Constraint violation: unique_user_username","type":"text"}],"isError":true})"},
        {db_error_result(models::DbError(models::DbError::Kind::UserInactive)),
         R"({"content":[{"text":"User is inactive.","type":"text"}],"isError":true})"},
        {db_error_result(models::DbError(models::DbError::Kind::ApiTokenExpired)),
         R"({"content":[{"text":"An internal error occurred.","type":"text"}],"isError":true})"},
        {db_error_result(models::DbError::driver(pg::Error{.message = "connection lost"})),
         R"({"content":[{"text":"An internal error occurred.","type":"text"}],"isError":true})"},
    };
    // Each result is wrapped in a response without id so that it passes through the writer used
    // for real answers; the expected text is then just the fixed head, the result and a closing
    // brace.
    for (const auto& [result, expected] : cases)
        EXPECT_EQ(mcp::response_text(mcp::JsonRpcResponse::success(std::nullopt, result.to_json())),
                  R"({"jsonrpc":"2.0","result":)" + expected + "}");
}

TEST(ToolResults, UploadStoreFailuresInTheStoresWordsAndLogged) {
    using mcp::tools::file_upload::upload_error_result;
    // at() throws on an empty content list, so a result without text fails the test instead of
    // reading out of range.
    auto text = [](const mcp::tools::ToolResult& r) { return r.content.at(0).text; };
    {
        vtest::CapturedLog log;
        auto r = upload_error_result(ops::OpError::store(models::DbError::constraint("unique_file_upload_name")));
        EXPECT_EQ(text(r), "constraint violated: unique_file_upload_name");
        EXPECT_TRUE(r.is_error.value_or(false));
        // One log line, made of a fixed head and the same words the caller gets. These words
        // differ from those of db_error_result, which says "Constraint violation:" for the same
        // kind of error.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"error file upload batch tool failed error=constraint violated: unique_file_upload_name"});
    }
    {
        vtest::CapturedLog log;
        EXPECT_EQ(text(upload_error_result(ops::OpError::store(models::DbError::not_found()))), "not found");
        EXPECT_EQ(text(upload_error_result(ops::OpError::store(models::DbError::driver(pg::Error{.message = "connection lost"})))),
                  "connection lost");
        // Two failures, two lines: a missing row is logged as well as a lost connection.
        EXPECT_EQ(log.lines().size(), 2u);
    }
    {
        // A refusal that is no store failure is the operation's own text, not logged here.
        vtest::CapturedLog log;
        auto r = upload_error_result(ops::OpError::invalid(ops::Reason::Unnamed, "An upload group requires at least two files."));
        EXPECT_EQ(text(r), "An upload group requires at least two files.");
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace
