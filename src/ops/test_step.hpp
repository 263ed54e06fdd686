#pragma once
// A suite's step (base/test_hold.hpp) reached by an operation on an I/O thread: held, or thrown, on the blocking
// pool, so that a hold never stops the thread; unarmed, nothing leaves the thread. A fault made there is
// rethrown here.
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ops {

boost::asio::awaitable<void> test_step(std::string_view step);

}  // namespace ops
