#pragma once
// The opening every staff page about one account makes, in one order: the account's UUID from the path,
// the page's list query where it reads one, the staff guard (a post's: its form first, as `form_post`), then
// the account ("user with uuid '<uuid>' not found" when there is none).
//
//   auto page = co_await users::open_user_page(req);                 // GET
//   auto post = co_await users::open_user_post(req, read_user_form);  // POST
//   if (!page) co_return std::move(page.error());
// A page that shows messages meant for it may take them once the staff user is known and before the account
// is looked up (`open_user_page_taking`), so such a message is used up even when the account is gone.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/user.hpp"
#include "web/flash.hpp"
#include "web/page.hpp"
#include "web/profile/frame.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"

namespace web::staff::users {

struct UserPage {
    Frame frame;
    models::User user;
    std::optional<profile::ListQuery> query;          // read when the page names its keys
    std::vector<std::optional<std::string>> flashes;  // the messages taken, in the order of their keys
};

template <class Form>
struct UserPost {
    Form form;
    Frame frame;
    models::User user;
};

namespace detail {

inline boost::asio::awaitable<std::expected<UserPage, PageResult>> open_user_page(
    http::Request& req, std::optional<std::initializer_list<std::string_view>> query_keys,
    std::initializer_list<std::string_view> flash_keys) {
    using Out = std::expected<UserPage, PageResult>;
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return Out(std::unexpect, std::move(uuid.error()));
    std::optional<profile::ListQuery> query;
    if (query_keys) {
        auto read = profile::list_query(req, *query_keys);
        if (!read) co_return Out(std::unexpect, std::move(read.error()));
        query = std::move(*read);
    }
    auto frame = co_await page_frame(req);
    if (!frame) co_return Out(std::unexpect, std::unexpected(std::move(frame.error())));
    std::vector<std::optional<std::string>> flashes;
    for (auto key : flash_keys) flashes.push_back(flash::take_flash(frame->session(), key));
    auto user = co_await load_user(*frame, *uuid);
    if (!user) co_return Out(std::unexpect, std::unexpected(std::move(user.error())));
    co_return UserPage{std::move(*frame), std::move(*user), std::move(query), std::move(flashes)};
}

}  // namespace detail

inline boost::asio::awaitable<std::expected<UserPage, PageResult>> open_user_page(http::Request& req) {
    return detail::open_user_page(req, std::nullopt, {});
}
// With the page's list query of `query_keys`.
inline boost::asio::awaitable<std::expected<UserPage, PageResult>> open_user_page(http::Request& req,
                                                                                  std::initializer_list<std::string_view> query_keys) {
    return detail::open_user_page(req, query_keys, {});
}
// Taking the messages of `flash_keys` (names that outlive the call) before the account is looked up.
inline boost::asio::awaitable<std::expected<UserPage, PageResult>> open_user_page_taking(
    http::Request& req, std::initializer_list<std::string_view> flash_keys) {
    return detail::open_user_page(req, std::nullopt, flash_keys);
}
inline boost::asio::awaitable<std::expected<UserPage, PageResult>> open_user_page_taking(
    http::Request& req, std::initializer_list<std::string_view> query_keys, std::initializer_list<std::string_view> flash_keys) {
    return detail::open_user_page(req, query_keys, flash_keys);
}

// `read` as for `form_post`: a named function or local, never a temporary.
template <class Reader, class Form = typename std::invoke_result_t<Reader, const http::Params&>::value_type>
boost::asio::awaitable<std::expected<UserPost<Form>, PageResult>> open_user_post(http::Request& req, Reader read) {
    using Out = std::expected<UserPost<Form>, PageResult>;
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return Out(std::unexpect, std::move(uuid.error()));
    auto post = co_await form_post(req, read);
    if (!post) co_return Out(std::unexpect, std::move(post.error()));
    auto user = co_await load_user(post->frame, *uuid);
    if (!user) co_return Out(std::unexpect, std::unexpected(std::move(user.error())));
    co_return UserPost<Form>{std::move(post->form), std::move(post->frame), std::move(*user)};
}

}  // namespace web::staff::users
