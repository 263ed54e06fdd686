#include "highlight/highlight.hpp"
#include "highlight/module.hpp"

#include <spdlog/spdlog.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <mutex>

namespace highlight {

namespace {

// The module's table, loaded by the first caller that needs it (later callers wait for that one); null when
// the module could not be loaded, which is logged once: text is then shown without highlighting.
const module::Entry* entry() {
    static std::once_flag once;
    static const module::Entry* loaded = nullptr;
    std::call_once(once, [] {
        auto file = module_file();
        if (!file) {
            spdlog::error("syntax highlighting is off: {}", file.error());
            return;
        }
        // Never closed: syntaxes handed out point into it for the rest of the process.
        void* handle = dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            spdlog::error("syntax highlighting is off: cannot load {}: {}", *file, dlerror());
            return;
        }
        auto function = reinterpret_cast<module::EntryFunction>(dlsym(handle, module::kEntrySymbol));
        const module::Entry* table = function ? function() : nullptr;
        if (!table || table->version != module::kVersion) {
            spdlog::error("syntax highlighting is off: {} is not a highlighting module of this build", *file);
            return;
        }
        loaded = table;
    });
    return loaded;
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

const Syntax* find_syntax(std::string_view file_name, std::string_view text) {
    const module::Entry* table = entry();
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
