/*
 * Turns an authorization header into bearer credentials, basic credentials or the empty variant.
 * The scheme word is matched first, whatever its letter case, and then the rest is checked; a
 * value that fails a check gives the empty variant, not an error.
 */
#include "git/http/credentials.hpp"

#include <openssl/evp.h>

#include "base/unicode.hpp"
#include "http/request.hpp"

namespace git::http {

namespace {

// Only `v` is folded to lower case, so `word` must be given in lower case.
bool iequals_prefix(std::string_view v, std::string_view word) {
    if (v.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

bool tabs_and_visible(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

std::optional<std::string> decode_base64(std::string_view in) {
    std::string text;
    for (char c : in)
        if (c != ' ' && c != '\t') text.push_back(c);
    if (text.empty()) return std::nullopt;
    // Unpadded input is accepted: pad it so the block decoder takes it.
    while (text.size() % 4) text.push_back('=');
    // Four characters give three bytes: "YQ" is padded to "YQ==", decodes to n = 3 with the
    // padding counted as zero bytes, and loses pad = 2, leaving "a".
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace

GitCredentials parse_authorization(std::optional<std::string_view> header) {
    if (!header) return std::monostate{};
    std::string_view v = *header;
    if (v.size() > 6 && iequals_prefix(v, "bearer") && v[6] == ' ' && tabs_and_visible(v)) {
        std::string_view token = v.substr(7);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        return BearerCredentials{std::string(token)};
    }
    if (v.size() >= 6 && iequals_prefix(v, "basic") && v[5] == ' ') {
        std::string_view rest = v.substr(6);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto decoded = decode_base64(rest);
        // Bytes of 128 and above pass the loop below, as the UTF-8 check has already covered them.
        if (!decoded || !base::unicode::is_valid_utf8(*decoded)) return std::monostate{};
        for (unsigned char c : *decoded)
            if ((c < 32 && c != '\t') || c == 127) return std::monostate{};
        // The first colon splits, so "a:b:c" gives the username "a" and the password "b:c"; a
        // username cannot hold a colon.
        size_t colon = decoded->find(':');
        if (colon == std::string::npos) return std::monostate{};
        return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
    }
    return std::monostate{};
}

GitCredentials extract_credentials(const ::http::Request& req) { return parse_authorization(req.header("authorization")); }

}  // namespace git::http
