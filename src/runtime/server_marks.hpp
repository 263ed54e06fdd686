#pragma once
// Which servers of one repositories directory are running, told by the marks they hold under <repos>/.spool:
// each running server holds a locked mark file there for its whole life (the lock goes with the process even
// when it is killed). What a server left behind (spools, quarantines, staged uploads) and what it was doing
// (a fork's clone) belongs to an ended server once its mark no longer holds: the sweeps of leftovers
// (git::leftovers::sweep, files::sweep_staging) and the resume of pending forks read it here.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace runtime::server_marks {

// Where the marks are: the servers' spool directory, which git::leftovers names for its spool files too.
std::filesystem::path marks_dir(const std::filesystem::path& repos_dir);

// The running server's mark: taken before anything is spooled or quarantined, released when the process ends.
// Its file stays once it is released, whether the server is killed or ends: it tells the other servers' passes
// that there is something of an ended server to sweep, and goes once one of them has swept it (remove_ended).
class ServerMark {
public:
    static std::expected<ServerMark, std::string> take(const std::filesystem::path& repos_dir);
    ~ServerMark();
    // When this server took its mark: the start other servers' sweeps compare with.
    std::chrono::system_clock::time_point started() const { return started_; }
    // What names this server among every server that ran with these repositories: its process id and the
    // time of its mark (an id that comes round again has a later one). A claim of work records it.
    const std::string& id() const { return id_; }
    ServerMark(ServerMark&& other) noexcept
        : fd_(other.fd_), path_(std::move(other.path_)), started_(other.started_), id_(std::move(other.id_)) {
        other.fd_ = -1;
    }
    ServerMark& operator=(ServerMark&&) = delete;

private:
    ServerMark(int fd, std::filesystem::path path, std::chrono::system_clock::time_point started, std::string id)
        : fd_(fd), path_(std::move(path)), started_(started), id_(std::move(id)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    std::chrono::system_clock::time_point started_;
    std::string id_;
};

// When the oldest server still running with these repositories started (now, when none is; the earliest time
// there is, when a mark that stands for a running server cannot be read): work of a server that ended is
// older. Blocking.
std::chrono::system_clock::time_point oldest_running_start(const std::filesystem::path& repos_dir);

// How many other servers with these repositories are running that started before `since` (this server's own
// start). A server killed at once before this one started may still hold its mark while the system ends it;
// its leftovers can be swept once it no longer does. Blocking.
std::size_t running_before(const std::filesystem::path& repos_dir, std::chrono::system_clock::time_point since);

// The id of the mark this process holds (ServerMark::id), empty while it holds none: what it leaves outside
// the database is named with it (a folder of its own, or a part of a file's name), so that any other server
// can tell once it has ended.
std::string own_id();

// A mark of a server that ended (its lock could be taken), as it was read: the file, not only its name.
struct EndedMark {
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string server_id;  // the id of the server it stood for (ServerMark::id)
};

// The marks of servers that ended, left for a pass to find. Blocking.
std::vector<EndedMark> ended_marks(const std::filesystem::path& repos_dir);

// Removes those marks that still are what was read as ended: call it only once a pass that began after they
// were read has swept everything their servers left, so that a pass cut short (its server killed) leaves them
// for the next. Blocking.
void remove_ended(const std::vector<EndedMark>& ended);

// Whether `text` is an id as ServerMark::id writes it: `<pid>@<time of the mark>`.
bool is_server_id(std::string_view text);

// The name of a server's own folder in a place several servers share (`by-<id>`), and the id such a name
// carries (none for any other name).
std::string own_folder_name(const std::string& server_id);
std::optional<std::string> owner_of_folder(std::string_view name);

// The id in a name made as `<prefix><id>-<6 characters>`, the form of what a server names after itself beside
// others' files (fork work, quarantines); none when the name has no id there (named before names carried one).
std::optional<std::string> owner_in_name(std::string_view name, std::string_view prefix);

// Whether the server of that id (ServerMark::id) still runs: its mark is there, held, and of its time. A mark
// that cannot be read counts as running. Blocking.
bool is_running(const std::filesystem::path& repos_dir, const std::string& server_id);

// Whether what names the server of that id was left by a server that ended: it is not this process's own
// (own_id) and it no longer runs. Blocking.
bool has_ended(const std::filesystem::path& repos_dir, const std::string& server_id);

}  // namespace runtime::server_marks
