#include "server/run_server.hpp"

#include "base/base64.hpp"
#include "base/dotenv.hpp"
#include "face/state.hpp"
#include "files/staging_sweep.hpp"
#include "files/upload_storage.hpp"
#include "git/leftovers.hpp"
#include "highlight/highlight.hpp"
#include "http/csrf.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "ops/fork.hpp"
#include "ops/event_confinement_pass.hpp"
#include "ops/lock_scheduler.hpp"
#include "ops/pull_merge.hpp"
#include "ops/push_finish.hpp"
#include "ops/timers/firing.hpp"
#include "limits/rate_limiter.hpp"
#include "pg/pool.hpp"
#include "runtime/background_jobs.hpp"
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_marks.hpp"
#include "server/build_router.hpp"
#include "server/faces.hpp"
#include "server/lease.hpp"
#include "web/server_errors.hpp"
#include "web/templates.hpp"
#include "base/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <unistd.h>

namespace server {

namespace {

[[noreturn]] void abort_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // No exit handlers: the runtime's threads are still running and would meet the statics as they go.
    std::_Exit(101);
}

bool is_https(const std::string& url) { return url.rfind("https:", 0) == 0; }

// 127.0.0.0/8, ::1, and IPv4 loopback written as an IPv6 address.
bool is_loopback_ip(std::string_view ip) {
    if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
    return ip.starts_with("127.") || ip == "::1";
}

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

namespace {

// What servers that ended left: the repositories' spools, quarantines, reference locks and forks' work, and the
// uploads' staging folders; with `unnamed_before`, also what names no server and is older than it.
boost::asio::awaitable<void> sweep_once(const std::filesystem::path& repos_dir, const std::filesystem::path& staging_root,
                                        git::leftovers::Judge judge) {
    auto sweep = [&repos_dir, &staging_root, &judge] {
        auto swept = git::leftovers::sweep(repos_dir, judge);
        std::optional<std::chrono::system_clock::time_point> before;
        if (judge.unnamed_before) before = std::chrono::file_clock::to_sys(*judge.unnamed_before);
        auto staged = files::sweep_staging(staging_root, judge.ended, before);
        return std::pair{swept, staged};
    };
    auto [swept, staged] = co_await runtime::run_blocking(std::move(sweep));
    if (swept.spool_files + swept.quarantine_dirs + swept.ref_locks + swept.fork_work_dirs + staged > 0)
        VOSKARN_INFO(
            "removed leftovers of earlier processes spool_files={} quarantine_dirs={} ref_locks={} fork_work_dirs={} staged_uploads={}",
            swept.spool_files, swept.quarantine_dirs, swept.ref_locks, swept.fork_work_dirs, staged);
}

// The pass at each tick: nothing is read, on disk or in the database, until the lease's renewal has found a
// server that ended and that no pass has swept yet; then the repositories are walked once for all of them, and
// the database told. The first pass after the enrolment also takes what names no server and is older than
// this server's start (left by servers from before names carried one).
boost::asio::awaitable<void> sweep_leftovers(std::shared_ptr<pg::Pool> db, std::filesystem::path repos_dir,
                                             std::filesystem::path staging_root, std::chrono::system_clock::time_point started,
                                             std::chrono::nanoseconds period) {
    bool first = true;
    auto tick = [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        if (runtime::server_marks::own_id().empty()) co_return std::expected<void, std::string>{};
        auto unswept = server::lease::take_unswept();
        if (!first && unswept.empty()) co_return std::expected<void, std::string>{};
        git::leftovers::Judge judge{runtime::server_marks::known_ended(), std::nullopt};
        judge.ended.ids.insert(unswept.begin(), unswept.end());
        if (first) judge.unnamed_before = std::chrono::file_clock::from_sys(started);
        first = false;
        co_await sweep_once(repos_dir, staging_root, std::move(judge));
        if (!unswept.empty()) co_await server::lease::mark_swept(db, std::move(unswept));
        co_return std::expected<void, std::string>{};
    };
    co_await ops::scheduler_loop::run(period, VOSKARN_LOG_SITE, "sweeping leftovers of ended servers failed", tick);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_server(ServeArgs args) {
    // The file pages highlight code with a module loaded by the first of them (an idle server maps none of it,
    // nor its definitions); a start without it is refused, rather than every page losing its highlighting
    // later. Loading it takes one descriptor at a time, out of the reserve the listener keeps.
    if (auto module = highlight::module_file(); !module) co_return std::unexpected(module.error());

    // A new CSRF salt and key at every start: tokens of an earlier run never verify.
    base::CsrfSettings csrf = base::CsrfSettings::generate();
    csrf.secure = is_https(args.base_url);

    // A missing or short session key stops the start: sessions must survive restarts, so no key is made up.
    auto key = read_session_key(std::getenv("SESSION_KEY"));
    if (!key) abort_start(key.error());
    http::SessionConfig session;
    session.key = *key;
    session.secure = is_https(args.base_url);

    // The URL is read now; nothing connects until a request needs the database, so a start never waits on it.
    runtime::Runtime* rt = runtime::Runtime::current();
    pg::PoolOptions pool_options;
    pool_options.url = args.database_url;
    pool_options.max_connections = args.database_max_connections;
    pool_options.background_maintenance = true;
    pool_options.waits_follow_holder = true;  // the runtime's contexts live as long as the process
    pool_options.progress_timeout = std::chrono::ceil<std::chrono::milliseconds>(args.database_progress_timeout);
    pool_options.lock_timeout = std::chrono::ceil<std::chrono::milliseconds>(args.database_lock_timeout);
    // The lease's renewals have a connection of their own, opened as the pool's are: a pool whose connections are
    // all busy (a statement waiting on a lock, a burst of requests) never holds a renewal back until the lease lapses.
    pg::PoolOptions lease_options = pool_options;
    lease_options.max_connections = 1;
    auto pool = pg::Pool::create(rt->io().get_executor(), std::move(pool_options));
    if (!pool) co_return std::unexpected(pool.error().message);
    auto lease_pool = pg::Pool::create(rt->io().get_executor(), std::move(lease_options));
    if (!lease_pool) co_return std::unexpected(lease_pool.error().message);

    auto templates_dir = args.templates_dir ? *args.templates_dir : web::templates::resolve_data_dir("templates");
    auto static_dir = args.static_dir ? *args.static_dir : web::templates::resolve_data_dir("static");

    // The template functions see the base URL as given. Templates are read and compiled as pages first ask for
    // them, so starting costs nothing per template; the error pages' environment waits for the first error page.
    std::shared_ptr<tmpl::Environment> templates;
    if (auto u = boost::urls::parse_uri(args.base_url)) templates = web::templates::build_template_env(boost::urls::url(*u));
    else templates = web::templates::build_template_env(boost::urls::url("http://localhost/"));
    templates->set_loader(tmpl::path_loader(templates_dir));

    auto state = core::state::AppState::create(*pool);
    if (auto r = state.set_base_url(args.base_url); !r) abort_start("default API base URL should join against base URL: " + r.error());
    state.templates = templates;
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
    auto job_limits = runtime::default_job_limits(rt->blocking_threads(), std::thread::hardware_concurrency());
    if (args.long_jobs > 0) job_limits.total = args.long_jobs;
    job_limits.per_key = args.long_jobs_per_address;
    state.pack_jobs = std::make_shared<runtime::JobGate>(job_limits);
    state.history_walks = std::make_shared<runtime::JobGate>(job_limits);
    state.background_git = std::make_shared<runtime::JobGate>(runtime::background_jobs::limits(
        rt->blocking_threads(), std::thread::hardware_concurrency(), args.background_git_jobs, args.background_git_jobs_per_user));
    state.session_lifetime = std::chrono::duration_cast<std::chrono::seconds>(args.session_lifetime);
    state.event_streams = base::KeyedSlots::create(args.max_event_streams_per_user);
    state.listens_on_loopback = is_loopback_ip(args.listen.ip);

    // One rate limiter for every face, so a client's requests count once whichever face they reach.
    std::vector<limits::subject::IpAddress> trusted_proxies;
    for (const auto& text : args.trusted_proxies) trusted_proxies.push_back(*limits::subject::IpAddress::parse(text));
    auto limiter = limits::RateLimiter::create(*pool, args.rate_limit_settings_cache, std::move(trusted_proxies));

    // This server's identity among those sharing the database and the store, enrolled with its lease before
    // anything is spooled or claimed after it: until then it takes no push, upload or fork. A database that does
    // not answer at the start is tried again in the background, the start going on without it.
    runtime::server_marks::set_usable_until(std::chrono::steady_clock::time_point::min());
    // The servers' spool directory holds the records of every reference lock a server makes: there before any.
    {
        std::error_code ec;
        const auto spool = runtime::server_marks::marks_dir(args.repos_dir);
        std::filesystem::create_directories(spool, ec);
        if (ec) co_return std::unexpected(spool.string() + ": " + ec.message());
    }
    server::lease::Enrolled enrolled{runtime::server_marks::draw_id(), std::chrono::system_clock::now(),
                                     std::chrono::ceil<std::chrono::milliseconds>(args.server_lease)};
    co_await server::lease::enroll(*lease_pool, enrolled, std::chrono::seconds(3));
    runtime::spawn([db = *lease_pool, enrolled] { return server::lease::keep(db, enrolled); });

    // Each scheduler holds its own copy of the state: it outlives this coroutine's frame.
    auto period = args.timer_tick_interval;
    runtime::spawn([state, period] { return ops::timer_scheduler::run(state, period); });
    runtime::spawn([state, period] { return ops::lock_scheduler::run(state, period); });
    runtime::spawn([state, period] { return ops::event_confinement_pass::run(state, period); });
    runtime::spawn([state, period] { return ops::push::run(state, period); });

    auto limit = body_limit(args.uploads_max_size, args.uploads_max_group_size);
    http::Router router = build_router(std::move(session), static_dir, csrf, state, limit, rate_limiter_middleware(std::move(limiter)));
    auto shared_state = std::make_shared<const core::state::AppState>(state);
    router.layer([shared_state](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        core::state::attach(req, shared_state);
        return next(req);
    });

    // What ended servers left goes, and their pending forks are taken over, at every tick: a server ends at any
    // moment, whichever others run.
    runtime::spawn([db = *pool, dir = args.repos_dir, staging = files::staging_root(args.uploads_dir), started = enrolled.started, period] {
        return sweep_leftovers(db, dir, staging, started, period);
    });
    runtime::spawn([state, period, started = enrolled.started] { return ops::fork::run_resume(state, period, started); });
    runtime::spawn([state] { return ops::pull_merge::settle_all_interrupted(state); });

    auto listener = http::Listener::bind(*rt, args.listen.ip, args.listen.port);
    if (!listener) co_return std::unexpected(listener.error());
    (*listener)->set_write_timeout(args.write_timeout);
    (*listener)->set_header_timeout(args.header_timeout);
    (*listener)->set_connection_cap(args.max_connections_per_address, args.trusted_proxies);
    (*listener)->keep_open_when_full({"/healthz"});
    (*listener)->hide_in_logs(web::credential_paths());
    (*listener)->set_head_refusal(faces::head_refusal);
    auto addr = (*listener)->local_address();
    if (!addr) co_return std::unexpected(addr.error());
    std::printf("Listening on %s\n", addr->c_str());
    std::fflush(stdout);

    auto served = co_await (*listener)->serve(std::make_shared<const http::Router>(std::move(router)));
    // The process ends with it: said in the log as well as on standard error, where the start's faults go.
    // What it leaves can go at once: its row says it ended.
    if (!runtime::server_marks::own_id().empty()) co_await server::lease::end(*lease_pool, runtime::server_marks::own_id());
    if (!served) {
        VOSKARN_ERROR("the listener stopped accepting connections and the server ends error={}", served.error());
        co_return std::unexpected(served.error());
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace server
