#include "highlight/highlight.hpp"
#include "highlight/module.hpp"

#include <spdlog/spdlog.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace highlight {

namespace {

// The module's table, or null when it could not be loaded (logged once: text is then shown without
// highlighting).
const module::Entry* load_module() {
    auto file = module_file();
    if (!file) {
        spdlog::error("syntax highlighting is off: {}", file.error());
        return nullptr;
    }
    // Never closed: syntaxes handed out point into it for the rest of the process.
    void* handle = dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        spdlog::error("syntax highlighting is off: cannot load {}: {}", *file, dlerror());
        return nullptr;
    }
    auto function = reinterpret_cast<module::EntryFunction>(dlsym(handle, module::kEntrySymbol));
    const module::Entry* table = function ? function() : nullptr;
    if (!table || table->version != module::kVersion) {
        spdlog::error("syntax highlighting is off: {} is not a highlighting module of this build", *file);
        return nullptr;
    }
    return table;
}

// The module is loaded once, by the first caller that needs it. On a busy machine loading the library and
// its definitions can take long; a caller that only wants a file's syntax waits a short while for a load
// already under way and otherwise goes on without (its text is shown plain), so no page waits on it.
struct Loader {
    enum class State { Idle, Loading, Done };
    std::mutex mutex;
    std::condition_variable done;
    State state = State::Idle;
    const module::Entry* table = nullptr;
};

Loader& loader() {
    static Loader l;
    return l;
}

constexpr std::chrono::milliseconds kSyntaxPatience{500};

// The module's table once loaded (null when it cannot be). Without `patience` the caller waits for a load
// under way as long as it takes; with it, at most that long, then gets null.
const module::Entry* entry(std::optional<std::chrono::milliseconds> patience = std::nullopt) {
    Loader& l = loader();
    std::unique_lock lock(l.mutex);
    const auto loaded = [&l] { return l.state == Loader::State::Done; };
    if (loaded()) return l.table;
    if (l.state == Loader::State::Loading) {
        if (!patience) l.done.wait(lock, loaded);
        else if (!l.done.wait_for(lock, *patience, loaded)) return nullptr;
        return l.table;
    }
    l.state = Loader::State::Loading;
    lock.unlock();
    const module::Entry* table = load_module();
    lock.lock();
    l.table = table;
    l.state = Loader::State::Done;
    l.done.notify_all();
    return l.table;
}

}  // namespace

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

bool load() { return entry() != nullptr; }

const Syntax* find_syntax(std::string_view file_name, std::string_view text) {
    const module::Entry* table = entry(kSyntaxPatience);
    return table ? table->find_syntax(file_name, text) : nullptr;
}

// Only the module hands out syntaxes, so a syntax means the module is loaded.
std::string_view syntax_name(const Syntax& syntax) { return entry()->syntax_name(syntax); }

std::vector<std::string> html_lines(const Syntax* syntax, std::string_view text) {
    if (syntax) return entry()->html_lines(*syntax, text);
    return module::cut_lines(text, [](std::string_view line) {
        std::string html;
        append_escaped(html, line);
        return html;
    });
}

}  // namespace highlight
