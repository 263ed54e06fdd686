#pragma once
// The frame's own pages at "/" and "/healthz": the landing page (signed out) or the activity feed of the
// signed-in user, 20 events a page with a `before_id` cursor; every visit to "/" is counted in the session.
#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/page.hpp"

namespace web {

inline constexpr std::int64_t kFeedPageSize = 20;

PageTask home_page(http::Request& req);
// 200 "OK" as text/plain; reads neither the session nor the database.
boost::asio::awaitable<http::Response> healthz(http::Request& req);

}  // namespace web
