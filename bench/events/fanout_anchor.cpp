// The anchor of the live-stream benchmark: the least a server can do to fan one event out to many open event
// streams. Every GET is answered with an event-stream head and the opening comment and then held; every POST
// creates one event, stamped with the time it is made, and its message is written to every held stream before
// the POST is answered 201. The same client (bench_event_streams) reads it as it reads voskarn-server.
//
//   bench_fanout_anchor PORT [THREADS]     (or ANCHOR_THREADS=<n>; default 1)
//
// With one thread, one epoll serves the listener and every connection, and a POST's thread writes every stream
// in turn. With THREADS > 1 the main thread only accepts, handing the connections round-robin to THREADS
// threads, each with its own epoll, as voskarn-server hands its connections to its I/O threads (its accepting
// thread serves none of them); a POST's thread hands the message to every other thread at once (each writes its
// own streams) and then writes its own. It answers the POST once its own streams are written, without waiting
// for the others: the client times each delivery from the event's creation and only starts to wait for the
// deliveries when the answer comes, so the answer's moment is in none of the figures, and voskarn-server too
// answers a write before its event is fanned out. This is what the machine allows ANY server of that many
// threads over loopback with these clients.
//
// ANCHOR_DATABASE=<conninfo> makes it a server that stores its events: each POST's event is a row of its own
// committed to that database (table anchor_event, made if missing) before any stream is written, its id the
// row's, as a server must that announces only what is stored. Timed from the commit as voskarn-server's events
// are (PostgreSQL's commit stamp, taken before the commit is flushed to the disk), its figures then hold that
// flush, as voskarn-server's do on a durable cluster; without it they hold none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The one connection of a storing anchor: the client sends one POST at a time, so one connection serves them.
class Store {
public:
    explicit Store(const char* conninfo) : conn_(PQconnectdb(conninfo)) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::fprintf(stderr, "anchor database: %s", PQerrorMessage(conn_));
            std::exit(1);
        }
        // -- no parameters
        exec("CREATE TABLE IF NOT EXISTS anchor_event (id bigserial PRIMARY KEY)", PGRES_COMMAND_OK);
    }

    // The new row's id once its transaction has committed (and, on a durable cluster, been flushed).
    std::int64_t commit_one() {
        std::lock_guard g(mu_);
        // -- no parameters
        PGresult* r = exec("INSERT INTO anchor_event DEFAULT VALUES RETURNING id", PGRES_TUPLES_OK);
        const std::int64_t id = std::atoll(PQgetvalue(r, 0, 0));
        PQclear(r);
        return id;
    }

private:
    PGresult* exec(const char* sql, ExecStatusType wanted) {
        PGresult* r = PQexec(conn_, sql);
        if (PQresultStatus(r) != wanted) {
            std::fprintf(stderr, "anchor database: %s", PQerrorMessage(conn_));
            std::exit(1);
        }
        return r;
    }

    PGconn* conn_;
    std::mutex mu_;
};

Store* store = nullptr;  // set before any thread starts, with ANCHOR_DATABASE

std::string now_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min, parts.tm_sec, ts.tv_nsec / 1000);
    return buf;
}

// Every thread's connections in its own epoll, data.fd the connection (or the listener, or the thread's wake-up).
class Worker {
public:
    Worker() : ep_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { watch(wake_); }

    // Safe from any thread: the connection is first seen here when its request comes.
    void watch(int fd) const {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    // Safe from any thread: the message goes to this thread's streams on its next turn.
    void hand(const std::shared_ptr<const std::string>& message) {
        {
            std::lock_guard g(mu_);
            inbox_.push_back(message);
        }
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void run(int listener, std::vector<std::unique_ptr<Worker>>& all) {
        std::vector<epoll_event> ready(512);
        for (;;) {
            const int n = epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), -1);
            for (int k = 0; k < n; ++k) {
                const int fd = ready[static_cast<std::size_t>(k)].data.fd;
                if (fd == listener) accept_all(listener);
                else if (fd == wake_) deliver_handed();
                else take(fd, all);
            }
        }
    }

private:
    void accept_all(int listener) {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            watch(c);
        }
    }

    void deliver_handed() {
        std::uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
        std::vector<std::shared_ptr<const std::string>> messages;
        {
            std::lock_guard g(mu_);
            messages.swap(inbox_);
        }
        for (const auto& m : messages) write_streams(*m);
    }

    void write_streams(const std::string& message) const {
        for (int s : streams_) send(s, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void take(int fd, std::vector<std::unique_ptr<Worker>>& all) {
        char buf[4096];
        const auto got = recv(fd, buf, sizeof buf, 0);
        auto it = conns_.find(fd);
        const bool stream = it != conns_.end() && it->second.stream;
        if (got <= 0 || stream) {
            // A held stream's client left (or sent what it should not): gone at once. Forgotten before this turn
            // ends, so a connection the descriptor's number is given to next is met as new.
            epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            if (it == conns_.end()) return;
            if (stream) {
                auto& s = streams_[it->second.at];
                s = streams_.back();
                conns_[s].at = it->second.at;
                streams_.pop_back();
            }
            conns_.erase(fd);
            return;
        }
        auto& request = conns_[fd].request;
        request.append(buf, static_cast<std::size_t>(got));
        if (request.find("\r\n\r\n") == std::string::npos) return;
        if (!request.starts_with("POST ")) {
            static const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n: ok\n\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            auto& c = conns_[fd];
            c.request = {};
            c.stream = true;  // still watched: its end closes it
            c.at = streams_.size();
            streams_.push_back(fd);
            return;
        }
        conns_.erase(fd);
        static std::atomic<std::int64_t> next_id{1};
        const auto created_at = now_text();
        const auto id = std::to_string(store ? store->commit_one() : next_id++);
        auto message = std::make_shared<const std::string>("id: " + id + "\nevent: user-mention\ndata: {\"id\":" + id +
                                                           ",\"created_at\":\"" + created_at + "\"}\n\n");
        for (auto& w : all)
            if (w.get() != this) w->hand(message);
        write_streams(*message);
        static const std::string created = "HTTP/1.1 201 Created\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        send(fd, created.data(), created.size(), MSG_NOSIGNAL);
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    }

    struct Conn {
        std::string request;  // until it is whole
        bool stream = false;
        std::size_t at = 0;  // its place in streams_
    };

    int ep_;
    int wake_;
    std::mutex mu_;
    std::vector<std::shared_ptr<const std::string>> inbox_;
    std::unordered_map<int, Conn> conns_;
    std::vector<int> streams_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    const char* threads_env = std::getenv("ANCHOR_THREADS");
    const int threads = std::max(1, argc > 2 ? std::atoi(argv[2]) : threads_env && *threads_env ? std::atoi(threads_env) : 1);
    signal(SIGPIPE, SIG_IGN);
    std::optional<Store> stored;
    if (const char* conninfo = std::getenv("ANCHOR_DATABASE"); conninfo && *conninfo) store = &stored.emplace(conninfo);
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    // One thread accepts in its epoll until no connection is left; the accepting thread of more waits in accept.
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (threads == 1 ? SOCK_NONBLOCK : 0), 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    std::printf("Listening with %d thread%s%s\n", threads, threads == 1 ? "" : "s", store ? ", storing its events" : "");
    std::fflush(stdout);
    if (threads == 1) {
        workers.front()->watch(lfd);
        workers.front()->run(lfd, workers);
    }
    std::vector<std::thread> running;
    for (auto& w : workers) running.emplace_back([&w, &workers] { w->run(-1, workers); });
    // The accepting thread: each connection to the next thread in turn.
    for (std::size_t next = 0;;) {
        const int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        workers[next++ % workers.size()]->watch(c);
    }
}
