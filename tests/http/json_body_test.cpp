// The strict JSON reader: repeated keys in either scope, syntax faults first, trailing text, nesting depth.
#include "http/json_body.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

using http::DuplicateKeys;
using Kind = http::JsonFault::Kind;

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonStrict, RepeatedKeysSyntaxAndDepth) {
    struct Case {
        std::string text;
        DuplicateKeys scope;
        std::optional<Kind> fault;  // none: accepted
        std::string message;        // what the fault's message starts with
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", DuplicateKeys::anywhere, {}, ""},
        {R"({"a":1,"b":2,"a":3})", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `a` at line 1 column 16"},
        {"{\n  \"a\": {\"k\": 1,\n\"k\": 2}}", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `k` at line 3 column "},
        {R"([{"k":1,"k":2}])", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `k`"},
        // An escape that spells the same key is the same key.
        {R"({"a":1,"\u0061":2})", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `a`"},
        // A key split by escapes across the reader's parts is still one key.
        {R"({"ab\n":1,"ab\u000a":2})", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `ab\n`"},
        {R"({"a":{"x":1},"b":[{"y":1,"y":2}]})", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `y`"},
        {R"({"links":[{"url":"a","url":"b"}]})", DuplicateKeys::anywhere, Kind::duplicate_key, "duplicate field `url` at line 1 column 26"},
        // Later values replace earlier ones at every depth, and the depth limit still holds.
        {R"({"a":1,"b":{"k":1,"k":[2]},"a":3})", DuplicateKeys::last_wins, {}, ""},
        {R"({"a":1,"a":2,)", DuplicateKeys::last_wins, Kind::syntax, ""},
        {nested_arrays(127), DuplicateKeys::last_wins, {}, ""},
        {nested_arrays(128), DuplicateKeys::last_wins, Kind::syntax, ""},
        // A broken text is a syntax fault even when a repeated key comes first.
        {R"({"a":1,"a":2,)", DuplicateKeys::anywhere, Kind::syntax, ""},
        {R"({"a":1} x)", DuplicateKeys::anywhere, Kind::syntax, ""},
        {"{\"a\":1} \n\t", DuplicateKeys::anywhere, {}, ""},
        {"", DuplicateKeys::anywhere, Kind::syntax, ""},
        {nested_arrays(127), DuplicateKeys::anywhere, {}, ""},
        {nested_arrays(128), DuplicateKeys::anywhere, Kind::syntax, ""},
        // Numbers a double cannot hold would come out as infinity or NaN, which is no JSON (found by fuzzing).
        {"[1e308, -2.5e-300, 0e0]", DuplicateKeys::anywhere, {}, ""},
        {"1e400", DuplicateKeys::anywhere, Kind::syntax, ""},
        {R"({"a":[-1E999]})", DuplicateKeys::anywhere, Kind::syntax, ""},
        {"0E1111", DuplicateKeys::last_wins, Kind::syntax, ""},
    };
    for (const auto& c : cases) {
        auto v = http::parse_json_strict(c.text, c.scope);
        if (!c.fault) {
            ASSERT_TRUE(v) << c.text << " -> " << v.error().message;
            // The value built in the checking pass is the whole document.
            EXPECT_EQ(boost::json::serialize(*v), boost::json::serialize(boost::json::parse(c.text, {}, {.max_depth = 127})));
            continue;
        }
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().kind, *c.fault) << c.text << " -> " << v.error().message;
        EXPECT_EQ(v.error().message.rfind(c.message, 0), 0u) << c.text << " -> " << v.error().message;
        EXPECT_NE(v.error().message.find(" at line "), std::string::npos) << v.error().message;
    }
}

TEST(JsonStrict, LastValueOfARepeatedKeyIsKept) {
    auto v = http::parse_json_strict(R"({"method":"a","x":{"k":1,"k":2},"method":"b"})", DuplicateKeys::last_wins);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->as_object().size(), 2u);
    EXPECT_EQ(v->at("method"), "b");
    EXPECT_EQ(boost::json::serialize(v->at("x")), R"({"k":2})");
}

TEST(JsonStrict, FaultsBecomeTheFrameRefusals) {
    auto syntax = http::json_fault_rejection({Kind::syntax, "x"});
    EXPECT_EQ(syntax.status, 400);
    EXPECT_EQ(syntax.message, "Failed to parse the request body as JSON: x");
    auto dup = http::json_fault_rejection({Kind::duplicate_key, "duplicate field `a` at line 1 column 9"});
    EXPECT_EQ(dup.status, 422);
    EXPECT_EQ(dup.message, "Failed to deserialize the JSON body into the target type: duplicate field `a` at line 1 column 9");
}

TEST(JsonStrict, ContentTypes) {
    for (const char* ok : {"application/json", "Application/JSON; charset=utf-8", " application/json ", "application/problem+json"})
        EXPECT_TRUE(http::is_json_content_type(ok)) << ok;
    for (const char* bad : {"text/plain", "application/jsonx", "text/x+json", "application/+json", "", "json"})
        EXPECT_FALSE(http::is_json_content_type(bad)) << bad;
}

}  // namespace
