#include "base/dotenv.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

namespace base::dotenv {

std::string Error::display() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> find_env_arg(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!valid_utf8(a)) continue;
        if (a == "-E" || a == "--env") {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        if (a.size() > 5 && a.starts_with("--env=")) return a.substr(6);
        if (a.size() >= 3 && a.starts_with("-E")) return a.substr(2);
    }
    return std::nullopt;
}

namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool subst_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

struct Parser {
    std::string_view s;
    const Lookup& lookup;
    std::map<std::string, std::string, std::less<>> seen;
    std::size_t pos = 0;
    std::size_t line_start = 0;

    Error fail(std::size_t at) const {
        auto end = s.find('\n', line_start);
        std::string_view line = s.substr(line_start, end == std::string_view::npos ? std::string_view::npos : end - line_start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return Error{"Error parsing line: '" + std::string(line) + "', error at line index: " + std::to_string(at - line_start), {}};
    }

    std::string var(std::string_view name) {
        if (auto v = lookup(name)) return *v;
        if (auto it = seen.find(name); it != seen.end()) return it->second;
        return {};
    }

    // At a "$": appends the substitution (or a lone "$").
    void substitute(std::string& out) {
        ++pos;  // '$'
        if (pos < s.size() && s[pos] == '{') {
            auto close = s.find('}', pos);
            if (close != std::string_view::npos) {
                out += var(s.substr(pos + 1, close - pos - 1));
                pos = close + 1;
                return;
            }
            out += '$';
            return;
        }
        std::size_t b = pos;
        while (pos < s.size() && subst_char(s[pos])) ++pos;
        if (b == pos) out += '$';
        else out += var(s.substr(b, pos - b));
    }

    bool at_line_end() const {
        return pos >= s.size() || s[pos] == '\n' || (s[pos] == '\r' && (pos + 1 >= s.size() || s[pos + 1] == '\n'));
    }
    void skip_blank() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    }

    std::expected<std::optional<std::pair<std::string, std::string>>, Error> next() {
        for (;;) {
            line_start = pos;
            skip_blank();
            if (pos >= s.size()) return std::nullopt;
            if (at_line_end()) {
                pos = s.find('\n', pos);
                pos = pos == std::string_view::npos ? s.size() : pos + 1;
                continue;
            }
            if (s[pos] == '#') {
                pos = s.find('\n', pos);
                pos = pos == std::string_view::npos ? s.size() : pos + 1;
                continue;
            }
            break;
        }
        if (s.substr(pos).starts_with("export") && pos + 6 < s.size() && (s[pos + 6] == ' ' || s[pos + 6] == '\t')) {
            pos += 6;
            skip_blank();
        }
        if (pos >= s.size() || !name_start(s[pos])) return std::unexpected(fail(pos));
        std::size_t nb = pos;
        while (pos < s.size() && name_char(s[pos])) ++pos;
        std::string name(s.substr(nb, pos - nb));
        skip_blank();
        if (pos >= s.size() || s[pos] != '=') return std::unexpected(fail(pos));
        ++pos;
        skip_blank();
        std::string value;
        if (pos < s.size() && s[pos] == '\'') {
            auto close = s.find('\'', pos + 1);
            if (close == std::string_view::npos) return std::unexpected(fail(pos));
            value = std::string(s.substr(pos + 1, close - pos - 1));
            pos = close + 1;
        } else if (pos < s.size() && s[pos] == '"') {
            std::size_t open = pos++;
            bool closed = false;
            while (pos < s.size()) {
                char c = s[pos];
                if (c == '"') {
                    ++pos;
                    closed = true;
                    break;
                }
                if (c == '\\' && pos + 1 < s.size()) {
                    char e = s[pos + 1];
                    switch (e) {
                        case 'n': value += '\n'; break;
                        case 'r': value += '\r'; break;
                        case 't': value += '\t'; break;
                        case '\\':
                        case '"':
                        case '\'':
                        case '$': value += e; break;
                        case '\n': break;  // line continuation
                        default: return std::unexpected(fail(pos));
                    }
                    pos += 2;
                    continue;
                }
                if (c == '$') {
                    substitute(value);
                    continue;
                }
                value += c;
                ++pos;
            }
            if (!closed) return std::unexpected(fail(open));
        } else {
            while (!at_line_end()) {
                char c = s[pos];
                if (c == '#' && (value.empty() || value.back() == ' ' || value.back() == '\t')) break;
                if (c == '\\' && pos + 1 < s.size() && !at_line_end()) {
                    char e = s[pos + 1];
                    if (e == '$' || e == '\\' || e == '"' || e == '\'' || e == ' ' || e == '#') {
                        value += e;
                        pos += 2;
                        continue;
                    }
                }
                if (c == '$') {
                    substitute(value);
                    continue;
                }
                if (c == '"' || c == '\'') return std::unexpected(fail(pos));
                value += c;
                ++pos;
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        }
        skip_blank();
        if (pos < s.size() && s[pos] == '#') {
            while (!at_line_end()) ++pos;
        }
        if (!at_line_end()) return std::unexpected(fail(pos));
        if (pos < s.size() && s[pos] == '\r') ++pos;
        if (pos < s.size() && s[pos] == '\n') ++pos;
        seen.emplace(name, value);
        return std::make_pair(std::move(name), std::move(value));
    }
};

}  // namespace

std::expected<void, Error> parse(std::string_view content, const Lookup& lookup, const Apply& apply) {
    Parser p{content, lookup, {}};
    for (;;) {
        auto r = p.next();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
        if (auto a = apply((*r)->first, (*r)->second); !a) return a;
    }
}

std::expected<void, Error> load_file(const std::string& path) {
    // The system's text of a failed open or read, named again as its cause.
    auto os_error = [](int err) {
        std::string text = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
        return std::unexpected(Error{text, {text}});
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string content;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A directory opens but cannot be read: that is a failure, not an empty file.
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
    if (!valid_utf8(content)) {
        std::string text = "stream did not contain valid UTF-8";
        return std::unexpected(Error{text, {text}});
    }
    Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v && valid_utf8(v)) return std::string(v);
        return std::nullopt;
    };
    Apply apply = [](const std::string& name, const std::string& value) -> std::expected<void, Error> {
        const char* cur = std::getenv(name.c_str());
        if (cur && valid_utf8(cur)) return {};
        if (value.find('\0') != std::string::npos)
            return std::unexpected(Error{"variable " + name + " holds a NUL byte and cannot be set", {}});
        ::setenv(name.c_str(), value.c_str(), 1);
        return {};
    };
    return parse(content, lookup, apply);
}

}  // namespace base::dotenv
