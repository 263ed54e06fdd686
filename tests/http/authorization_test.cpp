// The shared reader of `authorization` values, and the typed extractors over it.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "http/authorization.hpp"
#include "http/extract.hpp"

namespace {

namespace authz = http::authorization;

// Flattens the variant into one string so that the tables can list plain text. The brackets keep
// blanks at a token's ends visible, as in "bearer[abc \t]". The last std::get throws if the
// variant holds none of the four alternatives.
std::string shape_of(const authz::Credential& c) {
    if (std::holds_alternative<authz::None>(c)) return "none";
    if (std::holds_alternative<authz::Unusable>(c)) return "unusable";
    if (auto* b = std::get_if<authz::Bearer>(&c)) return "bearer[" + b->token + "]";
    auto& b = std::get<authz::Basic>(c);
    return "basic[" + b.username + "|" + b.password + "]";
}

std::string shape(std::optional<std::string_view> value) { return shape_of(authz::parse(value)); }

std::string b64(std::string_view s) { return base::base64::encode(s); }

TEST(Authorization, Parse) {
    // Each pair is a header value, nullopt for no header at all, and the shape expected. Basic
    // credentials are checked after decoding: a tab or UTF-8 text in the password passes, while a
    // newline, 0x7f or a byte that is not UTF-8 makes the whole value unusable. A Bearer token
    // with the same UTF-8 letters is refused. The literal with \x01 is cut in two because the c
    // after it would be read as another hex digit.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "none"},
        {"", "unusable"},
        // Bearer: scheme in any case, one space required, leading blanks dropped, trailing kept.
        {"Bearer abc", "bearer[abc]"},
        {"bEaReR \t abc \t", "bearer[abc \t]"},
        {"Bearer ", "bearer[]"},
        {"Bearer", "unusable"},
        {"Bearerabc", "unusable"},
        {"Bearer\tabc", "unusable"},
        {" Bearer abc", "unusable"},
        {"Bearer ab\x01"
         "c",
         "unusable"},
        {"Bearer caf\xc3\xa9", "unusable"},
        {"Bearer a\x7f", "unusable"},
        // Basic: padded standard base64, split at the first colon.
        {"Basic " + b64("alice:s3cret"), "basic[alice|s3cret]"},
        {"BASIC " + b64("alice:a:b:c"), "basic[alice|a:b:c]"},
        {"basic    " + b64(":tok") + " \t", "basic[|tok]"},
        {"Basic \t" + b64("u:p"), "basic[u|p]"},
        {"Basic " + b64("alice:"), "basic[alice|]"},
        {"Basic " + b64("u:caf\xc3\xa9\tx"), "basic[u|caf\xc3\xa9\tx]"},
        {"Basic " + b64("alice"), "unusable"},
        {"Basic " + b64("u:a\nb"), "unusable"},
        {"Basic " + b64("u:a\x7f"), "unusable"},
        {"Basic " + b64("u:\xff"), "unusable"},
        {"Basic YTpi", "basic[a|b]"},
        {"Basic YTpiYw", "unusable"},     // unpadded
        {"Basic YTpiYw=", "unusable"},    // short padding
        {"Basic YTpiYw===", "unusable"},  // excess padding
        {"Basic YTpiYx==", "unusable"},   // stray bits after the data
        {"Basic YTpi Yw==", "unusable"},  // white space inside
        {"Basic YTp-Yw==", "unusable"},   // URL-safe alphabet
        {"Basic ", "unusable"},
        {"Basic", "unusable"},
        {"Basic" + b64("u:p"), "unusable"},
        {"Digest " + b64("u:p"), "unusable"},
        {"Token abc", "unusable"},
    };
    for (const auto& [value, expected] : cases) {
        // Stays empty only for an absent header; an empty string gives a view of length zero,
        // which has to come out as "unusable" and not "none". The view points into the table,
        // which outlives the call.
        std::optional<std::string_view> v;
        if (value) v = *value;
        EXPECT_EQ(shape(v), expected) << value.value_or("(no header)");
    }
}

TEST(Authorization, ExactBearer) {
    // Several values repeat from the table above to show where the exact reader is stricter: the
    // scheme's case counts, and a well-formed Basic value is unusable. Blanks after the first
    // space belong to the token, so "Bearer  abc\t" gives " abc\t", where the other reader would
    // drop the leading one.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "none"},
        {"", "unusable"},
        {"Bearer abc", "bearer[abc]"},
        // Nothing after the one space is trimmed.
        {"Bearer  abc\t", "bearer[ abc\t]"},
        {"Bearer ", "bearer[]"},
        {"bearer abc", "unusable"},
        {"BEARER abc", "unusable"},
        {"Bearer", "unusable"},
        {"Bearer\tabc", "unusable"},
        {" Bearer abc", "unusable"},
        {"Bearer ab\x01"
         "c",
         "unusable"},
        {"Bearer caf\xc3\xa9", "unusable"},
        {"Bearer a\x7f", "unusable"},
        {"Basic " + b64("alice:s3cret"), "unusable"},
    };
    for (const auto& [value, expected] : cases) {
        std::optional<std::string_view> v;
        if (value) v = *value;
        EXPECT_EQ(shape_of(authz::parse_exact_bearer(v)), expected) << value.value_or("(no header)");
    }
}

// The typed extractors answer 400 with the header's own texts; an empty Bearer token is refused.
TEST(Authorization, TypedExtractors) {
    // Without a value the header is left out altogether, which is the one case that earns the
    // "missing" text.
    auto request = [](std::optional<std::string> value) {
        http::Headers h;
        if (value) h.set("authorization", *value);
        return http::Request(http::Method::Get, "GET", "/", std::move(h));
    };
    const std::string missing = "Header of type `authorization` was missing";
    const std::string invalid = "invalid HTTP header (authorization)";
    struct Case {
        std::optional<std::string> value;
        std::string bearer, basic;  // the token / "user|password", or the rejection text
    };
    // Each value goes through both extractors. One that suits the other scheme counts as invalid,
    // not as missing. "Bearer  tok  " gives "tok", so trailing blanks go here although the parser
    // under test above keeps them, and "Bearer   " is refused once nothing is left.
    const Case cases[] = {
        {std::nullopt, missing, missing},
        {"Bearer  tok  ", "tok", invalid},
        {"Bearer   ", invalid, invalid},
        {"Basic " + b64("u:p:q"), invalid, "u|p:q"},
        {"Basic " + b64("nocolon"), invalid, invalid},
        {"Other x", invalid, invalid},
    };
    for (const auto& c : cases) {
        auto req = request(c.value);
        auto be = http::bearer(req);
        // Token and rejection text share one expected string, so the status check that follows
        // runs only when there is an error to read.
        EXPECT_EQ(be ? be->token : be.error().message, c.bearer) << c.value.value_or("(no header)");
        if (!be) { EXPECT_EQ(be.error().status, 400); }
        // Reads the same request a second time, so the result also depends on the first extractor
        // leaving the header in place.
        auto ba = http::basic(req);
        EXPECT_EQ(ba ? ba->username + "|" + ba->password : ba.error().message, c.basic) << c.value.value_or("(no header)");
        if (!ba) { EXPECT_EQ(ba.error().status, 400); }
    }
}

}  // namespace
