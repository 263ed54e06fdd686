#include "server/run_server.hpp"

#include "base/base64.hpp"
#include "base/dotenv.hpp"
#include "core/state.hpp"
#include "http/csrf.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "http_shared/lock_scheduler.hpp"
#include "http_shared/timer_scheduler.hpp"
#include "limits/rate_limiter.hpp"
#include "pg/pool.hpp"
#include "server/build_router.hpp"

#include <boost/asio/this_coro.hpp>
#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace server {

namespace {

[[noreturn]] void abort_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

// The URL is read now so that a malformed one stops the start-up; nothing is connected.
std::expected<void, std::string> check_database_url(const std::string& url) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (!opts) {
        std::string msg = err ? err : "invalid database URL";
        if (err) PQfreemem(err);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        return std::unexpected("error with configuration: " + msg);
    }
    PQconninfoFree(opts);
    return {};
}

bool is_https(const std::string& url) { return url.rfind("https:", 0) == 0; }

}  // namespace

std::expected<std::array<std::uint8_t, 64>, std::string> read_session_key(const char* value) {
    const std::string prefix = "SESSION_KEY must be set to a base64-encoded 64-byte key";
    if (!value) return std::unexpected(prefix + ": environment variable not found");
    if (!base::dotenv::valid_utf8(value)) return std::unexpected(prefix + ": environment variable was not valid unicode");
    auto raw = base::base64::decode(value);
    if (!raw) return std::unexpected("SESSION_KEY must be valid base64: " + raw.error());
    if (raw->size() < 64)
        return std::unexpected("SESSION_KEY is too short: it decodes to " + std::to_string(raw->size()) + " bytes, at least 64 are needed");
    std::array<std::uint8_t, 64> key;
    std::copy(raw->begin(), raw->begin() + 64, key.begin());
    return key;
}

std::filesystem::path resolve_data_dir(const std::string& name) {
    namespace fs = std::filesystem;
    if (const char* d = std::getenv("VOSKARN_DATA_DIR")) return fs::path(d) / name;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        auto p = exe.parent_path() / ".." / "share" / "voskarn-server" / name;
        if (fs::is_directory(p, ec)) return p;
    }
    return fs::path(VOSKARN_SOURCE_DATA_DIR) / name;
}

boost::asio::awaitable<std::expected<void, std::string>> run_server(ServeArgs args) {
    // 1. CSRF settings: a new salt and key at every start.
    http::CsrfSettings csrf = http::CsrfSettings::generate();
    csrf.secure = is_https(args.base_url);

    // 2-3. Session key and cookie session.
    auto key = read_session_key(std::getenv("SESSION_KEY"));
    if (!key) abort_start(key.error());
    http::SessionConfig session;
    session.key = *key;
    session.secure = is_https(args.base_url);

    // 4. Database pool.
    if (auto ok = check_database_url(args.database_url); !ok) co_return std::unexpected(ok.error());

    // 5. Directories.
    auto templates_dir = args.templates_dir ? *args.templates_dir : resolve_data_dir("templates");
    auto static_dir = args.static_dir ? *args.static_dir : resolve_data_dir("static");
    (void)templates_dir;

    // 7. AppState, over a pool that opens its connections on first use.
    pg::PoolOptions pool_options;
    pool_options.url = args.database_url;
    pool_options.max_connections = args.database_max_connections;
    pool_options.background_maintenance = true;
    auto pool = pg::Pool::create(co_await boost::asio::this_coro::executor, std::move(pool_options));
    if (!pool) co_return std::unexpected(pool.error().message);
    auto state = core::state::AppState::create(*pool);
    if (auto r = state.set_base_url(args.base_url); !r) abort_start("default API base URL should join against base URL: " + r.error());
    state.static_dir = static_dir;
    state.csrf = csrf;
    if (args.api_base_url)
        if (auto r = state.set_api_base_url(*args.api_base_url); !r) co_return std::unexpected(r.error());
    if (args.git_base_url)
        if (auto r = state.set_git_base_url(*args.git_base_url); !r) co_return std::unexpected(r.error());
    state.sse_timeout = args.sse_timeout;
    state.sse_keepalive_interval = args.sse_keepalive_interval;
    state.sse_retry = args.sse_retry;
    state.repos_dir = args.repos_dir;
    state.uploads_dir = args.uploads_dir;
    state.uploads_max_size = args.uploads_max_size;
    state.uploads_max_group_size = args.uploads_max_group_size;
    state.uploads_max_group_members = args.uploads_max_group_members;

    // 9. Schedulers: the timer scheduler, then the lock scheduler, each with its own copy of the state.
    auto period = args.timer_tick_interval;
    http::spawn([state, period] { return http_shared::timer_scheduler::run(state, period); });
    http::spawn([state, period] { return http_shared::lock_scheduler::run(state, period); });

    // 10. Router, with the state attached to every route.
    auto limit = body_limit(args.uploads_max_size, args.uploads_max_group_size);
    std::vector<limits::subject::IpAddress> trusted_proxies;
    for (const auto& text : args.trusted_proxies) trusted_proxies.push_back(*limits::subject::IpAddress::parse(text));
    auto limiter = limits::RateLimiter::create(*pool, args.rate_limit_settings_cache, std::move(trusted_proxies));
    http::Router router = build_router(std::move(session), static_dir, csrf, state, limit,
                                       rate_limiter_middleware(std::move(limiter)));
    auto shared_state = std::make_shared<const core::state::AppState>(state);
    router.layer([shared_state](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        core::state::attach(req, shared_state);
        co_return co_await next(req);
    });

    // 11-12. Listener.
    http::Runtime* rt = http::Runtime::current();
    auto listener = http::Listener::bind(*rt, args.listen.ip, args.listen.port);
    if (!listener) co_return std::unexpected(listener.error());
    auto addr = (*listener)->local_address();
    if (!addr) co_return std::unexpected(addr.error());
    std::printf("Listening on %s\n", addr->c_str());
    std::fflush(stdout);

    // 13. Serve.
    auto served = co_await (*listener)->serve(std::make_shared<const http::Router>(std::move(router)));
    if (!served) co_return std::unexpected(served.error());
    co_return std::expected<void, std::string>{};
}

}  // namespace server
