#pragma once
// The one-time value of a page form that makes a record: its page hands the signed-in user a fresh value in
// a hidden `form_once` field, the operation notes it with the record, and the same form sent again (going
// back after a post, a second click) lands on the page of that record instead of making another. The value
// is honoured only for the user who sent it first; a form without one (an old open page) is sent as before.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/user.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ops/error.hpp"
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

// The page of the record `user` made with the form of value `once` (empty: none), or nothing.
boost::asio::awaitable<std::expected<std::optional<std::string>, WebError>> place_of(const core::state::AppState& state,
                                                                                     const models::User& user, std::string_view once);

// The answer of a send that lands on `place`: a 303 there, for htmx its redirect.
http::Response land(const http::Request& req, const std::string& place);

// The landing for a form sent again, when `user` made a record with `once` before; nothing when not (a
// failed look-up counts as not: the operation's own note still stops a second record). Asked before the
// operation, and again after it failed: a send that raced the first fails on the first's note (or on its
// record, a name taken) and lands on it too.
boost::asio::awaitable<std::optional<http::Response>> sent_before(const http::Request& req, const models::User& user,
                                                                  std::string_view once);

}  // namespace web::form_once
