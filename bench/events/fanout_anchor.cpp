// The anchor of the live-stream benchmark: the least a server can do to fan one event out to many open event
// streams. One thread, one epoll: every GET is answered with an event-stream head and the opening comment and
// then held; every POST creates one event, stamped with the time it is made, and writes its message to every
// held stream in turn before it answers 201. The same client (bench_event_streams) reads it as it reads
// voskarn-server.
//
//   bench_fanout_anchor PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::printf("Listening\n");
    std::fflush(stdout);

    std::unordered_map<int, std::string> reading;  // connections whose request is not whole yet
    std::vector<int> streams;
    std::int64_t next_id = 1;
    std::vector<epoll_event> ready(512);
    for (;;) {
        const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
        for (int k = 0; k < n; ++k) {
            const int fd = ready[static_cast<std::size_t>(k)].data.fd;
            if (fd == lfd) {
                for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    reading[c];
                }
                continue;
            }
            char buf[4096];
            const auto got = recv(fd, buf, sizeof buf, 0);
            auto it = reading.find(fd);
            if (got <= 0 || it == reading.end()) {
                // A held stream's client left (or sent what it should not): gone at once.
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                if (it != reading.end()) reading.erase(it);
                for (auto& s : streams)
                    if (s == fd) {
                        s = streams.back();
                        streams.pop_back();
                        break;
                    }
                continue;
            }
            it->second.append(buf, static_cast<std::size_t>(got));
            if (it->second.find("\r\n\r\n") == std::string::npos) continue;
            const bool post = it->second.starts_with("POST ");
            reading.erase(it);
            if (!post) {
                static const std::string head =
                    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n: ok\n\n";
                send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                streams.push_back(fd);  // still watched: its end closes it
                continue;
            }
            const auto id = std::to_string(next_id++);
            const std::string message =
                "id: " + id + "\nevent: user-mention\ndata: {\"id\":" + id + ",\"created_at\":\"" + now_text() + "\"}\n\n";
            for (int s : streams) send(s, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            static const std::string created = "HTTP/1.1 201 Created\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
            send(fd, created.data(), created.size(), MSG_NOSIGNAL);
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
        }
    }
}
