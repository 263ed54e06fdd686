#pragma once
// The one shared state record of voskarn-server, built once at start-up and read-only afterwards. Copies
// are cheap: the pool, the template environment and the event channel are shared handles.
#include "base/broadcast.hpp"
#include "base/csrf_settings.hpp"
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
    // Whether the server listens on a loopback address only: then pages of any loopback origin are its own.
    bool listens_on_loopback = false;

    // The starting values with `db` as the pool and fresh CSRF settings.
    static AppState create(std::shared_ptr<pg::Pool> db);

    // Normalises `url` (path ending in "/", no query or fragment) into base_url, derives api_base_url
    // (joined with "api/") and git_base_url. Fails with the URL error when the URL cannot serve as a base.
    std::expected<void, std::string> set_base_url(const std::string& url);
    // Explicit API and Git bases: normalised, never joined.
    std::expected<void, std::string> set_api_base_url(const std::string& url);
    std::expected<void, std::string> set_git_base_url(const std::string& url);
};

}  // namespace core::state
