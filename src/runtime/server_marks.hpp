#pragma once
// Who the servers sharing one repository store are, and which of them ended, as this process last learned it.
// Each server draws a random id at its start (never a process id: servers in containers are each PID 1, servers
// on other hosts share no process table) and holds a lease on its row in the database, renewed on a cadence of
// its own (server/lease.hpp). What it leaves outside the database carries the id (a folder of its own, or the id
// in a name), and what it leaves in the database its claim. Another server takes those once the database says the
// server ended: its lease lapsed, or it marked its row ended. An end is for good: a lapsed lease is never renewed,
// and a server that finds its own lapsed enrolls anew under a new id, leaving what it began under the old one.
//
// This part knows no database: the lease's loop feeds it what each renewal said, and the sweeps and the resume
// of pending forks read it here, without a round of their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::server_marks {

// The servers' spool directory under the repositories' directory: spool folders and reference lock records.
std::filesystem::path marks_dir(const std::filesystem::path& repos_dir);

// A fresh random id for a server: 20 lowercase hexadecimal digits.
std::string draw_id();

// The id of this process's server, empty while it has none (voskarn-adm, the library's tests): what it leaves
// outside the database is named with it, so any other server can tell once it has ended.
std::string own_id();
// Set once the server's row is enrolled, before anything is named after it; cleared as the server ends. An id
// replaced by another (the server enrolled anew) is retired: work begun under it is no longer usable_as it.
void set_own_id(const std::string& id);

// Whether `text` is an id as draw_id makes it, or one of the process-id form of earlier servers
// (`<pid>@<time>`).
bool is_server_id(std::string_view text);
// The process-id form: no server of this kind runs beside the new ones, so what names one is an ended server's.
bool is_earlier_form(std::string_view text);

// Which servers ended, as a sweep is handed it: a set read from the database (never a callback that asks it),
// and this process's own id, which is never ended to itself.
struct Ended {
    std::set<std::string> ids;
    std::string own;
    bool operator()(const std::string& id) const { return id != own && (is_earlier_form(id) || ids.contains(id)); }
};

// What this process has learned of ended servers: every id a renewal named as ended (an end is for good, so the
// set only grows). `generation` moves on each time it grows.
void learn_ended(const std::vector<std::string>& ids);
Ended known_ended();
std::uint64_t ended_generation();

// Whether this server may take new work and go on with what it owns: until a little before the earliest
// moment its lease can lapse, as its last renewal set it. Past it, new work is refused (503) and work in
// flight fails before it writes, so nothing of it races another server's sweep.
void set_usable_until(std::chrono::steady_clock::time_point until);
bool usable();
// The same for work begun under `id`: never once this process has enrolled anew under another id (its lease
// lapsed), for by then another server may take what it began under the old one.
bool usable_as(const std::string& id);

// The name of a server's own folder in a place several servers share (`by-<id>`), and the id such a name
// carries (none for any other name).
std::string own_folder_name(const std::string& server_id);
std::optional<std::string> owner_of_folder(std::string_view name);

// The id in a name made as `<prefix><id>-<6 characters>`, the form of what a server names after itself beside
// others' files (fork work, quarantines); none when the name has no id there (named before names carried one).
std::optional<std::string> owner_in_name(std::string_view name, std::string_view prefix);

}  // namespace runtime::server_marks
