/*
 * Empties the free list of an Asio epoll reactor in two turns, with a service on the same context
 * holding the batch in between. Each release step frees the batch the service holds, then moves
 * the reactor's current free list into it under the reactor's own mutex. A separate query counts
 * both lists and changes neither.
 */
#include "runtime/reactor_states.hpp"

#include <utility>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace runtime::reactor_states {

namespace {

namespace detail = boost::asio::detail;
using Reactor = detail::epoll_reactor;
using State = Reactor::descriptor_state;
using Pool = detail::object_pool<State>;
using Lock = detail::conditionally_enabled_mutex;

// The reactor offers no way to its free list: the members are named through explicit instantiations, which
// the language lets name private members.
template <class Tag, typename Tag::type Member>
struct Named {
    // Instantiating Named defines this friend, and a call such as member(LockOf{}) finds it
    // through its tag argument.
    friend typename Tag::type member(Tag) { return Member; }
};
struct PoolOf {
    using type = Pool Reactor::*;
    friend type member(PoolOf);
};
struct LockOf {
    using type = Lock Reactor::*;
    friend type member(LockOf);
};
struct FreeListOf {
    using type = State* Pool::*;
    friend type member(FreeListOf);
};
template struct Named<PoolOf, &Reactor::registered_descriptors_>;
template struct Named<LockOf, &Reactor::registered_descriptors_mutex_>;
template struct Named<FreeListOf, &Pool::free_list_>;

std::size_t length(State* s) {
    std::size_t n = 0;
    for (; s; s = detail::object_pool_access::next(s)) ++n;
    return n;
}

void destroy(State* s) {
    while (s) {
        // The link lives inside the state, so it is read before the state is destroyed.
        State* next = detail::object_pool_access::next(s);
        detail::object_pool_access::destroy(s);
        s = next;
    }
}

// What the last step took on a context, freed by the next one, or with the context: by then its scheduler
// has destroyed every queued operation.
class Taken : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    explicit Taken(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
    ~Taken() override { destroy(states); }
    State* states = nullptr;

private:
    // Frees nothing: Asio shuts down every service before destroying any, and queued operations
    // may still point at these states.
    void shutdown() override {}
};

boost::asio::execution_context::id Taken::id;

Reactor& reactor_of(boost::asio::io_context& context) {
    return boost::asio::use_service<Reactor>(static_cast<boost::asio::execution_context&>(context));
}

Taken& taken_of(boost::asio::io_context& context) {
    return boost::asio::use_service<Taken>(static_cast<boost::asio::execution_context&>(context));
}

}  // namespace

std::size_t release_step(boost::asio::io_context& context) {
    auto& reactor = reactor_of(context);
    auto& taken = taken_of(context);
    // Freeing comes first, or the exchange below would overwrite the old batch and leak it. With 5
    // free states, one call returns 5; the next frees those 5 and returns 0 if no more sockets
    // closed.
    destroy(std::exchange(taken.states, nullptr));
    Lock::scoped_lock hold(reactor.*member(LockOf{}));
    taken.states = std::exchange((reactor.*member(PoolOf{})).*member(FreeListOf{}), nullptr);
    return length(taken.states);
}

Kept kept(boost::asio::io_context& context) {
    auto& reactor = reactor_of(context);
    Kept k;
    // The reactor's mutex does not cover this list, so the call must not overlap a release_step on
    // another thread.
    k.taken = length(taken_of(context).states);
    Lock::scoped_lock hold(reactor.*member(LockOf{}));
    k.free = length((reactor.*member(PoolOf{})).*member(FreeListOf{}));
    return k;
}

}  // namespace runtime::reactor_states
