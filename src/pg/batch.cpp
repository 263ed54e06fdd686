#include "pg/batch.hpp"

#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "pg/conn.hpp"

namespace pg {

using boost::asio::awaitable;

namespace {

// One task waits until another raises it; raising first makes the wait return at once. The tasks of a batch
// share one strand, so the raiser runs the waiter on at once, up to its next wait, instead of queueing it
// behind a trip through the reactor.
struct Signal {
    std::optional<boost::asio::any_completion_handler<void()>> waiter;
    boost::asio::any_io_executor where;  // the waiting task's
    bool raised = false;

    void raise() {
        raised = true;
        if (!waiter) return;
        auto h = std::move(*waiter);
        waiter.reset();
        boost::asio::dispatch(where, [h = std::move(h)]() mutable { std::move(h)(); });
    }
    awaitable<void> wait() {
        if (raised) co_return;
        where = co_await boost::asio::this_coro::executor;
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { waiter.emplace(std::move(handler)); }, boost::asio::use_awaitable);
    }
};

}  // namespace

struct Batch::State {
    // A statement waiting for its round, in its task's frame.
    struct Waiting {
        std::string sql;
        Params params;
        std::optional<std::expected<Result, Error>> result;
        Signal answered;
    };
    std::vector<Waiting*> waiting;
    std::size_t running = 0;  // tasks side by side that have not ended
    Signal second_ended;
    std::exception_ptr second_failed;
};

Batch::Batch(Session& session) : session_(&session), state_(std::make_unique<State>()) {}
Batch::Batch(Pool& pool) : pool_(&pool), state_(std::make_unique<State>()) {}
Batch::~Batch() = default;

bool Batch::one_at_a_time(const boost::asio::any_io_executor& ex) {
    // The server runs every connection's work on a strand of its own (an executor that tracks work or not).
    using Plain = boost::asio::io_context::executor_type;
    using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    return ex.target<boost::asio::strand<Plain>>() != nullptr || ex.target<boost::asio::strand<Tracked>>() != nullptr ||
           ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

boost::asio::any_io_executor Batch::serialised(const boost::asio::any_io_executor& ex) { return boost::asio::make_strand(ex); }

void Batch::start_second(const boost::asio::any_io_executor& ex, awaitable<void> task) {
    auto* st = state_.get();
    st->running = 2;
    st->second_ended = Signal{};
    st->second_failed = nullptr;
    boost::asio::co_spawn(ex, std::move(task), [st](std::exception_ptr e) {
        st->second_failed = e;
        st->second_ended.raise();
    });
}

awaitable<void> Batch::first_ended() {
    if (leave()) co_await send_round();
    co_await state_->second_ended.wait();
    if (state_->second_failed) std::rethrow_exception(state_->second_failed);
}

bool Batch::leave() {
    auto& st = *state_;
    --st.running;
    return !st.waiting.empty() && st.waiting.size() == st.running;
}

awaitable<void> Batch::send_round() {
    auto round = std::move(state_->waiting);
    state_->waiting.clear();
    std::vector<std::expected<Result, Error>> results;
    if (session_) {
        std::vector<detail::Conn::Statement> list;
        list.reserve(round.size());
        for (auto* w : round) list.push_back({&w->sql, &w->params});
        results = co_await conn().exec_pipelined(std::move(list));
    } else {
        std::vector<std::string*> sql;
        std::vector<Params*> params;
        for (auto* w : round) {
            sql.push_back(&w->sql);
            params.push_back(&w->params);
        }
        results = co_await first_round(std::move(sql), std::move(params));
    }
    for (std::size_t i = 0; i < round.size(); ++i) {
        round[i]->result = std::move(results[i]);
        round[i]->answered.raise();
    }
}

Task<Result> Batch::run(std::string sql, Params params) {
    auto& st = *state_;
    if (st.running < 2) {
        if (session_) co_return co_await Executor(*session_).run(std::move(sql), std::move(params));
        std::vector<std::string*> one_sql{&sql};
        std::vector<Params*> one_params{&params};
        auto results = co_await first_round(std::move(one_sql), std::move(one_params));
        co_return std::move(results[0]);
    }
    State::Waiting w{std::move(sql), std::move(params), std::nullopt, {}};
    st.waiting.push_back(&w);
    if (st.waiting.size() == st.running) co_await send_round();
    else co_await w.answered.wait();
    co_return std::move(*w.result);
}

}  // namespace pg
