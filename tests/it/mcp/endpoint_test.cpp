// POST /api/v1/mcp over HTTP: the refusals of the HTTP layer, the JSON-RPC framing, bearer authentication,
// initialize, tools/list and tools/call dispatch.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"

namespace {

// Sends HTTP requests to a started server process and compares status, headers and body with the
// expected text, often character for character. In the fixture, call wraps tool params into a
// request, rpc adds the bearer token, and post adds the content type and sends it, so a test
// enters at the layer whose input it wants to spoil. The fixture's tests share one server and one
// database, set up once for the suite. A test that changes the data therefore works on a user of
// its own or puts the change back before it checks anything. The body limit test starts its own
// server, because its limits come from command line options.
constexpr const char* kPath = "/api/v1/mcp";

// Holds the server in a static member because GoogleTest builds a new fixture object for each
// test, while the suite's set-up and tear-down run once with no object at all. Users and tokens
// made here stay for later tests in the suite, so a test should not spoil ann, whose token is the
// default.
class McpEndpoint : public ::testing::Test {
protected:
    // Makes the users first and then bends the stored rows with SQL, as each update finds its row
    // by username. The tests present "tok-" plus the username as the token. Ann is left untouched
    // as the plain working caller.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcpend"});
        for (const char* u : {"ann", "revoked", "expired", "future", "idle", "gone"}) apitest::make_user(*srv, u);
        // A revoked token is still recognised: its caller gets 403, unlike the deleted token of
        // "gone", which gets 401 like one never issued.
        apitest::sql(*srv, "update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'revoked')");
        // The expiry is set by the database's clock one second into the past, so it is already
        // over when the first request arrives and no test has to wait.
        apitest::sql(
            *srv,
            "update api_token set expires_at = now() - interval '1 second' where user_id = (select id from user_ where username = 'expired')");
        // The counterpart of "expired": a token with an expiry still ahead must be accepted, which
        // shows that the time is compared and not merely whether one is set.
        apitest::sql(
            *srv,
            "update api_token set expires_at = now() + interval '1 hour' where user_id = (select id from user_ where username = 'future')");
        // Only the owner is switched off here and the token row stays as it was, so a refusal can
        // come only from the user's own state.
        apitest::sql(*srv, "update user_ set is_active = false where username = 'idle'");
        apitest::sql(*srv, "update api_token set status = 'deleted' where user_id = (select id from user_ where username = 'gone')");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // Takes the headers by value so that it can append the content type to its own copy. An empty
    // content_type adds no such header, which is how a request without one is made. No token is
    // added here, so callers that go straight to post decide on the authorization headers
    // themselves, including none or several.
    static vtest::HttpResponse post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers,
                                    const std::string& content_type = "application/json") {
        vtest::HttpRequest req{.method = "POST", .target = kPath, .headers = std::move(headers), .body = body};
        if (!content_type.empty()) req.headers.push_back({"content-type", content_type});
        return srv->request(req);
    }
    // An empty token leaves the authorization header out altogether, which is not the same as
    // sending the word "Bearer" with nothing after it.
    static vtest::HttpResponse rpc(const std::string& body, const std::string& token = "tok-ann") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty()) headers.push_back({"authorization", "Bearer " + token});
        return post(body, headers);
    }
    // The JSON-RPC result of a tools/call.
    static std::string call(const std::string& params, const std::string& token = "tok-ann") {
        // The params are pasted in as raw text and not built as a JSON value, so a test can send
        // null, an array or a member given twice. The id is fixed at 1, and the expected answers
        // in ToolCallDispatch rely on that.
        auto r = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}", token);
        // Unreadable params and failed tools are reported inside the body, so 200 is expected for
        // them too. EXPECT is used because an ASSERT macro returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpEndpoint::srv = nullptr;

// Gives valid JSON of exactly the depth asked for: nested(2) is "[[]]". With it the parser's limit
// is tested from both sides: 127 levels are parsed and then refused as a JSON-RPC message, 128
// fail in the parser with 400.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(McpEndpoint, Framing) {
    struct Case {
        std::string name;
        std::string body;
        std::string content_type;
        // Whether ann's token is sent. Rows without it show which checks come before
        // authentication.
        bool token;
        int status;
        std::string type;    // content type of the answer; empty: none
        std::string answer;  // the whole body, or its start when it ends with "..."
    };
    const std::string plain = "text/plain; charset=utf-8";
    const std::string json = "application/json";
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    // The rows follow the order of the checks. Wrong content types (415) and unparsable text (400)
    // are answered in plain text. JSON that is no request gets -32700 without an id, and a wrong
    // version gets -32600 with the id. "null" and version 2.1 get those answers without a token,
    // so both checks precede authentication, while a ping without one gets 401. A null id counts
    // as no id and gives an empty 202, but 0 and false are real ids and are echoed.
    const Case cases[] = {
        {"text content type", ping, "text/plain", true, 415, plain, "Expected request with `Content-Type: application/json`"},
        {"no content type", ping, "", true, 415, plain, "Expected request with `Content-Type: application/json`"},
        {"charset parameter", ping, "application/json; charset=utf-8", true, 200, json, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"json suffix", ping, "application/vnd.agent+json", true, 200, json, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"empty body", "", json, true, 400, plain, "Failed to parse the request body as JSON: ..."},
        {"text after the value", ping + " x", json, true, 400, plain, "Failed to parse the request body as JSON: ..."},
        {"127 levels", nested(127), json, true, 200, json, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"128 levels", nested(128), json, true, 400, plain, "Failed to parse the request body as JSON: ..."},
        {"a number", "7", json, true, 200, json, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"null", "null", json, false, 200, json, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"no method", R"({"jsonrpc":"2.0","id":1})", json, true, 200, json,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"version as number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"a batch", "[" + ping + "," + ping + "]", json, true, 200, json,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"array form", R"(["2.0",7,"ping",null])", json, true, 200, json, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"version 2.1 without credentials", R"({"jsonrpc":"2.1","id":3,"method":"ping"})", json, false, 200, json,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version."}})"},
        {"version with a blank", R"({"jsonrpc":"2.0 ","id":"q","method":"ping"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"Invalid JSON-RPC version."}})"},
        {"ping without id", R"({"jsonrpc":"2.0","method":"ping"})", json, true, 202, "", ""},
        {"ping with null id", R"({"jsonrpc":"2.0","id":null,"method":"ping","params":[1]})", json, true, 202, "", ""},
        {"array form with a null id", R"(["2.0",null,"ping",null])", json, true, 202, "", ""},
        {"unknown method without id", R"({"jsonrpc":"2.0","method":"nope"})", json, true, 202, "", ""},
        {"id zero", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", json, true, 200, json, R"({"jsonrpc":"2.0","id":0,"result":{}})"},
        {"id false", R"({"jsonrpc":"2.0","id":false,"method":"ping"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":false,"result":{}})"},
        {"string id", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
        {"object id", R"({"jsonrpc":"2.0","id":{"n":[1,2.5]},"method":"ping"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":{"n":[1,2.5]},"result":{}})"},
        {"ping without credentials", ping, json, false, 401, json,
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Authentication required. Provide a Bearer token."}})"},
        {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json, true, 202, "", ""},
        // Sent with an id it is still not answered, and neither its id nor its params are read.
        {"initialized with an id", R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", json, true, 204, "", ""},
        {"initialized with an id and a member twice in its params",
         R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized","params":{"_meta":{"a":1,"a":2}}})", json, true, 204, "", ""},
        {"initialized with a null id", R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})", json, true, 202, "", ""},
        {"initialized without credentials", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json, false, 401, json,
         "{\"jsonrpc\":\"2.0\",\"error\"..."},
        {"another notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", json, true, 202, "", ""},
        {"another notification with an id", R"({"jsonrpc":"2.0","id":"c","method":"notifications/cancelled"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":"c","error":{"code":-32601,"message":"Method 'notifications/cancelled' not found."}})"},
        {"a response to the server", R"({"jsonrpc":"2.0","id":9,"result":{}})", json, true, 202, "", ""},
        {"an error response to the server", R"({"jsonrpc":"2.0","id":9,"error":{"code":-1,"message":"no"}})", json, true, 202, "", ""},
        {"a response without credentials", R"({"jsonrpc":"2.0","id":9,"result":{}})", json, false, 401, json,
         "{\"jsonrpc\":\"2.0\",\"error\"..."},
        {"method in capitals", R"({"jsonrpc":"2.0","id":2,"method":"PING"})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method 'PING' not found."}})"},
        {"method given twice", R"({"jsonrpc":"2.0","id":5,"method":"nope","method":"ping","extra":{}})", json, true, 200, json,
         R"({"jsonrpc":"2.0","id":5,"result":{}})"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure below, since the loop would otherwise report the
        // same source line for every row.
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.token) headers.push_back({"authorization", "Bearer tok-ann"});
        auto r = post(c.body, headers, c.content_type);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A missing header is read as the empty string, so rows with an empty type check that an
        // answer without a body names no content type.
        EXPECT_EQ(r.header("content-type").value_or(""), c.type);
        // Cuts off the three dots and searches backwards from position 0, so the text can match
        // only at the very start of the body. The parser's own words after the colon are thus left
        // open, while a row without the dots must match in full.
        if (c.answer.ends_with("...")) {
            EXPECT_EQ(r.body.rfind(c.answer.substr(0, c.answer.size() - 3), 0), 0u) << r.body;
        } else {
            EXPECT_EQ(r.body, c.answer);
        }
    }
}

TEST_F(McpEndpoint, BearerAuthentication) {
    struct Case {
        // A list, because a request may carry the header more than once. The last two rows of the
        // table send a good and a bad token in both orders, and the first value decides. An empty
        // list sends no header.
        std::vector<std::string> authorization;  // header values in order
        int status;
        std::string message;  // empty: accepted
    };
    // The three messages mark three stages: no usable Bearer value was sent, the token is not
    // known, or the token is known but it or its owner may not be used. The first two go with 401,
    // the third with 403.
    const std::string required = "Authentication required. Provide a Bearer token.";
    const std::string invalid = "Invalid API token.";
    const std::string inactive = "API token user is invalid or inactive.";
    // The scheme must be written "Bearer" and be followed by a blank: lower case or a tab counts
    // as no token at all. With two blanks the value does pass as a token, but as an unknown one,
    // hence the other message. Tokens are case sensitive. The literal with \x80 is split in two
    // because a hex escape takes in all hex digits after it and would swallow the "a" of "ann".
    const Case cases[] = {
        {{}, 401, required},
        {{"Basic dG9rLWFubjp0b2stYW5u"}, 401, required},
        {{"bearer tok-ann"}, 401, required},
        {{"Bearer\ttok-ann"}, 401, required},
        {{"Bearer"}, 401, required},
        {{"Bearer tok-\x80"
          "ann"},
         401,
         required},
        // The HTTP layer drops blanks at the end of a header value, so "Bearer " arrives as the word alone.
        {{"Bearer "}, 401, required},
        {{"Bearer  tok-ann"}, 401, invalid},
        {{"Bearer TOK-ANN"}, 401, invalid},
        {{"Bearer tok-gone"}, 401, invalid},
        {{"Bearer tok-revoked"}, 403, inactive},
        {{"Bearer tok-expired"}, 403, inactive},
        {{"Bearer tok-idle"}, 403, inactive},
        {{"Bearer tok-future"}, 200, ""},
        {{"Bearer tok-ann"}, 200, ""},
        {{"Bearer nope", "Bearer tok-ann"}, 401, invalid},
        {{"Bearer tok-ann", "Bearer nope"}, 200, ""},
    };
    // A ping, and tool calls whose token the write's own unit of work judges: one that gets as far as its
    // repository (there is none) and ones refused before it (no arguments, bad params, an unknown tool). A bad
    // token is refused alike in each, ahead of the rest.
    const std::vector<std::string> bodies{
        R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create_reply","arguments":{"repo":"ann/none","thread_number":1,"kind":"comment","body":"x"}}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create_reply"}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"update_reply","arguments":{"repo":"ann/none","thread_number":1,"reply_number":1,"body":"x"}}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create_reply","arguments":{"repo":"ann/none","thread_number":1,"kind":"nope","body":"x"}}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"no_such_tool"}})",
    };
    // Every body is sent with every header row, so a refusal that depended on the method, the tool
    // or its arguments would show up as a difference between bodies.
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.authorization.empty() ? "(none)" : c.authorization[0]);
            std::vector<std::pair<std::string, std::string>> headers;
            for (const auto& v : c.authorization) headers.push_back({"authorization", v});
            auto r = post(body, headers);
            EXPECT_EQ(r.status, c.status) << r.body;
            EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
            // A missing or unknown token is challenged; a known one of a user who may not call is not.
            EXPECT_EQ(r.header("www-authenticate"), c.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt) << r.body;
            // For accepted tokens only the ping has a fixed answer. The tool calls are compared up
            // to "result":{ because their outcome, here an error of the tool, is not the point: a
            // result with id 7 proves that the call got past authentication.
            if (c.message.empty()) {
                if (body == bodies[0]) EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
                else EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","id":7,"result":{)", 0), 0u) << r.body;
            } else {
                // The request's id never comes back on a refusal.
                EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")" + c.message + R"("}})");
            }
        }
    }
    // A revoked token stops working at the next request.
    apitest::make_user(*srv, "late");
    // The token must first be seen to work, or the 403 after the update would prove nothing.
    // Together the two calls show that an earlier acceptance is not remembered. The user "late"
    // belongs to this test alone, so revoking its token disturbs no other.
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "tok-late").status, 200);
    apitest::sql(*srv, "update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'late')");
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "tok-late").status, 403);
}

TEST_F(McpEndpoint, OriginOfAnotherSiteIsRefusedBeforeAnythingElse) {
    // The server listens on loopback with the base URL http://127.0.0.1/: its own origin and loopback pages pass.
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    struct Case {
        std::string origin;
        int status;
    };
    const Case cases[] = {
        {"http://127.0.0.1", 200},
        {"http://localhost:5173", 200},
        {"http://[::1]:8080", 200},
        {"https://evil.example", 403},
        {"http://127.0.0.1.evil.example", 403},
        {"null", 403},
        {"http://127.0.0.1/path", 403},
        {"file://", 403},
    };
    // Carries no id although the ping has id 7, as the refusal comes before the message is read.
    const std::string refused = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Origin not allowed."}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto r = post(ping, {{"authorization", "Bearer tok-ann"}, {"origin", c.origin}});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body, refused);
            EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
        }
    }
    // Refused before the credentials and the body are looked at, and on the event stream too.
    auto anonymous = post("not json", {{"origin", "https://evil.example"}});
    // This request has three things wrong: the origin, the missing token and a body that is not
    // JSON. Alone, the other two would give 401 and 400, so 403 shows which check comes first.
    EXPECT_EQ(anonymous.status, 403) << anonymous.body;
    EXPECT_EQ(anonymous.body, refused);
    auto stream = srv->get(kPath, {{"authorization", "Bearer tok-ann"}, {"origin", "https://evil.example"}});
    EXPECT_EQ(stream.status, 403) << stream.body;
    EXPECT_EQ(stream.body, refused);
}

TEST_F(McpEndpoint, InitializeAndToolList) {
    // Both requests below get this same text though they ask for protocol versions 2024-11-05 and
    // 2099-01-01: the server names its own version and does not echo the client's.
    const std::string answer =
        R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"voskarn-mcp","version":"0.3.0"}}})";
    auto init = rpc(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"roots":{}},"clientInfo":{"name":"t"}}})");
    EXPECT_EQ(init.body, answer);
    // Params may also be an array, read in the order protocolVersion, capabilities, clientInfo.
    auto positional = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":["2099-01-01",{},{"name":"t","version":"2"}]})");
    EXPECT_EQ(positional.body, answer);
    // A member given twice anywhere in the params makes them unreadable, also one that nothing reads.
    for (const char* params : {"", R"(,"params":null)", R"(,"params":{"protocolVersion":"x","capabilities":{},"clientInfo":{}})",
                               R"(,"params":{"protocolVersion":"x","protocolVersion":"y","capabilities":{},"clientInfo":{"name":"t"}})",
                               R"(,"params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"t","name":"u"}})",
                               R"(,"params":["x",{},{"name":"t","version":"1","version":"2"}])",
                               R"(,"params":{"protocolVersion":"x","capabilities":{"roots":{},"roots":1},"clientInfo":{"name":"t"}})",
                               R"(,"params":{"protocolVersion":"x","capabilities":{"sampling":{"a":1,"a":2}},"clientInfo":{"name":"t"}})",
                               R"(,"params":{"zz":1,"zz":2,"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"t"}})",
                               R"(,"params":["x",{},{"name":"t","extra":[{"k":1,"k":1}]}])"}) {
        // Each params fragment brings its own leading comma, so the empty one yields a request
        // with no params member at all. The fragment with an empty clientInfo fails for want of a
        // name.
        auto bad = rpc(std::string(R"({"jsonrpc":"2.0","id":9,"method":"initialize")") + params + "}");
        EXPECT_EQ(bad.status, 200);
        EXPECT_EQ(bad.body, R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid initialize params."}})") << params;
    }

    // The methods that read no params refuse a member given twice in them all the same.
    for (const auto& [method, params] :
         std::vector<std::pair<std::string, std::string>>{{"tools/list", R"({"cursor":"a","cursor":"b"})"}, {"ping", R"({"x":1,"x":1})"}}) {
        auto bad = rpc(R"({"jsonrpc":"2.0","id":3,"method":")" + method + R"(","params":)" + params + "}");
        EXPECT_EQ(bad.status, 200);
        EXPECT_EQ(bad.body, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid )" + method + R"( params."}})") << params;
    }
    // The counterpart to the two refusals above: params that ping does not use are fine as long as
    // no member is repeated.
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":1,"y":1}})").body, R"({"jsonrpc":"2.0","id":3,"result":{}})");

    auto listed = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"garbage"}})");
    ASSERT_EQ(listed.status, 200);
    auto tools = boost::json::parse(listed.body).at("result").at("tools").as_array();
    // Stops the test here on a wrong count, as front() and back() below need a list that is not
    // empty. A tool added or removed changes this number, and one placed at either end changes the
    // names below too.
    ASSERT_EQ(tools.size(), 58u);
    EXPECT_EQ(tools.front().at("name"), "get_thread_context");
    EXPECT_EQ(tools.back().at("name"), "update_activity");
    for (const auto& t : tools) {
        std::vector<std::string> keys;
        for (const auto& kv : t.as_object()) keys.emplace_back(kv.key());
        // Comparing vectors checks the order as well as the names. Boost.JSON keeps members in the
        // order they were parsed, so this is the order in which the server wrote them.
        EXPECT_EQ(keys, (std::vector<std::string>{"description", "inputSchema", "name"}));
    }
    EXPECT_NE(
        listed.body.find(
            R"({"description":"Get current site-wide settings. Requires staff access.","inputSchema":{"properties":{},"type":"object"},"name":"get_site_settings"})"),
        std::string::npos);
    // The same answer without params, and without an earlier initialize.
    auto again = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    // Comparing the whole body also shows that the tools come in the same order each time and that
    // the unreadable cursor of the first call had no effect.
    EXPECT_EQ(again.body, listed.body);
}

TEST_F(McpEndpoint, ToolCallDispatch) {
    // Builds the answer of a tool that failed, which is a JSON-RPC result with isError and not a
    // JSON-RPC error. The text is serialized as a JSON value, which adds the quotes and escapes
    // any special characters in it.
    auto error_answer = [](const std::string& text) {
        return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)" + boost::json::serialize(boost::json::value(text)) +
               R"(,"type":"text"}],"isError":true}})";
    };
    const std::string invalid = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid tools/call params."}})";
    // Params that do not form a call get the protocol error, and once a tool is named the fault is
    // reported as that tool's result. Repeated arguments are found first: create_reply with "deep"
    // given twice is told of that and not of its missing repo. Tool names must match exactly, in
    // case and blanks. Null or absent arguments are "Missing arguments.", while a string in their
    // place, or a repo of 5, counts as a missing repo.
    const std::pair<std::string, std::string> cases[] = {
        {"null", invalid},
        {R"("get_thread_context")", invalid},
        {R"({"arguments":{}})", invalid},
        {R"({"name":5})", invalid},
        {"[]", invalid},
        {R"(["get_thread_context",{},1])", invalid},
        {R"([7])", invalid},
        // A member given twice outside the arguments is unreadable, whichever value would win, also one the
        // call ignores: no tool runs.
        {R"({"name":"get_thread_context","name":"nope"})", invalid},
        {R"({"name":"nope","name":"get_thread_context","arguments":{}})", invalid},
        {R"({"name":"get_thread_context","arguments":{},"arguments":null})", invalid},
        {R"({"name":"get_thread_context","other":1,"other":2})", invalid},
        {R"({"name":"get_repo","arguments":{"repo":"ann/notes"},"_meta":{"progressToken":1,"progressToken":2}})", invalid},
        // Two values of one argument, at any depth, are two readings of the call: the tool's argument error.
        {R"({"name":"update_thread","arguments":{"repo":1,"repo":2}})", error_answer("Invalid arguments: duplicate field `repo`.")},
        {R"({"name":"get_repo","arguments":{"repo":"ann/notes","repo":"ann/other"}})",
         error_answer("Invalid arguments: duplicate field `repo`.")},
        {R"(["update_thread",{"repo":"ann/notes","repo":"ann/notes"}])", error_answer("Invalid arguments: duplicate field `repo`.")},
        {R"({"name":"create_reply","arguments":{"repo":"ann/notes","thread_number":1,"body":"a","links":[{"kind":"path","target":"a","target":"b"}]}})",
         error_answer("Invalid arguments: duplicate field `target`.")},
        {R"({"name":"create_reply","arguments":{"x":{"y":{"z":{"deep":1,"deep":2}}}}})",
         error_answer("Invalid arguments: duplicate field `deep`.")},
        {R"({"name":"Get_thread_context"})", error_answer("Unknown tool 'Get_thread_context'.")},
        {R"({"name":" get_thread_context"})", error_answer("Unknown tool ' get_thread_context'.")},
        {R"({"name":""})", error_answer("Unknown tool ''.")},
        {R"({"name":"update_thread","arguments":{}})", error_answer("Missing required parameter 'repo'.")},
        {R"(["get_thread_context"])", error_answer("Missing arguments.")},
        {R"({"name":"get_thread_context","arguments":null,"other":1})", error_answer("Missing arguments.")},
        {R"(["get_thread_context",{"repo":5}])", error_answer("Missing required parameter 'repo'.")},
        {R"({"name":"get_thread_context","arguments":"ann/notes"})", error_answer("Missing required parameter 'repo'.")},
    };
    for (const auto& [params, expected] : cases) EXPECT_EQ(call(params), expected) << params;
    auto absent = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
    EXPECT_EQ(absent.body, invalid);
    // The request's own members take the later value; params given twice are the later params.
    auto twice = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","name":"y"},"params":{"name":""}})");
    // The first params repeat "name" and would be refused by themselves, yet the answer concerns
    // only the empty name of the second. Params that lose to later ones are not examined.
    EXPECT_EQ(twice.body, error_answer("Unknown tool ''."));
    auto positional = rpc(R"(["2.0",1,"tools/call",{"name":"a","name":"b"}])");
    EXPECT_EQ(positional.body, invalid);
}

}  // namespace

namespace {

// The body limit of the endpoint is the larger upload limit plus 1 MiB, as file contents travel in tool
// arguments; with both upload limits at one byte it is 1 MiB and one byte. Only the tools that carry files take
// more than 1 MiB.
TEST(McpBodyLimit, ABodyOfTheLimitIsReadAndOneByteMoreIsRefused) {
    // With both upload limits at one byte, the endpoint's limit lies just one byte above the 1 MiB
    // of the other tools, so a few requests of about 1 MiB reach both borders.
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--uploads-max-size", "1", "--uploads-max-group-size", "1"}, .tag = "mcplimit"});
    apitest::make_user(srv, "ann");
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string upload =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file_upload","arguments":{"repo":"ann/none","filename":"f","content_base64":""}}})";
    // 1024 * 1024 + 1 = 1048577 bytes.
    const std::size_t limit = 1024 * 1024 + 1;
    // Pads the call with blanks at its end to exactly the size asked for. JSON allows white space
    // after the value, so the meaning stays the same and only the length counts. The size must not
    // be below the call's own length, as the unsigned subtraction would wrap round to a huge
    // count.
    auto send = [&](const std::string& call, std::size_t size) {
        return srv.request(vtest::HttpRequest{.method = "POST",
                                              .target = "/api/v1/mcp",
                                              .headers = {{"authorization", "Bearer tok-ann"}, {"content-type", "application/json"}},
                                              .body = call + std::string(size - call.size(), ' ')});
    };
    struct Case {
        // Points at one of the two strings above, so the loop can tell by address whether the row
        // is the ping.
        const std::string* call;
        std::size_t size;
        int status;
    };
    // In bytes: the ping passes at 1048576 and is refused at 1048577, though the endpoint as a
    // whole would take that much. The upload passes at 1048577 and is refused at 1048578.
    const Case cases[] = {{&ping, limit - 1, 200}, {&ping, limit, 413}, {&upload, limit, 200}, {&upload, limit + 1, 413}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call->substr(0, 60) + " " + std::to_string(c.size));
        auto answer = send(*c.call, c.size);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // Both limits are reported with the same text, so the answer does not tell which of them
        // was exceeded.
        if (c.status == 413) { EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded"); }
        if (c.call == &ping && c.status == 200) { EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":1,"result":{}})"); }
    }
}

}  // namespace

namespace {

// The store failing while a caller's token or its owner is read says nothing of the caller: the endpoint
// answers the server's failure, 500 with the JSON-RPC internal error, never a refusal of the token; it logs
// nothing, and the same request is answered once the store is back.
TEST_F(McpEndpoint, AStoreThatFailsWhileTheTokenIsReadIsTheServersFailureNeverARefusal) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    // Authentication reads the token's row and its owner's row. Taking away one table at a time
    // makes each of the two reads fail in turn.
    for (const char* table : {"api_token", "user_"}) {
        SCOPED_TRACE(table);
        // Remembers how much the server has printed so far, so that output from earlier tests is
        // not searched below.
        const std::size_t log_from = srv->output().size();
        // A renamed table makes the server's queries on it fail while its rows are kept, so
        // renaming it back restores everything.
        apitest::sql(*srv, std::string("alter table ") + table + " rename to " + table + "_away");
        auto failed = rpc(body);
        // Comes before the checks so that the store is whole again whatever they find. The other
        // tests use the same database, and the last request of this loop needs the table too.
        apitest::sql(*srv, std::string("alter table ") + table + "_away rename to " + table);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error."}})");
        // The challenge belongs to a 401. Here it would tell the client to look for another token
        // when its own is good.
        EXPECT_FALSE(failed.header("www-authenticate").has_value());
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
        // The same token works at once without a restart, so the failed read was not kept as a
        // verdict on it.
        EXPECT_EQ(rpc(body).status, 200);
    }
}

}  // namespace
