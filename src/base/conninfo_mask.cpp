#include "base/conninfo_mask.hpp"

#include <algorithm>
#include <vector>

#include "base/url.hpp"

namespace base::conninfo {

namespace {

// A password's bytes within the conninfo.
struct Span {
    std::size_t begin, end;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A URL names its scheme before any "=": "host=h dbname=postgres://..." is a key=value string.
bool is_url(std::string_view s) {
    const std::size_t scheme = s.find("://");
    return scheme != std::string_view::npos && scheme < s.find('=');
}

void find_spans(std::string_view s, std::size_t offset, std::vector<Span>& out);

// The value of `dbname` may itself be a connection string, which the client expands: one read as it is
// written is masked where its passwords are; one that escapes or encodes its bytes is hidden whole.
void dbname_value(std::string_view raw, std::string_view read, std::size_t offset, std::vector<Span>& out) {
    if (!is_url(read) && read.find('=') == std::string_view::npos) return;
    if (raw == read) find_spans(raw, offset, out);
    else out.push_back({offset, offset + raw.size()});
}

void url_spans(std::string_view s, std::size_t offset, std::vector<Span>& out) {
    const std::size_t rest = s.find("://") + 3;
    // The user information ends at the last "@" before the query, and the query starts at the first "?" after
    // the first "/" behind the host: a password may hold "@", "?" or "/" unencoded, and hiding a little more of
    // a malformed URL is better than showing its password.
    const std::size_t slash = s.find('/', rest);
    const std::size_t mark = slash == std::string_view::npos ? std::string_view::npos : s.find('?', slash);
    const std::size_t at = s.substr(0, mark).rfind('@');
    const bool userinfo = at != std::string_view::npos && at >= rest;
    if (userinfo) {
        const std::size_t colon = s.substr(0, at).find(':', rest);
        if (colon != std::string_view::npos) out.push_back({offset + colon + 1, offset + at});
    }
    const std::size_t query = s.find('?', userinfo ? at : rest);
    if (query == std::string_view::npos) return;
    for (std::size_t i = query + 1; i <= s.size();) {
        std::size_t end = s.find('&', i);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view pair = s.substr(i, end - i);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos) {
            const std::string name = base::url::percent_decode(pair.substr(0, eq));
            const std::string_view value = pair.substr(eq + 1);
            if (iequals(name, "password")) out.push_back({offset + i + eq + 1, offset + end});
            else if (iequals(name, "dbname")) dbname_value(value, base::url::percent_decode(value), offset + i + eq + 1, out);
        }
        i = end + 1;
    }
}

// A key=value string: pairs split by white space, "=" with white space around it or not, a value either in
// single quotes or bare, a backslash escaping the byte after it in both.
void keyword_spans(std::string_view s, std::size_t offset, std::vector<Span>& out) {
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < s.size() && is_space(s[i])) ++i;
    };
    for (;;) {
        skip_space();
        if (i >= s.size()) return;
        const std::size_t key_begin = i;
        while (i < s.size() && !is_space(s[i]) && s[i] != '=') ++i;
        const std::string_view key = s.substr(key_begin, i - key_begin);
        const bool password = iequals(key, "password");
        skip_space();
        if (i < s.size() && s[i] == '=') {
            ++i;
            skip_space();
        } else if (!password) {
            continue;  // a fault the client reports; the word after a password key is hidden all the same
        }
        const std::size_t value_begin = i;
        std::size_t inner_begin = i;
        std::string read;
        const bool quoted = i < s.size() && s[i] == '\'';
        if (quoted) inner_begin = ++i;
        while (i < s.size() && (quoted ? s[i] != '\'' : !is_space(s[i]))) {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            read += s[i++];
        }
        const std::size_t inner_end = i;
        if (quoted && i < s.size()) ++i;
        if (password) out.push_back({offset + value_begin, offset + i});
        else if (iequals(key, "dbname")) dbname_value(s.substr(inner_begin, inner_end - inner_begin), read, offset + inner_begin, out);
    }
}

void find_spans(std::string_view s, std::size_t offset, std::vector<Span>& out) {
    if (is_url(s)) url_spans(s, offset, out);
    else keyword_spans(s, offset, out);
}

// The spans in order, none inside another.
std::vector<Span> spans_of(std::string_view conninfo) {
    std::vector<Span> all;
    find_spans(conninfo, 0, all);
    std::sort(all.begin(), all.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin || (a.begin == b.begin && a.end > b.end); });
    std::vector<Span> kept;
    for (const Span& sp : all)
        if (kept.empty() || sp.begin >= kept.back().end) kept.push_back(sp);
    return kept;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::string mask(std::string_view conninfo) {
    std::string out;
    std::size_t from = 0;
    for (const Span& sp : spans_of(conninfo)) {
        out.append(conninfo.substr(from, sp.begin - from));
        out.append(kMask);
        from = sp.end;
    }
    out.append(conninfo.substr(from));
    return out;
}

std::string mask_in(std::string_view message, std::string_view conninfo) {
    std::string out(message);
    if (conninfo.empty()) return out;
    replace_all(out, conninfo, mask(conninfo));
    for (const Span& sp : spans_of(conninfo)) {
        std::string_view written = conninfo.substr(sp.begin, sp.end - sp.begin);
        if (written.size() >= 2 && written.front() == '\'' && written.back() == '\'') written = written.substr(1, written.size() - 2);
        for (const std::string& password : {std::string(written), base::url::percent_decode(written)}) {
            if (password.empty()) continue;
            replace_all(out, "\"" + password + "\"", "\"" + std::string(kMask) + "\"");
            if (password.size() >= 4) replace_all(out, password, kMask);
        }
    }
    return out;
}

}  // namespace base::conninfo
