#pragma once
// The publications a context's writes hand off after their commits, run on that context one after another in
// the order they were handed, after the code that handed them gives the thread up. A job that suspends (a read
// after the commit) holds back the later ones, so that what one connection's writes publish reaches the
// streams in their order. Each job's failure is its own: an exception ends that job, logged once. A context
// that shuts down first destroys the jobs it still holds, unrun.
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace events_server::publish_queue {

using Job = std::move_only_function<boost::asio::awaitable<void>()>;

// Queues `job` on the execution context of `on`; its awaitable is made and run on `on` when its turn comes.
void hand(const boost::asio::any_io_executor& on, Job job);

// Completes once every job handed to the calling coroutine's context before the call has run to its end.
boost::asio::awaitable<void> drained();

}  // namespace events_server::publish_queue
