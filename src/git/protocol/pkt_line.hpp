#pragma once
// Packet-line framing of the Git wire protocol: the writer of single packets, the splitter of request
// bodies, side-band packets and the version test on the git-protocol header.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/protocol/text.hpp"

namespace git::protocol {

inline constexpr size_t kMaxPktPayload = 65516;    // largest payload of one data packet
inline constexpr size_t kMaxSideBandData = 65515;  // payload less the band byte
inline constexpr std::string_view kFlush = "0000";
inline constexpr std::string_view kDelim = "0001";
inline constexpr char kBandData = 1;
inline constexpr char kBandError = 3;

// Appends one data packet carrying prefix + data + suffix. Refuses (appending nothing) an empty data part
// and a payload over 65516 bytes.
bool encode_pkt_line(std::string& out, std::string_view prefix, std::string_view data, std::string_view suffix = {});

// Appends a text line: the data followed by a line feed.
inline bool write_text_line(std::string& out, std::string_view line) { return encode_pkt_line(out, {}, line, "\n"); }

struct PacketLine {
    enum class Kind { Data, Flush, Delimiter, ResponseEnd };
    Kind kind = Kind::Data;
    std::string_view payload;  // Data only; views into the split body
};

inline constexpr std::string_view kInvalidPacketLine = "invalid packet line";

// Splits a whole body into packets; the error is always "invalid packet line".
std::expected<std::vector<PacketLine>, std::string> split_pkt_lines(std::string_view body);

// True when the first git-protocol header value asks for protocol version 2.
bool is_protocol_v2(std::optional<std::string_view> git_protocol_header);
// True when the header asks for version 1 and not for version 2: the advertisement then opens with "version 1".
bool is_protocol_v1(std::optional<std::string_view> git_protocol_header);

// Body of a refusal once the protocol is engaged: "ERR <message>" without a line feed, then a flush.
// Nothing when the message cannot be framed.
std::optional<std::string> git_error_body(std::string_view message);

}  // namespace git::protocol
