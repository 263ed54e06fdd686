#pragma once
// Independent reads of tasks that run side by side on one held session, sent to the server together: the
// statements the tasks have waiting at one moment go out in one write and come back in one answer, instead
// of a round trip each.
//
//   auto session = co_await pool->session();
//   pg::Batch batch(*session);
//   pg::Executor db(batch);
//   auto [token, repo] = co_await batch.both(find_token(db, text), find_repo(db, path));
//
// A batch made on the pool takes a connection with each round and gives it back once the round is answered,
// before its tasks look at the answers: when the pool is short and another task hands the connection over,
// the round goes out with the hand-over (perhaps behind another task's), the next tasks' rounds go out while
// this batch's tasks work, and a failure to get a connection is the answer of each statement of the round.
//
// A statement of one task waits until every other task of the batch has a statement waiting too or has
// ended; then the waiting statements go out as one round. The statements of a round share one implicit
// transaction on the server, so a batch is for reads: when one fails, the server skips the later ones of its
// round and those run again alone (inside an explicit transaction they then fail as they would have in turn).
// Outside `both`, or once only one task is left, statements run one at a time as on the session.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/pool.hpp"

namespace pg {

class Batch {
public:
    explicit Batch(Session& session);
    explicit Batch(Pool& pool);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();

    // Runs `a` and `b` side by side and answers both results once both ended. `a` runs in the calling task,
    // `b` in a task of its own on the same strand (one is made when the caller runs on none).
    template <class A, class B>
    boost::asio::awaitable<std::tuple<A, B>> both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
        auto ex = co_await boost::asio::this_coro::executor;
        if (!one_at_a_time(ex))
            co_return co_await boost::asio::co_spawn(serialised(ex), both(std::move(a), std::move(b)), boost::asio::use_awaitable);
        std::optional<B> rb;
        start_second(ex, second(std::move(b), rb));
        std::optional<A> ra;
        std::exception_ptr failed;
        try {
            ra.emplace(co_await std::move(a));
        } catch (...) { failed = std::current_exception(); }
        // The second task refers to this frame: it is waited for whatever the first did.
        co_await first_ended();
        if (failed) std::rethrow_exception(failed);
        co_return std::tuple<A, B>(std::move(*ra), std::move(*rb));
    }

private:
    friend class Executor;
    struct State;

    template <class T>
    boost::asio::awaitable<void> second(boost::asio::awaitable<T> task, std::optional<T>& out) {
        std::exception_ptr failed;
        try {
            out.emplace(co_await std::move(task));
        } catch (...) { failed = std::current_exception(); }
        if (leave()) co_await send_round();
        if (failed) std::rethrow_exception(failed);
    }
    static bool one_at_a_time(const boost::asio::any_io_executor& ex);
    static boost::asio::any_io_executor serialised(const boost::asio::any_io_executor& ex);
    void start_second(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
    boost::asio::awaitable<void> first_ended();
    // One task fewer runs; true when that completes a round the others wait in.
    bool leave();
    boost::asio::awaitable<void> send_round();
    Task<Result> run(std::string sql, Params params);
    detail::Conn& conn();
    // The held session, taken from the pool now when the batch has none yet.
    Task<Session*> held();
    // Takes a connection from the pool with a round's statements (in the waiting frames), answers them and
    // gives the connection back.
    boost::asio::awaitable<std::vector<std::expected<Result, Error>>> first_round(std::vector<std::string*> sql,
                                                                                  std::vector<Params*> params);

    Pool* pool_ = nullptr;
    std::optional<Session> own_;
    Session* session_ = nullptr;
    std::unique_ptr<State> state_;
};

}  // namespace pg
