/*
 * Splits template source into a flat token list: literal text becomes Data tokens, and each
 * variable or block tag becomes a begin token, its contents and an end token. The main loop
 * alternates between copying text up to the next opening marker and handling the tag found there,
 * while comments vanish and raw blocks become plain text. All steps share one read position and
 * one line counter, which must move together for reported lines to be right. The first error ends
 * the run and no tokens are returned.
 */
#include "tmpl/lexer.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tmpl {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters because std::isalpha is undefined for negative values, which bytes above 127
// have where char is signed.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Good for one run: the position is not reset and the token list is moved out at the end. It holds
// only a view, so the source must outlive it.
class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    Result<std::vector<Token>> run() {
        bool strip_next = false;
        while (pos_ < src_.size()) {
            std::size_t open = find_open(pos_);
            std::string_view text = src_.substr(pos_, open - pos_);
            bool strip_before = open + 2 < src_.size() && src_[open + 2] == '-';
            if (strip_next) text = ltrim(text);
            if (strip_before && open < src_.size()) text = rtrim(text);
            if (!text.empty()) out_.push_back({TokenType::Data, std::string(text), line_at(pos_)});
            advance_lines(pos_, open);
            pos_ = open;
            // Cleared once used, so a "-" at the end of a tag trims only the text directly after
            // that tag.
            strip_next = false;
            if (pos_ >= src_.size()) break;

            char kind = src_[pos_ + 1];
            std::size_t tag_line = line_;
            pos_ += strip_before ? 3 : 2;
            if (kind == '#') {
                auto end = src_.find("#}", pos_);
                if (end == std::string_view::npos) return error(tag_line, "unterminated comment");
                // The end > pos_ test keeps one dash from counting twice: in "{#-#}" the opening
                // marker has already consumed it, so the text after the comment is not trimmed.
                strip_next = end > pos_ && src_[end - 1] == '-';
                advance_lines(pos_, end + 2);
                pos_ = end + 2;
                continue;
            }
            // When this returns false nothing has moved, so the tag is lexed as an ordinary block.
            // That includes a raw tag with no matching endraw.
            if (kind == '%' && try_raw(tag_line, strip_next)) continue;
            out_.push_back({kind == '{' ? TokenType::VarBegin : TokenType::BlockBegin, "", tag_line});
            auto r = lex_inside(kind == '{' ? '}' : '%', tag_line, strip_next);
            if (!r) return std::unexpected(r.error());
        }
        out_.push_back({TokenType::Eof, "", line_});
        return std::move(out_);
    }

private:
    std::string_view src_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Newlines before this offset are already in line_; advance_lines starts no earlier, so
    // overlapping ranges are not counted twice.
    std::size_t counted_to_ = 0;
    std::vector<Token> out_;
    std::string_view last_raw_end_;

    std::unexpected<Error> error(std::size_t line, std::string msg) {
        Error e(ErrorKind::Syntax, std::move(msg));
        // Only the line is set here; the template name stays empty, as the lexer does not know it.
        e.line = line;
        return std::unexpected(std::move(e));
    }

    std::size_t find_open(std::size_t from) const {
        // A brace followed by anything but "{", "%" or "#" is plain text, as is one at the very
        // end. In "a {b} {{ c }}" the result is 6; with no marker it is the source size.
        for (std::size_t i = from; i + 1 < src_.size(); ++i) {
            if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return src_.size();
    }

    void advance_lines(std::size_t from, std::size_t to) {
        for (std::size_t i = std::max(from, counted_to_); i < to && i < src_.size(); ++i)
            if (src_[i] == '\n') ++line_;
        counted_to_ = std::max(counted_to_, to);
    }
    std::size_t line_at(std::size_t) const { return line_; }

    static std::string_view ltrim(std::string_view s) {
        std::size_t i = 0;
        while (i < s.size() && is_space(s[i])) ++i;
        return s.substr(i);
    }
    static std::string_view rtrim(std::string_view s) {
        std::size_t n = s.size();
        while (n > 0 && is_space(s[n - 1])) --n;
        return s.substr(0, n);
    }

    // Matches the tag at pos_ (just after "{%" or "{%-") against a bare word and its closing marker.
    bool match_word_tag(std::size_t at, std::string_view word, std::size_t& after, bool& strip_after) const {
        std::size_t i = at;
        while (i < src_.size() && is_space(src_[i])) ++i;
        if (src_.substr(i, word.size()) != word) return false;
        i += word.size();
        // The word must end here, so "rawhide" does not match "raw".
        if (i < src_.size() && is_name_char(src_[i])) return false;
        while (i < src_.size() && is_space(src_[i])) ++i;
        strip_after = false;
        if (i < src_.size() && src_[i] == '-') {
            strip_after = true;
            ++i;
        }
        if (src_.substr(i, 2) != "%}") return false;
        // The offset just past the tag: for "{% raw %}" at offset 0 it is 9.
        after = i + 2;
        return true;
    }

    // {% raw %} ... {% endraw %}: the text between is copied verbatim.
    bool try_raw(std::size_t, bool& strip_next) {
        std::size_t after = 0;
        bool strip_after = false;
        if (!match_word_tag(pos_, "raw", after, strip_after)) return false;
        for (std::size_t i = after; i + 1 < src_.size(); ++i) {
            if (src_[i] != '{' || src_[i + 1] != '%') continue;
            bool strip_before = i + 2 < src_.size() && src_[i + 2] == '-';
            std::size_t end_after = 0;
            bool end_strip = false;
            // Other tags inside the block are skipped as text, a second raw tag included, so the
            // first endraw closes the block.
            if (!match_word_tag(i + (strip_before ? 3 : 2), "endraw", end_after, end_strip)) continue;
            std::string_view body = src_.substr(after, i - after);
            if (strip_after) body = ltrim(body);
            if (strip_before) body = rtrim(body);
            // Pushed before the lines advance, so the text carries the line on which the raw tag
            // opens.
            if (!body.empty()) out_.push_back({TokenType::Data, std::string(body), line_});
            advance_lines(pos_, end_after);
            pos_ = end_after;
            strip_next = end_strip;
            return true;
        }
        return false;
    }

    Result<void> lex_inside(char closer, std::size_t tag_line, bool& strip_next) {
        TokenType end_type = closer == '}' ? TokenType::VarEnd : TokenType::BlockEnd;
        int depth = 0;  // brackets, so a "}" closing a map literal is not mistaken for the tag's end
        while (true) {
            while (pos_ < src_.size() && is_space(src_[pos_])) {
                if (src_[pos_] == '\n') ++line_;
                ++pos_;
            }
            // Keeps the counter level with newlines already counted in this loop and in strings,
            // so advance_lines does not count them again.
            counted_to_ = std::max(counted_to_, pos_);
            // Reports the line where the tag opened, since line_ has by now reached the end of the
            // source.
            if (pos_ >= src_.size()) return error(tag_line, "unexpected end of template inside a tag");
            char c = src_[pos_];
            // In "{{ {'a': {}} }}" the first "}}" is met at depth 2 and gives two Op tokens; only
            // the second, at depth 0, ends the tag. This must run before the operator checks,
            // which would otherwise take "-", "%" and "}" as operators.
            if (depth == 0) {
                if (c == '-' && pos_ + 2 < src_.size() && src_[pos_ + 1] == closer && src_[pos_ + 2] == '}') {
                    out_.push_back({end_type, "", line_});
                    pos_ += 3;
                    strip_next = true;
                    counted_to_ = pos_;
                    return {};
                }
                if (c == closer && pos_ + 1 < src_.size() && src_[pos_ + 1] == '}') {
                    out_.push_back({end_type, "", line_});
                    pos_ += 2;
                    counted_to_ = pos_;
                    return {};
                }
            }
            if (is_name_start(c)) {
                std::size_t s = pos_;
                while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
                out_.push_back({TokenType::Name, std::string(src_.substr(s, pos_ - s)), line_});
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c))) {
                lex_number();
                continue;
            }
            if (c == '"' || c == '\'') {
                auto r = lex_string(c);
                if (!r) return r;
                continue;
            }
            // Tried before single characters, or "<=" would split into "<" and "=".
            static constexpr std::string_view two[] = {"**", "//", "==", "!=", "<=", ">="};
            bool matched = false;
            for (auto op : two) {
                if (src_.substr(pos_, 2) == op) {
                    out_.push_back({TokenType::Op, std::string(op), line_});
                    pos_ += 2;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            if (std::string_view("+-*/%~<>=()[]{},.:|").find(c) != std::string_view::npos) {
                if (c == '(' || c == '[' || c == '{') ++depth;
                // The kinds of bracket are not matched here. A stray closer leaves depth at 0, so
                // the tag's end can still be found.
                if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
                out_.push_back({TokenType::Op, std::string(1, c), line_});
                ++pos_;
                continue;
            }
            // A lone "!" ends up here, since it is known only as part of "!=".
            return error(line_, fmt::format("unexpected character `{}`", c));
        }
    }

    void lex_number() {
        std::size_t s = pos_;
        // After a dot, digits are an index and not a fraction: "a.0.1" gives the Int tokens "0"
        // and "1" around a second dot, where otherwise "0.1" would be one Float.
        bool after_dot = !out_.empty() && out_.back().type == TokenType::Op && out_.back().value == ".";
        while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        bool is_float = false;
        // A digit must follow the dot, so "1.x" lexes as Int, dot and name.
        if (!after_dot && pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
            is_float = true;
            ++pos_;
            while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        }
        if (!after_dot && pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            std::size_t e = pos_ + 1;
            if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
            // Without a digit the exponent is not taken: "2e" gives the Int "2" and then the name
            // "e", while "2e-3" is one Float.
            if (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) {
                is_float = true;
                pos_ = e;
                while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
            }
        }
        // The digits stay as text, so no range check happens here.
        out_.push_back({is_float ? TokenType::Float : TokenType::Int, std::string(src_.substr(s, pos_ - s)), line_});
    }

    Result<void> lex_string(char quote) {
        std::size_t start_line = line_;
        ++pos_;
        std::string value;
        while (pos_ < src_.size() && src_[pos_] != quote) {
            char c = src_[pos_];
            if (c == '\n') ++line_;
            if (c == '\\' && pos_ + 1 < src_.size()) {
                char n = src_[pos_ + 1];
                switch (n) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '"': value += '"'; break;
                    case '\'': value += '\''; break;
                    // An unknown escape keeps its backslash, so "\d" stays two characters.
                    default: value += '\\'; value += n;
                }
                // Stepping over both characters keeps an escaped quote from ending the string.
                pos_ += 2;
                continue;
            }
            value += c;
            ++pos_;
        }
        if (pos_ >= src_.size()) return error(start_line, "unterminated string");
        ++pos_;
        // Carries the line of the opening quote, even when the string spans several lines.
        out_.push_back({TokenType::String, std::move(value), start_line});
        return {};
    }
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view source) { return Lexer(source).run(); }

}  // namespace tmpl
