#pragma once
// The template environment: where templates come from, how they are escaped, and the functions, filters,
// tests and globals they can use. Configure it fully, then share it: after the first render it is only read,
// and its compiled-template cache is safe for concurrent first use.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tmpl/error.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

struct CompiledTemplate;
class Environment;

// Gives the source of a template by name: a value, nullopt when there is no such template, or an error.
using Loader = std::function<Result<std::optional<std::string>>(std::string_view name)>;

// Loads templates from files below `dir`. The name is split at "/"; a segment that begins with "." or holds a
// backslash, or an empty segment, makes the template not found, so a name can never leave the directory.
Loader path_loader(std::filesystem::path dir);

// Whether a template name ends in ".html", ".htm" or ".xml": the default auto-escape rule.
bool html_name(std::string_view name);

class Template {
public:
    Template(const Environment* env, std::shared_ptr<const CompiledTemplate> tpl) : env_(env), tpl_(std::move(tpl)) {}
    // `context` is a map (or a JSON object); its keys become the template's variables.
    Result<std::string> render(const Value& context) const;
    const std::string& name() const;

private:
    const Environment* env_;
    std::shared_ptr<const CompiledTemplate> tpl_;
};

class Environment {
public:
    Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    void set_loader(Loader loader);
    void set_auto_escape(std::function<bool(std::string_view name)> rule);
    void add_function(std::string name, Function fn);
    void add_filter(std::string name, Function fn);
    // A test receives the tested value first; its result counts by truthiness.
    void add_test(std::string name, Function fn);
    void add_global(std::string name, Value value);

    // Compiles `source` and keeps it under `name`, ahead of anything the loader has.
    Result<void> add_template(std::string name, std::string_view source);
    // The compiled template, loading and compiling it on first use.
    Result<Template> get_template(std::string_view name) const;
    Result<std::string> render(std::string_view name, const Value& context) const;
    // Compiles and renders a one-off source (not cached).
    Result<std::string> render_str(std::string_view source, const Value& context, std::string name = "<string>") const;

    // For the evaluator.
    const Function* filter(std::string_view name) const;
    const Function* test(std::string_view name) const;
    const Value* global(std::string_view name) const;
    Result<std::shared_ptr<const CompiledTemplate>> load(std::string_view name) const;

private:
    Loader loader_;
    std::function<bool(std::string_view)> auto_escape_;
    std::map<std::string, Function, std::less<>> filters_;
    std::map<std::string, Function, std::less<>> tests_;
    std::map<std::string, Value, std::less<>> globals_;
    mutable std::shared_mutex cache_mutex_;
    mutable std::map<std::string, std::shared_ptr<const CompiledTemplate>, std::less<>> cache_;
};

}  // namespace tmpl
