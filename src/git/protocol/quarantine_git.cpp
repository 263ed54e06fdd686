#include "git/protocol/quarantine_git.hpp"

#include "base/fd.hpp"
#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
using base::Fd;

namespace {

constexpr std::string_view kRunFailed = "failed to run index-pack";
constexpr std::size_t kOutputCap = 16 * 1024;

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

// The repository's environment, plus the quarantine as the store written to and the repository's objects as
// read-only source.
std::vector<std::string> child_environment(const fs::path& git_dir, const fs::path& quarantine) {
    std::vector<std::string> env = git_environment(git_dir);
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

// The line of git's error output that says it could not write what it was given (the fault of the server's
// disk, not of the pack), whole; nothing when none does.
std::optional<std::string> write_fault(std::string_view err) {
    while (!err.empty()) {
        std::size_t nl = err.find('\n');
        std::string_view line = err.substr(0, nl);
        err = nl == std::string_view::npos ? std::string_view{} : err.substr(nl + 1);
        for (std::string_view text :
             {"No space left on device", "File too large", "Disk quota exceeded", "Read-only file system", "Input/output error"})
            if (line.find(text) != std::string_view::npos) return std::string(line);
    }
    return std::nullopt;
}

// Standard input of a child: a byte range of a file, or text.
struct Input {
    int fd = -1;
    std::int64_t start = 0, length = 0;
    std::string_view text;
};

struct Finished {
    int status = 0;  // the wait status
    std::string out, err;
};

enum class RunFailure { Start, ReadInput, Wait };

// Runs git with `args` against the quarantine, feeding `input` to its standard input while collecting both
// outputs (each up to a cap), so that neither side waits on a full pipe of the other.
std::expected<Finished, RunFailure> run_git(std::vector<std::string> args, const Input& input, const fs::path& git_dir,
                                            const fs::path& quarantine) {
    // Standard input is a socket so that feeding a child that has already quit is an error we see
    // (MSG_NOSIGNAL), never a SIGPIPE for the whole server.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::unexpected(RunFailure::Start);
    Fd in_w(in[0]), in_r(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(RunFailure::Start);
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(RunFailure::Start);
    Fd err_r(err[0]), err_w(err[1]);

    args.insert(args.begin(), "git");
    std::vector<std::string> env = child_environment(git_dir, quarantine);
    using runtime::child::Stdio;

    auto pid = runtime::child::spawn({.args = std::move(args),
                                      .env = std::move(env),
                                      .in = Stdio::dup(in_r.get()),
                                      .out = Stdio::dup(out_w.get()),
                                      .err = Stdio::dup(err_w.get())});
    if (!pid) return std::unexpected(RunFailure::Start);
    Child child(*pid);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    std::array<char, 64 * 1024> buf;
    std::string_view pending;  // read but not yet sent
    std::int64_t offset = input.start, left = input.fd >= 0 ? input.length : 0;
    std::string_view text = input.text;
    Finished done;
    std::array<pollfd, 3> fds{{{in_w.get(), POLLOUT, 0}, {out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}}};
    auto input_done = [&] { return pending.empty() && left == 0 && text.empty(); };
    if (input_done()) {
        in_w.reset();
        fds[0].fd = -1;
    }
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RunFailure::Wait);  // the child is killed on the way out
        }
        if (fds[0].fd >= 0 && fds[0].revents != 0) {
            if (pending.empty() && !text.empty()) {
                pending = text;
                text = {};
            } else if (pending.empty()) {
                std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
                ssize_t n = ::pread(input.fd, buf.data(), want, offset);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::unexpected(RunFailure::ReadInput);
                pending = std::string_view(buf.data(), static_cast<std::size_t>(n));
                offset += n;
                left -= n;
            }
            ssize_t sent = ::send(in_w.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                pending.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // git quit reading: it has refused what it got and says why on its error output
                pending = {};
                left = 0;
                text = {};
            }
            if (input_done()) {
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
            std::string& dest = i == 1 ? done.out : done.err;
            if (dest.size() < kOutputCap) dest.append(chunk, std::min(static_cast<std::size_t>(n), kOutputCap - dest.size()));
        }
    }
    auto status = child.wait();
    if (!status) return std::unexpected(RunFailure::Wait);
    done.status = *status;
    return done;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

std::vector<std::string> git_environment(const fs::path& git_dir) {
    static constexpr std::string_view kDropped[] = {
        "GIT_DIR=",        "GIT_WORK_TREE=", "GIT_COMMON_DIR=",      "GIT_OBJECT_DIRECTORY=", "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
        "GIT_INDEX_FILE=", "GIT_NAMESPACE=", "GIT_QUARANTINE_PATH=", "GIT_SHALLOW_FILE=",     "GIT_REPLACE_REF_BASE=",
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        bool dropped = false;
        for (auto d : kDropped) dropped = dropped || v.starts_with(d);
        if (!dropped) env.emplace_back(v);
    }
    env.push_back("GIT_DIR=" + git_dir.string());
    return env;
}

std::expected<std::string, IndexPackError> run_index_pack(int body_fd, std::int64_t start, std::int64_t length, const fs::path& git_dir,
                                                          const fs::path& quarantine) {
    auto failed = [](std::string_view m) { return std::unexpected(IndexPackError{false, std::string(m)}); };
    // The strictest object checks that leave connectivity to the caller: every object's content is checked,
    // links between objects are judged afterwards.
    auto run = run_git({"index-pack", "--stdin", "--fix-thin", "--fsck-objects"}, Input{body_fd, start, length, {}}, git_dir, quarantine);
    if (!run) return failed(run.error() == RunFailure::ReadInput ? "failed to read pack data" : kRunFailed);
    if (exited_zero(run->status)) {
        // "pack\t<hash>\n", then possibly names of blobs git wants the caller to check, one per line.
        std::string_view first = std::string_view(run->out).substr(0, run->out.find('\n'));
        if (first.size() == 45 && first.starts_with("pack\t")) return std::string(first.substr(5));
        return failed(kRunFailed);
    }
    if (!WIFEXITED(run->status)) return failed(kRunFailed);  // killed: no verdict on the pack
    const auto not_written = write_fault(run->err);
    return std::unexpected(IndexPackError{true, pack_fault(run->err, git_dir).value_or("index-pack failed"), not_written.has_value(),
                                          not_written.value_or("")});
}

bool tips_complete(const std::vector<Oid>& tips, const fs::path& git_dir, const fs::path& quarantine) {
    if (tips.empty()) return true;
    std::string list;
    for (const auto& t : tips) list += t.hex() + "\n";
    auto run = run_git({"rev-list", "--objects", "--quiet", "--stdin", "--not", "--all"}, Input{-1, 0, 0, list}, git_dir, quarantine);
    return run && exited_zero(run->status);
}

}  // namespace git::protocol::v1
