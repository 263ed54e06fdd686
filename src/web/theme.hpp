#pragma once
// Colour themes: a `theme` query parameter on any page stores the choice in the session; the middleware
// swaps the default stylesheet link of every HTML answer for the chosen theme's and puts the theme menu where
// the page wrote "<!--theme-dropdown-->". A dark theme also turns the page's root element into
// `<html lang="en" data-bs-theme="dark">`, so Bootstrap's and our own dark colours apply.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "http/router.hpp"

namespace tmpl {
class Environment;
}

namespace web::theme {

inline constexpr std::array<std::string_view, 27> kThemes = {"default",   "cerulean",  "cosmo",   "cyborg",  "darkly", "flatly", "journal",
                                                             "litera",    "lumen",     "lux",     "materia", "minty",  "morph",  "pulse",
                                                             "quartz",    "sandstone", "simplex", "sketchy", "slate",  "solar",  "spacelab",
                                                             "superhero", "united",    "vapor",   "voskarn", "yeti",   "zephyr"};
inline constexpr std::string_view kDefaultTheme = "voskarn";
inline constexpr std::string_view kDefaultStylesheet = "/static/bootstrap-voskarn-5.3.8.min.css";
inline constexpr std::string_view kPlaceholder = "<!--theme-dropdown-->";
// The root element the layout writes, and the themes whose page background is dark.
inline constexpr std::string_view kRootElement = "<html lang=\"en\">";
inline constexpr std::array<std::string_view, 6> kDarkThemes = {"cyborg", "darkly", "slate", "solar", "superhero", "vapor"};

bool is_known_theme(std::string_view name);
bool is_dark_theme(std::string_view name);
std::string theme_stylesheet_href(std::string_view name);
std::string theme_label(std::string_view name);

// The menu for the page at `path`?`query`, each item's url the page with its other query pairs and
// theme=<name>; empty text when the partial cannot be loaded or rendered.
std::string render_theme_dropdown(const tmpl::Environment& env, std::string_view theme, std::string_view path, std::string_view query);

http::Layer theme_middleware(std::shared_ptr<const core::state::AppState> state);

}  // namespace web::theme
