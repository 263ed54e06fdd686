// Holds STREAMS event streams open on a voskarn-server and measures them: idle server CPU, resident size, and
// the delivery latency of one ping fanned out to every stream.
//
//   bench_event_streams PORT TOKEN STREAMS IDLE ROUNDS PID [THREADS]
//
// The streams are spread over THREADS threads (default: half the cores, 2 to 8), each reading its sockets
// through its own epoll and stamping every read the moment it returns. The bytes are looked at only for what
// is timed: the end of each message, its id and the `created_at` it carries. A delivery is timed from that
// `created_at` (the start of the transaction that stored the event, a little before it is published: the
// figures err on the slow side) to the clock right after the read that completed the message, and also to the
// kernel's receive stamp of the same read (SO_TIMESTAMPNS: when the bytes reached the client's socket, before
// the client got round to reading them); both clocks are this machine's wall clock.
//
// COMMITS=<command>: run once after the rounds, it prints one line "<event id> <ns since the epoch>" for each
// event, the moment its transaction committed (stream_bench.sh reads PostgreSQL's commit timestamps); each
// delivery is then timed from its event's commit as well, without the write's own transaction before it. Without
// it an event's commit is its `created_at` (the minimal fan-out server stamps an event when it makes it).
//
// TRIGGER=<command>: each round runs `<command> <round>` (exit status 0) to make the event instead of a ping, so
// the rounds can be real events of several kinds (stream_bench.sh makes a push, a reply, a repository change).
// After the rounds the streams are closed and the server's resident size is followed for a few seconds,
// beside its size before any stream opened.
//
// EVENTS_PER_ROUND (default 1) is how many events each round's command makes (a push of several branches
// makes one for each): a round waits for all of them, each timed as its own event.
//
// ROUND_GAP_MS (default 500) is how long the client waits after a round's deliveries before the next round.
//
// PAUSE_US (default 200) is how long a thread rests after a batch of reads before it looks again (0: never);
// see Reader::run. PROFILE=<file> records the server's CPU profile over the fan-outs (perf record -e
// cpu-clock -g; PROFILE_EVENTS=<events> records those instead, e.g. the scheduler's switches; PROFILE_FREQ=<hz> samples at
// that rate, 4000 by default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double mono_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// "2026-12-19T10:47:17.123456Z" or with an offset ("+01:00"), as nanoseconds since the epoch; nullopt otherwise.
std::optional<std::int64_t> parse_time(std::string_view t) {
    auto num = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (i >= t.size() || t[i] < '0' || t[i] > '9') return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    if (t.size() < 19) return std::nullopt;
    tm parts{};
    parts.tm_year = num(0, 4) - 1900;
    parts.tm_mon = num(5, 2) - 1;
    parts.tm_mday = num(8, 2);
    parts.tm_hour = num(11, 2);
    parts.tm_min = num(14, 2);
    parts.tm_sec = num(17, 2);
    if (parts.tm_year < 0 || parts.tm_mon < 0 || parts.tm_mday < 0 || parts.tm_hour < 0 || parts.tm_min < 0 || parts.tm_sec < 0)
        return std::nullopt;
    std::int64_t ns = std::int64_t{timegm(&parts)} * 1'000'000'000;
    std::size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        std::int64_t scale = 100'000'000;
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, scale /= 10) ns += (t[i] - '0') * scale;
    }
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        int h = num(i + 1, 2), m = num(i + 4, 2);
        if (h < 0 || m < 0) return std::nullopt;
        const std::int64_t off = (std::int64_t{h} * 3600 + m * 60) * 1'000'000'000;
        ns += t[i] == '+' ? -off : off;
    }
    return ns;
}

// One event message as it reached a stream.
struct Delivery {
    std::int64_t id;
    std::int64_t created;  // ns, from the message
    std::int64_t read;     // ns, the clock right after the read that completed it
    std::int64_t arrived;  // ns, the kernel's receive stamp of that read
};

struct Stream {
    int fd = -1;
    bool opened = false;  // the answer was 200 and the opening comment came
    bool gone = false;    // refused, failed or closed
    std::string carry;    // the bytes after the last whole message (the head, until the stream opened)
    std::int64_t events = 0;
};

struct Shared {
    std::atomic<std::int64_t> ready{0}, refused{0}, closed_open{0}, delivered{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::string first_refusal;

    void refuse(const std::string& why) {
        if (refused.fetch_add(1) == 0) {
            std::lock_guard g(mu);
            first_refusal = why;
            std::fprintf(stderr, "a stream was refused: %s\n", why.c_str());
        }
    }
};

std::string_view field(std::string_view message, std::string_view name) {
    // `name` at the start of a line: "id: " or "event: ".
    for (std::size_t at = 0;;) {
        auto i = message.find(name, at);
        if (i == std::string_view::npos) return {};
        if (i == 0 || message[i - 1] == '\n') {
            auto end = message.find('\n', i);
            return message.substr(i + name.size(), end == std::string_view::npos ? std::string_view::npos : end - i - name.size());
        }
        at = i + 1;
    }
}

class Reader {
public:
    // `source` is the reader's own loopback address (127.0.0.<source>): one address holds only as many
    // connections to the server's one port as it has local ports (net.ipv4.ip_local_port_range, about 28,000).
    Reader(Shared& shared, int port, std::string request, std::int64_t pause_ns, int source)
        : shared_(shared), port_(port), request_(std::move(request)), pause_ns_(pause_ns), source_(source) {}

    // Opens `count` streams; false when a connection could not be made.
    bool open(int count) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) return false;
        streams_.resize(static_cast<std::size_t>(count));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (auto& s : streams_) {
            s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s.fd < 0) return false;
            // Closed with a reset when the run ends: no TIME-WAIT left on 10,000 local ports, where the next
            // run's servers pick theirs.
            linger no_wait{1, 0};
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
            int on = 1;
            setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            if (source_ != 1) {
                // The port is picked by the connect, for this destination: the address's ports are not used up by
                // the binds.
                setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(source_));
                if (bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
            }
            if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
            if (send(s.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) return false;
            if (fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK) != 0) return false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &s;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return false;
        }
        return true;
    }

    void run() {
        std::vector<epoll_event> ready(512);
        std::vector<char> buf(65536);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        while (!shared_.stop.load(std::memory_order_relaxed)) {
            // After a batch the thread pauses a moment before it looks again, off the epoll's wait queue: the
            // bytes that come meanwhile wait for it in their sockets, stamped as they come, and the server's
            // send does not pay for waking it (on loopback the sender runs the receiver's side of the
            // connection too, its wake-up included), as with remote readers or readers busy with what they read.
            if (took_ && pause_ns_ > 0) {
                const timespec pause{0, static_cast<long>(pause_ns_)};
                nanosleep(&pause, nullptr);
            }
            int n = epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 50);
            took_ = n > 0 && n < static_cast<int>(ready.size());
            for (int k = 0; k < n; ++k) {
                auto& s = *static_cast<Stream*>(ready[static_cast<std::size_t>(k)].data.ptr);
                iovec iov{buf.data(), buf.size()};
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t got = recvmsg(s.fd, &msg, 0);
                const std::int64_t read_at = wall_ns();
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got <= 0) {
                    epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
                    if (!s.gone && !s.opened)
                        shared_.refuse(got < 0 ? std::string("connection error ") + std::strerror(errno)
                                               : std::string("closed before it opened"));
                    else if (!s.gone) shared_.closed_open.fetch_add(1);
                    s.gone = true;
                    continue;
                }
                std::int64_t arrived = read_at;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts{};
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        arrived = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
                    }
                take(s, std::string_view(buf.data(), static_cast<std::size_t>(got)), read_at, arrived);
            }
        }
    }

    const std::vector<Delivery>& deliveries() const { return deliveries_; }
    const std::vector<Stream>& streams() const { return streams_; }
    // Every stream's socket closed, as a client that goes away closes it.
    void close_all() {
        for (auto& s : streams_)
            if (s.fd >= 0) {
                close(s.fd);
                s.fd = -1;
            }
    }

    ~Reader() {
        for (auto& s : streams_)
            if (s.fd >= 0) close(s.fd);
        if (ep_ >= 0) close(ep_);
    }

private:
    void take(Stream& s, std::string_view data, std::int64_t read_at, std::int64_t arrived) {
        if (s.gone) return;
        if (!s.opened) {
            s.carry.append(data);
            if (s.carry.find("\r\n") == std::string::npos) return;
            if (!s.carry.starts_with("HTTP/1.1 200")) {
                auto line = s.carry.substr(0, s.carry.find("\r\n"));
                auto body = s.carry.find("\r\n\r\n");
                shared_.refuse(line + " " + (body == std::string::npos ? std::string() : s.carry.substr(body + 4, 200)));
                s.gone = true;
                return;
            }
            auto ok = s.carry.find(": ok");
            if (ok == std::string::npos) return;
            s.opened = true;
            shared_.ready.fetch_add(1);
            // What follows the opening comment is read as messages.
            auto end = s.carry.find("\n\n", ok);
            s.carry.erase(0, end == std::string::npos ? ok : end + 2);
            data = {};
        }
        // Whole messages of this read (with what an earlier one left) are looked at where they lie.
        std::string_view rest = data;
        if (!s.carry.empty()) {
            s.carry.append(data);
            rest = s.carry;
        }
        std::size_t used = 0;
        for (;;) {
            auto end = rest.find("\n\n", used);
            if (end == std::string_view::npos) break;
            message(s, rest.substr(used, end - used), read_at, arrived);
            used = end + 2;
        }
        if (rest.data() == s.carry.data()) s.carry.erase(0, used);
        else s.carry.assign(rest.substr(used));
    }

    void message(Stream& s, std::string_view m, std::int64_t read_at, std::int64_t arrived) {
        if (field(m, "event: ").empty()) return;  // comments, the retry field
        ++s.events;
        shared_.delivered.fetch_add(1, std::memory_order_relaxed);
        const auto id_text = field(m, "id: ");
        const std::string_view key = "\"created_at\":\"";
        auto at = m.find(key);
        if (at == std::string_view::npos || id_text.empty()) return;
        auto end = m.find('"', at + key.size());
        auto created = parse_time(m.substr(at + key.size(), end - at - key.size()));
        if (!created) return;
        deliveries_.push_back({std::strtoll(std::string(id_text).c_str(), nullptr, 10), *created, read_at, arrived});
    }

    Shared& shared_;
    int port_;
    std::string request_;
    std::int64_t pause_ns_;
    int source_;
    bool took_ = false;
    int ep_ = -1;
    std::vector<Stream> streams_;
    std::vector<Delivery> deliveries_;
};

// CPU seconds the process has used so far: the scheduler's run time of each of its threads (to the
// nanosecond, where /proc/<pid>/stat counts ticks of 10 ms), or the ticks when that is not to be had.
double stat_cpu_seconds(int pid);
double cpu_seconds(int pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    std::int64_t ns = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        std::int64_t ran = 0;
        if (in >> ran) {
            ns += ran;
            any = true;
        }
    }
    return any ? static_cast<double>(ns) / 1e9 : stat_cpu_seconds(pid);
}

double stat_cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 0; i < 13 && rest >> f; ++i)
        if (i >= 11) ticks += std::strtod(f.c_str(), nullptr);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

std::int64_t status_kib(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::strtoll(line.c_str() + name.size() + 1, nullptr, 10);
    return 0;
}

// The HTTP status of the ping that creates the event every stream is sent.
int ping(int port, const std::string& token) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string body = R"({"body":"bench"})";
    const std::string req = "POST /api/v1/users/bench/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

// The nearest-rank quantile of the Python client this one replaced: sorted[min(n - 1, int(q * n))], in ms.
double ms(std::vector<std::int64_t> xs, double q) {
    std::sort(xs.begin(), xs.end());
    auto i = std::min(xs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(xs.size())));
    return static_cast<double>(xs[i]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s PORT TOKEN STREAMS IDLE ROUNDS PID [THREADS]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string token = argv[2];
    const int streams = std::atoi(argv[3]);
    const double idle = std::strtod(argv[4], nullptr);
    const int rounds = std::atoi(argv[5]);
    const int pid = std::atoi(argv[6]);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    int threads = argc > 7 ? std::atoi(argv[7]) : std::clamp(cores / 2, 2, 8);
    threads = std::clamp(threads, 1, std::max(1, streams));
    signal(SIGPIPE, SIG_IGN);
    const char* pause_env = std::getenv("PAUSE_US");
    const std::int64_t pause_ns =
        std::clamp<std::int64_t>(pause_env && *pause_env ? std::strtoll(pause_env, nullptr, 10) : 200, 0, 999'999) * 1000;

    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    const rlim_t want = static_cast<rlim_t>(streams) + 256;
    if (fds.rlim_cur < want) {
        fds.rlim_cur = std::min(want, fds.rlim_max);
        setrlimit(RLIMIT_NOFILE, &fds);
    }

    const std::int64_t idle_rss = status_kib(pid, "VmRSS");
    std::printf("server RSS before any stream: %lld MiB\n", static_cast<long long>(idle_rss / 1024));
    const std::string request = "GET /api/v1/tail-events?scope=self HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nAccept: text/event-stream\r\n\r\n";
    Shared shared;
    std::atomic<int> failed{0};
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::thread> workers;
    const double t0 = mono_s();
    // Past 20,000 streams the readers connect from more than one loopback address (see Reader).
    const int sources = std::max(1, (streams + 19'999) / 20'000);
    for (int i = 0; i < threads; ++i) {
        const int share = streams / threads + (i < streams % threads ? 1 : 0);
        readers.push_back(std::make_unique<Reader>(shared, port, request, pause_ns, 1 + i * sources / threads));
        workers.emplace_back([&shared, &failed, r = readers.back().get(), share] {
            if (!r->open(share)) {
                if (failed.fetch_add(1) == 0) std::fprintf(stderr, "could not open a stream: %s\n", std::strerror(errno));
                return;
            }
            r->run();
        });
    }
    auto finish = [&](int code) {
        shared.stop = true;
        for (auto& w : workers) w.join();
        std::fflush(stdout);
        std::exit(code);
    };
    // A server that did not start (its port taken) or a stream that failed ends the run at once: the benchmark
    // lock is held meanwhile.
    while (shared.ready < streams && mono_s() - t0 < 600) {
        const bool gone = access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0 || failed > 0;
        if (gone || shared.refused > 0) {
            if (gone) std::printf("the server is gone or a stream could not be opened; stopping\n");
            else std::printf("%lld streams refused; stopping\n", static_cast<long long>(shared.refused.load()));
            finish(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%lld/%d streams open over %d client threads in %.1f s; server RSS %lld MiB\n", static_cast<long long>(shared.ready.load()),
                streams, threads, mono_s() - t0, static_cast<long long>(status_kib(pid, "VmRSS") / 1024));
    std::fflush(stdout);
    double c0 = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    std::printf("idle %.0f s with %d streams: server CPU %.1f%% of a core\n", idle, streams, 100 * (cpu_seconds(pid) - c0) / idle);
    std::fflush(stdout);

    pid_t profiler = -1;
    if (const char* file = std::getenv("PROFILE"); file && *file) {
        profiler = fork();
        if (profiler == 0) {
            const std::string target = std::to_string(pid);
            // What perf says (a refused event, a failed start) goes beside its recording.
            int log = ::open((std::string(file) + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            const char* events = std::getenv("PROFILE_EVENTS");
            const char* freq = std::getenv("PROFILE_FREQ");
            execlp("perf", "perf", "record", "-q", "-e", events && *events ? events : "cpu-clock", "-F", freq && *freq ? freq : "4000",
                   "-g", "-p", target.c_str(), "-o", file, static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int pinged = 0;
    const char* per_round_text = std::getenv("EVENTS_PER_ROUND");
    const std::int64_t per_round = std::max(1, per_round_text ? std::atoi(per_round_text) : 1);
    const char* gap_text = std::getenv("ROUND_GAP_MS");
    const int gap_ms = std::max(0, gap_text && *gap_text ? std::atoi(gap_text) : 500);
    for (int r = 0; r < rounds; ++r) {
        c0 = cpu_seconds(pid);
        const std::int64_t base = shared.delivered;
        const double own0 = own_cpu_seconds();
        const char* trigger = std::getenv("TRIGGER");
        if (trigger && *trigger) {
            const int status = std::system((std::string(trigger) + " " + std::to_string(r + 1)).c_str());
            if (status != 0) {
                std::printf("the event of round %d could not be made: %d\n", r + 1, status);
                break;
            }
        } else if (const int status = ping(port, token); status != 201) {
            std::printf("ping refused: %d\n", status);
            break;
        }
        ++pinged;
        // Until every stream still open has it (a stream the server closed gets nothing more).
        const double deadline = mono_s() + 60;
        while (mono_s() < deadline && shared.delivered - base < per_round * (shared.ready - shared.closed_open))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The clients' own CPU beside the server's: both share the machine's cores during a fan-out.
        std::printf("round %d: %lld/%lld delivered; server CPU %.0f ms; server RSS %lld MiB; client CPU %.0f ms\n", r + 1,
                    static_cast<long long>(shared.delivered - base), static_cast<long long>(per_round * streams),
                    1000 * (cpu_seconds(pid) - c0), static_cast<long long>(status_kib(pid, "VmRSS") / 1024),
                    1000 * (own_cpu_seconds() - own0));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    if (profiler > 0) {
        kill(profiler, SIGINT);
        waitpid(profiler, nullptr, 0);
    }
    shared.stop = true;
    for (auto& w : workers) w.join();
    // The streams' end: every client closes its socket; the server releases them and gives their memory back.
    const double closed_at = mono_s();
    for (auto& r : readers) r->close_all();
    for (double wait : {0.5, 1.0, 2.0, 5.0}) {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait - (mono_s() - closed_at)));
        const auto rss = status_kib(pid, "VmRSS");
        std::printf("%.1f s after the streams closed: server RSS %lld MiB (%.2f of its size before them)\n", wait,
                    static_cast<long long>(rss / 1024),
                    static_cast<double>(rss) / static_cast<double>(std::max<std::int64_t>(1, idle_rss)));
    }

    // Each event's commit, where the command tells it.
    std::map<std::int64_t, std::int64_t> committed;
    if (const char* command = std::getenv("COMMITS"); command && *command) {
        if (FILE* out = popen(command, "r")) {
            long long id = 0, ns = 0;
            while (std::fscanf(out, "%lld %lld", &id, &ns) == 2) committed[id] = ns;
            pclose(out);
        }
        if (committed.empty()) std::printf("no commit times were read: the deliveries are timed from created_at alone\n");
    }

    // Two stamps per delivery: when the client's read returned (what a client sees, its own scheduling
    // included), and when the kernel took the bytes in on the client's socket (the delivery itself).
    std::map<std::int64_t, std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> by_event, from_commit;
    std::int64_t opened = 0, short_of = 0;
    for (const auto& r : readers) {
        for (const auto& d : r->deliveries()) {
            auto& [read, arrived] = by_event[d.id];
            read.push_back(d.read - d.created);
            arrived.push_back(d.arrived - d.created);
            const auto c = committed.find(d.id);
            const std::int64_t commit = c == committed.end() ? d.created : c->second;
            auto& [read_c, arrived_c] = from_commit[d.id];
            read_c.push_back(d.read - commit);
            arrived_c.push_back(d.arrived - commit);
        }
        for (const auto& s : r->streams()) {
            opened += s.opened;
            short_of += s.opened && s.events < pinged * per_round;
        }
    }
    std::vector<double> p99s, p99s_arrived, p99s_commit, p99s_commit_arrived;
    int n = 0;
    for (const auto& [id, lat] : by_event) {
        const auto& [xs, ys] = lat;
        ++n;
        p99s.push_back(ms(xs, 0.99));
        p99s_arrived.push_back(ms(ys, 0.99));
        const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
        std::printf("event %d: %zu deliveries from publish: p50 %.1f ms, p99 %.1f ms, max %.1f ms, spread %.1f ms\n", n, xs.size(),
                    ms(xs, 0.5), ms(xs, 0.99), ms(xs, 1.0), static_cast<double>(*hi - *lo) / 1e6);
        std::printf("event %d: %zu arrivals at the client sockets: p50 %.1f ms, p99 %.1f ms, max %.1f ms, first %.1f ms\n", n, ys.size(),
                    ms(ys, 0.5), ms(ys, 0.99), ms(ys, 1.0), ms(ys, 0.0));
        const auto& [cxs, cys] = from_commit[id];
        p99s_commit.push_back(ms(cxs, 0.99));
        p99s_commit_arrived.push_back(ms(cys, 0.99));
        std::printf(
            "event %d: %zu deliveries from the commit: p50 %.2f ms, p99 %.2f ms, max %.2f ms; at the sockets p99 %.2f ms, first %.2f ms%s\n",
            n, cxs.size(), ms(cxs, 0.5), ms(cxs, 0.99), ms(cxs, 1.0), ms(cys, 0.99), ms(cys, 0.0),
            committed.contains(id) ? "" : " (no commit time: from created_at)");
    }
    // Every stream that opened got every event, none was refused and none closed under the clients.
    const bool whole =
        opened == streams && short_of == 0 && shared.refused == 0 && shared.closed_open == 0 && pinged == rounds && n == rounds * per_round;
    std::printf("streams: %lld opened, %lld refused, %lld closed by the server, %lld short of the %d events%s\n",
                static_cast<long long>(opened), static_cast<long long>(shared.refused.load()),
                static_cast<long long>(shared.closed_open.load()), static_cast<long long>(short_of), static_cast<int>(pinged * per_round),
                whole ? "" : " (INCOMPLETE)");
    // The targets: one event's p99 delivery under 50 ms, the server's resident size under 300 MB.
    if (!p99s.empty()) {
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double p99 = median(p99s), p99_arrived = median(p99s_arrived);
        std::printf(
            "target p99 < 50 ms: median p99 %.1f ms over %zu events, %.2f of the target (read by the clients); "
            "%.1f ms, %.2f (arrived at their sockets)\n",
            p99, p99s.size(), p99 / 50, p99_arrived, p99_arrived / 50);
        std::printf("from the commit: median p99 %.2f ms over %zu events (read by the clients); %.2f ms (arrived at their sockets)\n",
                    median(p99s_commit), p99s_commit.size(), median(p99s_commit_arrived));
    }
    const double peak = static_cast<double>(status_kib(pid, "VmHWM")) * 1024 / 1e6;
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    loadavg >> load;
    std::printf("target RSS < 300 MB: peak %.0f MB with %d streams, %.2f of the target; load %s\n", peak, streams, peak / 300,
                load.c_str());
    return whole ? 0 : 1;
}
