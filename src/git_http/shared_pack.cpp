#include "git_http/shared_pack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "git_http/spool_file.hpp"
#include "runtime/runtime.hpp"

namespace git::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What a reader takes at once: one piece of the body it sends.
constexpr std::size_t kRead = 131072;
// The file's start is given back in steps at least this large.
constexpr std::uint64_t kGiveBackStep = 1048576;
// Finished packs kept at once for answers yet to come, whatever their bytes.
constexpr std::size_t kMostKept = 64;
// How long a writer held by the bound of all spools (the others' files, not its readers) waits before it looks again.
constexpr auto kOthersPause = std::chrono::milliseconds(100);

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Reader {
    std::uint64_t offset = 0;  // pack bytes taken so far; under the pack's lock
    Wake wake;
    explicit Reader(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
};

}  // namespace

// The pack's bytes [0, head.size()) are in memory and the rest in the file, pack byte p at file offset
// p - head.size(). `head` grows only until the file is begun. Once the pack cannot be joined any more, the file's
// bytes below every reader's offset are given back (`released`); the file's bytes counted among all spools are
// those from `released` to its end.
struct SharedPack::State {
    std::string key;
    fs::path dir;
    Limits limits;
    asio::any_io_executor ex;
    std::mutex mu;
    std::condition_variable_any room;  // the writer waits on it for its slowest reader
    std::string head;
    int fd = -1;
    std::uint64_t written = 0;   // pack bytes readers may take
    std::uint64_t released = 0;  // file bytes given back
    std::uint64_t counted = 0;   // file bytes counted among all spools
    std::size_t joins = 0;
    bool joinable = true, ended = false, finished = false;
    std::stop_source stop;
    std::vector<std::shared_ptr<Reader>> readers;

    State(std::string k, fs::path d, Limits l, asio::any_io_executor e)
        : key(std::move(k)), dir(std::move(d)), limits(l), ex(std::move(e)) {}
    ~State();

    void wake_all() {
        for (auto& r : readers) r->wake.try_send(boost::system::error_code{});
    }
    // The file offset below which no reader needs anything.
    std::uint64_t file_floor() const {
        std::uint64_t low = written;
        for (const auto& r : readers) low = std::min(low, r->offset);
        return low > head.size() ? low - head.size() : 0;
    }
    void leave(const std::shared_ptr<Reader>& reader);
    // Under the lock; the caller drops the registry's entry once it has let go of the lock.
    void close_to_joiners() { joinable = false; }
};

namespace {

// The packs that may be joined, by key. An entry goes when its pack stops being joinable or is destroyed; one of a
// newer pack of the same key is never removed by an older one.
struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::pair<SharedPack::State*, std::weak_ptr<SharedPack::State>>> packs;
    // The finished packs that nobody reads, kept: at most kMostKept, taking at most a quarter of the spools' bound.
    std::size_t kept = 0;
    std::uint64_t kept_bytes = 0;

    void drop(const std::string& key, const SharedPack::State* st) {
        std::lock_guard lock(mu);
        if (auto it = packs.find(key); it != packs.end() && it->second.first == st) packs.erase(it);
    }
};

Registry& registry() {
    static auto* r = new Registry();  // never destroyed: packs kept until the end may still drop their entries
    return *r;
}

// Keeps a finished pack that nobody reads joinable for a while: the coroutine's own copy holds it.
asio::awaitable<void> keep_joinable(std::shared_ptr<SharedPack::State> st, std::uint64_t bytes) {
    asio::steady_timer timer(st->ex, st->limits.keep);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(registry().mu);
        --registry().kept;
        registry().kept_bytes -= bytes;
    }
    bool drop = false;
    {
        std::lock_guard lock(st->mu);
        if (st->readers.empty()) {
            st->close_to_joiners();
            drop = true;
        }
    }
    if (drop) registry().drop(st->key, st.get());
}

}  // namespace

// The registry's entry of a pack that went is an expired one, dropped by the next join: a pack may be destroyed
// while the registry's lock is held (the last owner let go while it was looked up).
SharedPack::State::~State() {
    if (fd >= 0) ::close(fd);
    spool_file::release(counted);
}

void SharedPack::State::leave(const std::shared_ptr<Reader>& reader) {
    bool drop = false, keep = false;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(mu);
        auto it = std::find(readers.begin(), readers.end(), reader);
        if (it == readers.end()) return;
        readers.erase(it);
        if (readers.empty()) {
            if (!ended) {
                // Nobody reads the pack any more: its job stops, and nobody may join what will never end.
                stop.request_stop();
                close_to_joiners();
                drop = true;
            } else if (finished && joinable) {
                keep = true;
                bytes = head.size() + counted;
            }
        }
    }
    room.notify_all();
    if (drop) registry().drop(key, this);
    if (keep) {
        // The registry holds the pack weakly: it stays while the timer holds it, when there is room to keep it.
        std::shared_ptr<State> self;
        {
            auto& reg = registry();
            std::lock_guard lock(reg.mu);
            auto found = reg.packs.find(key);
            if (found != reg.packs.end() && found->second.first == this && reg.kept < kMostKept &&
                reg.kept_bytes + bytes <= limits.all_files / 4) {
                self = found->second.second.lock();
                ++reg.kept;
                reg.kept_bytes += bytes;
            }
        }
        if (self) {
            asio::co_spawn(ex, keep_joinable(std::move(self), bytes), asio::detached);
        } else {
            {
                std::lock_guard lock(mu);
                close_to_joiners();
            }
            registry().drop(key, this);
        }
    }
}

namespace {

class SharedBody final : public ::http::BodyStream {
public:
    SharedBody(std::shared_ptr<SharedPack::State> st, std::shared_ptr<Reader> me, std::string preamble)
        : st_(std::move(st)), me_(std::move(me)), preamble_(std::move(preamble)) {}
    ~SharedBody() override { st_->leave(me_); }

    asio::awaitable<std::optional<std::string>> next() override {
        if (!preamble_.empty()) {
            std::string out;
            out.swap(preamble_);
            co_return out;
        }
        auto& st = *st_;
        for (;;) {
            std::unique_lock lock(st.mu);
            const std::uint64_t at = me_->offset;
            if (at < st.head.size()) {
                const std::size_t n = std::min<std::size_t>(kRead, st.head.size() - at);
                std::string piece = st.head.substr(at, n);
                me_->offset += n;
                lock.unlock();
                st.room.notify_all();
                co_return piece;
            }
            if (at < st.written) {
                const int fd = st.fd;
                const std::uint64_t offset = at - st.head.size();
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRead, st.written - at));
                lock.unlock();
                auto piece = co_await runtime::run_blocking([fd, n, offset] { return spool_file::read_at(fd, n, offset); });
                if (!piece) {
                    aborted_ = true;
                    co_return std::nullopt;
                }
                lock.lock();
                me_->offset += n;
                lock.unlock();
                st.room.notify_all();
                co_return std::move(*piece);
            }
            if (st.ended) {
                aborted_ = !st.finished;
                co_return std::nullopt;
            }
            lock.unlock();
            co_await me_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }
    bool aborted() const override { return aborted_; }
    void close() override { st_->leave(me_); }

private:
    std::shared_ptr<SharedPack::State> st_;
    std::shared_ptr<Reader> me_;
    std::string preamble_;
    bool aborted_ = false;
};

}  // namespace

SharedPack::Joined SharedPack::join(const std::string& key, std::string preamble, fs::path dir, Limits limits) {
    runtime::Runtime* rt = runtime::Runtime::current();
    if (!rt) throw std::logic_error("SharedPack without a runtime");
    asio::any_io_executor ex = rt->local_io().get_executor();
    auto reader = std::make_shared<Reader>(ex);
    auto& reg = registry();
    std::vector<std::shared_ptr<State>> looked_at;  // let go of after the registry's lock
    std::lock_guard lock(reg.mu);
    std::erase_if(reg.packs, [](const auto& entry) { return entry.second.second.expired(); });
    if (auto it = reg.packs.find(key); it != reg.packs.end())
        if (auto st = it->second.second.lock()) {
            looked_at.push_back(st);
            std::lock_guard pack_lock(st->mu);
            if (st->joinable && !st->stop.stop_requested() && !(st->ended && !st->finished)) {
                st->readers.push_back(reader);
                ++st->joins;
                return Joined{std::make_shared<SharedBody>(st, reader, std::move(preamble)), nullptr};
            }
        }
    auto st = std::make_shared<State>(key, std::move(dir), limits, ex);
    st->readers.push_back(reader);
    st->joins = 1;
    reg.packs[key] = {st.get(), st};
    return Joined{std::make_shared<SharedBody>(st, reader, std::move(preamble)), std::make_shared<SharedPack>(st)};
}

std::size_t SharedPack::joinable() {
    auto& reg = registry();
    std::vector<std::shared_ptr<State>> looked_at;  // let go of after the registry's lock
    std::lock_guard lock(reg.mu);
    std::size_t n = 0;
    for (auto& [key, entry] : reg.packs)
        if (auto st = entry.second.lock()) {
            looked_at.push_back(st);
            std::lock_guard pack_lock(st->mu);
            if (st->joinable) ++n;
        }
    return n;
}

SharedPack::SharedPack(std::shared_ptr<State> st) : st_(std::move(st)) {}

SharedPack::~SharedPack() {
    bool drop = false;
    {
        std::lock_guard lock(st_->mu);
        if (!st_->ended) {
            st_->ended = true;
            st_->close_to_joiners();
            drop = true;
        }
        st_->wake_all();
    }
    if (drop) registry().drop(st_->key, st_.get());
}

std::stop_token SharedPack::stopped() const { return st_->stop.get_token(); }

void SharedPack::set_pacing(PackSpool::Pacing pacing) { pacing_ = std::move(pacing); }

void SharedPack::finish() {
    std::lock_guard lock(st_->mu);
    st_->finished = true;
    st_->ended = true;
    st_->wake_all();
}

bool SharedPack::send(std::string piece) {
    auto& st = *st_;
    const std::stop_token stop = st.stop.get_token();
    std::unique_lock lock(st.mu);
    if (piece.empty()) return !stop.stop_requested();
    const std::uint64_t n = piece.size();
    for (;;) {
        if (stop.stop_requested() || st.ended) return false;
        if (st.fd < 0 && st.head.size() + n <= st.limits.memory) {
            st.head += piece;
            st.written += n;
            st.wake_all();
            return true;
        }
        const std::uint64_t bound = st.limits.file * std::max<std::size_t>(st.joins, 1);
        if (st.counted + n <= bound && spool_file::reserve(n, st.limits.all_files)) {
            st.counted += n;
            const std::uint64_t offset = st.written - st.head.size();
            int fd = st.fd;
            lock.unlock();
            // Only the writer appends, and readers read only what is below `written`: the file is made and written
            // outside the lock.
            if (fd < 0) fd = spool_file::create(st.dir);
            const bool ok = fd >= 0 && spool_file::write_at(fd, piece.data(), piece.size(), offset);
            lock.lock();
            if (fd >= 0) st.fd = fd;
            if (!ok) return false;  // the readers' answers end truncated; the counted bytes go with the pack
            st.written += n;
            st.wake_all();
            return true;
        }
        // At the bound: the pack's start may go once nobody can join any more. What every reader has sent is
        // given back, and the writer waits for its slowest reader only when that is not enough.
        bool drop = false;
        if (st.joinable) {
            st.close_to_joiners();
            drop = true;
        }
        const std::uint64_t floor = st.file_floor();
        const int fd = st.fd;
        if (fd >= 0 && floor >= st.released + std::min<std::uint64_t>(kGiveBackStep, st.counted) && floor > st.released) {
            const std::uint64_t from = st.released, len = floor - from;
            lock.unlock();
            if (drop) registry().drop(st.key, &st);
            const bool punched =
                ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(len)) == 0;
            lock.lock();
            // A file that cannot give its start back would keep the writer waiting for good: the pack fails instead.
            if (!punched) return false;
            st.released = floor;
            st.counted -= len;
            spool_file::release(len);
            continue;
        }
        if (drop) {
            lock.unlock();
            registry().drop(st.key, &st);
            lock.lock();
            continue;
        }
        // Wait for the slowest reader (or, when nothing of this pack is left to give back, for the other spools).
        if (pacing_.pause) {
            lock.unlock();
            pacing_.pause();
            lock.lock();
        }
        const std::uint64_t released = st.released;
        auto moved_on = [&] {
            return st.ended || st.file_floor() >= released + std::min<std::uint64_t>(kGiveBackStep, std::max<std::uint64_t>(st.counted, 1));
        };
        if (st.counted == 0) st.room.wait_for(lock, stop, kOthersPause, [] { return false; });
        else st.room.wait(lock, stop, moved_on);
        if (pacing_.resume) {
            if (stop.stop_requested() || st.ended) return false;
            lock.unlock();
            const bool resumed = pacing_.resume();
            lock.lock();
            if (!resumed) return false;
        }
    }
}

}  // namespace git::http
