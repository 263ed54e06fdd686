// The JSON body read piece by piece: the same values and refusals as the whole-text reader whatever the pieces,
// the start of a document seen before its end, and the read stopping where its caller stops.
#include "http/json_stream.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "http/json_body.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;

// A body handed out at most `piece` bytes per read, as a socket would.
class PieceBody final : public http::RequestBodySource {
public:
    PieceBody(std::string text, std::size_t piece, bool declared) : text_(std::move(text)), piece_(piece), declared_(declared) {}
    asio::awaitable<std::expected<std::size_t, http::BodyError>> read_some(std::span<char> out) override {
        // Each read gives the least of the caller's room, the piece size and what is left, so a
        // text of 10 bytes in pieces of 7 comes as 7, 3 and then 0. That 0 is how the end of the
        // body is told, so `piece` must be at least 1 or the body would seem empty.
        const std::size_t n = std::min({out.size(), piece_, text_.size() - at_});
        std::copy_n(text_.data() + at_, n, out.data());
        at_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> content_length() const override {
        // Without a declared length the reader can learn the end only from the empty read. When
        // declared, the length is that of the whole text, however much was already handed out.
        if (!declared_) return std::nullopt;
        return text_.size();
    }
    std::size_t handed_out() const { return at_; }

private:
    std::string text_;
    // `at_` is the offset of the next byte to hand out. It grows only by what `read_some` copied
    // and so never passes the text's size, which keeps the unsigned subtraction there from
    // wrapping.
    std::size_t piece_, at_ = 0;
    bool declared_;
};

// `read_whole` fills exactly one of the two: the value when the document was read to its end, the
// refusal when a read failed.
struct Outcome {
    std::optional<std::string> value;  // serialized
    std::optional<http::Rejection> refused;
};

// The request is held by reference across suspensions, so it must outlive the coroutine;
// `read_in_pieces` sees to that by blocking until it is done.
asio::awaitable<Outcome> read_whole(http::Request& req) {
    http::JsonBodyReader reader(req);
    for (;;) {
        auto more = co_await reader.read_more();
        if (!more) co_return Outcome{std::nullopt, more.error()};
        // False means that the document is complete, and only then is the value taken from the
        // reader.
        if (!*more) break;
    }
    co_return Outcome{boost::json::serialize(reader.take()), std::nullopt};
}

Outcome read_in_pieces(const std::string& text, std::size_t piece, bool declared) {
    runtime::Runtime rt(1, 1);
    http::Request req(http::Method::Post, "POST", "/", {});
    req.set_body_source(std::make_shared<PieceBody>(text, piece, declared));
    req.set_body_limit(std::nullopt);
    return rt.block_on(read_whole(req));
}

TEST(JsonBodyReader, AgreesWithTheWholeTextReaderWhateverThePieces) {
    // Longer than the largest piece below: at 65536 bytes per read this string takes at least five
    // reads.
    const std::string long_text(300000, 'q');
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":[1,2.5,true,null,"s"]}}})",
        "[\"\\u00e9\\n\\\"\", {\"k\": {\"k\": [[], {}]}}, -0, 1e3, 18446744073709551615, -9223372036854775808]",
        R"({"a":1,"b":{"k":1,"k":[2]},"a":3})",  // later values win
        "{\"big\":\"" + long_text + "\",\"after\":1}",
        "  {\"a\":1} \n\t",
        "{\"a\":1}\n{\"b\":2}",
        "{\n\"a\": [1,\n 2,\n x]}",
        R"({"a":"\u0000"})",
        R"({"\u0000":1})",
        "[1e400]",
        "{\"a\":",
        "",
        std::string(128, '[') + std::string(128, ']'),
        std::string(127, '[') + std::string(127, ']'),
    };
    for (const auto& text : texts) {
        // The expected outcome is computed, not listed, so a text added above needs no verdict
        // beside it. Later duplicates must win here as they do in the reader read piece by piece,
        // or the text with two "a" keys would differ.
        const auto whole = http::parse_json_strict(text, http::DuplicateKeys::last_wins);
        // Pieces of 1 cut inside every escape, number and literal, pieces of 7 cut at shifting
        // places, and 65536 can hold each text but the long one in a single read.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            for (bool declared : {true, false}) {
                SCOPED_TRACE(text.substr(0, 80) + " piece " + std::to_string(piece) + (declared ? " declared" : ""));
                const auto got = read_in_pieces(text, piece, declared);
                if (whole) {
                    // The message is evaluated only when the assertion fails, and then `refused`
                    // is the member that is set.
                    ASSERT_TRUE(got.value) << got.refused->message;
                    EXPECT_EQ(*got.value, boost::json::serialize(*whole));
                } else {
                    ASSERT_TRUE(got.refused);
                    EXPECT_EQ(got.refused->status, 400);
                    EXPECT_EQ(got.refused->message, http::json_fault_rejection(whole.error()).message);
                }
            }
        }
    }
}

// The path is taken by value so that the coroutine owns it while suspended. It holds one or two
// steps, an array position being written as its decimal text, such as "3".
asio::awaitable<std::pair<std::optional<std::string>, std::size_t>> method_then_stop(http::Request& req, std::vector<std::string> path) {
    http::JsonBodyReader reader(req);
    for (;;) {
        auto more = co_await reader.read_more();
        // A refusal or the document's end is checked before the lookup, so a string must be found
        // while more is still to come.
        if (!more || !*more) co_return std::pair{std::optional<std::string>(), reader.bytes_read()};
        std::optional<std::string_view> found;
        if (path.size() == 1) found = reader.string_at({path[0]});
        else found = reader.string_at({path[0], path[1]});
        // `found` is only a view and the reader ends with this coroutine, so the text is copied
        // before returning.
        if (found) co_return std::pair{std::optional<std::string>(*found), reader.bytes_read()};
    }
}

// What the start of a large document names is known once that start was read, long before the rest is.
TEST(JsonBodyReader, TheStartIsKnownBeforeTheRestIsRead) {
    // 4 MiB is 64 pieces of 65536 bytes, so a reader that had to see the whole pad would be far
    // over the bound checked below.
    const std::string pad(4 * 1024 * 1024, 'x');
    struct Case {
        std::string text;
        std::vector<std::string> path;
        std::string found;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"tools/list","params":{"pad":")" + pad + "\"}}", {"method"}, "tools/list"},
        {R"({"params":{"name":"get_diff","arguments":{"pad":")" + pad + "\"}},\"method\":\"tools/call\"}", {"params", "name"}, "get_diff"},
        {R"(["2.0",1,"tools/call",["create_file_upload",{"pad":")" + pad + "\"}]]", {"3", "0"}, "create_file_upload"},
        {R"(["2.0",1,"ping",{"pad":")" + pad + "\"}]", {"2"}, "ping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        runtime::Runtime rt(1, 1);
        http::Request req(http::Method::Post, "POST", "/", {});
        auto body = std::make_shared<PieceBody>(c.text, 65536, true);
        req.set_body_source(body);
        req.set_body_limit(std::nullopt);
        auto [found, read] = rt.block_on(method_then_stop(req, c.path));
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, c.found);
        EXPECT_LE(read, 65536u);
        // The source's own count must equal the reader's: nothing was fetched ahead and left
        // uncounted.
        EXPECT_EQ(body->handed_out(), read);
    }
}

// A string longer than the reader keeps, or deeper than two levels, is not handed out as a start.
TEST(JsonBodyReader, KeepsOnlyShortStringsNearTheTop) {
    runtime::Runtime rt(1, 1);
    http::Request req(http::Method::Post, "POST", "/", {});
    // The deeper "name" comes before the one directly in "params", so a lookup that ignored depth
    // would give "deep" where "top" is expected.
    const std::string text = R"({"method":")" + std::string(300, 'm') + R"(","params":{"a":{"name":"deep"},"name":"top"}})";
    req.set_body_source(std::make_shared<PieceBody>(text, 65536, true));
    req.set_body_limit(std::nullopt);
    // The lambda captures nothing and takes the request as a parameter: captures would live in the
    // lambda object, not in the coroutine's frame.
    auto check = [](http::Request& r) -> asio::awaitable<std::vector<std::optional<std::string>>> {
        http::JsonBodyReader reader(r);
        for (;;) {
            auto more = co_await reader.read_more();
            if (!more || !*more) break;
        }
        std::vector<std::optional<std::string>> out;
        // Looked up after the whole document was read, so an empty result cannot mean "not read
        // yet". "params", "a" is an object, not a string.
        for (auto found : {reader.string_at({"method"}), reader.string_at({"params", "name"}), reader.string_at({"params", "a"})})
            out.push_back(found ? std::optional<std::string>(*found) : std::nullopt);
        co_return out;
    };
    auto found = rt.block_on(check(req));
    EXPECT_FALSE(found[0]);
    EXPECT_EQ(found[1], "top");
    EXPECT_FALSE(found[2]);
}

}  // namespace
