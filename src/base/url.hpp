#pragma once
// URLs by the WHATWG rules, as far as the system needs them: parsing absolute URLs (scheme, credentials,
// host with internationalised names through IDNA, port, path, query, fragment), resolving relative
// references, percent-encoding and -decoding, and application/x-www-form-urlencoded.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::url {

// The bytes a percent-encoder escapes.
class EncodeSet {
public:
    constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
    constexpr EncodeSet with(std::string_view chars) const {
        EncodeSet s = *this;
        for (unsigned char c : chars) s.bits_[c >> 6] |= std::uint64_t(1) << (c & 63);
        return s;
    }
    // Every byte except ASCII letters, digits and `keep`.
    static constexpr EncodeSet all_but_alphanumerics(std::string_view keep) {
        EncodeSet s;
        for (int c = 0; c < 256; ++c) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && keep.find(static_cast<char>(c)) == std::string_view::npos) s.bits_[c >> 6] |= std::uint64_t(1) << (c & 63);
        }
        return s;
    }
    // C0 controls and every byte above U+007E.
    static constexpr EncodeSet c0_controls() {
        EncodeSet s;
        for (int c = 0; c < 256; ++c)
            if (c < 0x20 || c > 0x7E) s.bits_[c >> 6] |= std::uint64_t(1) << (c & 63);
        return s;
    }

private:
    std::array<std::uint64_t, 4> bits_{};
};

// The standard's sets.
inline constexpr EncodeSet c0_control_set = EncodeSet::c0_controls();
inline constexpr EncodeSet fragment_set = c0_control_set.with(" \"<>`");
inline constexpr EncodeSet query_set = c0_control_set.with(" \"#<>");
inline constexpr EncodeSet special_query_set = query_set.with("'");
inline constexpr EncodeSet path_set = query_set.with("?`{}");
inline constexpr EncodeSet userinfo_set = path_set.with("/:;=@[\\]^|");
inline constexpr EncodeSet component_set = userinfo_set.with("$%&+,");
inline constexpr EncodeSet form_urlencoded_set = component_set.with("!'()~");
// Text placed as one path segment whatever it holds: nothing in it can end the segment, start an escape
// or be read as a separator by special schemes.
inline constexpr EncodeSet path_segment_set = path_set.with("/%\\");

enum class Space { percent, plus };

// Each byte of `set` as "%XX" (upper-case digits); with Space::plus a space becomes "+".
std::string percent_encode(std::string_view text, const EncodeSet& set, Space space = Space::percent);
void percent_encode_to(std::string& out, std::string_view text, const EncodeSet& set, Space space = Space::percent);

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);
// Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

// application/x-www-form-urlencoded: "&"-separated pairs, empty pieces skipped, a piece without "=" is a
// name with an empty value; "+" is a space; decoded bytes that are not UTF-8 become U+FFFD.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_parse(std::string_view text);
// As form_parse, but nothing when a decoded name or value is not valid UTF-8 or holds NUL (input that must be
// refused, never repaired).
std::optional<FormPairs> form_parse_readable(std::string_view text);
// One name or value: form_urlencoded_set, space as "+".
void form_encode_to(std::string& out, std::string_view text);
std::string form_serialize(const FormPairs& pairs);

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username, password;
    bool has_authority = false;
    std::string host;                   // serialised: lower-case ASCII name, dotted IPv4 or "[v6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // "/..." or an opaque path
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string to_string() const;
    bool special() const;
};

// Refusals: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name", "invalid domain character".
std::expected<Url, std::string> parse(std::string_view input);

// The path made to end in "/", query and fragment removed.
Url normalize_base(Url u);

// Resolves a relative reference (path, "?query", "#fragment", dot segments) against `base`; the
// reference's text is percent-encoded as the parser would. A reference never leaves the base's scheme
// and host: one with a scheme is refused ("reference with a scheme of its own"), as is one starting with
// "//" ("reference with an authority"). A base with an opaque path cannot serve: "relative URL with a
// cannot-be-a-base base".
std::expected<Url, std::string> join(const Url& base, std::string_view relative);

// A base that many references are joined to as text (a server prints every link below one or two bases): it
// is serialised once, and a reference the resolution would only append is appended to that text, with no
// copy of the base and no serialising of the result.
class TextBase {
public:
    explicit TextBase(Url base);
    const Url& url() const { return url_; }
    // join(url(), relative) serialised.
    std::expected<std::string, std::string> join(std::string_view relative) const;

private:
    Url url_;
    std::optional<std::string> prefix_;  // the base's text when plain paths are appended to it
};

}  // namespace base::url
