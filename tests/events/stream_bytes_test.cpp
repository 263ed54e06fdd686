// The bytes of event-stream messages.
#include <gtest/gtest.h>

#include "events/streaming.hpp"

namespace {

using namespace events_server::streaming;
using namespace std::chrono;

// A CR and an LF in the payload each end a data line on their own and stay in the output
// unchanged, so a CR LF pair leaves an empty data line between its halves. A trailing newline
// likewise adds one empty data line, while an empty payload gets no data line at all, just id and
// event.
TEST(StreamBytes, EventMessages) {
    struct Case {
        const char* id;
        const char* data;
        const char* want;
    };
    const Case cases[] = {
        {"42", "{\"id\":42}", "id: 42\nevent: pull-created\ndata: {\"id\":42}\n\n"},
        {"42", "<a>\n<b>\n<c>", "id: 42\nevent: pull-created\ndata: <a>\ndata: <b>\ndata: <c>\n\n"},
        {"42", "<a>\n<b>\n<c>\n", "id: 42\nevent: pull-created\ndata: <a>\ndata: <b>\ndata: <c>\ndata: \n\n"},
        {"42", "<a>\r\n<b>", "id: 42\nevent: pull-created\ndata: <a>\rdata: \ndata: <b>\n\n"},
        {"42", "one\rtwo", "id: 42\nevent: pull-created\ndata: one\rdata: two\n\n"},
        {"42", "", "id: 42\nevent: pull-created\n\n"},
        {"-7", "x", "id: -7\nevent: pull-created\ndata: x\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_message_bytes({c.id, "pull-created", c.data}), c.want) << c.data;
}

TEST(StreamBytes, CommentRetryAndKeepAlive) {
    EXPECT_EQ(comment_message_bytes("ok"), ": ok\n\n");
    EXPECT_EQ(keep_alive_message_bytes(), ": keep-alive\n\n");
    struct Case {
        nanoseconds delay;
        const char* want;
    };
    // Delays are cut to whole milliseconds, not rounded: 1900 microseconds gives 1 and 999 gives
    // 0.
    const Case cases[] = {
        {seconds{3}, "retry: 3000\n\n"},
        {milliseconds{1500}, "retry: 1500\n\n"},
        {seconds{2} + milliseconds{5}, "retry: 2005\n\n"},
        {milliseconds{250}, "retry: 250\n\n"},
        {seconds{0}, "retry: 0\n\n"},
        {microseconds{1900}, "retry: 1\n\n"},
        {microseconds{999}, "retry: 0\n\n"},
    };
    // A failure prints the delay in nanoseconds, the unit Case converts every duration to.
    for (const auto& c : cases) EXPECT_EQ(retry_message_bytes(c.delay), c.want) << c.delay.count();
}

TEST(StreamBytes, LiveEnvelopePicksOnePayload) {
    core::TailEventEnvelope env{-3, "thread-created", {"repo:1"}, "{\"id\":-3}", "<p>\nhi</p>"};
    auto json = stream_message(env, false);
    EXPECT_EQ(json.id, "-3");
    EXPECT_EQ(json.event, "thread-created");
    EXPECT_EQ(json.data, "{\"id\":-3}");
    EXPECT_EQ(stream_message(env, true).data, "<p>\nhi</p>");
    // With the HTML payload empty, asking for HTML does not fall back to the JSON: the message
    // keeps its id and event and carries no data line.
    env.html_payload.clear();
    EXPECT_EQ(event_message_bytes(stream_message(env, true)), "id: -3\nevent: thread-created\n\n");
}

}  // namespace
