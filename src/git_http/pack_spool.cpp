#include "git_http/pack_spool.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "git_http/spool_file.hpp"
#include "runtime/runtime.hpp"

namespace git::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What the connection reads from the file at once: one piece of the body it sends.
constexpr std::size_t kFileRead = 131072;

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// The pieces not sent yet, oldest first: those in memory, then the file's bytes from `read` to `written`. A
// piece goes to memory only while the file holds nothing unsent, so that order holds. Once the connection has
// sent all of the file, the file is written from its start again: it grows only while the client is behind.
struct PackSpool::State {
    Limits limits;
    fs::path dir;
    std::mutex mu;
    std::condition_variable_any room;  // the writer waits on it while every bound is reached
    Wake wake;                         // the connection waits on it for the next piece or the end

    std::deque<std::string> memory;
    std::size_t memory_bytes = 0;
    int fd = -1;
    std::uint64_t read = 0, written = 0;
    std::uint64_t extent = 0;  // the file's size, counted among the bytes of all spools
    bool writing = false;      // the writer appends at `written` outside the lock
    bool no_file = false;      // making or writing the file failed: memory only from then on
    bool ended = false, finished = false, gone = false;

    State(Limits l, fs::path d, asio::any_io_executor ex) : limits(l), dir(std::move(d)), wake(std::move(ex), 1) {}
    ~State() {
        if (fd >= 0) ::close(fd);
        spool_file::release(extent);
    }

    bool file_drained() const { return read == written && !writing; }
    void signal() { wake.try_send(boost::system::error_code{}); }

    // The receiver stops reading: the writer stops at its next piece.
    void leave() {
        {
            std::lock_guard lock(mu);
            gone = true;
            memory.clear();
            memory_bytes = 0;
        }
        room.notify_all();
    }
};

namespace {

class SpoolBody final : public ::http::BodyStream {
public:
    explicit SpoolBody(std::shared_ptr<PackSpool::State> st) : st_(std::move(st)) {}
    ~SpoolBody() override { st_->leave(); }

    asio::awaitable<std::optional<std::string>> next() override {
        auto& st = *st_;
        for (;;) {
            std::unique_lock lock(st.mu);
            if (!st.memory.empty()) {
                std::string piece = std::move(st.memory.front());
                st.memory.pop_front();
                st.memory_bytes -= piece.size();
                lock.unlock();
                st.room.notify_all();
                co_return piece;
            }
            if (st.read < st.written) {
                const int fd = st.fd;
                const std::uint64_t offset = st.read;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFileRead, st.written - st.read));
                lock.unlock();
                auto piece = co_await runtime::run_blocking([fd, n, offset] { return spool_file::read_at(fd, n, offset); });
                lock.lock();
                if (!piece) {
                    lock.unlock();
                    aborted_ = true;
                    st.leave();
                    co_return std::nullopt;
                }
                st.read += n;
                if (st.file_drained()) st.read = st.written = 0;
                lock.unlock();
                st.room.notify_all();
                co_return std::move(*piece);
            }
            if (st.ended) {
                aborted_ = !st.finished;
                co_return std::nullopt;
            }
            lock.unlock();
            co_await st.wake.async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }
    bool aborted() const override { return aborted_; }
    void close() override { st_->leave(); }

private:
    std::shared_ptr<PackSpool::State> st_;
    bool aborted_ = false;
};

}  // namespace

PackSpool::PackSpool(fs::path dir, std::stop_token client_gone, Limits limits) : client_gone_(std::move(client_gone)) {
    runtime::Runtime* rt = runtime::Runtime::current();
    if (!rt) throw std::logic_error("PackSpool without a runtime");
    st_ = std::make_shared<State>(limits, std::move(dir), rt->local_io().get_executor());
}

PackSpool::~PackSpool() {
    {
        std::lock_guard lock(st_->mu);
        st_->ended = true;
    }
    st_->signal();
}

std::shared_ptr<::http::BodyStream> PackSpool::body() const { return std::make_shared<SpoolBody>(st_); }

std::uint64_t PackSpool::spooled_bytes() { return spool_file::taken(); }

void PackSpool::finish() {
    {
        std::lock_guard lock(st_->mu);
        st_->finished = true;
        st_->ended = true;
    }
    st_->signal();
}

bool PackSpool::send(std::string piece) {
    if (piece.empty()) return !client_gone_.stop_requested();
    auto& st = *st_;
    std::unique_lock lock(st.mu);
    for (;;) {
        if (st.gone || st.ended || client_gone_.stop_requested()) return false;
        if (st.file_drained() && (st.memory.empty() || st.memory_bytes + piece.size() <= st.limits.memory)) {
            st.memory_bytes += piece.size();
            st.memory.push_back(std::move(piece));
            lock.unlock();
            st.signal();
            return true;
        }
        const std::uint64_t offset = st.written, end = offset + piece.size();
        const std::uint64_t grows = end > st.extent ? end - st.extent : 0;
        if (!st.no_file && !st.writing && end <= st.limits.file && (grows == 0 || spool_file::reserve(grows, st.limits.all_files))) {
            st.extent += grows;
            st.writing = true;
            const bool needs_file = st.fd < 0;
            lock.unlock();
            // The connection reads only what is committed below `written`, so the file is made and appended to
            // outside the lock.
            int fd = needs_file ? spool_file::create(st.dir) : -1;
            bool ok = !needs_file || fd >= 0;
            lock.lock();
            if (needs_file && fd >= 0) st.fd = fd;
            if (ok) {
                const int target = st.fd;
                lock.unlock();
                ok = spool_file::write_at(target, piece.data(), piece.size(), offset);
                lock.lock();
            }
            st.writing = false;
            if (ok) {
                st.written = end;
                lock.unlock();
                st.signal();
                return true;
            }
            st.no_file = true;
            st.room.notify_all();
            continue;  // the piece waits for room in memory instead
        }
        // Every bound is reached: wait for the connection to send something, or for the client to go.
        auto room_now = [&] {
            if (st.gone || st.ended) return true;
            if (st.file_drained() && (st.memory.empty() || st.memory_bytes + piece.size() <= st.limits.memory)) return true;
            return !st.no_file && !st.writing && st.written + piece.size() <= st.limits.file && st.written + piece.size() <= st.extent;
        };
        if (room_now()) continue;
        // The wait lasts as long as the client pleases: what the writer holds for its work is given back first,
        // and taken again once there is room.
        if (pacing_.pause) {
            lock.unlock();
            pacing_.pause();
            lock.lock();
        }
        st.room.wait(lock, client_gone_, room_now);
        if (pacing_.resume) {
            if (st.gone || st.ended || client_gone_.stop_requested()) return false;
            lock.unlock();
            const bool resumed = pacing_.resume();
            lock.lock();
            if (!resumed) return false;
        }
    }
}

void PackSpool::set_pacing(Pacing pacing) { pacing_ = std::move(pacing); }

}  // namespace git::http
