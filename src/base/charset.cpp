#include "base/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "base/unicode.hpp"

namespace base::charset {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of one parameter: a token, or a quoted string with its backslash escapes undone.
std::string value_of(std::string_view v) {
    if (v.size() < 2 || v.front() != '"') return std::string(trimmed(v));
    std::string out;
    for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
    }
    return out;
}

struct Mark {
    std::string_view encoding;
    std::size_t length = 0;
};

// A byte-order mark of the Unicode encodings a form may be sent in; the four-byte marks are looked at
// first, as UTF-32LE's begins with UTF-16LE's.
std::optional<Mark> byte_order_mark(std::string_view b) {
    auto starts = [&b](std::string_view m) { return b.substr(0, m.size()) == m; };
    using namespace std::string_view_literals;
    if (starts("\xEF\xBB\xBF"sv)) return Mark{"UTF-8", 3};
    if (starts("\xFF\xFE\x00\x00"sv)) return Mark{"UTF-32LE", 4};
    if (starts("\x00\x00\xFE\xFF"sv)) return Mark{"UTF-32BE", 4};
    if (starts("\xFE\xFF"sv)) return Mark{"UTF-16BE", 2};
    if (starts("\xFF\xFE"sv)) return Mark{"UTF-16LE", 2};
    return std::nullopt;
}

struct CloseConverter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

Converter open_converter(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return c;
}

bool is_utf8(const UConverter* c) { return ucnv_getType(c) == UCNV_UTF8; }

// Through UTF-16 into UTF-8, stopping at the first byte the converter cannot read.
std::optional<std::string> convert(UConverter* c, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    const auto size = static_cast<int32_t>(bytes.size());
    // Measured first: how many units a byte gives depends on the encoding.
    int32_t n = ucnv_toUChars(c, nullptr, 0, bytes.data(), size, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> units(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(c);
    n = ucnv_toUChars(c, units.data(), static_cast<int32_t>(units.size()), bytes.data(), size, &status);
    if (U_FAILURE(status)) return std::nullopt;
    int32_t length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &length, units.data(), n, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, &length, units.data(), n, &status);
    // An unpaired surrogate in the source is no text either.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> of_media_type(std::string_view media_type) {
    std::size_t at = media_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = media_type.substr(at + 1);
        // A quoted value may hold ";": the next parameter starts after its closing quote.
        std::size_t end = 0;
        bool quoted = false;
        for (; end < rest.size(); ++end) {
            if (rest[end] == '"') quoted = !quoted;
            else if (rest[end] == '\\' && quoted) ++end;
            else if (rest[end] == ';' && !quoted) break;
        }
        std::string_view param = rest.substr(0, end);
        if (auto eq = param.find('='); eq != std::string_view::npos && same_letters(trimmed(param.substr(0, eq)), "charset"))
            return value_of(trimmed(param.substr(eq + 1)));
        at = end < rest.size() ? at + 1 + end : std::string_view::npos;
    }
    return std::nullopt;
}

std::optional<std::string> decode(std::string_view bytes, const std::optional<std::string>& charset) {
    Converter converter;
    if (auto mark = byte_order_mark(bytes)) {
        bytes.remove_prefix(mark->length);
        converter = open_converter(std::string(mark->encoding));
    } else if (charset) {
        converter = open_converter(*charset);
    }
    if (!converter || is_utf8(converter.get())) {
        if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    return convert(converter.get(), bytes);
}

}  // namespace base::charset
