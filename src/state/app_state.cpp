/*
 * Builds the starting server state and turns configured URLs into its three base addresses. The
 * setters normalise first and assign only after every step has succeeded, so a failed call leaves
 * the state as it was. set_base_url overwrites the API and Git bases too, so explicit values for
 * those must be set after it.
 */
#include "state/app_state.hpp"

#include "base/url.hpp"
#include "runtime/background_jobs.hpp"
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/environment.hpp"

#include <thread>

namespace core::state {

AppState AppState::create(std::shared_ptr<pg::Pool> db) {
    AppState s;
    s.db = std::move(db);
    // Empty until the start-up sets the real one, but never null: a render before then fails as a render does.
    s.templates = std::make_shared<tmpl::Environment>();
    s.csrf = CsrfSettings::generate();
    const runtime::Runtime* rt = runtime::Runtime::current();
    // Outside a runtime there is no thread count to read, so the limits are worked out for 16.
    const std::size_t blocking = rt ? rt->blocking_threads() : 16;
    auto limits = runtime::default_job_limits(blocking, std::thread::hardware_concurrency());
    s.pack_jobs = std::make_shared<runtime::JobGate>(limits);
    // Same limits but a gate of its own, so walks and pack answers do not use up each other's
    // slots.
    s.history_walks = std::make_shared<runtime::JobGate>(limits);
    s.background_git = std::make_shared<runtime::JobGate>(runtime::background_jobs::limits(blocking, std::thread::hardware_concurrency()));
    return s;
}

namespace {
std::expected<base::url::Url, std::string> normalized(const std::string& url) {
    auto u = base::url::parse(url);
    if (!u) return std::unexpected(u.error());
    return base::url::normalize_base(std::move(*u));
}
}  // namespace

std::expected<void, std::string> AppState::set_base_url(const std::string& url) {
    auto u = normalized(url);
    if (!u) return std::unexpected(u.error());
    // The join relies on the trailing slash from normalising: path /code/ gives /code/api/,
    // whereas /code would lose its last segment.
    auto api = base::url::join(*u, "api/");
    if (!api) return std::unexpected(api.error());
    base_url = u->to_string();
    api_base_url = api->to_string();
    git_base_url = base_url;
    return {};
}

std::expected<void, std::string> AppState::set_api_base_url(const std::string& url) {
    auto u = normalized(url);
    if (!u) return std::unexpected(u.error());
    api_base_url = u->to_string();
    return {};
}

std::expected<void, std::string> AppState::set_git_base_url(const std::string& url) {
    auto u = normalized(url);
    if (!u) return std::unexpected(u.error());
    git_base_url = u->to_string();
    return {};
}

}  // namespace core::state
