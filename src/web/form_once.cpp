/*
 * Makes and checks the one-time form value, and finds where an earlier send of the same form ended
 * up. posted reads the value from the form, place_of looks it up by user, form path and value, and
 * land turns the place found into an answer; sent_before joins the last two. An empty string
 * stands for no value, so a malformed one is handled like a missing one.
 */
#include "web/form_once.hpp"

#include "base/random.hpp"
#include "db/form_send.hpp"
#include "web/context.hpp"

namespace web::form_once {

namespace {

constexpr std::size_t kBytes = 16;

}  // namespace

bool well_formed(std::string_view text) {
    if (text.size() != kBytes * 2) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string fresh() {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string raw = base::random::bytes(kBytes);
    std::string out;
    out.reserve(kBytes * 2);
    // The unsigned type matters: a byte over 0x7f in a signed char would give a negative index.
    // 0xa7 becomes "a7".
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::string posted(const http::Params& params) {
    auto value = params.one(kField);
    if (!value || !*value || !well_formed(**value)) return {};
    return std::move(**value);
}

std::string posted(const forms::Fields& fields) {
    auto value = fields.get(kField);
    if (!value || !well_formed(*value)) return {};
    return std::move(*value);
}

std::string form_of(const http::Request& req) { return std::string(req.path()); }

boost::asio::awaitable<std::expected<std::optional<std::string>, WebError>> place_of(const core::state::AppState& state,
                                                                                     const models::User& user, std::string_view form,
                                                                                     std::string_view once) {
    if (once.empty()) co_return std::optional<std::string>();
    auto place = co_await models::form_send::place_of(state.db, user.id, form, once);
    if (!place) co_return std::unexpected(error::from_db_error(std::move(place.error())));
    co_return std::move(*place);
}

http::Response land(const http::Request& req, const std::string& place) {
    // The browser would follow a 303 inside htmx's own request, leaving htmx to swap the page into
    // an element; the header makes it navigate instead.
    if (is_htmx_request(req)) return http::Response::text(200, "").header("hx-redirect", place);
    return http::Response::redirect(place);
}

boost::asio::awaitable<std::optional<http::Response>> sent_before(const http::Request& req, const models::User& user,
                                                                  std::string_view once) {
    auto place = co_await place_of(core::state::from(req), user, form_of(req), once);
    // A driver failure has already been logged inside place_of, so dropping the error here does
    // not hide it.
    if (!place || !*place) co_return std::nullopt;
    co_return land(req, **place);
}

}  // namespace web::form_once
