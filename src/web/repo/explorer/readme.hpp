#pragma once
// A directory's README rendered for the explorer with its relative links turned into explorer and raw links
// of the same revision, and the submodule links of a revision's ".gitmodules".
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web::repo::explorer {

// Rewrites every href="..." and src="..." value of rendered HTML that is a relative reference: files link to
// the explorer (href) or the raw route (src) at `ref`, relative to `dir` unless the path starts with "/". In-page
// anchors, absolute URLs, protocol-relative links and anything that cannot be decoded or climbs above the root
// stay as written.
std::string rewrite_readme_links(std::string_view html, std::string_view repo_path, std::string_view ref, std::string_view dir);

// Submodule path to web link.
using SubmoduleLinks = std::unordered_map<std::string, std::string>;

// Reads ".gitmodules" text: sections of "path = ..." and "url = ...".
SubmoduleLinks parse_gitmodules(std::string_view text);
// Inserts path -> link when both are there and the url gives a link (a path on this server without ".git",
// or an http(s) URL in normalised form); empties both slots.
void add_submodule_link(SubmoduleLinks& links, std::optional<std::string>& path, std::optional<std::string>& url);

}  // namespace web::repo::explorer
