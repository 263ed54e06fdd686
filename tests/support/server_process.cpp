#include "vtest/server_process.hpp"

#include "vtest/rest_record.hpp"
#include "vtest/test_db.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vtest {

namespace {

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string base64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += a[v >> 6 & 63];
        out += a[v & 63];
    }
    if (in.size() - i == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += "==";
    } else if (in.size() - i == 2) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += a[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `program`; stdout and stderr go to the returned pipes.
int spawn(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& cwd, int& out_fd, int& err_fd, bool merge_err) {
    int out[2], err[2];
    // Close-on-exec, so that no other program the test starts holds a server's output open (its reader, after
    // the test stops reading, or its writer, after the server has ended); the child's dup2 copies carry no flag.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int failure = errno;
        for (int fd : out) close(fd);
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(failure));
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    // The test's own PATH unless the program is given one (a folder of stand-in programs first).
    if (const char* p = std::getenv("PATH"); p && !env.contains("PATH")) envv.push_back(std::string("PATH=") + p);
    // A sanitizer build's programs report as the suite that started them was told to.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) envv.push_back(std::string(name) + "=" + v);
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    auto cargv = cstrings(argv);
    auto cenv = cstrings(envv);
    pid_t pid = fork();
    if (pid < 0) {
        // Without a child there is no number to wait for: a wait on -1 would take any other child of this process.
        const int failure = errno;
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(failure));
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(merge_err ? out[1] : err[1], 2);
        close(out[0]);
        close(err[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd = out[0];
    err_fd = err[0];
    return pid;
}

void read_available(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, n);
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(VOSKARN_BINARY_DIR) + "/bin/" + name; }

std::string new_session_key() {
    std::random_device rd;
    std::string raw(64, '\0');
    for (auto& c : raw) c = static_cast<char>(rd() & 0xff);
    return base64(raw);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& cwd, std::chrono::seconds timeout) {
    int out_fd, err_fd;
    pid_t pid = spawn(program, args, env, cwd, out_fd, err_fd, false);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        char buf[4096];
        if (p[0].revents) {
            ssize_t n = read(out_fd, buf, sizeof buf);
            if (n <= 0) out_open = false;
            else r.out.append(buf, n);
        }
        if (p[1].revents) {
            ssize_t n = read(err_fd, buf, sizeof buf);
            if (n <= 0) err_open = false;
            else r.err.append(buf, n);
        }
    }
    close(out_fd);
    close(err_fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    auto n = lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) return v;
    return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(const std::string& name) const {
    std::vector<std::string> out;
    auto n = lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) out.push_back(v);
    return out;
}

namespace {

// Connects to 127.0.0.1:port and sends the whole request ("connection: close"); the socket, ready for the answer.
int send_request(int port, const HttpRequest& req) {
    int fd = -1;
    if (!req.source.empty()) {
        fd = connect_from(req.source, port, req.receive_buffer);
        if (fd < 0)
            throw std::runtime_error("connect from " + req.source + " to 127.0.0.1:" + std::to_string(port) +
                                     " failed: " + std::strerror(errno));
    } else {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (req.receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &req.receive_buffer, sizeof req.receive_buffer);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            close(fd);
            throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed: " + std::strerror(err));
        }
    }
    std::string wire = req.method + " " + req.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
    bool has_len = false;
    for (const auto& [k, v] : req.headers) {
        wire += k + ": " + v + "\r\n";
        has_len |= lower(k) == "content-length" || lower(k) == "transfer-encoding";
    }
    if (!has_len && (!req.body.empty() || req.method == "POST" || req.method == "PUT"))
        wire += "content-length: " + std::to_string(req.body.size()) + "\r\n";
    wire += "\r\n";
    wire += req.body;
    std::size_t sent = 0;
    while (sent < wire.size()) {
        ssize_t n = send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before the body is through (413)
        sent += static_cast<std::size_t>(n);
    }
    return fd;
}

// Appends what arrives within `timeout_ms`; false once the peer closed or nothing came.
bool receive_some(int fd, std::string& raw, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The response in `raw`, which may still be arriving: a chunked body is decoded up to its last whole chunk.
std::optional<HttpResponse> parse_response(const std::string& raw) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpResponse res;
    std::string head = raw.substr(0, end);
    std::string body = raw.substr(end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    res.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    bool chunked = false;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        auto colon = line.find(':');
        std::string k = lower(line.substr(0, colon));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        if (k == "transfer-encoding" && lower(v) == "chunked") chunked = true;
        res.headers.emplace_back(k, v);
        if (e == std::string::npos) break;
        pos = e + 2;
    }
    if (chunked) {
        std::string out;
        std::size_t p = 0;
        while (p < body.size()) {
            auto e = body.find("\r\n", p);
            if (e == std::string::npos) break;
            std::size_t n = std::stoul(body.substr(p, e - p), nullptr, 16);
            if (n == 0 || e + 2 + n > body.size()) break;
            out += body.substr(e + 2, n);
            p = e + 2 + n + 2;
        }
        body = out;
    }
    res.body = body;
    return res;
}

}  // namespace

int connect_from(const std::string& source, int port, int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

HttpResponse http_request(int port, const HttpRequest& req) {
    int fd = send_request(port, req);
    std::string raw;
    while (receive_some(fd, raw, static_cast<int>(req.quiet.count()))) {}
    close(fd);
    auto res = parse_response(raw);
    if (!res) throw std::runtime_error("incomplete response: " + raw);
    record_rest_exchange(req, *res);
    return *res;
}

OpenStream::OpenStream(int port, const HttpRequest& req) : fd_(send_request(port, req)) {
    request_.method = req.method;
    request_.target = req.target;
}

OpenStream::~OpenStream() {
    if (fd_ >= 0) close(fd_);
    // The answer as far as it came; a stream that never sent its head has nothing to record.
    try {
        if (!recording_rest_exchanges()) return;
        if (auto res = parse_response(raw_)) record_rest_exchange(request_, *res);
    } catch (const std::exception& e) { ADD_FAILURE() << e.what(); }
}

bool OpenStream::wait_for(const std::string& needle, std::size_t from, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    // Decoding the whole chunked answer after every read of a long stream costs the square of its length
    // (a client with a small receive buffer reads it in thousands of pieces), so the bytes read since the last
    // look are searched first, as a stream's message comes inside one chunk; the answer is decoded when they
    // hold the needle, every quarter second besides (a needle across a chunk's framing, or one whose chunk was
    // still arriving when its bytes were seen), and at the end. Bytes not decoded yet are decoded within that
    // quarter second even when nothing more comes.
    constexpr auto kDecodeEvery = std::chrono::milliseconds(250);
    auto found = [&] {
        auto res = parse_response(raw_);
        return res && res->body.find(needle, from) != std::string::npos;
    };
    std::size_t scanned = 0, decoded_size = 0;
    Clock::time_point decoded{};
    for (;;) {
        const bool hint = raw_.find(needle, scanned) != std::string::npos;
        scanned = raw_.size() >= needle.size() ? raw_.size() - needle.size() + 1 : 0;
        const auto now = Clock::now();
        if (hint || now - decoded >= kDecodeEvery) {
            decoded = now;
            decoded_size = raw_.size();
            if (found()) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (closed_ || left.count() <= 0) return found();
        if (raw_.size() != decoded_size) left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(decoded + kDecodeEvery - now));
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        closed_ = !receive_some(fd_, raw_, 0);
    }
}

HttpResponse OpenStream::finish(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) continue;
        closed_ = !receive_some(fd_, raw_, 0);
    }
    return current();
}

HttpResponse OpenStream::current() const {
    if (auto res = parse_response(raw_)) return *res;
    throw std::runtime_error("no response head yet: " + raw_);
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options opts) {
    session_key_ = new_session_key();
    database_url_ = opts.database_url;
    if (database_url_.empty()) {
        if (cluster_url().empty()) {
            database_url_ = "postgresql://postgres@127.0.0.1:1/none";
        } else {
            try {
                database_url_ = fresh_database(opts.tag);
            } catch (const std::exception&) { database_url_ = empty_database(opts.tag); }
            own_database_ = database_name(database_url_);
        }
    }
    if (opts.work_dir.empty()) {
        char tmpl[] = "/tmp/voskarn-it.XXXXXX";
        work_dir_ = mkdtemp(tmpl);
    } else {
        work_dir_ = opts.work_dir;
        own_work_dir_ = false;
    }
    std::filesystem::create_directories(work_dir_ + "/repos");
    std::filesystem::create_directories(work_dir_ + "/uploads");
    std::map<std::string, std::string> env{{"SESSION_KEY", session_key_}, {"VOSKARN_LOG", "warn"}, {"NO_COLOR", "1"}};
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> args{"--listen",    "127.0.0.1:0", "--base-url",         opts.base_url,   "--database-url",
                                  database_url_, "--repos-dir", work_dir_ + "/repos", "--uploads-dir", work_dir_ + "/uploads"};
    args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
    const std::string program = opts.program.empty() ? program_path("voskarn-server") : opts.program;
    if (!opts.under.empty()) {
        std::vector<std::string> line(opts.under.begin() + 1, opts.under.end());
        line.push_back(program);
        line.insert(line.end(), args.begin(), args.end());
        args = std::move(line);
    }
    int err_fd;
    try {
        pid_ = spawn(opts.under.empty() ? program : opts.under[0], args, env, "", out_fd_, err_fd, true);
        server_pid_ = pid_;
    } catch (...) {
        // No destructor runs for an object whose constructor throws: the database and directories go here.
        stop(SIGKILL);
        throw;
    }
    close(err_fd);
    auto deadline = std::chrono::steady_clock::now() + kProcessPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        read_available(out_fd_, out_, 200);
        auto p = out_.find("Listening on ");
        if (p != std::string::npos) {
            auto e = out_.find('\n', p);
            if (e == std::string::npos) continue;
            std::string addr = out_.substr(p + 13, e - p - 13);
            port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
            // A server that listens has been started: the command it runs under has its one child.
            if (!opts.under.empty()) {
                std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
                if (!(children >> server_pid_)) {
                    std::string said = out_;
                    stop(SIGKILL);
                    throw std::runtime_error(opts.under[0] + " has no child, its server's output: " + said);
                }
            }
            return;
        }
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            std::string said = out_;
            stop(SIGKILL);
            throw std::runtime_error("voskarn-server exited before listening: " + said);
        }
    }
    // No destructor runs for an object whose constructor throws: the server ends here.
    std::string said = out_;
    stop(SIGKILL);
    throw std::runtime_error("voskarn-server did not start listening: " + said);
}

ServerProcess::~ServerProcess() { stop(SIGTERM); }

void ServerProcess::stop(int signal) {
    if (pid_ > 0) {
        // The server's own: a command it runs under may ignore the signal and wait for its child (as unshare
        // does for SIGTERM); once the command has ended, no process of the server's id is the test's to end.
        siginfo_t info{};
        const bool runs =
            server_pid_ == pid_ || (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0);
        kill(runs ? server_pid_ : pid_, signal);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        server_pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    std::error_code ec;
    if (own_work_dir_ && !work_dir_.empty()) std::filesystem::remove_all(work_dir_, ec);
    own_work_dir_ = false;
    if (!own_database_.empty()) drop_database(own_database_);
    own_database_.clear();
}

HttpResponse ServerProcess::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) const {
    HttpRequest r;
    r.target = target;
    r.headers = std::move(headers);
    return request(r);
}

HttpResponse ServerProcess::request(const HttpRequest& req) const {
    try {
        return http_request(port_, req);
    } catch (const std::exception& e) { throw std::runtime_error(std::string(e.what()) + "; " + state()); }
}

std::string ServerProcess::state() const {
    std::string out;
    if (pid_ <= 0) {
        out = "no server process";
    } else {
        // Looked at without reaping it: the destructor still waits for it.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            out = "server " + std::to_string(pid_) + ": " + std::strerror(errno);
        else if (info.si_pid == 0) out = "server " + std::to_string(pid_) + " runs";
        else if (info.si_code == CLD_EXITED)
            out = "server " + std::to_string(pid_) + " exited with status " + std::to_string(info.si_status);
        else
            out = "server " + std::to_string(pid_) + " ended by signal " + std::to_string(info.si_status) + " (" +
                  strsignal(info.si_status) + ")";
    }
    std::lock_guard lock(out_mutex_);
    // What has come until the pipe stays quiet for a moment, or a bound more than was held: a process that
    // never pauses would keep this reading for as long as it runs.
    constexpr std::size_t kReadMost = 1 << 20;
    const std::size_t most = out_.size() + kReadMost;
    for (std::size_t had = out_.size() + 1; out_fd_ >= 0 && had != out_.size() && out_.size() < most;) {
        had = out_.size();
        read_available(out_fd_, out_, 50);
    }
    const std::string& all = out_;
    constexpr std::size_t kTail = 4000;
    return out + ", its output: " + (all.size() > kTail ? "..." + all.substr(all.size() - kTail) : all);
}

void ServerProcess::stop_reading_output() {
    std::lock_guard lock(out_mutex_);
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

std::string ServerProcess::output() const {
    std::lock_guard lock(out_mutex_);
    read_available(out_fd_, out_, 50);
    return out_;
}

int hold_lock_in_child(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    bool held = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!held && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return held ? pid : -1;
}

}  // namespace vtest
