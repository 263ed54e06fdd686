#pragma once
// The documentation's navigation, compiled in: the primary links, the guides, and the reference pages of the
// three surfaces (REST API, command-line mapping, MCP tools). A reference page names what it documents (the
// API operations by operationId, the MCP tools by name); the operations' and tools' own texts come from the
// served API description and the tool catalogue (docs/sources.hpp), never from here.
#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::docs {

struct NavLink {
    std::string_view title;
    std::string_view path;
    std::string_view active;
};

struct GuidePage {
    std::string_view slug, title, summary, section, audience, complexity, concepts;
    std::string active() const;         // "guides-<slug>"
    std::string template_name() const;  // "docs/guides/<slug>.html"
};

// One reference page. `template_name`: the template that draws it, none for a page drawn from a compiled
// record. `operations` (surface "api"): the operationIds it documents. `tools` (surfaces "mcp" and "cli"): the
// MCP tool names. `api_page` (surface "cli"): the REST reference page of the command.
struct DocsPage {
    std::string_view slug;
    std::string title;
    std::string active;
    std::optional<std::string> template_name;
    std::vector<std::string> operations;
    std::vector<std::string_view> tools;
    std::string_view api_page;
    std::string path(std::string_view surface) const;
};

struct DocsGroup {
    std::string_view title;
    std::vector<DocsPage> pages;
};

struct DocsSurface {
    std::string_view slug;
    std::string_view title;
    std::vector<DocsGroup> groups;
};

const std::vector<NavLink>& primary_links();
const std::vector<GuidePage>& guides();
// "api", "cli", "mcp", in that order.
const std::vector<DocsSurface>& surfaces();

const GuidePage* find_guide(std::string_view slug);
// Exact, case-sensitive slug match within one surface.
const DocsPage* find_page(std::string_view surface, std::string_view slug);
// The reference page whose page id is `active`, with its surface's slug; page ids are distinct in every table.
struct FoundPage {
    std::string_view surface;
    const DocsPage* page;
};
std::optional<FoundPage> find_page_by_id(std::string_view active);

// The template values of the navigation.
boost::json::array primary_nav();
boost::json::array guide_pages();
boost::json::array docs_nav_surfaces();

}  // namespace web::docs
