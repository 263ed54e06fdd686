#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace base::json {
namespace {

// The bytes a JSON string cannot hold as they are: the control characters, the quote and the backslash.
constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

void append_raw_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    // Runs of bytes that need no escape go out in one piece.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!kEscaped[c]) continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void write_value(std::string& out, const boost::json::value& v, bool sorted) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: append_integer(out, v.get_int64()); break;
        case boost::json::kind::uint64: append_integer(out, v.get_uint64()); break;
        case boost::json::kind::double_: append_double(out, v.get_double()); break;
        case boost::json::kind::string: append_quoted(out, v.get_string()); break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                write_value(out, e, sorted);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            out += '{';
            bool first = true;
            auto member = [&](const boost::json::key_value_pair& kv) {
                if (!first) out += ',';
                first = false;
                append_quoted(out, kv.key());
                out += ':';
                write_value(out, kv.value(), sorted);
            };
            if (sorted) {
                std::vector<const boost::json::key_value_pair*> members;
                members.reserve(obj.size());
                for (const auto& kv : obj) members.push_back(&kv);
                std::stable_sort(members.begin(), members.end(),
                                 [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
                for (auto* kv : members) member(*kv);
            } else {
                for (const auto& kv : obj) member(kv);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    if (unicode::is_valid_utf8(text)) append_raw_quoted(out, text);
    else append_raw_quoted(out, unicode::to_valid_utf8(text));
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // to_chars in scientific form without a precision gives the shortest round-trip digits: "d[.ddd]e±XX".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sv(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sv.starts_with('-');
    if (negative) sv.remove_prefix(1);
    auto e = sv.find('e');
    std::string digits;
    for (char c : sv.substr(0, e))
        if (c != '.') digits += c;
    int exp = std::stoi(std::string(sv.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (negative) out += '-';
    int n = static_cast<int>(digits.size());
    if (exp >= -5 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        fmt::format_to(std::back_inserter(out), "e{}", exp);
    }
}

std::string write(const boost::json::value& v) {
    std::string out;
    out.reserve(512);
    write_value(out, v, false);
    return out;
}

std::string write_sorted(const boost::json::value& v) {
    std::string out;
    write_value(out, v, true);
    return out;
}

}  // namespace base::json
