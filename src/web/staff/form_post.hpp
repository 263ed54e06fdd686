#pragma once
// The guards every staff form post passes before its work, in one order: the staff user (401 "session", 403
// "staff_only"), whatever the form holds; then the form (read whole, a reader's refusal answered as it is) and
// the CSRF token it carried. The path's UUIDs are the handler's own and come before all of it.
//
//   constexpr auto read = [](const http::Params& p) { return forms::pick_fields(p, {"name", "csrf_token"}, {}); };
//   auto post = co_await staff::form_post(req, read);
//   if (!post) co_return std::move(post.error());
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/extract.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/forms.hpp"
#include "web/page.hpp"
#include "web/staff/frame.hpp"

namespace web::staff {

template <class Form>
struct Posted {
    Form form;
    Frame frame;
};

template <class Form>
using PostTask = boost::asio::awaitable<std::expected<Posted<Form>, PageResult>>;

// A form of only its token.
inline std::expected<forms::Fields, http::Rejection> token_form(const http::Params& params) {
    return forms::pick_fields(params, {"csrf_token"}, {});
}

namespace detail {

inline http::Response refusal_of(http::Rejection rejection) { return rejection.response(); }
inline http::Response refusal_of(http::Response response) { return response; }

inline std::string_view sent_token(const forms::Fields& fields) { return fields.at("csrf_token"); }
template <class Form>
requires requires(const Form& f) { std::string_view(f.csrf_token); }
std::string_view sent_token(const Form& form) { return form.csrf_token; }

}  // namespace detail

// `read(params)` gives the form (forms::Fields, or a record with a `csrf_token` member) or the http::Rejection
// or http::Response it is refused with. Pass the reader as a named function or local, never a temporary.
template <class Reader, class Form = typename std::invoke_result_t<Reader, const http::Params&>::value_type>
PostTask<Form> form_post(http::Request& req, Reader read) {
    using Out = std::expected<Posted<Form>, PageResult>;
    auto frame = co_await post_frame(req);
    if (!frame) co_return Out(std::unexpect, std::unexpected(std::move(frame.error())));
    auto params = co_await http::form_body(req);
    if (!params) co_return Out(std::unexpect, params.error().response());
    auto form = read(*params);
    if (!form) co_return Out(std::unexpect, detail::refusal_of(std::move(form.error())));
    if (auto ok = forms::verify_csrf(req, detail::sent_token(*form)); !ok)
        co_return Out(std::unexpect, std::unexpected(std::move(ok.error())));
    co_return Posted<Form>{std::move(*form), std::move(*frame)};
}

}  // namespace web::staff
