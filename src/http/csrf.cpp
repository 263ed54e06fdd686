/*
 * Ties form posts to a token held in a sealed cookie. The layer opens that cookie, or makes a new
 * token, and puts the token into the request before the handler runs; handlers reach it through
 * csrf_token. Once the handler has returned, the layer reads the flag that form_value left behind
 * to decide whether a cookie goes out.
 */
#include "http/csrf.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "http/cookies.hpp"
#include "base/crypto.hpp"

namespace http {

namespace {

// A view into the key's own bytes: the key must be set and must outlive the view.
std::string_view key_view(const base::CsrfSettings& s) {
    return std::string_view(reinterpret_cast<const char*>(s.key->data()), s.key->size());
}

base::crypto::Key32 cookie_key(const base::CsrfSettings& s) { return base::crypto::derive_key(key_view(s), "voskarn csrf cookie"); }

}  // namespace

std::string CsrfToken::value() const {
    return base::hex::encode(base::crypto::hmac_sha256(key_view(*settings_), settings_->salt + token_));
}

std::string CsrfToken::form_value() const {
    // Set through a const pointer, hence mutable; csrf_layer reads it after the handler is done.
    handed_out_ = true;
    return value();
}

// Uses value() and not form_value(), so checking a form never makes a cookie go out.
bool CsrfToken::verify(std::string_view posted) const { return base::crypto::constant_time_equal(value(), posted); }

const CsrfToken* csrf_token(const Request& req) { return req.ext<CsrfToken>(); }

Layer csrf_layer(base::CsrfSettings settings) {
    if (!settings.key) settings = base::CsrfSettings::generate();
    auto shared = std::make_shared<const base::CsrfSettings>(std::move(settings));
    return [shared](Request& req, const Handler& next) -> asio::awaitable<Response> {
        const base::CsrfSettings& s = *shared;
        std::string name = s.prefix_with_host ? "__Host-" + s.cookie_name : s.cookie_name;
        std::optional<std::string> token;
        if (auto v = get_cookie(req, name)) {
            if (auto raw = base::base64::decode(*v)) {
                // A length other than token_length counts as no token, so changing that setting
                // retires cookies already out.
                if (auto plain = base::crypto::open(cookie_key(s), *raw, name); plain && plain->size() == s.token_length) token = plain;
            }
        }
        bool issued = false;
        if (!token) {
            token = base::random::alnum(s.token_length);
            issued = true;
        }
        req.insert_ext(CsrfToken(*token, shared));
        Response res = co_await next(req);
        const CsrfToken* used = req.ext<CsrfToken>();
        if (issued && used && used->handed_out()) {
            SetCookie c;
            c.name = name;
            c.value = base::base64::encode(base::crypto::seal(cookie_key(s), *token, name));
            c.path = s.cookie_path;
            c.domain = s.cookie_domain;
            c.http_only = s.http_only;
            c.secure = s.secure;
            c.same_site = s.same_site;
            c.expires = std::chrono::system_clock::now() + s.lifetime;
            add_cookie(res, c);
        }
        co_return res;
    };
}

}  // namespace http
