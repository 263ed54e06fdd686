// Every tool the endpoint lists is built: called by its name, none answers that it is not available.
#include <gtest/gtest.h>

#include <string>

#include "more_fixture.hpp"

namespace {

TEST(McpCatalogue, EveryListedToolIsBuilt) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "mcpcat"});
    apitest::make_user(srv, "ann");
    auto listed = apitest::call(srv, "POST", "/api/v1/mcp", "tok-ann", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto tools = apitest::json(listed).at("result").at("tools").as_array();
    EXPECT_EQ(tools.size(), 58u);
    std::size_t built = 0;
    for (const auto& t : tools) {
        const std::string name(t.at("name").as_string());
        // Empty arguments: every tool answers a refusal of its own or a result, never the placeholder.
        auto answer = mcpmore::call_tool(srv, name, "{}", "tok-ann");
        const bool placeholder = answer.text == "Tool '" + name + "' is not available on this server yet.";
        EXPECT_FALSE(placeholder) << name;
        ++built;
    }
    EXPECT_EQ(built, tools.size());
}

}  // namespace
