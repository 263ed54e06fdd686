#include "git/protocol/index_pack.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace git::protocol::v1 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunFailed = "failed to run index-pack";
constexpr std::size_t kOutputCap = 16 * 1024;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The child until it has been waited for; one that is still running when we give up on it is killed first,
// so no push leaves a git behind writing into a quarantine that is about to be removed.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)wait();
    }
    // The wait status, or nothing when waiting failed.
    std::optional<int> wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR) return std::nullopt;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// One entry of GIT_ALTERNATE_OBJECT_DIRECTORIES; a path holding the list separator or a quote goes in quotes.
std::string alternate_entry(const std::string& path) {
    if (path.find_first_of(":\"\\") == std::string::npos) return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The server's environment less anything that would point git at another repository or object store, plus
// the repository, the quarantine as the store written to, and the repository's objects as read-only source.
std::vector<std::string> child_environment(const fs::path& git_dir, const fs::path& quarantine) {
    static constexpr std::string_view kDropped[] = {
        "GIT_DIR=", "GIT_WORK_TREE=", "GIT_COMMON_DIR=", "GIT_OBJECT_DIRECTORY=", "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
        "GIT_INDEX_FILE=", "GIT_NAMESPACE=", "GIT_QUARANTINE_PATH=", "GIT_SHALLOW_FILE=", "GIT_REPLACE_REF_BASE=",
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        bool dropped = false;
        for (auto d : kDropped) dropped = dropped || v.starts_with(d);
        if (!dropped) env.emplace_back(v);
    }
    env.push_back("GIT_DIR=" + git_dir.string());
    env.push_back("GIT_OBJECT_DIRECTORY=" + quarantine.string());
    env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + alternate_entry((git_dir / "objects").string()));
    return env;
}

// The line of git's error output that says what was wrong with the pack: the first "error: " line (fsck
// names the object and the fault there), else the first "fatal: " one, without its prefix. Nothing when git
// said nothing usable or spoke of the server's own paths, which are no business of the client.
std::optional<std::string> pack_fault(std::string_view err, const fs::path& git_dir) {
    std::optional<std::string_view> error, fatal;
    while (!err.empty()) {
        std::size_t nl = err.find('\n');
        std::string_view line = err.substr(0, nl);
        err = nl == std::string_view::npos ? std::string_view{} : err.substr(nl + 1);
        if (!error && line.starts_with("error: ")) error = line.substr(7);
        if (!fatal && line.starts_with("fatal: ")) fatal = line.substr(7);
    }
    auto pick = error ? error : fatal;
    if (!pick || pick->empty()) return std::nullopt;
    // A path of the repository may appear in either spelling, with or without the trailing slash.
    std::string dir = git_dir.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (pick->find(dir) != std::string_view::npos) return std::nullopt;
    return std::string(*pick);
}

}  // namespace

std::expected<std::string, IndexPackError> run_index_pack(int body_fd, std::int64_t start, std::int64_t length,
                                                          const fs::path& git_dir, const fs::path& quarantine) {
    auto failed = [](std::string_view m) { return std::unexpected(IndexPackError{false, std::string(m)}); };
    // Standard input is a socket so that feeding a child that has already quit is an error we see
    // (MSG_NOSIGNAL), never a SIGPIPE for the whole server.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return failed(kRunFailed);
    Fd in_w(in[0]), in_r(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return failed(kRunFailed);
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return failed(kRunFailed);
    Fd err_r(err[0]), err_w(err[1]);

    // The strictest object checks that leave connectivity to the caller: every object's content is checked,
    // links between objects are judged afterwards with the submodule rule and a count of what is missing.
    std::vector<std::string> args{"git", "index-pack", "--stdin", "--fix-thin", "--fsck-objects"};
    std::vector<std::string> env = child_environment(git_dir, quarantine);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return failed(kRunFailed);
    Child child(pid);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    // Feed the pack while collecting both outputs, so that neither side waits on a full pipe of the other.
    std::array<char, 64 * 1024> buf;
    std::size_t buf_at = 0, buf_len = 0;
    std::int64_t offset = start, left = length;
    std::string out_text, err_text;
    bool read_failed = false;
    std::array<pollfd, 3> fds{{{in_w.get(), POLLOUT, 0}, {out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}}};
    if (left == 0) {
        in_w.reset();
        fds[0].fd = -1;
    }
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return failed(kRunFailed);
        }
        if (fds[0].fd >= 0 && fds[0].revents != 0) {
            if (buf_at == buf_len) {
                std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
                ssize_t n = ::pread(body_fd, buf.data(), want, offset);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    read_failed = true;
                    break;
                }
                buf_at = 0;
                buf_len = static_cast<std::size_t>(n);
                offset += n;
                left -= n;
            }
            ssize_t sent = ::send(in_w.get(), buf.data() + buf_at, buf_len - buf_at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                buf_at += static_cast<std::size_t>(sent);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                left = 0;  // git quit reading: it has refused the pack and says why on its error output
                buf_at = buf_len;
            }
            if (left == 0 && buf_at == buf_len) {
                in_w.reset();
                fds[0].fd = -1;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            std::string& text = i == 1 ? out_text : err_text;
            if (text.size() < kOutputCap) text.append(chunk, std::min(static_cast<std::size_t>(n), kOutputCap - text.size()));
        }
    }
    if (read_failed) return failed("failed to read pack data");  // the child is killed on the way out

    auto status = child.wait();
    if (!status) return failed(kRunFailed);
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        // "pack\t<hash>\n", then possibly names of blobs git wants the caller to check, one per line.
        std::string_view first = std::string_view(out_text).substr(0, out_text.find('\n'));
        if (first.size() == 45 && first.starts_with("pack\t")) return std::string(first.substr(5));
        return failed(kRunFailed);
    }
    if (!WIFEXITED(*status)) return failed(kRunFailed);  // killed: no verdict on the pack
    return std::unexpected(IndexPackError{true, pack_fault(err_text, git_dir).value_or("index-pack failed")});
}

}  // namespace git::protocol::v1
