/*
 * Frames and parses Git packet lines, where four hex digits give a packet's length including those
 * four digits themselves. The writer appends to a caller's string and checks sizes before touching
 * it, and the error body is built on it. The splitter returns views into the body it was given, so
 * that body must outlive the packets. The version tests share one scan of a comma-separated
 * header, and version 2 wins when both are asked for.
 */
#include "git/protocol/pkt_line.hpp"

#include <cstdio>

#include "base/hex.hpp"

namespace git::protocol {

bool encode_pkt_line(std::string& out, std::string_view prefix, std::string_view data, std::string_view suffix) {
    if (data.empty()) return false;
    size_t payload = prefix.size() + data.size() + suffix.size();
    if (payload > kMaxPktPayload) return false;
    char head[5];
    // The length counts its own four digits: "unpack ok" with a line feed is 10 bytes, so the head
    // is "000e". The largest payload gives 65520, or "fff0", which still fits four digits.
    std::snprintf(head, sizeof head, "%04zx", payload + 4);
    out.append(head, 4);
    out.append(prefix);
    out.append(data);
    out.append(suffix);
    return true;
}

std::expected<std::vector<PacketLine>, std::string> split_pkt_lines(std::string_view body) {
    std::vector<PacketLine> out;
    size_t pos = 0;
    while (pos < body.size()) {
        if (body.size() - pos < 4) return std::unexpected(std::string(kInvalidPacketLine));
        std::string_view head = body.substr(pos, 4);
        // The three special packets are matched before the number is parsed, since as lengths they
        // would fall under the minimum of 5 below.
        if (head == "0000") {
            out.push_back({PacketLine::Kind::Flush, {}});
            pos += 4;
            continue;
        }
        if (head == "0001") {
            out.push_back({PacketLine::Kind::Delimiter, {}});
            pos += 4;
            continue;
        }
        if (head == "0002") {
            out.push_back({PacketLine::Kind::ResponseEnd, {}});
            pos += 4;
            continue;
        }
        size_t len = 0;
        for (char c : head) {
            int v = base::hex::digit_value(c);
            if (v < 0) return std::unexpected(std::string(kInvalidPacketLine));
            len = len * 16 + static_cast<size_t>(v);
        }
        // "0003" and "0004" end here: a data packet must carry at least one byte.
        if (len < 5) return std::unexpected(std::string(kInvalidPacketLine));
        size_t payload = len - 4;
        // The subtraction cannot wrap, as at least four bytes were found to remain at `pos`.
        if (payload > kMaxPktPayload || payload > body.size() - pos - 4) return std::unexpected(std::string(kInvalidPacketLine));
        out.push_back({PacketLine::Kind::Data, body.substr(pos + 4, payload)});
        pos += len;
    }
    return out;
}

namespace {
bool visible_ascii_or_tab(std::string_view v) {
    // Unsigned, so that bytes from 0x80 up compare above 0x7e instead of turning negative.
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

namespace {
// True when some comma-separated piece of the header, trimmed, is `want` without regard to ASCII case.
bool header_asks(std::optional<std::string_view> header, std::string_view want) {
    // One unacceptable byte anywhere rejects the whole header, not just its piece.
    if (!header || !visible_ascii_or_tab(*header)) return false;
    std::string_view rest = *header;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        while (!piece.empty() && is_ws(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_ws(piece.back())) piece.remove_suffix(1);
        if (piece.size() == want.size()) {
            bool eq = true;
            for (size_t i = 0; i < want.size(); ++i) {
                char a = piece[i];
                if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                // Only the header's side is lowered, so `want` must be given in lower case.
                if (a != want[i]) {
                    eq = false;
                    break;
                }
            }
            if (eq) return true;
        }
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}
}  // namespace

bool is_protocol_v2(std::optional<std::string_view> header) { return header_asks(header, "version=2"); }

bool is_protocol_v1(std::optional<std::string_view> header) { return !is_protocol_v2(header) && header_asks(header, "version=1"); }

std::optional<std::string> git_error_body(std::string_view message) {
    std::string out;
    // With the four bytes of "ERR " counted, a message may hold 1 to 65512 bytes.
    if (!encode_pkt_line(out, "ERR ", message)) return std::nullopt;
    out.append(kFlush);
    return out;
}

}  // namespace git::protocol
