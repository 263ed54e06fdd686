/*
 * Turns URL text into a `Url` whose parts are already normalised and encoded, resolves relative
 * references against such a `Url`, and reads and writes percent-encoded and form-encoded text.
 * Parsing cuts the text from the outside in: scheme, fragment, query, then authority and path.
 * Because the stored parts are final, printing only joins them. Joining has two routes, a plain
 * append for simple references and a full resolution for the rest, and the two must agree. One
 * encoder further down serves the parser, the resolver and the form writer alike.
 */
#include "base/url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace base::url {

namespace {

// `scheme` must be in lower case, as `parse` stores it. The empty answer equals no given port, so
// `parse` keeps the port of a scheme not listed here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The answer steers much of the parsing: for these schemes "\" also separates, the host is decoded
// and checked as a domain name, and an empty path becomes "/".
bool is_special(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file"; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// One part of an IPv4 address: decimal, hexadecimal after "0x" or "0X", octal after a leading "0"; "0x" alone
// is 0. Values past 2^32 are all alike too large, so the count stops there.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else return std::nullopt;
        // A digit that is valid in some base but not in this one refuses the part: "08" is read as
        // octal, and 8 is no octal digit.
        if (digit >= radix) return std::nullopt;
        // The cap stays above the largest limit `ipv4_value` tests, 2^32, so a capped value is
        // still refused there, and the multiplication cannot overflow however long the part is.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t(1) << 33);
    }
    return value;
}

// The labels of a host name, a trailing empty one (a final ".") left out.
std::vector<std::string_view> host_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        // A label is pushed even for an empty host, so the result is never empty and callers may
        // use `back()` without a test. The labels are views into `host`.
        labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Only one empty label goes: "1.2." gives "1" and "2", but "1.." keeps an empty last label.
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    return labels;
}

// A host whose last label is all digits, or reads as an IPv4 part in any base, is meant as an IPv4 address.
bool ends_in_number(std::string_view host) {
    auto labels = host_labels(host);
    std::string_view last = labels.back();
    if (last.empty()) return false;
    // This catches digits that `ipv4_number` refuses, such as "09". The host then still counts as
    // an IPv4 address and fails as one, instead of passing as a name.
    if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

// One to four parts; each but the last is one byte, the last fills the bytes left.
std::optional<std::uint32_t> ipv4_value(std::string_view host) {
    auto labels = host_labels(host);
    if (labels.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto label : labels) {
        auto n = ipv4_number(label);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part may fill all bytes not taken by the others: 32 bits when alone, 8 bits when
    // fourth. In "192.168.257" it has 16 bits, so 257 fits and the address is 192.168.1.1.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." + std::to_string((address >> 8) & 255) + "." +
           std::to_string(address & 255);
}

// Eight pieces in lower-case hexadecimal without leading zeros, the first longest run of two or more zero
// pieces written "::"; an IPv4 tail is written in hexadecimal like the rest.
std::string ipv6_text(const in6_addr& a) {
    std::array<unsigned, 8> pieces;
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned(a.s6_addr[2 * i]) << 8) | a.s6_addr[2 * i + 1];
    std::optional<std::size_t> compress;
    // Starting at 1 means that a single zero piece is never compressed, and the strict comparison
    // below keeps the first of two equally long runs.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > longest) {
            longest = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i >= *compress && i < *compress + longest) {
            // The piece before the run has already written its own ":", so one more completes the
            // "::". Only a run at the very start must write both: 2001:db8:0:0:0:0:0:1 becomes
            // "2001:db8:" then ":" then "1".
            if (i == *compress) out += i == 0 ? "::" : ":";
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (pieces[i] >> shift) & 15;
            // Leading zeros are skipped, but the last digit is always written, so a zero piece
            // outside the run prints as "0".
            if (d == 0 && !started && shift > 0) continue;
            started = true;
            out += kDigits[d];
        }
        if (i != 7) out += ':';
    }
    return out;
}

// `raw` is the host alone, without credentials or port, and keeps its brackets if it is an IPv6
// address. The result is the normalised text that `Url` stores and prints.
std::expected<std::string, std::string> parse_host(std::string_view raw, bool special) {
    if (raw.empty()) {
        if (special) return std::unexpected(std::string("empty host"));
        return std::string();
    }
    if (raw.front() == '[') {
        if (raw.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
        // `inet_pton` reads a terminated string, which a view does not promise, hence the copy.
        std::string inner(raw.substr(1, raw.size() - 2));
        in6_addr a;
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::unexpected(std::string("invalid IPv6 address"));
        return "[" + ipv6_text(a) + "]";
    }
    if (!special) {
        // An opaque host: the characters that delimit or cannot stand in a host are refused, controls and
        // non-ASCII bytes are percent-encoded, so what prints parses again to the same host.
        for (char c : raw)
            if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
                c == '?' || c == '@' || c == '[' || c == ']' || c == '^' || c == '|' || c == '\\')
                return std::unexpected(std::string("invalid domain character"));
        return percent_encode(raw, c0_control_set);
    }
    // Escapes are decoded before any check, so "ex%61mple.com" and "example.com" end as the same
    // host. A malformed escape stays as it is, and its "%" is refused further down.
    std::string host = percent_decode(raw);
    bool ascii = true;
    for (unsigned char c : host) ascii &= c < 0x80;
    // Names with non-ASCII bytes, and those already holding "xn--", go through ICU, which maps and
    // checks them. The others need only lower-casing.
    if (!ascii || host.find("xn--") != std::string::npos) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
        if (U_FAILURE(err)) return std::unexpected(std::string("invalid international domain name"));
        char out[1024];
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), (int32_t)host.size(), out, sizeof out, &info, &err);
        uidna_close(idna);
        // ICU reports failed calls in `err`, among them a result too long for `out`, but faults of
        // the name itself in `info.errors`, so both are tested. Faults of length, hyphens and
        // empty labels are tolerated; the rest refuse the name.
        if (U_FAILURE(err) ||
            (info.errors & ~(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG)) != 0)
            return std::unexpected(std::string("invalid international domain name"));
        host.assign(out, n);
    } else {
        for (auto& c : host) c = lower(c);
    }
    // This check must follow decoding and mapping, since these can bring in delimiters: "a%2Fb"
    // holds no "/" until it is decoded.
    for (unsigned char c : host) {
        if (c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
            c == '\\' || c == ']' || c == '^' || c == '|' || c == 0x7f)
            return std::unexpected(std::string("invalid domain character"));
    }
    // A name that ends in a number is an IPv4 address and must be a valid one.
    if (ends_in_number(host)) {
        auto address = ipv4_value(host);
        if (!address) return std::unexpected(std::string("invalid IPv4 address"));
        return ipv4_text(*address);
    }
    return host;
}

// "%2e" stands for "." in any letter case.
std::string dots_of(std::string_view seg) {
    std::string out;
    for (std::size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
            out += '.';
            i += 2;
        } else {
            out += seg[i];
        }
    }
    return out;
}
// Three characters is the longest spelling of one dot, "%2e", and six that of two, so longer
// segments are turned away without building a string.
bool is_single_dot(std::string_view seg) { return seg.size() <= 3 && dots_of(seg) == "."; }
bool is_double_dot(std::string_view seg) { return seg.size() <= 6 && dots_of(seg) == ".."; }

std::string normalize_path(std::string_view raw) {
    std::string p(raw);
    for (auto& c : p)
        if (c == '\\') c = '/';
    std::vector<std::string> out;
    // The walk starts after the first character, so `raw` must begin with a separator. Callers
    // either cut the text at one or put a "/" in front.
    std::size_t i = 1;
    bool trailing = false;
    while (i <= p.size()) {
        auto j = p.find('/', i);
        std::string seg = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
        bool last = j == std::string::npos;
        if (is_single_dot(seg)) {
            // A dot segment at the end still names a directory, and `trailing` keeps its slash:
            // "/a/b/../c/." leaves "a" and "c" and becomes "/a/c/".
            trailing = last;
        } else if (is_double_dot(seg)) {
            // At the root there is nothing to remove, so surplus ".." segments are dropped:
            // "/../../a" becomes "/a".
            if (!out.empty()) out.pop_back();
            trailing = last;
        } else {
            out.push_back(percent_encode(seg, path_set));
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

// Nothing is encoded here, so code that sets a part by hand must store it encoded. The "/."
// matters for a path like "//x" without an authority: "web+demo:/.//x" parses to that path and
// prints as the same text again.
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
    } else if (path.starts_with("//")) {
        // A path without a host that starts with an empty segment would read back as an authority.
        out += "/.";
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
    // The cast is needed because `isalpha` is undefined for negative values, which bytes from 0x80
    // up would be where `char` is signed.
    if (s.empty() || !isalpha((unsigned char)s[0])) return std::unexpected(std::string("relative URL without a base"));
    while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::unexpected(std::string("relative URL without a base"));
    // All later comparisons of the scheme are made in lower case and rely on this.
    for (std::size_t k = 0; k < i; ++k) u.scheme += lower(s[k]);
    std::string_view rest = std::string_view(s).substr(i + 1);

    // Fragment and query come off first.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        // The fragment must be cut before the query, as it may itself hold a "?": in "a:b#c?d" the
        // fragment is "c?d" and there is no query.
        u.fragment = percent_encode(rest.substr(h + 1), fragment_set);
        rest = rest.substr(0, h);
    }
    bool special = is_special(u.scheme);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = percent_encode(rest.substr(q + 1), special ? special_query_set : query_set);
        rest = rest.substr(0, q);
    }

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
        // The last "@" ends the credentials, so earlier ones belong to them: in "u@v@h" the host
        // is "h".
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            auto cred = auth.substr(0, at);
            // The first ":" separates name and password, so a password may hold more of them:
            // "a:b:c" gives "a" and "b:c".
            auto colon = cred.find(':');
            u.username = percent_encode(cred.substr(0, colon), userinfo_set);
            if (colon != std::string_view::npos) u.password = percent_encode(cred.substr(colon + 1), userinfo_set);
            auth = auth.substr(at + 1);
        }
        std::string_view host = auth, port;
        bool has_port = false;
        // The colons of an IPv6 address are not port separators, so with brackets a port is looked
        // for only after the "]".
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
        // A ":" with nothing after it counts as no port.
        if (has_port && !port.empty()) {
            if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected(std::string("invalid port number"));
            unsigned long v = 0;
            for (char c : port) {
                v = v * 10 + (c - '0');
                // Testing after each digit keeps `v` small enough never to overflow, while leading
                // zeros stay harmless: "00080" is 80.
                if (v > 65535) return std::unexpected(std::string("invalid port number"));
            }
            if (default_port(u.scheme) != std::optional<std::uint16_t>(v)) u.port = static_cast<std::uint16_t>(v);
        }
        // `parse_host` can turn a host that was not empty into an empty one, because ICU maps some
        // characters to nothing and the empty-label fault is tolerated. So emptiness is tested
        // again on the result.
        if (special && u.host.empty() && u.scheme != "file") return std::unexpected(std::string("empty host"));
        u.path = rest.empty() ? (special ? "/" : "") : normalize_path(rest);
    } else if (!rest.empty() && rest.front() == '/') {
        u.path = normalize_path(rest);
    } else {
        // No authority and no leading slash: "mailto:a@b" keeps its path as one opaque text, which
        // cannot serve as a base. The only special scheme that gets here is "file", whose path is
        // rooted, so "file:a" gets "/a".
        u.opaque_path = !special;
        u.path = percent_encode(rest, fragment_set);
        if (special) u.path = normalize_path("/" + std::string(rest));
    }
    return u;
}

// The final slash decides what a join does: "x" joined to "/app" replaces the last segment and
// gives "/x", while joined to "/app/" it gives "/app/x". It also makes the quick routes of joining
// possible.
Url normalize_base(Url u) {
    if (u.path.empty() || u.path.back() != '/') u.path += "/";
    u.query.reset();
    u.fragment.reset();
    return u;
}

namespace {

// Only `a` is lowered, so `lower_b` must already be in lower case.
bool ascii_iequals(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower_b[i]) return false;
    return true;
}
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Only a ":" reached through scheme characters counts: "a:b" has a scheme, while "a/b:c" and
// "?t=a:b" have none.
bool has_scheme(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

namespace {

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// A reference the resolution leaves as it is: segments of unreserved characters, none empty, "." or "..".
// Against a base whose path ends in "/" it is appended, and nothing of it needs encoding.
bool appends_as_is(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    // The `<=` lets a final "/" yield one more, empty segment, which is refused: after "a/"
    // `start` equals the size. Escaped dots need no test of their own, since "%" is not
    // unreserved.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment)
            if (!unreserved(c)) return false;
        start = end + 1;
    }
    return true;
}

// The same, with a query after it of unreserved characters, "=" and "&", which no query encoding touches: the
// text of such a reference is appended to a base's text as it is (a page's link to one reply in its thread).
bool appends_as_text(std::string_view reference) {
    const auto mark = reference.find('?');
    if (mark == std::string_view::npos) return appends_as_is(reference);
    const auto query = reference.substr(mark + 1);
    // A bare "?" at the end is left to the full resolution, as is a reference that is only a
    // query, because `appends_as_is` refuses its empty path.
    if (query.empty()) return false;
    for (char c : query)
        if (!unreserved(c) && c != '=' && c != '&') return false;
    return appends_as_is(reference.substr(0, mark));
}

// The resolution itself, for a reference that is not merely appended.
std::expected<Url, std::string> resolve(const Url& base, std::string_view rel) {
    if (base.opaque_path) return std::unexpected(std::string("relative URL with a cannot-be-a-base base"));
    while (!rel.empty() && static_cast<unsigned char>(rel.front()) <= 0x20) rel.remove_prefix(1);
    while (!rel.empty() && static_cast<unsigned char>(rel.back()) <= 0x20) rel.remove_suffix(1);
    std::string input;
    for (char c : rel)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    // Only references within the base's own host are resolved; an absolute URL is an error here,
    // not a replacement for the base. A first segment with a colon must therefore be written as
    // "./a:b".
    if (has_scheme(input)) return std::unexpected(std::string("reference with a scheme of its own"));

    bool special = base.special();
    auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string_view in = input;
    std::optional<std::string_view> fragment, query;
    if (auto hash = in.find('#'); hash != std::string_view::npos) {
        fragment = in.substr(hash + 1);
        in = in.substr(0, hash);
    }
    if (auto qmark = in.find('?'); qmark != std::string_view::npos) {
        query = in.substr(qmark + 1);
        in = in.substr(0, qmark);
    }
    // This must come after tabs and newlines are removed, or "/", a tab and "/" would pass as a
    // path. For a special scheme backslashes count too.
    if (in.size() >= 2 && separator(in[0]) && separator(in[1])) return std::unexpected(std::string("reference with an authority"));

    // The copy carries over scheme, credentials, host and port; from here on only path, query and
    // fragment change.
    Url out = base;
    out.fragment.reset();
    if (fragment) out.fragment = percent_encode(*fragment, fragment_set);
    // Without a path the reference keeps the base's path, and its query too unless it brings its
    // own. With a path, the base's query is dropped below in any case.
    if (in.empty()) {
        if (query) out.query = percent_encode(*query, special ? special_query_set : query_set);
        return out;
    }
    out.query.reset();
    if (query) out.query = percent_encode(*query, special ? special_query_set : query_set);

    std::vector<std::string> segments;
    if (separator(in.front())) {
        in.remove_prefix(1);
    } else {
        // The base path without its last segment.
        std::string_view dir = base.path;
        // For the base path "/a/b/c" this leaves "a/b/c", then "a/b", and so the segments "a" and
        // "b". They are already encoded and are taken over unchanged.
        if (!dir.empty()) dir.remove_prefix(1);
        auto last = dir.rfind('/');
        dir = last == std::string_view::npos ? std::string_view() : dir.substr(0, last);
        // The test is on the slash and not on `dir` being empty: the base path "//x" has one empty
        // segment before its last, which must be kept, while "/x" has none.
        if (last != std::string_view::npos) {
            std::size_t k = 0;
            while (true) {
                auto j = dir.find('/', k);
                segments.emplace_back(dir.substr(k, j == std::string_view::npos ? std::string_view::npos : j - k));
                if (j == std::string_view::npos) break;
                k = j + 1;
            }
        }
    }
    std::size_t i = 0;
    while (true) {
        std::size_t j = i;
        while (j < in.size() && !separator(in[j])) ++j;
        auto seg = in.substr(i, j - i);
        bool last = j == in.size();
        if (double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, so the path ends in "/": ".."
            // against "/a/b/c" removes "b" and gives "/a/".
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(seg, path_set));
        }
        if (last) break;
        i = j + 1;
    }
    out.path.clear();
    for (const auto& s : segments) out.path += "/" + s;
    if (segments.empty()) out.path = "/";
    return out;
}

}  // namespace

// The quick route must give what `resolve` would, so its conditions belong together: the base path
// ends in "/", and the reference has no dots to resolve, no query and nothing to encode. "users/7"
// on "/app/" is then simply "/app/users/7".
std::expected<Url, std::string> join(const Url& base, std::string_view rel) {
    // The links a server makes are mostly plain paths below its base: those skip the resolution.
    if (!base.opaque_path && base.path.ends_with('/') && appends_as_is(rel)) {
        Url out = base;
        out.query.reset();
        out.fragment.reset();
        out.path.append(rel);
        return out;
    }
    return resolve(base, rel);
}

// Prepares the base's text once for many joins. `prefix_` stays unset when the base is opaque or
// its path does not end in "/", and each join then takes the full resolution. `url_` keeps its own
// query and fragment, since that resolution may need the query.
TextBase::TextBase(Url base) : url_(std::move(base)) {
    if (url_.opaque_path || !url_.path.ends_with('/')) return;
    Url appended_to = url_;
    appended_to.query.reset();
    appended_to.fragment.reset();
    auto text = appended_to.to_string();
    if (text.ends_with('/')) prefix_ = std::move(text);
}

// With a prefix and a plain reference the answer is two pieces of text in one allocation, with no
// `Url` built. It must equal the printed result of `resolve`, which handles everything else.
std::expected<std::string, std::string> TextBase::join(std::string_view relative) const {
    if (prefix_ && appends_as_text(relative)) {
        std::string out;
        out.reserve(prefix_->size() + relative.size());
        out.append(*prefix_).append(relative);
        return out;
    }
    auto joined = resolve(url_, relative);
    if (!joined) return std::unexpected(std::move(joined.error()));
    return joined->to_string();
}

// Appends to `out` and works byte by byte, so a character of several bytes becomes several
// escapes. `text` must not view `out` itself, because growing the string may move its buffer.
void percent_encode_to(std::string& out, std::string_view text, const EncodeSet& set, Space space) {
    for (unsigned char c : text) {
        // The space is tested before the set, so with `Space::plus` it becomes "+" even if the set
        // contains it.
        if (c == ' ' && space == Space::plus) {
            out += '+';
        } else if (set.contains(c)) {
            out += '%';
            hex::encode_to(out, std::string_view(reinterpret_cast<const char*>(&c), 1), hex::Case::upper);
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string percent_encode(std::string_view text, const EncodeSet& set, Space space) {
    std::string out;
    percent_encode_to(out, text, set, space);
    return out;
}

namespace {

// The byte of an escape starting at `i`, or -1 when the text there is not "%" and two hex digits.
int escape_at(std::string_view s, std::size_t i) {
    // `i` must lie inside `s`. An escape cut off by the end, like "%4", is none. For "%2F" the
    // digits 2 and 15 give 2 * 16 + 15 = 47, the byte of "/".
    if (s[i] != '%' || i + 2 >= s.size()) return -1;
    int hi = hex::digit_value(s[i + 1]), lo = hex::digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return -1;
    return hi << 4 | lo;
}

// Text that is not a full escape is kept, so "100%" comes through unchanged and decoding never
// fails. Each escape is decoded once: "%2541" gives "%41", not "A". The result may hold any bytes,
// including NUL and ill-formed UTF-8.
std::string decode_lenient(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (int b = escape_at(s, i); b >= 0) {
            out += static_cast<char>(b);
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else if (plus_as_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode_lenient(text, false); }

// One malformed escape refuses the whole text. A "+" stays a "+", as in `percent_decode`.
std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int b = escape_at(text, i);
        if (b < 0) return std::nullopt;
        out += static_cast<char>(b);
        i += 2;
    }
    return out;
}

namespace {

// Splits an application/x-www-form-urlencoded text into its decoded names and values, in order; `take`
// answers false to stop the walk.
template <class Take>
bool for_each_form_pair(std::string_view text, Take&& take) {
    std::size_t i = 0;
    // When no "&" is left, `j` is the size and `i` goes one past it, which ends the loop. Empty
    // pieces are skipped: "a=1&&b" gives "a" with "1" and "b" with an empty value.
    while (i <= text.size()) {
        auto j = text.find('&', i);
        if (j == std::string_view::npos) j = text.size();
        auto piece = text.substr(i, j - i);
        i = j + 1;
        if (piece.empty()) continue;
        // The first "=" splits the piece, so "a=b=c" has the value "b=c". Splitting comes before
        // decoding, which lets "%26" and "%3D" stand for plain characters inside a name or value.
        auto eq = piece.find('=');
        auto name = decode_lenient(piece.substr(0, eq), true);
        auto value = decode_lenient(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
        if (!take(std::move(name), std::move(value))) return false;
    }
    return true;
}

}  // namespace

// Never fails: ill-formed bytes are replaced. Repeated names are kept, in the order of the text.
FormPairs form_parse(std::string_view text) {
    FormPairs pairs;
    for_each_form_pair(text, [&](std::string name, std::string value) {
        pairs.emplace_back(unicode::to_valid_utf8(name), unicode::to_valid_utf8(value));
        return true;
    });
    return pairs;
}

std::optional<FormPairs> form_parse_readable(std::string_view text) {
    FormPairs pairs;
    bool readable = for_each_form_pair(text, [&](std::string name, std::string value) {
        // The test must be on the decoded text, since "%00" or "%FF" looks harmless before. One
        // bad name or value stops the walk and discards the pairs already gathered, while an empty
        // text gives an empty list and not a failure.
        if (!unicode::is_readable_text(name) || !unicode::is_readable_text(value)) return false;
        pairs.emplace_back(std::move(name), std::move(value));
        return true;
    });
    if (!readable) return std::nullopt;
    return pairs;
}

void form_encode_to(std::string& out, std::string_view text) { percent_encode_to(out, text, form_urlencoded_set, Space::plus); }

std::string form_serialize(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // After the first pair `out` always holds at least its "=", even if name and value were
        // both empty, so this test places each "&" correctly.
        if (!out.empty()) out += '&';
        form_encode_to(out, name);
        out += '=';
        form_encode_to(out, value);
    }
    return out;
}

}  // namespace base::url
