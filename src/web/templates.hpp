#pragma once
// Page rendering: where the data directories are, the template environment with the program's functions
// and filters, the default environment of the error pages, and the one rendering entry point.

#include <boost/json/value_from.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/environment.hpp"
#include "web/error.hpp"

namespace web::templates {

// VOSKARN_DATA_DIR/<name> when the variable is set (even empty); else <exe dir>/../share/voskarn-server/<name>
// when that directory exists; else the source tree's <name> directory. Never fails, checks nothing else.
std::filesystem::path resolve_data_dir(std::string_view name);

// A new environment with the engine's defaults, HTML escaping for .html/.htm/.xml names, and the functions
// current_year, query_url and the filters humantime, timeago, short_ref, display_name, plural, markdown, linkify (which keeps
// `base_url`). It has no loader: install one with env->set_loader(tmpl::path_loader(dir)); a template is then read
// and compiled when a render first asks for it and kept for the life of the environment, so one missing then, or
// one that does not compile, fails the renders that ask for it.
std::unique_ptr<tmpl::Environment> build_template_env(boost::urls::url base_url);

// The environment of the error pages over resolve_data_dir("templates"), built once on first use.
std::shared_ptr<tmpl::Environment> default_env();

// Renders a template by name; failures are logged and become WebError Internal ("template_load" or
// "template_render").
std::expected<std::string, WebError> render(const std::shared_ptr<tmpl::Environment>& env, std::string_view name,
                                            const tmpl::Value& context, std::source_location caller = std::source_location::current());

// A record (anything Boost.JSON can serialize) as a template value; none without a record; an invalid value
// (failing the render that uses it) when serialization throws.
template <class User>
tmpl::Value user_value(const std::optional<User>& user) {
    if (!user) return tmpl::Value::none();
    try {
        return tmpl::Value::from_json(boost::json::value_from(*user));
    } catch (const std::exception& e) { return tmpl::Value::invalid(e.what()); }
}

// Relative time of an RFC 3339 UTC text against `now`; `future_as_just_now` selects the timeago form.
std::string relative_time(const tmpl::Value& value, std::chrono::system_clock::time_point now, bool future_as_just_now);

// The path with the params (a map, or a list as index/item pairs) as an application/x-www-form-urlencoded
// query; none and undefined values are skipped.
std::string query_url(const tmpl::Value& path, const tmpl::Value& params);

}  // namespace web::templates
