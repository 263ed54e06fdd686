/*
 * Turns template names into compiled templates and renders them against a context. A name is
 * looked up in the cache first and then handed to the loader; the source it gives is parsed with
 * the escape decision for that name and stored for later callers. The mutex guards the cache
 * alone, so the loader, escape rule, filters, tests and globals must be set before other threads
 * use the environment.
 */
#include "tmpl/environment.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "tmpl/render.hpp"

namespace tmpl {

// Case matters and only the ending counts: "PAGE.HTML" and "a.html.txt" both give false.
bool html_name(std::string_view name) { return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xml"); }

Loader path_loader(std::filesystem::path dir) {
    return [dir = std::move(dir)](std::string_view name) -> Result<std::optional<std::string>> {
        std::filesystem::path p = dir;
        std::size_t start = 0;
        while (true) {
            auto slash = name.find('/', start);
            // With no slash left the count is npos, so the last segment takes the rest of the
            // name. "a/b.txt" gives "a" and then "b.txt"; "a/" gives an empty second segment and
            // so is not found.
            std::string_view seg = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
            // An empty segment would make an absolute or doubled path; dot segments and backslashes could
            // step outside the directory or onto hidden files.
            if (seg.empty() || seg.front() == '.' || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
                return std::optional<std::string>();
            p /= std::string(seg);
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        std::error_code ec;
        auto status = std::filesystem::status(p, ec);
        // A failing status call also counts as not found, so the caller gets nullopt here rather
        // than CouldNotRead.
        if (ec || !std::filesystem::exists(status)) return std::optional<std::string>();
        if (std::filesystem::is_directory(status))
            return fail(ErrorKind::CouldNotRead, fmt::format("could not read template ({}: is a directory)", p.string()));
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            return fail(ErrorKind::CouldNotRead, fmt::format("could not read template ({}: {})", p.string(), std::strerror(errno)));
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return fail(ErrorKind::CouldNotRead, fmt::format("could not read template ({}: read failed)", p.string()));
        // An empty file gives an empty string, not nullopt, so it still loads as a template.
        return std::optional<std::string>(ss.str());
    };
}

const std::string& Template::name() const { return tpl_->name; }

Result<std::string> Template::render(const Value& context) const {
    RenderShared shared{env_, context};
    std::string out;
    if (auto r = render_template(shared, *tpl_, nullptr, out); !r) return std::unexpected(r.error());
    return out;
}

Environment::Environment() : auto_escape_(html_name) { register_builtins(*this); }

void Environment::set_loader(Loader loader) { loader_ = std::move(loader); }
// The rule is asked when a template is compiled, so templates already in the cache keep the
// earlier decision.
void Environment::set_auto_escape(std::function<bool(std::string_view)> rule) { auto_escape_ = std::move(rule); }
// Functions share one map with globals, so under the same name the later call replaces the earlier
// entry.
void Environment::add_function(std::string name, Function fn) { globals_.insert_or_assign(name, Value::function(name, std::move(fn))); }
void Environment::add_filter(std::string name, Function fn) { filters_.insert_or_assign(std::move(name), std::move(fn)); }
void Environment::add_test(std::string name, Function fn) { tests_.insert_or_assign(std::move(name), std::move(fn)); }
void Environment::add_global(std::string name, Value value) { globals_.insert_or_assign(std::move(name), std::move(value)); }

const Function* Environment::filter(std::string_view name) const {
    auto it = filters_.find(name);
    return it == filters_.end() ? nullptr : &it->second;
}
const Function* Environment::test(std::string_view name) const {
    auto it = tests_.find(name);
    return it == tests_.end() ? nullptr : &it->second;
}
const Value* Environment::global(std::string_view name) const {
    auto it = globals_.find(name);
    return it == globals_.end() ? nullptr : &it->second;
}

Result<void> Environment::add_template(std::string name, std::string_view source) {
    auto tpl = parse_template(name, source, auto_escape_(name));
    if (!tpl) return std::unexpected(tpl.error());
    // Parsing comes first, so a source that fails to parse leaves an earlier template of this name
    // in place.
    std::unique_lock lock(cache_mutex_);
    cache_.insert_or_assign(std::move(name), std::move(*tpl));
    return {};
}

Result<std::shared_ptr<const CompiledTemplate>> Environment::load(std::string_view name) const {
    {
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    }
    // Load and compile outside the lock; when two threads race on a first use, both compile and the first
    // to store wins, so every caller ends up sharing one compiled template.
    std::optional<std::string> source;
    if (loader_) {
        auto r = loader_(name);
        if (!r) return std::unexpected(r.error());
        source = std::move(*r);
    }
    // Misses are not cached, so the next call asks the loader again.
    if (!source) return fail(ErrorKind::TemplateNotFound, fmt::format("template not found: {}", name));
    auto tpl = parse_template(std::string(name), *source, auto_escape_(name));
    if (!tpl) return std::unexpected(tpl.error());
    std::unique_lock lock(cache_mutex_);
    // try_emplace keeps an entry that appeared meanwhile, including one from add_template, and
    // that entry is returned instead of the one compiled here.
    auto [it, inserted] = cache_.try_emplace(std::string(name), std::move(*tpl));
    return it->second;
}

Result<Template> Environment::get_template(std::string_view name) const {
    auto t = load(name);
    if (!t) return std::unexpected(t.error());
    // The handle keeps a raw pointer to this environment, which must outlive it.
    return Template(this, std::move(*t));
}

Result<std::string> Environment::render(std::string_view name, const Value& context) const {
    auto t = get_template(name);
    if (!t) return std::unexpected(t.error());
    return t->render(context);
}

Result<std::string> Environment::render_str(std::string_view source, const Value& context, std::string name) const {
    // Decided before the next call moves the name away. Under the default rule the default name
    // "<string>" gives no escaping.
    bool escape = auto_escape_(name);
    auto tpl = parse_template(std::move(name), source, escape);
    if (!tpl) return std::unexpected(tpl.error());
    return Template(this, std::move(*tpl)).render(context);
}

}  // namespace tmpl
