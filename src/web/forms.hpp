#pragma once
// What every form page shares: the request's CSRF authenticity token, the check of a posted one, trimming of
// typed text, and reading a form's fields (a missing required key or a repeated key is the reader's 422).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/extract.hpp"
#include "http/request.hpp"
#include "web/error.hpp"
#include "web/page.hpp"

namespace web::forms {

// The value a page's form posts back as `csrf_token`; Csrf when the request has no token (no CSRF layer).
std::expected<std::string, WebError> authenticity_token(const http::Request& req);
// Csrf "Verification Failed." when `posted` is not this request's token.
std::expected<void, WebError> verify_csrf(const http::Request& req, std::string_view posted);

// Unicode White_Space removed at both ends.
std::string trimmed(std::string_view text);

// The fields of a URL-encoded form: every `required` key present once, every `optional` key at most once.
struct Fields {
    std::map<std::string, std::string, std::less<>> values;
    const std::string& at(std::string_view key) const;
    std::optional<std::string> get(std::string_view key) const;
};
// Read the body first with `co_await http::form_body(req)` into a named local.
std::expected<Fields, http::Rejection> pick_fields(const http::Params& params, std::initializer_list<std::string_view> required,
                                                   std::initializer_list<std::string_view> optional);

// A form of its token alone (a delete button's).
struct TokenForm {
    std::string csrf_token;
};
std::expected<TokenForm, http::Rejection> token_form(const http::Params& params);

// A posted form once the page's sign-in guard has passed: the body, the form `read(params)` gives (a record
// with a `csrf_token` member, or the http::Rejection it is answered with), then its token checked.
template <class Reader, class Form = typename std::invoke_result_t<Reader, const http::Params&>::value_type>
boost::asio::awaitable<std::expected<Form, PageResult>> checked_form(http::Request& req, Reader read) {
    using Out = std::expected<Form, PageResult>;
    auto params = co_await http::form_body(req);
    if (!params) co_return Out(std::unexpect, params.error().response());
    auto form = read(*params);
    if (!form) co_return Out(std::unexpect, form.error().response());
    if (auto ok = verify_csrf(req, form->csrf_token); !ok) co_return Out(std::unexpect, std::unexpected(std::move(ok.error())));
    co_return std::move(*form);
}

}  // namespace web::forms
