/*
 * Checks pkt-line framing in both directions, the choice of protocol v2 from a header value, and
 * the error body built from one ERR packet and a flush. Expected strings are spelled out byte for
 * byte, so a change of framing shows up here.
 */
#include <gtest/gtest.h>

#include "git/protocol/pkt_line.hpp"

using namespace git::protocol;

TEST(PktLine, EncodesLengthIncludingItsOwnDigits) {
    std::string out;
    ASSERT_TRUE(write_text_line(out, "# service=git-upload-pack"));
    EXPECT_EQ(out, "001e# service=git-upload-pack\n");
    out.clear();
    ASSERT_TRUE(encode_pkt_line(out, "ERR ", "unauthorized"));
    EXPECT_EQ(out, "0014ERR unauthorized");
}

TEST(PktLine, RefusesEmptyDataAndOversizedPayloadWithoutAppending) {
    std::string out = "keep";
    EXPECT_FALSE(encode_pkt_line(out, "ERR ", ""));
    // The limit counts prefix and data together: 65516 bytes plus the four length digits make
    // 65520, hex fff0. With "ERR " in front, 65513 is already one byte too many.
    EXPECT_FALSE(encode_pkt_line(out, "", std::string(65517, 'x')));
    EXPECT_FALSE(encode_pkt_line(out, "ERR ", std::string(65513, 'x')));
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(encode_pkt_line(out, "", std::string(65516, 'x')));
    EXPECT_EQ(out.substr(4, 4), "fff0");
}

TEST(PktLine, SplitsSpecialAndDataPackets) {
    // Reads as 0009 with five bytes, the bare markers 0000, 0001 and 0002, then 0006 with the two
    // bytes "0a".
    auto r = split_pkt_lines("0009done\n00000001000200060a");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].payload, "done\n");
    EXPECT_EQ((*r)[1].kind, PacketLine::Kind::Flush);
    EXPECT_EQ((*r)[2].kind, PacketLine::Kind::Delimiter);
    EXPECT_EQ((*r)[3].kind, PacketLine::Kind::ResponseEnd);
    EXPECT_EQ((*r)[4].payload, "0a");
    EXPECT_TRUE(split_pkt_lines("")->empty());
    EXPECT_TRUE(split_pkt_lines("000Ahello\n"));  // upper-case hex digits are read
}

TEST(PktLine, RejectsMalformedBodies) {
    // A length must cover its own four digits and at least one data byte, and the body must hold
    // all it claims: 0010 promises twelve bytes but three follow.
    for (const char* body : {"0004", "000", "0010abc", "0003", "zzzzabc", "0006a"}) {
        auto r = split_pkt_lines(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error(), "invalid packet line");
    }
}

TEST(PktLine, ProtocolVersionTest) {
    struct Case {
        std::optional<std::string_view> header;
        bool v2;
    };
    // Entries are separated by commas, trimmed of spaces and compared whole without regard to
    // case, so a colon suffix or a trailing control byte spoils the match.
    const Case cases[] = {
        {std::nullopt, false}, {"version=2", true},   {"Version=2, x", true},   {"VERSION=2", true},      {"version=2:agent=x", false},
        {"version=1", false},  {"version=20", false}, {"x , version=2 ", true}, {"version=2\x01", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_protocol_v2(c.header), c.v2) << (c.header ? *c.header : "none");
}

TEST(PktLine, GitErrorBody) {
    EXPECT_EQ(git_error_body("unauthorized"), "0014ERR unauthorized0000");
    EXPECT_EQ(git_error_body("authentication failed"), "001dERR authentication failed0000");
    EXPECT_FALSE(git_error_body(""));
}
