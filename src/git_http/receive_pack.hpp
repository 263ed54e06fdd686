#pragma once
// POST <repo>/git-receive-pack: the push endpoint around the command handling.
#include <boost/asio/awaitable.hpp>

#include "git_http/access.hpp"
#include "http/response.hpp"

namespace http {
class Request;
}
namespace pg {
class Pool;
}

namespace git::http {

boost::asio::awaitable<::http::Response> receive_pack(::http::Request& req);

}  // namespace git::http
