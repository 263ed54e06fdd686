#include "git_http/pack_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace git::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What the connection reads from the file at once: one piece of the body it sends.
constexpr std::size_t kFileRead = 131072;
constexpr std::string_view kFilePrefix = "voskarn-upload-pack-";

std::atomic<std::uint64_t> all_spooled{0};

bool reserve_spool(std::uint64_t bytes, std::uint64_t bound) {
    std::uint64_t now = all_spooled.load();
    while (now + bytes <= bound)
        if (all_spooled.compare_exchange_weak(now, now + bytes)) return true;
    return false;
}

// A private file that no name reaches: it is unlinked as soon as it is made, and its space goes back when the
// last descriptor closes, also when the process ends. -1 when none could be made.
int create_spool_file(const fs::path& dir) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(kFilePrefix);
        for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
        const fs::path path = dir / name;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(path.c_str());
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool write_at(int fd, const char* data, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

std::optional<std::string> read_at(int fd, std::size_t n, std::uint64_t offset) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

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
    std::uint64_t extent = 0;  // the file's size, counted in all_spooled
    bool writing = false;      // the writer appends at `written` outside the lock
    bool no_file = false;      // making or writing the file failed: memory only from then on
    bool ended = false, finished = false, gone = false;

    State(Limits l, fs::path d, asio::any_io_executor ex) : limits(l), dir(std::move(d)), wake(std::move(ex), 1) {}
    ~State() {
        if (fd >= 0) ::close(fd);
        all_spooled.fetch_sub(extent);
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
                auto piece = co_await runtime::run_blocking([fd, n, offset] { return read_at(fd, n, offset); });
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

std::uint64_t PackSpool::spooled_bytes() { return all_spooled.load(); }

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
        if (!st.no_file && !st.writing && end <= st.limits.file && (grows == 0 || reserve_spool(grows, st.limits.all_files))) {
            st.extent += grows;
            st.writing = true;
            const bool needs_file = st.fd < 0;
            lock.unlock();
            // The connection reads only what is committed below `written`, so the file is made and appended to
            // outside the lock.
            int fd = needs_file ? create_spool_file(st.dir) : -1;
            bool ok = !needs_file || fd >= 0;
            lock.lock();
            if (needs_file && fd >= 0) st.fd = fd;
            if (ok) {
                const int target = st.fd;
                lock.unlock();
                ok = write_at(target, piece.data(), piece.size(), offset);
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
