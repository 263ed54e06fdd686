#include "server/lease.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "db/server_lease.hpp"
#include "runtime/server_marks.hpp"

namespace server::lease {

namespace {

namespace marks = runtime::server_marks;

// Set as the server ends: its row is marked ended, and the renewals do not enroll it anew.
std::atomic<bool> ending{false};

std::mutex unswept_mutex;
std::set<std::string> unswept;

// Unswept servers are ended ones: learned as such too, whenever their end was.
void note_unswept(const std::vector<std::string>& ids) {
    marks::learn_ended(ids);
    std::lock_guard lock(unswept_mutex);
    unswept.insert(ids.begin(), ids.end());
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::chrono::milliseconds cadence(std::chrono::milliseconds lease) { return std::max(lease / 4, std::chrono::milliseconds(1)); }

// What a renewal sent at `sent` allows: the database's lease ends no earlier than `sent` + lease, so the server
// stops a quarter of the lease before that.
void renewed_at(std::chrono::steady_clock::time_point sent, std::chrono::milliseconds lease) {
    marks::set_usable_until(sent + lease - cadence(lease));
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(how_long);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

boost::asio::awaitable<bool> enroll(std::shared_ptr<pg::Pool> db, Enrolled& server, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string why;
    bool made = false;
    while (true) {
        const auto sent = std::chrono::steady_clock::now();
        pg::Executor ex(*db);
        if (!made) {
            auto row = co_await models::server_lease::enroll(ex, server.id, server.lease, host_name(), static_cast<int>(::getpid()));
            if (row) made = true;
            else why = row.error().message();
        }
        if (made) {
            auto r = co_await models::server_lease::renew(ex, server.id, server.lease, std::nullopt);
            if (r && r->renewed) {
                marks::learn_ended(r->ended);
                note_unswept(r->unswept);
                server.seen_at = r->at;
                server.enrolled = true;
                marks::set_own_id(server.id);
                renewed_at(sent, server.lease);
                co_return true;
            }
            if (r) {
                // Lapsed before its first renewal (the database stalled longer than a lease): a new id.
                made = false;
                server.id = marks::draw_id();
                why = "the lease lapsed before its first renewal";
            } else {
                why = r.error().message();
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        co_await pause(std::chrono::milliseconds(200));
    }
    VOSKARN_WARN("the server could not enroll in the database's table of servers yet, and takes no work that needs it error={}", why);
    co_return false;
}

boost::asio::awaitable<void> keep(std::shared_ptr<pg::Pool> db, Enrolled server) {
    const auto lease = server.lease;
    while (!server.enrolled) co_await enroll(db, server, std::chrono::hours(1));
    std::optional<pg::Timestamp> since = server.seen_at;
    bool failing = false;
    while (true) {
        co_await pause(cadence(lease));
        const auto sent = std::chrono::steady_clock::now();
        pg::Executor ex(*db);
        // Ends are read back over a lease's length: one whose statement committed late, dated a little before the
        // last round's time, is still seen.
        std::optional<pg::Timestamp> from;
        if (since) from = *since - std::chrono::duration_cast<std::chrono::microseconds>(lease);
        auto r = co_await models::server_lease::renew(ex, server.id, lease, from);
        if (!r) {
            if (!failing) VOSKARN_WARN("renewing this server's lease failed server_id={} error={}", server.id, r.error().message());
            failing = true;
            continue;
        }
        failing = false;
        marks::learn_ended(r->ended);
        note_unswept(r->unswept);
        since = r->at;
        if (r->renewed) {
            renewed_at(sent, lease);
            continue;
        }
        if (ending.load()) co_return;
        // Lapsed: whatever it began under this id is ended for every server now, itself included. It takes no
        // work until it holds a lease again, under a new id, so nothing new is named after the old one.
        marks::set_usable_until(std::chrono::steady_clock::time_point::min());
        VOSKARN_ERROR(
            "this server's lease lapsed before it could renew it: other servers take what it owned, and it enrolls anew "
            "server_id={}",
            server.id);
        server.id = marks::draw_id();
        server.enrolled = false;
        while (!server.enrolled) co_await enroll(db, server, std::chrono::hours(1));
        since = server.seen_at;
        VOSKARN_WARN("this server enrolled anew and takes work again server_id={}", server.id);
    }
}

std::vector<std::string> take_unswept() {
    std::lock_guard lock(unswept_mutex);
    std::vector<std::string> out(unswept.begin(), unswept.end());
    unswept.clear();
    return out;
}

boost::asio::awaitable<void> mark_swept(std::shared_ptr<pg::Pool> db, std::vector<std::string> ids) {
    pg::Executor ex(*db);
    if (auto r = co_await models::server_lease::mark_swept(ex, ids); !r) {
        VOSKARN_WARN("recording the sweep of ended servers failed error={}", r.error().message());
        note_unswept(ids);
    }
}

boost::asio::awaitable<void> end(std::shared_ptr<pg::Pool> db, const std::string& id) {
    ending.store(true);
    marks::set_usable_until(std::chrono::steady_clock::time_point::min());
    pg::Executor ex(*db);
    if (auto r = co_await models::server_lease::end(ex, id); !r)
        VOSKARN_WARN("marking this server's row ended failed server_id={} error={}", id, r.error().message());
}

}  // namespace server::lease
