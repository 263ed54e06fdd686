// The shared tool argument readers: what each accepts, and the one answer each gives for everything else.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <string>

#include "mcp/tools/args.hpp"

namespace {

using namespace mcp::tools;

// Table tests feed JSON text to the argument readers and compare one string per case, either the
// accepted value behind "ok:" or the error text. An empty text stands for a call without
// arguments, which reaches the readers as a null pointer and not as an empty object. The error
// path also checks the form of the tool result, so each refused case covers both the wording and
// the error flag.
std::optional<boost::json::value> arguments(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return boost::json::parse(text);
}

// The pointer refers into the caller's optional, so that optional must outlive the reader's use of
// it. The tests keep it in a local variable for this reason.
const boost::json::value* ptr(const std::optional<boost::json::value>& v) { return v ? &*v : nullptr; }

// A refusal must carry the error flag and exactly one content item. These are soft expectations,
// so the empty case is handled separately to avoid indexing into nothing.
std::string error_text(const ToolResult& r) {
    EXPECT_EQ(r.is_error, std::optional<bool>(true));
    EXPECT_EQ(r.content.size(), 1u);
    return r.content.empty() ? "" : r.content[0].text;
}

// "ok:<value>" or the error text.
template <class T, class Show>
std::string outcome(const ArgResult<T>& r, Show show) {
    // The show function runs only on success, so a reader that wrongly accepts a value yields an
    // "ok:" text that cannot match an expected error.
    return r ? "ok:" + show(*r) : error_text(r.error());
}

TEST(ToolArgs, Strings) {
    struct Case {
        std::string args;  // empty: no arguments at all
        bool nonempty;
        std::string expected;
    };
    // Only the empty string separates the two readers; a single space counts as nonempty and is
    // returned untrimmed. Null, other JSON types, a key in different case and arguments that are
    // not an object all get the same answer as a missing key.
    const Case cases[] = {
        {R"({"slug":"review-pull"})", true, "ok:review-pull"},
        {R"({"slug":" "})", true, "ok: "},
        {R"({"slug":""})", true, "Missing required parameter 'slug'."},
        {R"({"slug":""})", false, "ok:"},
        {R"({"slug":null})", false, "Missing required parameter 'slug'."},
        {R"({"slug":7})", false, "Missing required parameter 'slug'."},
        {R"({"slug":["a"]})", true, "Missing required parameter 'slug'."},
        {R"({"slug":{"a":1}})", false, "Missing required parameter 'slug'."},
        {R"({"Slug":"a"})", false, "Missing required parameter 'slug'."},
        {R"(["slug","a"])", false, "Missing required parameter 'slug'."},
        {R"("slug")", true, "Missing required parameter 'slug'."},
        {"", false, "Missing required parameter 'slug'."},
    };
    for (const auto& c : cases) {
        auto args = arguments(c.args);
        auto r = c.nonempty ? required_nonempty_str(ptr(args), "slug") : required_str(ptr(args), "slug");
        EXPECT_EQ(outcome(r, [](std::string_view s) { return std::string(s); }), c.expected) << c.args << " nonempty=" << c.nonempty;
    }
}

TEST(ToolArgs, Uuid) {
    // Upper case, the urn prefix, braces and the form without hyphens all come back as the
    // lower-case hyphenated text. A value that is not a string counts as missing, while a
    // malformed string is quoted in the error with its reason. Groups are numbered from 0, so the
    // short "10b" is group 1, but characters from 1, so the final x is at 36.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"uuid":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", "ok:67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {R"({"uuid":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})", "ok:67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {R"({"uuid":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})", "ok:67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {R"({"uuid":"67e5504410b1426f9247bb680e5fe0c8"})", "ok:67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {R"({})", "Missing required parameter 'uuid'."},
        {R"({"uuid":null})", "Missing required parameter 'uuid'."},
        {R"({"uuid":42})", "Missing required parameter 'uuid'."},
        {R"({"uuid":"67e5504410b1426f9247bb680e5fe0c"})",
         "Invalid uuid '67e5504410b1426f9247bb680e5fe0c': invalid length: expected length 32 for simple format, found 31"},
        {R"({"uuid":"67e55044-10b-426f-9247-bb680e5fe0c8"})",
         "Invalid uuid '67e55044-10b-426f-9247-bb680e5fe0c8': invalid group length in group 1: expected 4, found 3"},
        {R"({"uuid":"67e55044-10b1-426f-9247"})", "Invalid uuid '67e55044-10b1-426f-9247': invalid group count: expected 5, found 4"},
        {R"({"uuid":"67e55044-10b1-426f-9247-bb680e5fe0cx"})",
         "Invalid uuid '67e55044-10b1-426f-9247-bb680e5fe0cx': invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `x` at 36"},
    };
    for (const auto& [args, expected] : cases) {
        auto v = arguments(args);
        // The member is looked up first and the reader gets only the value, so an absent key and
        // an explicit null must lead to the same answer.
        auto r = required_uuid(member(ptr(v), "uuid"));
        EXPECT_EQ(outcome(r, [](const base::uuid::Uuid& u) { return u.to_string(); }), expected) << args;
    }
}

TEST(ToolArgs, RepoAndPullNumber) {
    // The accepted numbers end exactly at the limits of a signed 32-bit integer. 4294967297 is
    // 2^32 + 1, which would become pull 1 if cut to 32 bits. The JSON type matters as well: 2.0 is
    // refused although it is a whole number. The repository is read first, so with both values
    // unusable its name is the one told; an empty repository text is accepted here.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Missing arguments."},
        {R"({"repo":"ann/notes","pull_number":7})", "ok:ann/notes#7"},
        {R"({"repo":"","pull_number":-3})", "ok:#-3"},
        {R"({"repo":"ann/notes","pull_number":2147483647})", "ok:ann/notes#2147483647"},
        {R"({"repo":"ann/notes","pull_number":-2147483648})", "ok:ann/notes#-2147483648"},
        // A number that does not fit is refused, never cut down to another pull's number.
        {R"({"repo":"ann/notes","pull_number":4294967297})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":2147483648})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":-2147483649})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":18446744073709551615})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":2.0})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":"2"})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":true})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes","pull_number":null})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/notes"})", "Missing required parameter 'pull_number'."},
        {R"({"repo":5})", "Missing required parameter 'repo'."},
        {R"([1,2])", "Missing required parameter 'repo'."},
        {R"("ann/notes")", "Missing required parameter 'repo'."},
    };
    for (const auto& [args, expected] : cases) {
        auto v = arguments(args);
        auto r = repo_and_pull_number(ptr(v));
        // Joining both parts with "#" checks them in one comparison, and an empty repository still
        // shows as "#-3".
        EXPECT_EQ(outcome(r, [](const RepoAndPull& p) { return p.repo + "#" + std::to_string(p.pull_number); }), expected) << args;
    }
}

}  // namespace
