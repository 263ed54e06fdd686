// Text read in the charset it names: byte-order marks, named charsets, unknown names and bytes that do not
// read in the charset they claim.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/charset.hpp"

namespace {

using namespace std::string_literals;

// The mark outranks the name: bytes that open with FE FF read as big-endian UTF-16 even where the
// row names ISO-8859-1. An expected text of nullopt means decode must refuse the bytes outright,
// not return a partial or patched text.
TEST(Charset, TextReadsInTheCharsetItNamesAndAMarkDecides) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> charset;
        std::optional<std::string> text;  // none: refused
    };
    // The accented letter takes two bytes here, C3 A9, but is the single byte E9 in Latin-1 and
    // the unit 00E9 in UTF-16, so a row passes only if the bytes were really converted.
    const std::string cafe = "caf\xC3\xA9";
    // Rows with embedded zeros need the s suffix, since a plain literal would end at its first
    // zero. Some literals are split because a hex escape swallows every hex digit after it:
    // "\xFEc" would be one escape. The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF
    // FE, so the longer one has to be recognised first.
    const Case cases[] = {
        {"no charset: UTF-8", cafe, std::nullopt, cafe},
        {"no charset, UTF-8 mark dropped", "\xEF\xBB\xBFhello", std::nullopt, "hello"},
        {"named UTF-8, mark dropped", "\xEF\xBB\xBFimage/png", "utf-8", "image/png"},
        {"a mark alone is empty text", "\xEF\xBB\xBF", std::nullopt, ""},
        {"empty", "", "ISO-8859-1", ""},
        {"Latin-1", "caf\xE9", "ISO-8859-1", cafe},
        {"Latin-1 by another name", "caf\xE9", "latin1", cafe},
        {"windows-1252 quotes", "\x93hi\x94", "windows-1252", "\xE2\x80\x9Chi\xE2\x80\x9D"},
        {"UTF-16LE with its mark",
         "\xFF\xFE"
         "c\0a\0f\0\xE9\0"s,
         "utf-16", cafe},
        {"UTF-16BE with its mark, whatever is named",
         "\xFE\xFF"
         "\0c\0a\0f\0\xE9"s,
         "ISO-8859-1", cafe},
        {"UTF-16 named, no mark: big-endian", "\0c\0a\0f\0\xE9"s, "UTF-16", cafe},
        {"UTF-16LE named", "c\0a\0f\0\xE9\0"s, "UTF-16LE", cafe},
        {"UTF-32LE with its mark",
         "\xFF\xFE\0\0"
         "h\0\0\0i\0\0\0"s,
         std::nullopt, "hi"},
        {"UTF-32BE with its mark",
         "\0\0\xFE\xFF"
         "\0\0\0h\0\0\0i"s,
         std::nullopt, "hi"},
        {"Shift_JIS", "\x93\xFA\x96\x7B", "Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"an unknown charset reads UTF-8", cafe, "x-no-such-charset", cafe},
        {"an unknown charset does not make Latin-1 readable", "caf\xE9", "x-no-such-charset", std::nullopt},
        {"not UTF-8", "caf\xE9", std::nullopt, std::nullopt},
        {"named UTF-8 that is not", "caf\xE9", "UTF-8", std::nullopt},
        {"ASCII with a byte over 127", "caf\xE9", "us-ascii", std::nullopt},
        {"UTF-16 cut in the middle of a unit",
         "\xFF\xFE"
         "c\0a"s,
         std::nullopt, std::nullopt},
        {"UTF-16 with an unpaired surrogate",
         "\xFF\xFE"
         "\x00\xD8"
         "a\0"s,
         std::nullopt, std::nullopt},
        {"Shift_JIS lead byte without its trail", "\x93", "Shift_JIS", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base::charset::decode(c.bytes, c.charset), c.text) << c.what;
}

TEST(Charset, TheCharsetParameterOfAMediaType) {
    struct Case {
        std::string media_type;
        std::optional<std::string> charset;
    };
    // A semicolon inside quotes does not start a parameter, so name="a;charset=x" yields nothing
    // and latin1 is found after it. Parameters count only after a media type, which is why a bare
    // "charset=utf-16" gives none.
    const Case cases[] = {
        {"text/plain", std::nullopt},
        {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
        {"text/plain;charset=utf-16", "utf-16"},
        {"text/plain; format=flowed; CharSet=\"windows-1252\"", "windows-1252"},
        {"text/plain; name=\"a;charset=x\"; charset=latin1", "latin1"},
        {"text/plain; charset= koi8-r ", "koi8-r"},
        {"charset=utf-16", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base::charset::of_media_type(c.media_type), c.charset) << c.media_type;
}

}  // namespace
