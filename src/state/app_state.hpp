#pragma once
// The one shared state record of voskarn-server, built once at start-up and read-only afterwards. Copies
// are cheap: the pool, the template environment and the event channel are shared handles.
#include "base/broadcast.hpp"
#include "base/csrf_settings.hpp"
#include "base/keyed_slots.hpp"
#include "core/tail_event.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace pg {
class Pool;
}
namespace tmpl {
class Environment;
}
namespace runtime {
class JobGate;
}

namespace core::state {

using CsrfSettings = base::CsrfSettings;
using EventSender = base::broadcast::Sender<TailEventEnvelope>;
using EventReceiver = base::broadcast::Receiver<TailEventEnvelope>;

inline constexpr std::size_t kEventChannelCapacity = 1024;

struct AppState {
    std::shared_ptr<pg::Pool> db;
    std::shared_ptr<tmpl::Environment> templates;
    std::filesystem::path static_dir;
    std::filesystem::path repos_dir = "data/repos";
    std::filesystem::path uploads_dir = "data/uploads";
    CsrfSettings csrf;
    EventSender events{kEventChannelCapacity};
    // Absolute URLs whose paths end in "/", without query or fragment.
    std::string base_url = "http://localhost/";
    std::string api_base_url = "http://localhost/api/";
    std::string git_base_url = "http://localhost/";
    std::chrono::nanoseconds sse_timeout = std::chrono::seconds(300);
    std::chrono::nanoseconds sse_keepalive_interval = std::chrono::seconds(60);
    std::chrono::nanoseconds sse_retry = std::chrono::seconds(0);
    std::uint64_t uploads_max_size = 10485760;
    std::uint64_t uploads_max_group_size = 104857600;
    std::uint32_t uploads_max_group_members = 50;
    // The bounds of the long blocking jobs, one gate per kind: Git pack answers, and the Git reads of pages and
    // tools (commit lists filtered by a path, which walk history; the MCP tools' diffs and file contents).
    // Shared by every copy of the state.
    std::shared_ptr<runtime::JobGate> pack_jobs;
    std::shared_ptr<runtime::JobGate> history_walks;
    // How much a Git pack answer may spool to disk ahead of its client, alone and with all the others.
    std::uint64_t pack_spool_file = 268435456;
    std::uint64_t pack_spool_all = 2147483648;
    // The Git jobs requests start in the background (fork clones), keyed by user; they wait their turn without
    // a bound on the time (runtime/background_jobs.hpp).
    std::shared_ptr<runtime::JobGate> background_git;
    // How long a web sign-in lasts.
    std::chrono::seconds session_lifetime = std::chrono::days(30);
    // The event streams (REST tail, MCP feed) each user holds open, under the per-user cap.
    std::shared_ptr<base::KeyedSlots> event_streams = base::KeyedSlots::create(16);
    // Whether the server listens on a loopback address only: then pages of any loopback origin are its own.
    bool listens_on_loopback = false;

    // The starting values with `db` as the pool, fresh CSRF settings and job gates of the default bounds.
    static AppState create(std::shared_ptr<pg::Pool> db);

    // Normalises `url` (path ending in "/", no query or fragment) into base_url, derives api_base_url
    // (joined with "api/") and git_base_url. Fails with the URL error when the URL cannot serve as a base.
    std::expected<void, std::string> set_base_url(const std::string& url);
    // Explicit API and Git bases: normalised, never joined.
    std::expected<void, std::string> set_api_base_url(const std::string& url);
    std::expected<void, std::string> set_git_base_url(const std::string& url);
};

}  // namespace core::state
