/*
 * Walks HTML once, copies the tags and turns addresses, site paths and mentions in the text
 * between them into links. linkify_html separates tags from text runs; OpenTagCounts follows the
 * tags and decides whether a run is scanned, and Scanner then looks for a link at each position.
 * An address or path is cut to length while still escaped, unescaped to be judged, and its target
 * escaped again by append_link. linkify_filter is the template's way in and repairs bad UTF-8
 * before the walk.
 */
#include "web/linkify.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/validation.hpp"

namespace web::linkify {

namespace {

// ASCII only and independent of the locale, so no byte of a multi-byte character counts. Neither
// does '\0', which scan() uses as the byte before a run.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool name_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Decodes the UTF-8 character at `pos`; malformed bytes count as one U+FFFD character.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t pos) {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    // The index that U8_NEXT moved is ignored for malformed input; stepping one byte lets decoding
    // pick up again at the very next byte.
    if (c < 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

// Four bytes hold the longest UTF-8 form. A code point that ICU refuses to encode adds nothing to
// `out`.
void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
    if (!err) out.append(buf, static_cast<std::size_t>(n));
}

// Takes a decoded character, so "&quot;" or "&lt;" ends a link just as the bare character would.
bool ends_link(char32_t c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || base::unicode::is_white_space(c); }

// Keeps plain counts instead of a stack, so wrongly nested tags do no harm to the tally: after a
// pre and a code have opened, any() stays true until both have closed, in either order.
struct OpenTagCounts {
    unsigned a = 0, code = 0, pre = 0;
    bool any() const { return a || code || pre; }
    unsigned* slot(std::string_view name) {
        std::string n = ascii_lower(name);
        if (n == "a") return &a;
        if (n == "code") return &code;
        if (n == "pre") return &pre;
        return nullptr;
    }
    void open(std::string_view name) {
        if (auto* s = slot(name)) ++*s;
    }
    void close(std::string_view name) {
        // A stray closing tag is ignored; taking one from zero would wrap the unsigned count and
        // switch linking off for the rest of the text.
        if (auto* s = slot(name); s && *s > 0) --*s;
    }
    // Takes what stands between the angle brackets. "/CODE " is a closing tag whose name is
    // "CODE", which slot() compares in lower case; "a href=..." opens "a". A tag that ends in "/"
    // is not counted as open.
    void update(std::string_view inner) {
        std::string_view t = base::unicode::trim(inner);
        if (t.empty() || t.front() == '!' || t.front() == '?') return;
        bool closing = t.front() == '/';
        if (closing) {
            t = base::unicode::trim_start(t.substr(1));
            if (t.empty()) return;
        }
        std::size_t end = t.find_first_of(" \t\n\f\r/");
        std::string_view name = t.substr(0, end);
        if (name.empty()) return;
        if (closing) close(name);
        else if (!t.ends_with('/')) open(name);
    }
};

// `target` is unescaped and gets escaped when written. `text` is a slice of the scanned run, so a
// Link must not outlive it. `user` is set for a user mention only and adds the hover card.
struct Link {
    std::string target;
    std::string_view text;
    std::optional<std::string> user;
    bool external = false;
};

void append_link(std::string& out, const Link& l) {
    out += "<a href=\"";
    out += escape_attr(l.target);
    out += '"';
    if (l.user) {
        out += " class=\"voskarn-user-link\" data-hover-card-url=\"/users/";
        out += escape_attr(*l.user);
        out += "/card\"";
    }
    if (l.external) out += " rel=\"noopener noreferrer nofollow\" referrerpolicy=\"no-referrer\"";
    out += '>';
    // Written as it is: the slice comes from HTML that is already escaped, and a second pass would
    // turn "&amp;" into "&amp;amp;".
    out += l.text;
    out += "</a>";
}

// Keeps a reference to the options, which must outlive it, and parses the base address once for
// all runs.
class Scanner {
public:
    Scanner(const boost::urls::url_view_base& base, const Options& opts) : opts_(opts) {
        base_addr_ = parse_web_address(std::string_view(base.buffer().data(), base.buffer().size()));
    }

    void scan(std::string_view run, std::string& out) {
        out.reserve(out.size() + run.size());
        std::size_t i = 0;
        while (i < run.size()) {
            char c = run[i];
            // The start of a run counts as a boundary, so a link may follow a tag directly.
            char prev = i > 0 ? run[i - 1] : '\0';
            std::optional<Link> link;
            std::size_t covered = 0;
            std::string_view rest = run.substr(i);
            if (rest.starts_with("http://") || rest.starts_with("https://")) link = web_address(run, i, prev, covered);
            else if (c == '/') link = site_path(run, i, prev, covered);
            else if (c == '@') link = mention(run, i, prev, covered);
            if (link) {
                append_link(out, *link);
                i += covered;
                continue;
            }
            std::size_t n = char_at(run, i).second;
            out.append(run.substr(i, n));
            i += n;
        }
    }

private:
    const Options& opts_;
    // Empty when the base is not an http or https address; with `is_private` set, every web
    // address then counts as external.
    std::optional<WebAddress> base_addr_;

    std::optional<Link> web_address(std::string_view run, std::size_t i, char prev, std::size_t& covered) {
        if (ascii_alnum(prev) || prev == '-' || prev == '_' || prev == '/') return std::nullopt;
        std::size_t end = find_link_end(run, i);
        std::size_t kept = trim_link_end(run.substr(i, end - i));
        if (kept == 0) return std::nullopt;
        std::string_view source = run.substr(i, kept);
        // The URL parser needs the real characters, so "?a=1&amp;b=2" is read as "?a=1&b=2", while
        // the link's text keeps the escaped form.
        auto addr = parse_web_address(unescape_entities(source));
        if (!addr) return std::nullopt;
        bool external = opts_.is_private && (!base_addr_ || addr->scheme != base_addr_->scheme || addr->host != base_addr_->host ||
                                             addr->port != base_addr_->port);
        covered = kept;
        return Link{addr->href, source, std::nullopt, external};
    }

    std::optional<Link> site_path(std::string_view run, std::size_t i, char prev, std::size_t& covered) {
        if (ascii_alnum(prev) || prev == '-' || prev == '_' || prev == '.' || prev == '/') return std::nullopt;
        if (i + 1 < run.size() && run[i + 1] == '/') return std::nullopt;
        std::size_t end = find_link_end(run, i);
        std::size_t kept = trim_link_end(run.substr(i, end - i));
        if (kept == 0) return std::nullopt;
        std::string_view source = run.substr(i, kept);
        std::string decoded = unescape_entities(source);
        // Tested again after decoding, because a reference can hide a slash: "/&#47;host" passes
        // the test on the raw text but decodes to "//host", which names another host.
        if (!decoded.starts_with('/') || decoded.starts_with("//")) return std::nullopt;
        if (!is_linkable_path(decoded)) return std::nullopt;
        covered = kept;
        return Link{std::move(decoded), source, std::nullopt, false};
    }

    std::optional<Link> mention(std::string_view run, std::size_t i, char prev, std::size_t& covered) {
        // A name character before the "@" means that it sits inside something like "me@host",
        // which is no mention.
        if (name_char(prev) || i + 1 >= run.size()) return std::nullopt;
        auto stretch = [&](std::size_t from) {
            std::size_t e = from;
            while (e < run.size() && name_char(run[e])) ++e;
            return e;
        };
        // "@team/" is six bytes long, so the slug starts at i + 6. This form has to be tried
        // before the plain name, which would stop at the slash and read only "team".
        if (run.substr(i + 1, 5) == "team/") {
            std::size_t s = i + 6, e = stretch(s);
            std::string_view slug = run.substr(s, e - s);
            // An "@" right after the name makes the whole look like an address, so it is left as
            // text.
            if ((e < run.size() && run[e] == '@') || !core::validation::is_slug_text(slug)) return std::nullopt;
            covered = e - i;
            return Link{"/teams/" + ascii_lower(slug), run.substr(i, e - i), std::nullopt, false};
        }
        std::size_t s = i + 1, e = stretch(s);
        std::string_view name = run.substr(s, e - s);
        if (name.empty() || (e < run.size() && run[e] == '@')) return std::nullopt;
        // A bare "@team" stands for the current team and stays text when the options hold no
        // usable slug. It never falls through to a user named "team".
        if (ascii_lower(name) == "team") {
            const auto& slug = opts_.current_team_slug;
            if (!slug || !core::validation::is_slug_text(*slug)) return std::nullopt;
            covered = e - i;
            return Link{"/teams/" + ascii_lower(*slug), run.substr(i, e - i), std::nullopt, false};
        }
        // The name holds only ASCII here, so its size in bytes is its length in characters: 2 to
        // 20 are accepted.
        if (name.size() < 2 || name.size() > 20 || core::validation::is_reserved_username(name)) return std::nullopt;
        covered = e - i;
        std::string user = ascii_lower(name);
        return Link{"/" + user, run.substr(i, e - i), user, false};
    }
};

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view text) {
    auto parsed = base::url::parse(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    WebAddress out;
    out.href = parsed->to_string();
    out.port = parsed->port.value_or(parsed->scheme == "http" ? 80 : 443);
    out.scheme = std::move(parsed->scheme);
    out.host = std::move(parsed->host);
    return out;
}

// Knows five named references and the decimal and hexadecimal ones, and gives none for anything
// else, so callers treat that "&" as an ordinary character. For "&#39;" the name is "#39", the
// value 3 * 10 + 9 = 39 and the length 5.
std::optional<Decoded> decode_entity_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '&') return std::nullopt;
    // Only letters, digits, "#" and "+" can make a known reference, so the search for ";" stops at anything
    // else: that keeps long texts full of "&" linear.
    std::size_t semi = pos + 1;
    while (semi < text.size() && text[semi] != ';') {
        char c = text[semi];
        if (!ascii_alnum(c) && c != '#' && c != '+') return std::nullopt;
        ++semi;
    }
    if (semi >= text.size()) return std::nullopt;
    std::string_view name = text.substr(pos + 1, semi - pos - 1);
    if (name.empty()) return std::nullopt;
    // The two extra bytes are the "&" and the ";".
    std::size_t length = name.size() + 2;
    static constexpr std::array<std::pair<std::string_view, char32_t>, 5> named = {
        {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
    for (auto [n, c] : named)
        if (name == n) return Decoded{c, length};
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    unsigned base = 10;
    std::string_view digits = name.substr(1);
    // "#x" with nothing behind it stays in base 10, where the "x" is then refused as a digit.
    if ((name[1] == 'x' || name[1] == 'X') && name.size() > 2) {
        base = 16;
        digits = name.substr(2);
    }
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * base + d;
        // Checked after each digit, so the next multiplication cannot overflow 64 bits however
        // many digits follow. Leading zeros do no harm.
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    // Surrogates and values past the last Unicode code point are not characters.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Decoded{static_cast<char32_t>(value), length};
}

// Reads a reference as the one character it stands for: in "/docs&lt;b" the link ends at the "&",
// while "&amp;" is stepped over whole. The result is an offset into `text`, not a length, and
// equals its size when nothing ends the link.
std::size_t find_link_end(std::string_view text, std::size_t start) {
    std::size_t i = start;
    while (i < text.size()) {
        char32_t c;
        std::size_t n;
        if (auto d = decode_entity_at(text, i)) {
            c = d->ch;
            n = d->length;
        } else {
            std::tie(c, n) = char_at(text, i);
        }
        if (ends_link(c)) return i;
        i += n;
    }
    return text.size();
}

// Drops sentence punctuation and unmatched closing brackets from the end until neither is left.
// "/docs/a_(b))." first loses the dot, then one ")" because there is one "(" against two ")", and
// stops at "/docs/a_(b)", where they balance.
std::size_t trim_link_end(std::string_view source) {
    std::size_t kept = source.size();
    // Sees `kept` by reference, so each count covers only what is still left.
    auto count = [&](char ch) {
        std::size_t n = 0;
        for (std::size_t k = 0; k < kept; ++k)
            if (source[k] == ch) ++n;
        return n;
    };
    while (kept > 0) {
        char last = source[kept - 1];
        if (std::string_view("!,.:;?").find(last) != std::string_view::npos) {
            --kept;
            continue;
        }
        char open = last == ')' ? '(' : last == ']' ? '[' : last == '}' ? '{' : '\0';
        if (open && count(open) < count(last)) {
            --kept;
            continue;
        }
        break;
    }
    return kept;
}

// One pass, with no second look at its own result: "&amp;lt;" becomes "&lt;" and not "<".
std::string unescape_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (auto d = decode_entity_at(text, i)) {
            append_utf8(out, d->ch);
            i += d->length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string escape_attr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Decides by the first segments whether a path belongs to a page worth linking. Empty segments are
// skipped, so "/teams//a/" counts as "teams" and "a", and "/" alone has none and is refused.
bool is_linkable_path(std::string_view path) {
    // The query and fragment play no part in the choice; find_first_of gives npos without them,
    // and the path stays whole.
    path = path.substr(0, path.find_first_of("?#"));
    std::vector<std::string_view> segs;
    std::size_t start = 0;
    // A trailing slash puts `start` at the size, which is still a valid offset for one last empty
    // segment.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!seg.empty()) segs.push_back(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (segs.empty()) return false;
    if (segs[0] == "teams") {
        if (segs.size() == 2) return core::validation::is_slug_text(segs[1]);
        // Segments after the third are not looked at.
        if (segs.size() >= 3) return core::validation::is_slug_text(segs[1]) && core::validation::is_slug_text(segs[2]);
        return false;
    }
    if (segs[0] == "staff" || segs[0] == "docs" || segs[0] == "profile") return true;
    // The sign-in and sign-up pages match only as the whole path, while "staff", "docs" and
    // "profile" above accept anything below them.
    return segs.size() == 1 && (segs[0] == "signin" || segs[0] == "signup");
}

std::string linkify_html(std::string_view html, const boost::urls::url_view_base& base, const Options& options) {
    std::string out;
    out.reserve(html.size());
    OpenTagCounts counts;
    Scanner scanner(base, options);
    std::size_t pos = 0;
    while (pos < html.size()) {
        if (html[pos] == '<') {
            std::size_t i = pos + 1;
            // A ">" inside a quoted attribute value does not end the tag, so the open quote is
            // remembered until the same character closes it.
            char quote = 0;
            for (; i < html.size(); ++i) {
                char c = html[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (i >= html.size()) {
                out.append(html.substr(pos));  // an unterminated tag ends all linking
                break;
            }
            out.append(html.substr(pos, i + 1 - pos));
            counts.update(html.substr(pos + 1, i - pos - 1));
            pos = i + 1;
            continue;
        }
        std::size_t run_end = html.find('<', pos);
        if (run_end == std::string_view::npos) run_end = html.size();
        // Each run goes to the scanner on its own, so a link never reaches across a tag. The run
        // is not empty, as the byte at `pos` is not "<", and the loop therefore moves on.
        std::string_view run = html.substr(pos, run_end - pos);
        if (counts.any()) out.append(run);
        else scanner.scan(run, out);
        pos = run_end;
    }
    return out;
}

// The result is marked safe, so the value passed in has to be HTML that is already rendered or
// escaped.
tmpl::Result<tmpl::Value> linkify_filter(tmpl::Args& args, const boost::urls::url_view_base& base) {
    auto value = args.get(0, "value");
    if (!value) return std::unexpected(value.error());
    Options options;
    // An undefined or none argument counts as not given and leaves the default; any other value
    // that is not a boolean is an error.
    if (auto p = args.kwarg("is_private"); p && !p->is_undefined() && !p->is_none()) {
        auto b = p->as_bool();
        if (!b) return tmpl::fail(tmpl::ErrorKind::BadArgument, fmt::format("linkify: `is_private` must be a boolean, not {}", p->repr()));
        options.is_private = *b;
    }
    if (auto s = args.kwarg("current_team_slug"); s && !s->is_undefined() && !s->is_none())
        options.current_team_slug = s->as_str() ? std::string(*s->as_str()) : s->to_string();
    auto text = value->as_str();
    // A value that is not a string gives empty output, not an error.
    if (!text) return tmpl::Value::safe("");
    // Repaired first, because the scanner copies malformed bytes through unchanged.
    if (!base::unicode::is_valid_utf8(*text)) return tmpl::Value::safe(linkify_html(base::unicode::to_valid_utf8(*text), base, options));
    return tmpl::Value::safe(linkify_html(*text, base, options));
}

}  // namespace web::linkify
