#pragma once
// Storing a change's own event where a failed insert must cost only the event: the insert runs behind a
// savepoint, so the change around it still commits. The stored event is for publication after the commit.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "pg/pool.hpp"

namespace event_emit {

// `emit` takes the savepoint's executor and returns the emitter's awaitable (an event or a store error).
template <class Emit>
boost::asio::awaitable<std::optional<models::Event>> store_best_effort(pg::Transaction& tx, Emit emit) {
    auto savepoint = co_await pg::Executor(tx).begin();
    if (!savepoint) co_return std::nullopt;
    pg::Executor db(*savepoint);
    auto stored = co_await emit(db);
    if (!stored) co_return std::nullopt;
    auto committed = co_await savepoint->commit();
    if (!committed) co_return std::nullopt;
    co_return std::move(*stored);
}

}  // namespace event_emit
