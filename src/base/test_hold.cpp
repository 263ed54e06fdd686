/*
 * Turns the environment into a map from step to action on first use, and looks each reached step
 * up in it. A hook, while set, is asked first and hides the map altogether. The map's shape never
 * changes once read, so it is searched without a lock; only the per-step fired flags change, and
 * they are atomic.
 */
#include "base/test_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace base::test_hold {

namespace {

// Holds an atomic and so cannot be moved, which is why the map owns it by pointer; the pointer
// also lets at() set `fired` through a const Env.
struct Armed {
    std::string action;  // "throw", or the path held
    std::atomic<bool> fired{false};
};

struct Env {
    std::map<std::string, std::unique_ptr<Armed>, std::less<>> steps;
    std::chrono::seconds bound{120};
};

// Items without a name or an action are skipped, and a later item replaces an earlier one for the
// same step: "a=throw,b=,c=/tmp/q" arms a and c. The first '=' splits an item, so a path may
// contain '=' but no comma.
void arm(Env& env, std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) continue;
        auto armed = std::make_unique<Armed>();
        armed->action = std::string(item.substr(eq + 1));
        env.steps.insert_or_assign(std::string(item.substr(0, eq)), std::move(armed));
    }
}

const Env& env() {
    static const Env read = [] {
        Env e;
        if (const char* v = std::getenv("VOSKARN_TEST_FAULT"); v && *v) arm(e, std::string(v) + "=throw");
        if (const char* v = std::getenv("VOSKARN_REF_TX_HOLD"); v && *v) {
            const std::string_view text(v);
            if (const std::size_t colon = text.find(':'); colon != std::string_view::npos)
                arm(e, "ref-tx-" + std::string(text.substr(0, colon)) + "=" + std::string(text.substr(colon + 1)));
        }
        // Read after the older names, so it wins when both arm the same step.
        if (const char* v = std::getenv("VOSKARN_TEST_HOLD"); v && *v) arm(e, v);
        if (const char* v = std::getenv("VOSKARN_TEST_HOLD_BOUND"); v && *v) {
            char* end = nullptr;
            const long seconds = std::strtol(v, &end, 10);
            // The whole text must be a positive number: "30s" leaves the bound at 120.
            if (end && *end == '\0' && seconds > 0) e.bound = std::chrono::seconds(seconds);
        }
        return e;
    }();
    return read;
}

std::atomic<bool> hooked{false};
std::mutex hook_mutex;
std::function<void(std::string_view)> hook_fn;

// An unarmed process reads the environment once and then only this flag.
std::atomic<int> any{-1};  // -1 unread, 0 nothing armed, 1 armed

// Threads that both find -1 compute the same answer from env(), whose static is initialised once,
// so relaxed order is enough.
bool env_armed() {
    int v = any.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env().steps.empty() ? 0 : 1;
        any.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

void hold(const std::string& path, std::string_view step, std::chrono::seconds bound) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Without the file there is no hold, and no ".reached" marker either.
    if (fd < 0) return;
    if (int reached = ::open((path + ".reached").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); reached >= 0) ::close(reached);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        // Polls without blocking, since a blocking flock could not keep to the deadline. Closing
        // the descriptor gives the shared lock back.
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) got = true;
        else if (errno == EWOULDBLOCK || errno == EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else break;
    }
    ::close(fd);
    if (!got) VOSKARN_WARN("a test hold went on past its bound step={} path={} bound_seconds={}", step, path, bound.count());
}

}  // namespace

// With a hook set the answer is yes for any step, and a fault that has already been thrown still
// counts as armed.
bool armed(std::string_view step) {
    if (hooked.load(std::memory_order_acquire)) return true;
    if (!env_armed()) return false;
    return env().steps.find(step) != env().steps.end();
}

void at(std::string_view step) {
    if (hooked.load(std::memory_order_acquire)) {
        std::function<void(std::string_view)> fn;
        {
            std::lock_guard lock(hook_mutex);
            // Copied under the lock but called outside it, so the hook may itself reach a step
            // without deadlock. A call may therefore still be running after ~Hook returns, and
            // what the hook captures must outlive it.
            fn = hook_fn;
        }
        if (fn) fn(step);
        return;
    }
    if (!env_armed()) return;
    const auto found = env().steps.find(step);
    if (found == env().steps.end()) return;
    Armed& armed = *found->second;
    if (armed.action == "throw") {
        // The exchange lets exactly one thread throw, even when several reach the step together.
        if (!armed.fired.exchange(true)) throw std::runtime_error("a fault made at the step " + std::string(step));
        return;
    }
    hold(armed.action, step, env().bound);
}

// There is one slot for the process: a second Hook replaces the first, and destroying either
// clears it, so keep one alive at a time.
Hook::Hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(hook_mutex);
    hook_fn = std::move(hook);
    hooked.store(true, std::memory_order_release);
}

Hook::~Hook() {
    std::lock_guard lock(hook_mutex);
    hooked.store(false, std::memory_order_release);
    hook_fn = nullptr;
}

}  // namespace base::test_hold
