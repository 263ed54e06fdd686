#pragma once
// Runs the built programs for integration tests: a voskarn-server on a free port with a fresh database, a
// one-shot run that collects exit status and output, and a small blocking HTTP/1.1 client.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

// Path of a built program ("voskarn-server", "voskarn-adm") under the build tree's bin/.
std::string program_path(const std::string& name);

// A fresh 88-character SESSION_KEY.
std::string new_session_key();

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// How long a program may take to start or to end before a test gives up on it: long enough that a loaded
// machine (sanitizers, every core busy) only runs slower, never fails; a process that exits is noticed at once.
inline constexpr std::chrono::seconds kProcessPatience{300};

// Runs `program` with `args` and exactly `env` as its environment (plus the test's PATH unless `env` has one, and the sanitizer options), waits
// for it to end.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& cwd = "", std::chrono::seconds timeout = kProcessPatience);

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> headers_named(const std::string& name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // How long the answer may stay silent before the test gives up on it: a server reading a body of hundreds
    // of mebibytes on a loaded machine can take longer than the default before its first byte.
    std::chrono::milliseconds quiet{30000};
    // The client socket's receive buffer in bytes, set before it connects (0: the system's, which grows as it
    // needs). A small one with a client that does not read fills the server's side of the connection soon.
    int receive_buffer = 0;
    // The loopback address the client connects from, which the server takes for the client's (empty: the
    // system's choice, 127.0.0.1).
    std::string source;
};

// One request on a fresh connection to 127.0.0.1:port ("connection: close").
HttpResponse http_request(int port, const HttpRequest& req);

// A connection to 127.0.0.1:port from the loopback address `source` (127.0.0.2 and the like, so that a test
// can act as several clients), with the receive buffer set as HttpRequest::receive_buffer says; -1 when it
// cannot be made.
int connect_from(const std::string& source, int port, int receive_buffer = 0);

// A request whose answer is read while it arrives, for event streams a test follows as it acts: waiting for a
// text instead of for a fixed time keeps such tests right on a slow, loaded machine.
class OpenStream {
public:
    OpenStream(int port, const HttpRequest& req);
    ~OpenStream();
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    // Reads until the body, from byte `from` on, contains `needle`; false when the server closed or the time
    // ran out first.
    bool wait_for(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads until the server closes the connection or the time runs out; the response as received.
    HttpResponse finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The response so far, its body decoded up to the last whole chunk.
    HttpResponse current() const;

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string raw_;
    HttpRequest request_;  // its method and target, for the REST record
};

class ServerProcess {
public:
    struct Options {
        std::vector<std::string> extra_args;
        std::map<std::string, std::string> env;  // added to the defaults (SESSION_KEY, VOSKARN_LOG=warn)
        std::string database_url;                // default: a fresh database on the test cluster, dropped with the server
        std::string tag = "srv";
        std::string base_url = "http://127.0.0.1/";
        std::string program;  // default: program_path("voskarn-server")
        // A command the server runs under, which starts it as its one child and ends as it ends (`unshare
        // --pid --fork --mount-proc`, for a server that is the first process of a PID namespace, as in a
        // container). pid() is then the server's own process, as the test sees it.
        std::vector<std::string> under;
        // Holds "repos" and "uploads"; default: a fresh temporary directory removed with the server. One given is
        // used as it is and kept, so that a server can start over what an earlier one left.
        std::string work_dir;
    };
    ServerProcess();
    explicit ServerProcess(Options opts);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return server_pid_; }  // for tests that kill the server mid-request
    const std::string& session_key() const { return session_key_; }
    const std::string& database_url() const { return database_url_; }
    // The repositories directory the server was started with.
    std::string repos_dir() const { return work_dir_ + "/repos"; }
    // The temporary directory holding the server's "repos" and "uploads" directories.
    const std::string& work_dir() const { return work_dir_; }
    HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const;
    // One request (as http_request); a connection the server does not take says whether the server still runs.
    HttpResponse request(const HttpRequest& req) const;
    // Output collected so far. Safe to call from several threads, as request() is.
    std::string output() const;
    // Closes the test's end of the pipe the server writes its output to, which no one else holds: the server's
    // next line meets a pipe without a reader, as when the program that read its log has ended. output() and
    // state() show what was read until then.
    void stop_reading_output();
    // Whether the process still runs, else how it ended, and its last output: for a failure that may be its death.
    // It reads what has come, within a bound: a process that writes without pause has no last output.
    std::string state() const;

private:
    // Ends the process with `signal`, waits for it, and removes what was made for it.
    void stop(int signal);

    int pid_ = -1;         // the process started, which the test waits for: the server, or the command it runs under
    int server_pid_ = -1;  // the server's own
    int port_ = 0;
    int out_fd_ = -1;
    std::string session_key_;
    std::string database_url_;
    std::string work_dir_;
    bool own_work_dir_ = true;
    std::string own_database_;  // the database made for this server, dropped once it has stopped
    // The output read so far; requests failing on several threads read more into it at once.
    mutable std::mutex out_mutex_;
    mutable std::string out_;
};

// A child process that holds `path` locked as a running server holds its mark, until it is killed; -1 when it
// could not take the lock.
int hold_lock_in_child(const std::string& path);

}  // namespace vtest
