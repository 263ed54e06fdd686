// The head written for an answer held whole, against the library's own serializer of the same answer.
#include "http/answer_head.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

namespace {

namespace bhttp = boost::beast::http;

// What the server wrote before it wrote heads itself: the answer as the library's message, up to its body.
std::string library_head(const http::Response& res, unsigned version, bool keep_alive) {
    // Beast writes a version as ten times the major number plus the minor, so 11 is HTTP/1.1 and
    // 10 is HTTP/1.0.
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    // insert adds a field beside others of the same name where set would replace them, so two
    // Set-Cookie fields both reach the head.
    for (const auto& [k, v] : res.headers.fields()) msg.insert(k, v);
    msg.keep_alive(keep_alive);
    msg.body() = res.body;
    // Takes Content-Length from the body's size, so the body has to be in place before this call.
    msg.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    // Splitting makes the serializer hand out the head apart from the body; without it the first
    // buffers could carry body bytes too and the comparison would fail.
    sr.split(true);
    std::string head;
    boost::system::error_code ec;
    while (!sr.is_header_done()) {
        // The visitor has to consume what it copied: that alone moves the serializer on, and the
        // loop would not end without it.
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            head += boost::beast::buffers_to_string(buffers);
            sr.consume(boost::beast::buffer_bytes(buffers));
        });
        // Returned in place of a head, so a serializer error shows up as a mismatch with its
        // reason in the test's output.
        if (ec) return "error: " + ec.message();
    }
    return head;
}

http::Response answer(int status, std::vector<std::pair<std::string, std::string>> fields, std::string body) {
    http::Response res(status);
    for (auto& [k, v] : fields) res.headers.add(k, std::move(v));
    res.body = std::move(body);
    return res;
}

TEST(AnswerHead, WritesWhatTheLibraryWrites) {
    struct Case {
        http::Response res;
        unsigned version;
        bool keep_alive;
    };
    const std::string json = R"({"uuid":"5f0c","name":"Notes"})";
    // The first four cases cross version with keep-alive, because the Connection field depends on
    // both: HTTP/1.1 names it only to close, HTTP/1.0 only to stay open.
    const Case cases[] = {
        {http::Response::json(200, json), 11, true},
        {http::Response::json(200, json), 11, false},
        {http::Response::json(201, json), 10, true},
        {http::Response::json(200, json), 10, false},
        {http::Response::text(404, ""), 11, true},
        {http::Response::text(422, "Failed to deserialize the JSON body"), 11, true},
        {answer(503, {{"content-type", "text/plain"}, {"retry-after", "5"}}, "busy"), 11, false},
        // Several fields of one name, letters in any case, an empty value, a value with inner spaces.
        {answer(200, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2; Path=/"}, {"X-Empty", ""}, {"vary", "a, b"}}, "x"), 11, true},
        {answer(500, {}, std::string(70000, 'z')), 11, true},
        // Codes the library knows no reason for.
        {answer(299, {{"content-type", "text/plain"}}, "odd"), 11, true},
        {answer(599, {}, "odd"), 11, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.res.status) + " HTTP/" + std::to_string(c.version) + (c.keep_alive ? " kept" : " closed"));
        auto head = http::whole_answer_head(c.res, c.version, c.keep_alive);
        // An empty result means the head was left to the library, so it must be ruled out before
        // the dereference below.
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(*head, library_head(c.res, c.version, c.keep_alive));
    }
}

TEST(AnswerHead, LeavesToTheLibraryWhatItMerges) {
    struct Case {
        http::Response res;
        unsigned version;
    };
    // Three groups have to come back empty: fields that also describe framing or the connection,
    // whatever their case; statuses that carry no body, or lie past 599, which the test above
    // still accepts; and versions other than 10 and 11.
    const Case cases[] = {
        {answer(200, {{"Connection", "upgrade"}}, "x"), 11},
        {answer(200, {{"content-length", "1"}}, "x"), 11},
        {answer(200, {{"Transfer-Encoding", "gzip"}}, "x"), 11},
        {answer(204, {}, ""), 11},
        {answer(304, {}, ""), 11},
        {answer(101, {}, ""), 11},
        {answer(600, {}, "x"), 11},
        {answer(200, {}, "x"), 20},
        {answer(200, {}, "x"), 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.res.status) + " HTTP/" + std::to_string(c.version));
        EXPECT_FALSE(http::whole_answer_head(c.res, c.version, true).has_value());
    }
}

}  // namespace
