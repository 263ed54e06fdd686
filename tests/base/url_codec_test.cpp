#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/hex.hpp"
#include "base/url.hpp"

namespace {

namespace url = base::url;

// Every printable ASCII sign beside a letter, a digit, a control, DEL and a two-byte character.
constexpr std::string_view kSample = "a0 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x01\x7f\xc3\xa9";

TEST(PercentEncode, EachSetEscapesItsBytes) {
    struct Case {
        const char* name;
        url::EncodeSet set;
        const char* want;
    };
    const Case cases[] = {
        {"c0 control", url::c0_control_set, "a0 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%01%7F%C3%A9"},
        {"fragment", url::fragment_set, "a0%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~%01%7F%C3%A9"},
        {"query", url::query_set, "a0%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~%01%7F%C3%A9"},
        {"special query", url::special_query_set, "a0%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~%01%7F%C3%A9"},
        {"path", url::path_set, "a0%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]^_%60%7B|%7D~%01%7F%C3%A9"},
        {"path segment", url::path_segment_set, "a0%20!%22%23$%25&'()*+,-.%2F:;%3C=%3E%3F@[%5C]^_%60%7B|%7D~%01%7F%C3%A9"},
        {"userinfo", url::userinfo_set, "a0%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%01%7F%C3%A9"},
        {"component", url::component_set,
         "a0%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%01%7F%C3%A9"},
        {"form", url::form_urlencoded_set,
         "a0%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D%7E%01%7F%C3%A9"},
        {"all but alphanumerics and \".\"", url::EncodeSet::all_but_alphanumerics("."),
         "a0%20%21%22%23%24%25%26%27%28%29%2A%2B%2C%2D.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%5F%60%7B%7C%7D%7E%01%7F%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(url::percent_encode(kSample, c.set), c.want) << c.name;

    EXPECT_EQ(url::percent_encode(std::string_view("\0", 1), url::c0_control_set), "%00");
    EXPECT_EQ(url::percent_encode("a b+c", url::form_urlencoded_set, url::Space::plus), "a+b%2Bc");
    std::string out = "x=";
    url::form_encode_to(out, "1 & 2");
    EXPECT_EQ(out, "x=1+%26+2");
}

TEST(PercentDecode, LenientKeepsBrokenEscapesStrictRefusesThem) {
    struct Case {
        const char* in;
        const char* lenient;
        std::optional<std::string> strict;
    };
    const Case cases[] = {
        {"", "", ""},
        {"a%41%62", "aAb", "aAb"},
        {"%2f%2F", "//", "//"},
        {"a+b", "a+b", "a+b"},
        {"%", "%", std::nullopt},
        {"%4", "%4", std::nullopt},
        {"%4g", "%4g", std::nullopt},
        {"%%41", "%A", std::nullopt},
        {"%41%", "A%", std::nullopt},
        {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::percent_decode(c.in), c.lenient) << c.in;
        EXPECT_EQ(url::percent_decode_strict(c.in), c.strict) << c.in;
    }
    EXPECT_EQ(url::percent_decode_strict("%00"), std::string("\0", 1));
}

TEST(FormCodec, ParsesPairsAsFormsAreWritten) {
    struct Case {
        const char* in;
        url::FormPairs want;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag", {{"flag", ""}}},
        {"a=", {{"a", ""}}},
        {"=v", {{"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d%20e%2B", {{"a b", "c d e+"}}},
        {"k=%zz%4", {{"k", "%zz%4"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        // Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed run.
        {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
        {"k=%E2%82x", {{"k", "\xEF\xBF\xBDx"}}},
        {"k=%C3%A9", {{"k", "\xc3\xa9"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(url::form_parse(c.in), c.want) << c.in;

    const url::FormPairs pairs = {{"q", "a b"}, {"sort", "*-._~"}, {"", "\xc3\xa9"}};
    EXPECT_EQ(url::form_serialize(pairs), "q=a+b&sort=*-._%7E&=%C3%A9");
    EXPECT_EQ(url::form_parse(url::form_serialize(pairs)), pairs);
    EXPECT_EQ(url::form_serialize({}), "");
}

TEST(UrlJoin, ResolvesReferencesWithinTheBase) {
    struct Case {
        const char* base;
        const char* ref;
        const char* want;
    };
    const Case cases[] = {
        {"https://h.example/forge/", "api/", "https://h.example/forge/api/"},
        {"https://h.example/app/api", "v1/x", "https://h.example/app/v1/x"},
        {"https://h.example/a/b", "/c", "https://h.example/c"},
        {"https://h.example/a/b?q=1#f", "", "https://h.example/a/b?q=1"},
        {"https://h.example/a/b?q=1", "?r=2", "https://h.example/a/b?r=2"},
        {"https://h.example/a/b?q=1", "#top", "https://h.example/a/b?q=1#top"},
        {"https://h.example/a/b?q=1", "c", "https://h.example/a/c"},
        {"https://h.example/a/b/", "../../../x", "https://h.example/x"},
        {"https://h.example/a/b/", "..", "https://h.example/a/"},
        {"https://h.example/a/b/", "%2E%2e/./c/.", "https://h.example/a/c/"},
        {"https://h.example/", "x\\y", "https://h.example/x/y"},
        {"https://h.example/", " my branch?it's #a b\t", "https://h.example/my%20branch?it%27s%20#a%20b"},
        {"https://h.example/", "{x}/\xc3\xa9%41", "https://h.example/%7Bx%7D/%C3%A9%41"},
        {"foo://h.example/a", "b?it's", "foo://h.example/b?it's"},
        // Plain paths below a base ending in "/" are appended as they are; those that only look plain resolve.
        {"https://h.example/app/", "a.b/c~d_e-f", "https://h.example/app/a.b/c~d_e-f"},
        {"https://H.Example:443/app/?q=1#top", "a", "https://h.example/app/a"},
        {"https://h.example/app", "a", "https://h.example/a"},
        {"https://h.example/app/", "a/./b", "https://h.example/app/a/b"},
        {"https://h.example/app/", "a/../../b", "https://h.example/b"},
        {"https://h.example/app/", "a//b", "https://h.example/app/a//b"},
        {"https://h.example/app/", "a/b/", "https://h.example/app/a/b/"},
        {"https://h.example/app/", "/a", "https://h.example/a"},
        {"https://h.example/app/", "a%41", "https://h.example/app/a%41"},
        {"foo://h.example/app/", "x", "foo://h.example/app/x"},
        {"https://u%20s:p%40ss@h.example:8443/app/", "a/b", "https://u%20s:p%40ss@h.example:8443/app/a/b"},
        {"foo:/.//x/", "a", "foo:/.//x/a"},
        {"foo:/x/", "a", "foo:/x/a"},
        // A query of plain characters is kept as it is; the rest of it is encoded as the scheme wants.
        {"https://h.example/app/", "u/r/threads/3?reply_root=12", "https://h.example/app/u/r/threads/3?reply_root=12"},
        {"https://h.example/app/?q=1#top", "a?b=c&d=e~f", "https://h.example/app/a?b=c&d=e~f"},
        {"https://h.example/app/", "a?", "https://h.example/app/a?"},
        {"https://h.example/app/", "a?b c'd", "https://h.example/app/a?b%20c%27d"},
        {"foo://h.example/app/", "a?b'c", "foo://h.example/app/a?b'c"},
        {"https://h.example/app/", "a?b#c", "https://h.example/app/a?b#c"},
        {"https://h.example/app/", "a?b?c", "https://h.example/app/a?b?c"},
        {"https://h.example/app/", "a/../b?x=1", "https://h.example/app/b?x=1"},
        {"https://h.example/app/", "?x=1", "https://h.example/app/?x=1"},
        {"https://h.example/app", "a?x=1", "https://h.example/a?x=1"},
    };
    // A base kept as text joins as the base itself does, whatever its query, fragment, credentials or path.
    for (const auto& c : cases) {
        auto base = url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        auto got = url::join(*base, c.ref);
        ASSERT_TRUE(got) << c.base << " + " << c.ref << ": " << got.error();
        EXPECT_EQ(got->to_string(), c.want) << c.base << " + " << c.ref;
        const url::TextBase kept(*base);
        auto text = kept.join(c.ref);
        ASSERT_TRUE(text) << c.base << " + " << c.ref << ": " << text.error();
        EXPECT_EQ(*text, c.want) << "as text: " << c.base << " + " << c.ref;
        EXPECT_EQ(kept.url().to_string(), base->to_string());
    }

    struct Refusal {
        const char* base;
        const char* ref;
        const char* error;
    };
    const Refusal refusals[] = {
        {"https://h.example/", "https://elsewhere/", "reference with a scheme of its own"},
        {"https://h.example/", "javascript:x", "reference with a scheme of its own"},
        {"https://h.example/", "//elsewhere/x", "reference with an authority"},
        {"https://h.example/", "\\\\elsewhere/x", "reference with an authority"},
        {"mailto:x", "y", "relative URL with a cannot-be-a-base base"},
    };
    for (const auto& r : refusals) {
        auto got = url::join(*url::parse(r.base), r.ref);
        ASSERT_FALSE(got) << r.ref;
        EXPECT_EQ(got.error(), r.error) << r.ref;
        auto text = url::TextBase(*url::parse(r.base)).join(r.ref);
        ASSERT_FALSE(text) << "as text: " << r.ref;
        EXPECT_EQ(text.error(), r.error) << "as text: " << r.ref;
    }
    // A colon after a slash is path text, not a scheme.
    EXPECT_EQ(url::join(*url::parse("https://h.example/"), "a/b:c")->to_string(), "https://h.example/a/b:c");
}

TEST(UrlParse, WhatPrintsParsesAgainToItself) {
    // Credentials and opaque hosts are printed as they were read, so bytes a URL cannot hold raw must be
    // escaped or refused when read, and a path without a host must not print as one. The last two cases
    // came from the fuzzer.
    struct Case {
        std::string in;
        const char* want;  // the printed URL; nullptr when it is refused
    };
    const Case cases[] = {
        {"https://us er:p@ss@h.example/", "https://us%20er:p%40ss@h.example/"},
        {std::string("https://u\0s\x01r:\xc3\xa9@h.example/", 27), "https://u%00s%01r:%C3%A9@h.example/"},
        {"foo://us%41er@h.example/x", "foo://us%41er@h.example/x"},
        {std::string("foo://h\x01\xc3\xa9st/x", 14), "foo://h%01%C3%A9st/x"},
        {std::string("foo://h\0st/x", 12), nullptr},
        {"foo://a:b:/x", nullptr},
        {std::string("httsp://u\0\0ser:pwle:p://u\0\0ser:8443/a/b%20c/../d?x=5", 52), nullptr},
        {"foo:/..//x:/y", "foo:/.//x:/y"},
    };
    for (const auto& c : cases) {
        auto got = url::parse(c.in);
        if (!c.want) {
            EXPECT_FALSE(got) << c.in << " read as " << got->to_string();
            continue;
        }
        ASSERT_TRUE(got) << c.in << ": " << got.error();
        EXPECT_EQ(got->to_string(), c.want) << c.in;
        auto again = url::parse(got->to_string());
        ASSERT_TRUE(again) << c.want << ": " << again.error();
        EXPECT_EQ(again->to_string(), c.want);
    }
}

TEST(Hex, EncodesBytesAndReadsDigits) {
    EXPECT_EQ(base::hex::encode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(base::hex::encode(std::string_view("\x00\x0f\xa5\xff", 4), base::hex::Case::upper), "000FA5FF");
    EXPECT_EQ(base::hex::encode(""), "");
    std::string after = "sha:";
    base::hex::encode_to(after, std::string_view("\x01\xfe", 2));
    EXPECT_EQ(after, "sha:01fe");
    const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                           {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
    for (auto [c, v] : digits) EXPECT_EQ(base::hex::digit_value(c), v) << c;
}

}  // namespace

TEST(UrlParse, HostsAndEscapesReadAsTheStandardReadsThem) {
    // IPv4 in any of its forms (parts in decimal, hexadecimal or octal, one to four of them, the last filling
    // the bytes left), IPv6 in its compressed form, and a "%" without two hex digits after it kept as typed.
    struct Case {
        const char* in;
        const char* want;  // nullptr when refused
    };
    const Case cases[] = {
        {"https://0x7f.1/x", "https://127.0.0.1/x"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0X7F000001/", "http://127.0.0.1/"},
        {"http://192.168.257/", "http://192.168.1.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://00/", "http://0.0.0.0/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://%30x7f.1/", "http://127.0.0.1/"},
        {"http://foo.0xg/", "http://foo.0xg/"},
        {"http://08/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"http://1.2.3.256/", nullptr},
        {"http://4294967296/", nullptr},
        {"http://99999999999999999999/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://1..2/", nullptr},
        {"http://foo.09/", nullptr},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]:8080/", "http://[2001:db8::1:0:0:1]:8080/"},
        {"http://[1:0:1:0:1:0:1:0]/", "http://[1:0:1:0:1:0:1:0]/"},
        {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://[::1.2.3.4]/", "http://[::102:304]/"},
        {"http://[1::]/", "http://[1::]/"},
        {"http://[::]/", "http://[::]/"},
        {"http://[1:2]/", nullptr},
        {"https://ex.com/a%zz", "https://ex.com/a%zz"},
        {"https://ex.com/%/b%2?q=%g%#%", "https://ex.com/%/b%2?q=%g%#%"},
        {"https://ex.com/a/.%2E/b/%2E/c", "https://ex.com/b/c"},
        {"https://ex.com/a/%2e%2E", "https://ex.com/"},
    };
    for (const auto& c : cases) {
        auto got = url::parse(c.in);
        if (!c.want) {
            EXPECT_FALSE(got) << c.in << " read as " << got->to_string();
            continue;
        }
        ASSERT_TRUE(got) << c.in << ": " << got.error();
        EXPECT_EQ(got->to_string(), c.want) << c.in;
    }
}
