// Reads arbitrary bytes as an upload-pack request body, as both protocol versions do: pkt-line framing and the
// request parsers must answer with a request or a refusal, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "git/protocol/pkt_line.hpp"
#include "git/protocol/v1.hpp"
#include "git/protocol/v2.hpp"

namespace {

using git::protocol::PacketLine;

// Frames the packets again; false when one of them cannot be framed (an empty data packet).
bool frame(const std::vector<PacketLine>& lines, std::string& out) {
    for (const auto& line : lines) {
        switch (line.kind) {
            case PacketLine::Kind::Data:
                if (!git::protocol::encode_pkt_line(out, {}, line.payload)) return false;
                break;
            case PacketLine::Kind::Flush: out += "0000"; break;
            case PacketLine::Kind::Delimiter: out += "0001"; break;
            case PacketLine::Kind::ResponseEnd: out += "0002"; break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto lines = git::protocol::split_pkt_lines(body);
    std::string again;
    if (lines && frame(*lines, again)) {
        // Packets framed again split into the same packets.
        auto resplit = git::protocol::split_pkt_lines(again);
        if (!resplit || resplit->size() != lines->size()) __builtin_trap();
        for (std::size_t i = 0; i < lines->size(); ++i)
            if ((*resplit)[i].kind != (*lines)[i].kind || (*resplit)[i].payload != (*lines)[i].payload) __builtin_trap();
    }
    (void)git::protocol::v1::parse_upload_request(body);
    std::string object_format;
    (void)git::protocol::v2::parse_request(body, &object_format);
    return 0;
}
