#include "base/url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <vector>

namespace base::url {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Characters escaped in paths, queries and fragments when the input carries them raw.
std::string encode_set(std::string_view s, bool fragment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        bool esc = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || (!fragment && c == '{') ||
                   (!fragment && c == '}');
        if (fragment) esc = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`';
        if (esc) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::optional<std::string> pct_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view raw, bool special) {
    if (raw.empty()) {
        if (special) return std::unexpected(std::string("empty host"));
        return std::string();
    }
    if (raw.front() == '[') {
        if (raw.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
        std::string inner(raw.substr(1, raw.size() - 2));
        in6_addr a;
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::unexpected(std::string("invalid IPv6 address"));
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a, buf, sizeof buf);
        return "[" + std::string(buf) + "]";
    }
    if (!special) {
        for (char c : raw)
            if (c == ' ' || c == '<' || c == '>' || c == '[' || c == ']' || c == '^' || c == '|' || c == '\\')
                return std::unexpected(std::string("invalid domain character"));
        return std::string(raw);
    }
    auto decoded = pct_decode(raw);
    std::string host = *decoded;
    bool ascii = true;
    for (unsigned char c : host) ascii &= c < 0x80;
    if (!ascii || host.find("xn--") != std::string::npos) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
        if (U_FAILURE(err)) return std::unexpected(std::string("invalid international domain name"));
        char out[1024];
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), (int32_t)host.size(), out, sizeof out, &info, &err);
        uidna_close(idna);
        if (U_FAILURE(err) || (info.errors & ~(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                              UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG)) != 0)
            return std::unexpected(std::string("invalid international domain name"));
        host.assign(out, n);
    } else {
        for (auto& c : host) c = lower(c);
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
            c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == 0x7f)
            return std::unexpected(std::string("invalid domain character"));
    }
    // A name whose last label is numeric is an IPv4 address and must be a valid one.
    std::string_view h = host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    auto last_dot = h.rfind('.');
    std::string_view last = last_dot == std::string_view::npos ? h : h.substr(last_dot + 1);
    bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
    if (last.starts_with("0x") || last.starts_with("0X")) numeric = true;
    if (numeric) {
        std::string s(h);
        in_addr a;
        if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::unexpected(std::string("invalid IPv4 address"));
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        return std::string(buf);
    }
    return host;
}

std::string normalize_path(std::string_view raw) {
    std::string p(raw);
    for (auto& c : p)
        if (c == '\\') c = '/';
    std::vector<std::string> out;
    std::size_t i = 1;
    bool trailing = false;
    while (i <= p.size()) {
        auto j = p.find('/', i);
        std::string seg = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
        bool last = j == std::string::npos;
        if (seg == "." || seg == "%2e" || seg == "%2E") {
            trailing = last;
        } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") {
            if (!out.empty()) out.pop_back();
            trailing = last;
        } else {
            out.push_back(encode_set(seg, false));
            trailing = false;
        }
        if (last) break;
        i = j + 1;
    }
    std::string r;
    for (const auto& s : out) r += "/" + s;
    if (trailing || r.empty()) r += "/";
    return r;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::to_string() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, std::string> parse(std::string_view in) {
    // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere are ignored.
    while (!in.empty() && (unsigned char)in.front() <= 0x20) in.remove_prefix(1);
    while (!in.empty() && (unsigned char)in.back() <= 0x20) in.remove_suffix(1);
    std::string s;
    for (char c : in)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    Url u;
    std::size_t i = 0;
    if (s.empty() || !isalpha((unsigned char)s[0])) return std::unexpected(std::string("relative URL without a base"));
    while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::unexpected(std::string("relative URL without a base"));
    for (std::size_t k = 0; k < i; ++k) u.scheme += lower(s[k]);
    std::string_view rest = std::string_view(s).substr(i + 1);

    // Fragment and query come off first.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        u.fragment = encode_set(rest.substr(h + 1), true);
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = encode_set(rest.substr(q + 1), false);
        rest = rest.substr(0, q);
    }

    bool special = is_special(u.scheme);
    bool authority = false;
    if (special && u.scheme != "file") {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        authority = true;
    }
    if (authority) {
        u.has_authority = true;
        auto end = rest.find_first_of(special ? "/\\" : "/");
        std::string_view auth = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            auto cred = auth.substr(0, at);
            auto colon = cred.find(':');
            u.username = std::string(cred.substr(0, colon));
            if (colon != std::string_view::npos) u.password = std::string(cred.substr(colon + 1));
            auth = auth.substr(at + 1);
        }
        std::string_view host = auth, port;
        bool has_port = false;
        if (!auth.empty() && auth.front() == '[') {
            auto close = auth.find(']');
            if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
            host = auth.substr(0, close + 1);
            if (close + 1 < auth.size()) {
                if (auth[close + 1] != ':') return std::unexpected(std::string("invalid IPv6 address"));
                port = auth.substr(close + 2);
                has_port = true;
            }
        } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
            host = auth.substr(0, c);
            port = auth.substr(c + 1);
            has_port = true;
        }
        if (u.scheme == "file" && host.empty()) {
            u.host = "";
        } else {
            auto h = parse_host(host, special);
            if (!h) return std::unexpected(h.error());
            u.host = *h;
        }
        if (has_port && !port.empty()) {
            if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected(std::string("invalid port number"));
            unsigned long v = 0;
            for (char c : port) {
                v = v * 10 + (c - '0');
                if (v > 65535) return std::unexpected(std::string("invalid port number"));
            }
            if (default_port(u.scheme) != std::optional<std::uint16_t>(v)) u.port = static_cast<std::uint16_t>(v);
        }
        if (special && u.host.empty() && u.scheme != "file") return std::unexpected(std::string("empty host"));
        u.path = rest.empty() ? (special ? "/" : "") : normalize_path(rest);
    } else if (!rest.empty() && rest.front() == '/') {
        u.path = normalize_path(rest);
    } else {
        u.opaque_path = !special;
        u.path = encode_set(rest, true);
        if (special) u.path = normalize_path("/" + std::string(rest));
    }
    return u;
}

Url normalize_base(Url u) {
    if (u.path.empty() || u.path.back() != '/') u.path += "/";
    u.query.reset();
    u.fragment.reset();
    return u;
}

std::expected<Url, std::string> join(const Url& base, std::string_view rel) {
    if (base.opaque_path) return std::unexpected(std::string("relative URL with a cannot-be-a-base base"));
    Url out = base;
    auto slash = out.path.rfind('/');
    out.path = out.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(rel);
    if (out.path.empty() || out.path.front() != '/') out.path = "/" + out.path;
    out.query.reset();
    out.fragment.reset();
    return out;
}

}  // namespace base::url
