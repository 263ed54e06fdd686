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
    // The value a form carries.
    std::string form_value() const;
    // True when `value` is the form value of this request's token.
    bool verify(std::string_view value) const;

private:
    std::string token_;
    std::shared_ptr<const base::CsrfSettings> settings_;
};

// The token of the request, put there by the CSRF layer; null outside the web routes.
const CsrfToken* csrf_token(const Request& req);

// Opens the token cookie (issuing a new token and cookie when it is missing or does not open) and puts
// the CsrfToken into the request.
Layer csrf_layer(base::CsrfSettings settings);

}  // namespace http
