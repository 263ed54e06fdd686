// Which `Origin` the MCP endpoint accepts: its base and API base URL's origins, loopback pages only while
// the server listens on loopback, and no header at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "http/headers.hpp"
#include "mcp/auth.hpp"

namespace {

core::state::AppState state_of(bool loopback) {
    core::state::AppState s;
    EXPECT_TRUE(s.set_base_url("https://forge.example/code/"));
    EXPECT_TRUE(s.set_api_base_url("https://api.forge.example:8443/v/"));
    s.listens_on_loopback = loopback;
    return s;
}

// 0 when the request passes, else the status of the refusal.
int answer(const core::state::AppState& s, const std::optional<std::string>& origin) {
    http::Headers headers;
    if (origin) headers.set("origin", *origin);
    auto refused = mcp::refuse_foreign_origin(s, headers);
    return refused ? refused->status : 0;
}

TEST(McpOrigin, OnlyThisServersOwnOriginsPass) {
    struct Case {
        std::optional<std::string> origin;
        int public_listener;    // the server listens on a public address
        int loopback_listener;  // the server listens on loopback only
    };
    const Case cases[] = {
        {std::nullopt, 0, 0},
        {"https://forge.example", 0, 0},
        {"HTTPS://Forge.Example:443", 0, 0},
        {"https://api.forge.example:8443", 0, 0},
        {"https://api.forge.example", 403, 403},
        {"http://forge.example", 403, 403},
        {"https://forge.example:444", 403, 403},
        {"https://forge.example.evil.example", 403, 403},
        {"https://evil.example", 403, 403},
        {"https://forge.example/", 403, 403},
        {"https://user@forge.example", 403, 403},
        {"null", 403, 403},
        {"", 403, 403},
        {"http://localhost:5173", 403, 0},
        {"http://127.0.0.1", 403, 0},
        {"https://127.3.2.1:9", 403, 0},
        {"http://[::1]:8080", 403, 0},
        {"ws://localhost", 403, 403},
    };
    const auto open = state_of(false), local = state_of(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("(none)"));
        EXPECT_EQ(answer(open, c.origin), c.public_listener);
        EXPECT_EQ(answer(local, c.origin), c.loopback_listener);
    }
}

TEST(McpOrigin, RefusalIsAJsonRpcErrorWithoutId) {
    http::Headers headers;
    headers.set("origin", "https://evil.example");
    auto refused = mcp::refuse_foreign_origin(state_of(true), headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Origin not allowed."}})");
    EXPECT_FALSE(refused->headers.get("www-authenticate"));
}

}  // namespace
