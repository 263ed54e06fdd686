#pragma once
// CSRF protection: a random token kept in the encrypted "Csrf_Token" cookie; forms carry a value derived
// from it, and a state-changing handler compares the form's value with the cookie's token.
//
//   auto* t = http::csrf_token(req);        // in a page: t->form_value() goes into a hidden field
//   if (!t || !t->verify(form_field)) ...   // in a POST handler: refuse
#include "base/csrf_settings.hpp"
#include "http/router.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class CsrfToken {
public:
    CsrfToken(std::string token, std::shared_ptr<const base::CsrfSettings> settings)
        : token_(std::move(token)), settings_(std::move(settings)) {}
    // The value a form carries. Taking it is what makes an answer to a request that brought no token cookie
    // carry the new token's: an answer with no form to send back (a probe, a file) sets no cookie.
    std::string form_value() const;
    // True when `value` is the form value of this request's token.
    bool verify(std::string_view value) const;
    bool handed_out() const { return handed_out_; }

private:
    std::string value() const;

    std::string token_;
    std::shared_ptr<const base::CsrfSettings> settings_;
    mutable bool handed_out_ = false;
};

// The token of the request, put there by the CSRF layer; null outside the web routes.
const CsrfToken* csrf_token(const Request& req);

// Opens the token cookie (issuing a new token when it is missing or does not open) and puts the CsrfToken
// into the request; a new token's cookie goes out with the answer when the handler took its form value.
Layer csrf_layer(base::CsrfSettings settings);

}  // namespace http
