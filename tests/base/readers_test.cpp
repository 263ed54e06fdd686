// The value readers of the command line and the session key: base64, durations, byte sizes, URLs.
#include "base/base64.hpp"
#include "base/byte_size.hpp"
#include "base/duration.hpp"
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;

// A text that must be refused, and the full wording of the reason.
struct Refusal {
    std::string text, error;
};

// Every text is refused with exactly its reason.
template <class Parse>
void expect_refusals(Parse parse, std::initializer_list<Refusal> cases) {
    // A failed ASSERT leaves just this helper: the remaining rows of the call are skipped, but the
    // calling test goes on. It also keeps error() from being read on a result that holds a value.
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
    // Lengths 0 to 6 cover every remainder modulo three, and so text with no padding, one "=" and
    // two. The last string has a zero byte and a byte over 127.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(*base::base64::decode(base::base64::encode(s)), s);
    EXPECT_EQ(base::base64::encode("foobar"), "Zm9vYmFy");
    // Each byte sequence has one accepted spelling. "foob" encodes as "Zm9vYg=="; the "h" in
    // "Zm9vYh==" differs from "g" just in a bit that no output byte uses, so it is refused. Five
    // symbols cannot be right at all, since the fifth brings six bits and a byte needs eight.
    // Symbols are reported by their byte value: 45 is "-" and 61 is "=".
    expect_refusals(base::base64::decode, {
                                              {"Zm9vYg", "Invalid padding"},  // padding left off
                                              {"Zm9vYg=", "Invalid padding"},
                                              {"Zm9vYg===", "Invalid padding"},
                                              {"Zm9v-_==", "Invalid symbol 45, offset 4."},  // URL-safe alphabet
                                              {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
                                              {" Zm9v", "Invalid symbol 32, offset 0."},
                                              {"Zm=vYmFy", "Invalid symbol 61, offset 2."},  // "=" inside the text
                                              {"Zm9vY", "Invalid input length."},
                                              {"Zm9vYh==", "Invalid last symbol 104, offset 5."},  // unused bits set
                                          });
    // The size alone is judged as the decoder judges the text, and slices of four symbols decode on their own.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string(1000, '\x7f')}) {
        const auto text = base::base64::encode(s);
        ASSERT_EQ(base::base64::decoded_size(text), s.size()) << text;
        std::string pieces;
        // Eight symbols are two whole groups and give six bytes, so a cut never falls inside a
        // group. Padding can appear in the last slice alone. The 1000-byte string makes 1336
        // symbols, or 167 slices.
        for (std::size_t at = 0; at < text.size(); at += 8) pieces += *base::base64::decode(text.substr(at, 8));
        EXPECT_EQ(pieces, s);
    }
    // decoded_size fails with a fault that carries a kind and a text, so the lambda passes on the
    // text to fit the helper, which compares strings.
    expect_refusals(
        [](std::string_view t) -> std::expected<std::size_t, std::string> {
            auto size = base::base64::decoded_size(t);
            if (!size) return std::unexpected(size.error().text);
            return *size;
        },
        {
            {"Zm9vYg", "Invalid padding"},
            {"Zm=vYmFy", "Invalid symbol 61, offset 2."},
            {"Zm9vY", "Invalid input length."},
            {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
            {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
        });
    // A caller tells the faults apart by their kind, never by their words.
    using Kind = base::base64::Fault::Kind;
    for (const auto& [text, kind] : std::vector<std::pair<std::string, Kind>>{
             {"Zm9vYg", Kind::Padding}, {"Zm=vYmFy", Kind::Symbol}, {"Zm9vY", Kind::Length}, {"Zm9vYh==", Kind::LastSymbol}})
        EXPECT_EQ(base::base64::decoded_size(text).error().kind, kind) << text;
}

TEST(Duration, ReadsTermsAndRefusesWithReasons) {
    struct Ok {
        std::string text;
        nanoseconds value;
    };
    // Case matters in units: "5m" is minutes, "1M" a month. A month is 30.44 days, 2630016
    // seconds, and a year 365.25 days, 31557600 seconds. Zero is accepted without a unit, although
    // "90" is refused for lacking one.
    const Ok oks[] = {
        {"0", 0s},           {"0s", 0s},       {"5m", 300s},        {"60s", 60s},
        {"1h 30m", 5400s},   {"1h30m", 5400s}, {"1m 30s", 90s},     {"1M", seconds(2630016)},
        {"1.5h", 5400s},     {"250ms", 250ms}, {"2 days", 172800s}, {"1y", seconds(31557600)},
        {"3\xc2\xb5s", 3us}, {"10 sec", 10s},
    };
    for (const auto& o : oks) {
        auto r = base::duration::parse(o.text);
        ASSERT_TRUE(r.has_value()) << o.text << ": " << r.error();
        EXPECT_EQ(*r, o.value) << o.text;
    }
    // Positions count from zero, so the "!" in "5m !" is at 3. The last number has far more years
    // than a 64-bit count of nanoseconds can hold and must be refused, not wrapped.
    expect_refusals(
        base::duration::parse,
        {
            {"", "value was empty"},
            {"90", "time unit needed, for example 90sec or 90ms"},
            {"5 XB",
             "unknown time unit XB, supported units: ns, us/\xc2\xb5s, ms, sec, min, hours, days, weeks, months, years (and few variations)"},
            {"5m !", "invalid character at 3"},
            {"m5", "expected number at 0"},
            {"99999999999999999999y",
             "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)"},
        });
}

TEST(ByteSize, UnitsAndSaturation) {
    struct Ok {
        std::string text;
        std::uint64_t value;
    };
    // MiB counts in powers of 1024 and MB in powers of 1000, so 10 MiB is 10485760 and 10 MB is
    // 10000000. Units ignore case. 20 EiB is over the 16 EiB that 64 bits can count and is held at
    // the maximum, while half a byte comes out as 0.
    const Ok oks[] = {
        {"1048576", 1048576},
        {"+12", 12},
        {"10 MiB", 10485760},
        {"100 MiB", 104857600},
        {"10MB", 10000000},
        {"1 MB", 1000000},
        {"1.5 KiB", 1536},
        {"1.5kib", 1536},
        {"3b", 3},
        {"2 GB", 2000000000},
        {"20 EiB", std::numeric_limits<std::uint64_t>::max()},
        {"0.5 b", 0},
    };
    for (const auto& o : oks) {
        auto r = base::byte_size::parse(o.text);
        ASSERT_TRUE(r.has_value()) << o.text;
        EXPECT_EQ(*r, o.value) << o.text;
    }
    // Saturation does not extend to the last text here: a bare number too long for 64 bits is
    // refused.
    for (std::string bad : {"10 XB", "MiB", "", "1.2.3 KiB", "-5", "99999999999999999999999"}) {
        auto r = base::byte_size::parse(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        // rfind with position 0 can match at the start alone, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(r.error().rfind("couldn't parse ", 0), 0u) << r.error();
    }
}

TEST(Url, ParsesAbsoluteUrlsAndRefusesWithReasons) {
    struct Ok {
        std::string in, out;
    };
    // Parsing also normalises: the host is lowercased, an empty path becomes "/", port 443 is
    // dropped for https, "x/.." is resolved and a non-ASCII host turns into its xn-- form. The
    // literal is split after \xbc because the "c" that follows is a hex digit.
    const Ok oks[] = {
        {"http://Example.COM", "http://example.com/"},
        {"https://example.com:443/a/b?q=1#f", "https://example.com/a/b?q=1#f"},
        {"http://example.com:8080/forge", "http://example.com:8080/forge"},
        {"http://[::1]:7327/", "http://[::1]:7327/"},
        {"http://127.0.0.1/x/../y", "http://127.0.0.1/y"},
        {"http://b\xc3\xbc"
         "cher.example/",
         "http://xn--bcher-kva.example/"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    for (const auto& o : oks) {
        auto r = base::url::parse(o.in);
        ASSERT_TRUE(r.has_value()) << o.in << ": " << r.error();
        EXPECT_EQ(r->to_string(), o.out);
    }
    expect_refusals(base::url::parse, {
                                          {"example.com/forge", "relative URL without a base"},
                                          {"/forge", "relative URL without a base"},
                                          {"http://example.com:99999/", "invalid port number"},
                                          {"http://example.com:12a/", "invalid port number"},
                                          {"http://:80/", "empty host"},
                                          {"http://[::g]/", "invalid IPv6 address"},
                                          {"http://1.2.3.999/", "invalid IPv4 address"},
                                          {"http://exa mple.com/", "invalid domain character"},
                                      });
}

TEST(Url, BaseNormalisationAndJoin) {
    // The base loses its query and fragment and gains a final slash. The slash matters for join: a
    // relative path replaces whatever follows the last slash, so "api/" joined to "/forge" would
    // give "/api/" and lose the prefix.
    auto base = base::url::normalize_base(*base::url::parse("https://h.example/forge?x=1#top"));
    EXPECT_EQ(base.to_string(), "https://h.example/forge/");
    EXPECT_EQ(base::url::join(base, "api/")->to_string(), "https://h.example/forge/api/");
    // A mailto URL has no path to join to. normalize_base still returns it, and the refusal comes
    // from join.
    auto opaque = base::url::normalize_base(*base::url::parse("mailto:x"));
    EXPECT_EQ(base::url::join(opaque, "api/").error(), "relative URL with a cannot-be-a-base base");
}

}  // namespace
