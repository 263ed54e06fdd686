#pragma once
// The one-time value of a page form that makes a record: its page hands the signed-in user a fresh value in
// a hidden `form_once` field, the operation notes it with the record, and the same form sent again (going
// back after a post, a second click) lands on the page of that record instead of making another. The value
// is honoured only for the user who sent it and the form it came with (the form's action path, which names
// its target): the same value with another form is that form's first send. A form without one (an old open
// page) is sent as before.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/user.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "web/error.hpp"
#include "web/forms.hpp"

namespace web::form_once {

inline constexpr std::string_view kField = "form_once";

// 128 random bits as 32 lowercase hex digits.
std::string fresh();

// Whether `text` has `fresh`'s shape.
bool well_formed(std::string_view text);

// The value the form posted, or empty when it posted none, more than one, or one not of `fresh`'s shape.
std::string posted(const http::Params& params);
// The same, of a form's picked fields.
std::string posted(const forms::Fields& fields);

// The form a request sends: the path it posts to, which names the form and its target.
std::string form_of(const http::Request& req);

// What the operation notes for the form of `req` sent with `value`: the record it makes is shown at `place`.
template <class T>
::ops::FormOnce<T> note(const http::Request& req, std::string value, std::function<std::string(const T&)> place) {
    return {std::move(value), form_of(req), std::move(place)};
}

// The page of the record `user` made with the form `form` of value `once` (empty: none), or nothing.
boost::asio::awaitable<std::expected<std::optional<std::string>, WebError>> place_of(const core::state::AppState& state,
                                                                                     const models::User& user, std::string_view form,
                                                                                     std::string_view once);

// The answer of a send that lands on `place`: a 303 there, for htmx its redirect.
http::Response land(const http::Request& req, const std::string& place);

// The landing for the form of `req` sent again, when `user` made a record with it and `once` before; nothing
// when not (a failed look-up counts as not: the operation's own note still stops a second record). Asked
// before the operation, and again after it failed: a send that raced the first fails on the first's note (or
// on its record, a name taken) and lands on it too.
boost::asio::awaitable<std::optional<http::Response>> sent_before(const http::Request& req, const models::User& user,
                                                                  std::string_view once);

}  // namespace web::form_once
