#include "http/answer_head.hpp"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace http {

std::optional<std::string> whole_answer_head(const Response& res, unsigned version, bool keep_alive) {
    if (version != 10 && version != 11) return std::nullopt;
    if (res.status < 200 || res.status > 599 || res.status == 204 || res.status == 304) return std::nullopt;
    std::size_t size = 64;
    for (const auto& [name, value] : res.headers.fields()) {
        if (iequals(name, "connection") || iequals(name, "content-length") || iequals(name, "transfer-encoding")) return std::nullopt;
        size += name.size() + value.size() + 4;
    }
    namespace bhttp = boost::beast::http;
    // The library reads an unknown code as "unknown" and names it so; the code itself is written as given.
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
    std::string out;
    out.reserve(size + reason.size());
    out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, res.status).ptr);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : res.headers.fields()) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // HTTP/1.1 keeps a connection unless told to close it; HTTP/1.0 closes it unless told to keep it.
    if (version == 11 && !keep_alive) out += "Connection: close\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "Content-Length: ";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr);
    out += "\r\n\r\n";
    return out;
}

}  // namespace http
