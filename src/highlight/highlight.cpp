#include "highlight/highlight.hpp"
#include "highlight/loader.hpp"
#include "highlight/module.hpp"
#include "highlight/threads.hpp"
#include "base/log.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace highlight {

namespace {

// What a load came to: the module's table, or none, for good or (when the process was out of descriptors as
// the module's files were opened) for now.
struct Loaded {
    const module::Entry* table = nullptr;
    bool again = false;
};

// The loader opens the module's files one at a time and closes each once mapped, so a load needs a single free
// descriptor at a time; a process out of them entirely fails it with the open's own error, and a later
// caller tries again.
bool out_of_descriptors(const char* error) {
    return std::strstr(error, std::strerror(EMFILE)) != nullptr || std::strstr(error, std::strerror(ENFILE)) != nullptr;
}

std::atomic<bool> short_of_descriptors{false};

// The module's table, or null when it could not be loaded (logged once: text is then shown without
// highlighting).
Loaded load_module() {
    auto file = module_file();
    if (!file) {
        VOSKARN_ERROR("syntax highlighting is off: {}", file.error());
        return {};
    }
    // Never closed: syntaxes handed out point into it for the rest of the process.
    void* handle = dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const std::string error = dlerror();
        if (out_of_descriptors(error.c_str())) {
            // Once for a run of such loads: the pages of a process short of descriptors would repeat it.
            if (!short_of_descriptors.exchange(true))
                VOSKARN_WARN("syntax highlighting waits for a free descriptor: cannot load {} now: {}", *file, error);
            return {.again = true};
        }
        VOSKARN_ERROR("syntax highlighting is off: cannot load {}: {}", *file, error);
        return {};
    }
    auto function = reinterpret_cast<module::EntryFunction>(dlsym(handle, module::kEntrySymbol));
    const module::Entry* table = function ? function() : nullptr;
    if (!table || table->version != module::kVersion) {
        VOSKARN_ERROR("syntax highlighting is off: {} is not a highlighting module of this build", *file);
        return {};
    }
    return {.table = table};
}

// The module is loaded once, by the first caller that needs it (a load that found no free descriptor is left
// to the next one). On a busy machine loading the library can take long; a caller that only wants a file's
// syntax waits a short while for a load already under way and otherwise goes on without (its text is shown
// plain), so no page waits on it.
struct Loader {
    enum class State { Idle, Loading, Done };
    std::mutex mutex;
    std::condition_variable done;
    State state = State::Idle;
    const module::Entry* table = nullptr;
};

// Never destroyed: the highlighting threads may still ask for it while the process ends.
Loader& the_loader() {
    static Loader* const l = new Loader;
    return *l;
}

}  // namespace

namespace loader {

const module::Entry* entry(std::optional<std::chrono::milliseconds> patience) {
    Loader& l = the_loader();
    std::unique_lock lock(l.mutex);
    if (l.state == Loader::State::Done) return l.table;
    if (l.state == Loader::State::Loading) {
        // A load that ends without the module for now leaves the loader idle: those waiting go on without it.
        const auto ended = [&l] { return l.state != Loader::State::Loading; };
        if (!patience) l.done.wait(lock, ended);
        else if (!l.done.wait_for(lock, *patience, ended)) return nullptr;
        return l.table;
    }
    l.state = Loader::State::Loading;
    lock.unlock();
    const Loaded loaded_now = load_module();
    lock.lock();
    l.table = loaded_now.table;
    l.state = loaded_now.again ? Loader::State::Idle : Loader::State::Done;
    l.done.notify_all();
    return loaded_now.table;
}

const module::Entry* loaded_entry() {
    Loader& l = the_loader();
    std::lock_guard lock(l.mutex);
    return l.state == Loader::State::Done ? l.table : nullptr;
}

}  // namespace loader

std::expected<std::string, std::string> module_file() {
    // The program's own file, not the working directory: the module travels with the binaries.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot read the program's path from /proc/self/exe: " + ec.message());
    std::string file = (exe.parent_path() / module::kFileName).string();
    if (access(file.c_str(), R_OK) != 0)
        return std::unexpected("the highlighting module " + file + " cannot be read: " + std::strerror(errno));
    return file;
}

const Syntax* find_syntax(std::string_view file_name, std::string_view text) {
    const module::Entry* table = loader::entry(loader::kSyntaxPatience);
    return table ? table->find_syntax(file_name, text) : nullptr;
}

// Only the module hands out syntaxes, so a syntax means the module is loaded.
std::string_view syntax_name(const Syntax& syntax) { return loader::entry()->syntax_name(syntax); }

std::vector<std::string> html_lines(const Syntax* syntax, std::string_view text, Bounds bounds) {
    if (!syntax) return threads::plain_lines(text, 0, {});
    // The promise lives as long as the call back that keeps it, so nothing of it is freed while that ends.
    auto made = std::make_shared<std::promise<Highlighted>>();
    std::future<Highlighted> lines = made->get_future();
    threads::submit(threads::Request{
        .syntax = syntax, .text = std::string(text), .bounds = bounds, .done = [made](Highlighted h) { made->set_value(std::move(h)); }});
    return lines.get().lines;
}

void highlight_file(std::string file_name, std::string text, std::string client, std::stop_token stop,
                    std::function<void(Highlighted)> done, Bounds bounds) {
    threads::submit(threads::Request{.file_name = std::move(file_name),
                                     .find = true,
                                     .text = std::move(text),
                                     .client = std::move(client),
                                     .stop = std::move(stop),
                                     .bounds = bounds,
                                     .done = std::move(done)});
}

boost::asio::awaitable<Highlighted> highlighted(std::string file_name, std::string text, std::string client, std::stop_token stop) {
    namespace asio = boost::asio;
    // The lines come on a highlighting thread; the coroutine goes on on its own executor, as after any wait.
    auto initiate = [&file_name, &text, &client, &stop](auto handler) {
        auto waiting = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
        highlight_file(std::move(file_name), std::move(text), std::move(client), std::move(stop), [waiting](Highlighted made) {
            auto where = asio::get_associated_executor(*waiting);
            asio::post(where, [waiting, made = std::move(made)]() mutable { std::move (*waiting)(std::move(made)); });
        });
    };
    // Named locals throughout: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Highlighted)>(initiate, asio::use_awaitable);
    Highlighted made = co_await std::move(op);
    co_return made;
}

}  // namespace highlight
