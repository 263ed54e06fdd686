/*
 * Hands out and checks a form's CSRF token and reads the form's fields. pick_fields copies the
 * wanted keys from the parsed parameters into a Fields map and stops at the first key the reader
 * refuses; token_form does this for a form that holds only its token. authenticity_token and
 * verify_csrf look the token up on the request in the same way, so both fail alike when it has
 * none.
 */
#include "web/forms.hpp"

#include "base/unicode.hpp"
#include "http/csrf.hpp"

namespace web::forms {

std::expected<std::string, WebError> authenticity_token(const http::Request& req) {
    const http::CsrfToken* token = http::csrf_token(req);
    if (!token) return std::unexpected(WebError(WebError::Kind::Csrf, "Missing CSRF token."));
    return token->form_value();
}

std::expected<void, WebError> verify_csrf(const http::Request& req, std::string_view posted) {
    const http::CsrfToken* token = http::csrf_token(req);
    if (!token) return std::unexpected(WebError(WebError::Kind::Csrf, "Missing CSRF token."));
    if (!token->verify(posted)) return std::unexpected(WebError(WebError::Kind::Csrf, "Verification Failed."));
    return {};
}

std::string trimmed(std::string_view text) { return std::string(base::unicode::trim(text)); }

const std::string& Fields::at(std::string_view key) const {
    // Returned by reference for a missing key, so it has to outlive the call. A missing key and an
    // empty value look the same here; get() tells them apart.
    static const std::string empty;
    auto it = values.find(key);
    return it == values.end() ? empty : it->second;
}

std::optional<std::string> Fields::get(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::expected<Fields, http::Rejection> pick_fields(const http::Params& params, std::initializer_list<std::string_view> required,
                                                   std::initializer_list<std::string_view> optional) {
    Fields out;
    for (auto key : required) {
        auto v = params.required(key);
        if (!v) return std::unexpected(v.error());
        out.values.emplace(std::string(key), std::move(*v));
    }
    for (auto key : optional) {
        auto v = params.one(key);
        if (!v) return std::unexpected(v.error());
        // An absent optional key is no error: it gets no entry in the map, so get() gives none for
        // it.
        if (*v) out.values.emplace(std::string(key), std::move(**v));
    }
    return out;
}

std::expected<TokenForm, http::Rejection> token_form(const http::Params& params) {
    auto fields = pick_fields(params, {"csrf_token"}, {});
    if (!fields) return std::unexpected(std::move(fields.error()));
    return TokenForm{fields->at("csrf_token")};
}

}  // namespace web::forms
